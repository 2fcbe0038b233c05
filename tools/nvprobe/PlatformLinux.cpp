// The platform's side of nvprobe on Linux: the loaded libcuda.so.1, the kernel module's
// /proc file and the NVML result the NVAPI layer kept.

#include "Platform.h"

#include <dlfcn.h>

#include "CoreUtils/SystemFiles.h"
#include "NvApi/NvmlRecord.h"

namespace Zentho::Nvprobe {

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

}  // namespace Zentho::Nvprobe
