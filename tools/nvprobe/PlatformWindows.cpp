// The platform's side of nvprobe on Windows: the loaded nvcuda.dll. The kernel-mode part
// of the driver is not told apart from the rest here.

#include "Platform.h"

#include <windows.h>

namespace Zentho::Nvprobe {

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
