/* A library with a driver's name and nothing of a driver: no entry points. A host that
 * loaded it first must not make the probe use it in place of the system's own. */

#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reason;
    (void)reserved;
    return TRUE;
}
