// The platform's side of nvprobe on Windows: the library search and stderr's line ends, and
// the loaded nvcuda.dll. The kernel-mode part of the driver is not told apart from the rest
// here.

#include "Platform.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

namespace Zentho::Nvprobe {

void SetUpProcess() {
    // The DLLs nvprobe.exe imports were found beside it already; what is loaded later (by a
    // driver, by the debugger engine) by a bare name is looked for there and in System32
    // only, never in the folder it was started from or on PATH.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    // Written in text mode every line would end in CRLF.
    std::fflush(stderr);
    _setmode(_fileno(stderr), _O_BINARY);
}

void* LoadedCudaEntryPoint(const char* name) {
    // GetModuleHandle: only a library that is loaded already, without taking a reference.
    const HMODULE library = GetModuleHandleA("nvcuda.dll");
    if (library == nullptr)
        return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(library, name));
}

KernelModule ReadKernelModule() {
    return KernelModule();
}

const char* CudaInitFailureCauses() {
    // The NVIDIA Control Panel can take every GPU away from CUDA.
    return "CUDA may be switched off in the NVIDIA driver's settings";
}

}  // namespace Zentho::Nvprobe
