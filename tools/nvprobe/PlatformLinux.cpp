// The platform's side of nvprobe on Linux: the loaded libcuda.so.1, the kernel module's
// /proc file and the NVML result the NVAPI layer kept.

#include "Platform.h"

#include <dlfcn.h>

#include "CoreUtils/SystemFiles.h"
#include "NvApi/NvmlRecord.h"

namespace Zentho::Nvprobe {

void SetUpProcess() {}

void* LoadedCudaEntryPoint(const char* name) {
    // RTLD_NOLOAD: only a library that is loaded already; the reference taken here is
    // dropped at once and the probe's own keeps the library loaded.
    void* library = ::dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (library == nullptr)
        return nullptr;
    void* entry = ::dlsym(library, name);
    ::dlclose(library);
    return entry;
}

KernelModule ReadKernelModule() {
    KernelModule module;
    module.applies = true;
    if (const auto content = Core::Utils::ReadSystemFile("proc/driver/nvidia/version")) {
        const std::string line = content->substr(0, content->find('\n'));
        module.versionLine = line;
    }
    module.nvmlInitResult = NvApi::LastNvmlInitResult();
    return module;
}

const char* CudaInitFailureCauses() {
    // The Linux driver has no setting that switches CUDA off. NVML needs /dev/nvidiactl and
    // the GPU's node only; CUDA also needs the nvidia-uvm module's /dev/nvidia-uvm, which
    // is loaded on demand and often missing on headless machines and in containers.
    return "the nvidia-uvm kernel module may not be loaded (modprobe nvidia-uvm, or "
           "nvidia-modprobe -u -c 0, creates /dev/nvidia-uvm), or this user may not open "
           "/dev/nvidia* (a container needs them passed in)";
}

}  // namespace Zentho::Nvprobe
