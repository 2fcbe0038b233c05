// How the driver tables open driver libraries on Windows: from System32 only, never from
// the application's folder, where anyone could drop a library of that name.

#include <windows.h>

#include "CoreUtils/SystemLibrary.h"
#include "Proc/Codecs/NvidiaManager/DriverTables.h"

namespace Zentho::Proc {

void* OpenDriverLibrary(const char* name) {
    return Core::Utils::LoadSystemLibrary(name);
}

void CloseDriverLibrary(void* library) {
    FreeLibrary(static_cast<HMODULE>(library));
}

}  // namespace Zentho::Proc
