#pragma once
// The one way in to nv-codec-headers' run-time loaders. Include this, never
// <ffnvcodec/dynlink_loader.h> itself: the loaders must stay silent (the manager logs
// for itself), and their configuration macros must be the same in every file.
//
// On Linux the loaders open the driver libraries by soname, so LD_LIBRARY_PATH decides
// (the driver simulator relies on that). On Windows they must come from System32 only,
// never from the application's folder, where anyone could drop a library of that name.

#define FFNV_LOG_FUNC(logctx, msg, ...) ((void)(logctx))
#define FFNV_DEBUG_LOG_FUNC(logctx, msg, ...) ((void)(logctx))

#if defined(_WIN32)
#include <windows.h>
#define FFNV_LIB_HANDLE HMODULE
#define FFNV_LOAD_FUNC(path) LoadLibraryExA((path), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)
#define FFNV_SYM_FUNC(lib, sym) GetProcAddress((lib), (sym))
#define FFNV_FREE_FUNC(lib) FreeLibrary(lib)
#endif

#include <ffnvcodec/dynlink_loader.h>
