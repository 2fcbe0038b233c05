#pragma once
// The driver entry points the manager calls: nv-codec-headers' own tables (CudaFunctions,
// CuvidFunctions, NvencFunctions) and loaders, configured once for this library. Every
// file that needs a table includes this header, never the loader header itself, so that
// the loaders open libraries the platform's way and stay silent wherever they are used.

namespace Zentho::Proc {

// Opens a driver library the platform's way: by soname on Linux (so that LD_LIBRARY_PATH
// decides), from System32 only on Windows. Null when it cannot. Written in the platform's
// loader file (DriverLoaderLinux.cpp, and its Windows twin).
void* OpenDriverLibrary(const char* name);
void CloseDriverLibrary(void* library);

}  // namespace Zentho::Proc

#ifdef _WIN32
#include <windows.h>
#define FFNV_LIB_HANDLE HMODULE
#define FFNV_LOAD_FUNC(path) static_cast<HMODULE>(::Zentho::Proc::OpenDriverLibrary(path))
#define FFNV_SYM_FUNC(lib, sym) GetProcAddress((lib), (sym))
#else
#include <dlfcn.h>
#define FFNV_LIB_HANDLE void*
#define FFNV_LOAD_FUNC(path) ::Zentho::Proc::OpenDriverLibrary(path)
#define FFNV_SYM_FUNC(lib, sym) dlsym((lib), (sym))
#endif
#define FFNV_FREE_FUNC(lib) ::Zentho::Proc::CloseDriverLibrary(lib)
// The loaders would print to stderr; the manager logs for itself.
#define FFNV_LOG_FUNC(logctx, msg, ...) ((void)(logctx))
#define FFNV_DEBUG_LOG_FUNC(logctx, msg, ...) ((void)(logctx))

#include <ffnvcodec/dynlink_loader.h>

namespace Zentho::Proc {

// Each loader releases what its earlier call loaded (library and table), then loads the
// library and resolves its entry points, silently. On success `table` points to the
// process-wide table of that library; when the library or a required entry point is
// missing, everything is released again, `table` becomes null and the result is false.
// A reload frees the earlier table: nobody may keep a pointer across one. NVDEC's
// capability query is optional: drivers older than 378.66 lack it.
bool LoadCudaFunctions(CudaFunctions*& table);
bool LoadCuvidFunctions(CuvidFunctions*& table);
bool LoadNvencFunctions(NvencFunctions*& table);

}  // namespace Zentho::Proc
