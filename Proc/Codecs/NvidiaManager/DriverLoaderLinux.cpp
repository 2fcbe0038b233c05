// How the driver tables open driver libraries on Linux: by soname, so that LD_LIBRARY_PATH
// decides (the driver simulator relies on that).

#include <dlfcn.h>

#include "Proc/Codecs/NvidiaManager/DriverTables.h"

namespace Zentho::Proc {

void* OpenDriverLibrary(const char* name) {
    return dlopen(name, RTLD_LAZY);
}

void CloseDriverLibrary(void* library) {
    dlclose(library);
}

}  // namespace Zentho::Proc
