/* A program the loader refuses: it imports a function of a DLL that is built elsewhere and
   never shipped beside it, as an nvprobe whose runtime DLL is missing. */

__declspec(dllimport) int ProbeClientUnshippedFunction(void);

int main(void) {
    return ProbeClientUnshippedFunction();
}
