// How the driver tables open driver libraries on Windows: from System32 only, never from
// the application's folder, where anyone could drop a library of that name.

#include <windows.h>

#include "Proc/Codecs/NvidiaManager/DriverTables.h"

namespace Zentho::Proc {

void* OpenDriverLibrary(const char* name) {
    return LoadLibraryExA(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

void CloseDriverLibrary(void* library) {
    FreeLibrary(static_cast<HMODULE>(library));
}

}  // namespace Zentho::Proc
