// How the driver tables open driver libraries on Linux: by soname, so that LD_LIBRARY_PATH
// decides (the driver simulator relies on that).

#include <dlfcn.h>

#include "Proc/Codecs/NvidiaManager/DriverTables.h"

namespace Zentho::Proc {

// Every symbol bound while opening: a binding that fails later, on a first call (out of
// memory, a dependency replaced in a driver update), ends the whole process, where a
// failed open is a library the probe reports missing.
void* OpenDriverLibrary(const char* name) {
    return dlopen(name, RTLD_NOW);
}

void CloseDriverLibrary(void* library) {
    dlclose(library);
}

}  // namespace Zentho::Proc
