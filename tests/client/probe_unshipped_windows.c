/* The DLL probe_needs_dll_windows.c imports from; it stays out of every folder the loader
   searches. */

__declspec(dllexport) int ProbeClientUnshippedFunction(void) {
    return 0;
}
