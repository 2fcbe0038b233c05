#pragma once
// What nvprobe asks the platform itself: how its own process is set up before anything else,
// and after the probe the loaded CUDA driver's entry points and the kernel module's state
// (PlatformLinux.cpp, PlatformWindows.cpp).

#include <optional>
#include <string>

namespace Zentho::Nvprobe {

// Called first in main. On Windows: every library loaded from then on comes from the
// program's folder or System32, never the current directory or PATH; and stderr ends its
// lines with LF, as stdout does.
void SetUpProcess();

// The entry point `name` of the CUDA driver library that the probe loaded, found without
// loading the library (again); null when it is not loaded or lacks the entry point.
void* LoadedCudaEntryPoint(const char* name);

// The NVIDIA kernel module, where the platform has one apart from the user-mode driver.
struct KernelModule {
    bool applies = false;  // the platform has such a module (Linux)
    // The module's own version line (the first of /proc/driver/nvidia/version under
    // ZENTHO_FSROOT); nothing when the file is missing.
    std::optional<std::string> versionLine;
    // What NVML's initialisation answered the NVAPI layer (an nvmlReturn_t), when it was made.
    std::optional<int> nvmlInitResult;
};
KernelModule ReadKernelModule();

// What keeps cuInit from finding a GPU the display driver answers for, on this platform, as
// advice: "CUDA may be switched off in the NVIDIA driver's settings", ...
const char* CudaInitFailureCauses();

}  // namespace Zentho::Nvprobe
