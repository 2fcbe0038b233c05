// The driver libraries loaded through nv-codec-headers' loaders, the Windows way: from
// System32 only, never from the application's folder, where anyone could drop a library
// of that name. This is the one file of the Windows build that includes the loader header.

#include <windows.h>

#include "CoreUtils/SystemLibrary.h"
#include "Proc/Codecs/NvidiaManager/DriverTables.h"

// The loaders would print to stderr; the manager logs for itself.
#define FFNV_LOG_FUNC(logctx, msg, ...) ((void)(logctx))
#define FFNV_DEBUG_LOG_FUNC(logctx, msg, ...) ((void)(logctx))
#define FFNV_LIB_HANDLE HMODULE
#define FFNV_LOAD_FUNC(path) static_cast<HMODULE>(::Zentho::Proc::OpenDriverLibrary(path))
#define FFNV_SYM_FUNC(lib, sym) GetProcAddress((lib), (sym))
#define FFNV_FREE_FUNC(lib) ::Zentho::Proc::CloseDriverLibrary(lib)

#include <ffnvcodec/dynlink_loader.h>

#include "Proc/Codecs/NvidiaManager/DriverLoaderShared.h"

namespace Zentho::Proc {

void* OpenDriverLibrary(const char* name) {
    return Core::Utils::LoadSystemLibrary(name);
}

void CloseDriverLibrary(void* library) {
    FreeLibrary(static_cast<HMODULE>(library));
}

void* FindEntryPoint(const CudaFunctions& table, const char* name) {
    if (table.library == nullptr)
        return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(table.library), name));
}

}  // namespace Zentho::Proc
