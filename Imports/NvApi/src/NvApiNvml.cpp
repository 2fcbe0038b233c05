// NVAPI over NVML: the driver library is loaded at run time, so that a machine without
// the NVIDIA driver simply has no NVAPI.

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "CoreUtils/SystemFiles.h"
#include "NvApi/NvmlReading.h"
#include "NvApi/NvmlRecord.h"
#include "NvApi/StatusMessage.h"
#include "NvApi/nvapi.h"
#include "NvApi/nvml.h"
#include "NvApiShared.h"

namespace {

namespace Nvml = Zentho::NvApi::Nvml;
using Zentho::NvApi::CopyText;
using Zentho::NvApi::FromNvml;
using Zentho::NvApi::ParseDriverVersion;

struct NvmlLibrary {
    void* handle = nullptr;
    Nvml::InitFn init = nullptr;
    Nvml::ShutdownFn shutdown = nullptr;
    Nvml::DeviceGetCountFn deviceGetCount = nullptr;
    Nvml::DeviceGetHandleByIndexFn deviceGetHandleByIndex = nullptr;
    Nvml::DeviceGetNameFn deviceGetName = nullptr;
    Nvml::SystemGetDriverVersionFn systemGetDriverVersion = nullptr;
};

// Under the life's mutex.
void CloseLibrary(const NvmlLibrary& library) {
    dlclose(library.handle);
}

Zentho::NvApi::DriverLibraryLife<NvmlLibrary, CloseLibrary> g_life;

// nvmlInit_v2's last result, or kNoInitResult before the first.
constexpr int kNoInitResult = -1;
std::atomic<int> g_lastInitResult{kNoInitResult};

template <typename Fn>
bool Resolve(void* handle, const char* name, Fn& into) {
    into = reinterpret_cast<Fn>(dlsym(handle, name));
    return into != nullptr;
}

// Under the life's mutex.
NvAPI_Status LoadLibrary(NvmlLibrary& into) {
    void* handle = dlopen(Nvml::kLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return NVAPI_LIBRARY_NOT_FOUND;
    NvmlLibrary library;
    library.handle = handle;
    if (!Resolve(handle, "nvmlInit_v2", library.init) ||
        !Resolve(handle, "nvmlShutdown", library.shutdown) ||
        !Resolve(handle, "nvmlDeviceGetCount_v2", library.deviceGetCount) ||
        !Resolve(handle, "nvmlDeviceGetHandleByIndex_v2", library.deviceGetHandleByIndex) ||
        !Resolve(handle, "nvmlDeviceGetName", library.deviceGetName) ||
        !Resolve(handle, "nvmlSystemGetDriverVersion", library.systemGetDriverVersion)) {
        dlclose(handle);
        return NVAPI_FUNCTION_NOT_FOUND;
    }
    into = library;
    return NVAPI_OK;
}

// The chassis type as the DMI table in sysfs gives it.
NV_SYSTEM_TYPE SystemTypeFromChassis() {
    const std::optional<std::string> text =
        Zentho::Core::Utils::ReadSystemFileWord("sys/class/dmi/id/chassis_type");
    if (!text || text->size() > 3 || text->find_first_not_of("0123456789") != std::string::npos)
        return NV_SYSTEM_TYPE_UNKNOWN;
    return Zentho::NvApi::SystemTypeOfChassis(std::atol(text->c_str()));
}

Nvml::Device DeviceOf(NvPhysicalGpuHandle gpu) {
    return reinterpret_cast<Nvml::Device>(gpu);
}

}  // namespace

NvAPI_Status NvAPI_Initialize() {
    // NVML counts its own initialisations.
    return g_life.Initialize(LoadLibrary, [](const NvmlLibrary& library) {
        const Nvml::Return result = library.init();
        g_lastInitResult.store(result);
        return FromNvml(result);
    });
}

std::optional<int> Zentho::NvApi::LastNvmlInitResult() {
    const int result = g_lastInitResult.load();
    return result == kNoInitResult ? std::nullopt : std::optional<int>(result);
}

NvAPI_Status NvAPI_Unload() {
    return g_life.Unload([](const NvmlLibrary& library) { return FromNvml(library.shutdown()); });
}

NvAPI_Status NvAPI_GetPhysicalGPUsFromDisplay(NvDisplayHandle display,
                                              NvPhysicalGpuHandle handles[NVAPI_MAX_PHYSICAL_GPUS],
                                              NvU32* count) {
    if (handles == nullptr || count == nullptr)
        return NVAPI_INVALID_ARGUMENT;
    *count = 0;
    const NvmlLibrary* nvml = g_life.Active();
    if (nvml == nullptr)
        return NVAPI_API_NOT_INITIALIZED;
    if (display != NVAPI_DEFAULT_HANDLE)
        return NVAPI_EXPECTED_DISPLAY_HANDLE;

    unsigned int devices = 0;
    const Nvml::Return counted = nvml->deviceGetCount(&devices);
    if (counted != Nvml::kSuccess)
        return FromNvml(counted);
    devices = Zentho::NvApi::ClampGpuCount(devices);

    NvAPI_Status firstFailure = NVAPI_NVIDIA_DEVICE_NOT_FOUND;
    NvU32 found = 0;
    for (unsigned int index = 0; index < devices; ++index) {
        Nvml::Device device = nullptr;
        const Nvml::Return result = nvml->deviceGetHandleByIndex(index, &device);
        if (result == Nvml::kSuccess && device != nullptr) {
            handles[found++] = reinterpret_cast<NvPhysicalGpuHandle>(device);
        } else if (firstFailure == NVAPI_NVIDIA_DEVICE_NOT_FOUND && result != Nvml::kSuccess) {
            firstFailure = FromNvml(result);
        }
    }
    *count = found;
    return found > 0 ? NVAPI_OK : firstFailure;
}

NvAPI_Status NvAPI_GPU_GetFullName(NvPhysicalGpuHandle gpu, NvAPI_ShortString name) {
    if (name == nullptr)
        return NVAPI_INVALID_ARGUMENT;
    name[0] = '\0';
    const NvmlLibrary* nvml = g_life.Active();
    if (nvml == nullptr)
        return NVAPI_API_NOT_INITIALIZED;
    if (gpu == nullptr)
        return NVAPI_EXPECTED_PHYSICAL_GPU_HANDLE;

    char text[Nvml::kDeviceNameBufferSize] = {};
    const Nvml::Return result = nvml->deviceGetName(DeviceOf(gpu), text, sizeof(text));
    if (result != Nvml::kSuccess)
        return FromNvml(result);
    // The driver's text may be longer than NVAPI's buffer or lack its terminator.
    CopyText(name, NVAPI_SHORT_STRING_MAX, text, sizeof(text));
    return NVAPI_OK;
}

NvAPI_Status NvAPI_GetDisplayDriverVersion(NvDisplayHandle display,
                                           NV_DISPLAY_DRIVER_VERSION* version) {
    const NvAPI_Status request = Zentho::NvApi::CheckDriverVersionRequest(version);
    if (request != NVAPI_OK)
        return request;
    const NvmlLibrary* nvml = g_life.Active();
    if (nvml == nullptr)
        return NVAPI_API_NOT_INITIALIZED;
    if (display != NVAPI_DEFAULT_HANDLE)
        return NVAPI_EXPECTED_DISPLAY_HANDLE;

    char text[Nvml::kSystemDriverVersionBufferSize] = {};
    const Nvml::Return result = nvml->systemGetDriverVersion(text, sizeof(text));
    if (result != Nvml::kSuccess)
        return FromNvml(result);
    text[sizeof(text) - 1] = '\0';
    NvU32 encoded = 0;
    if (!ParseDriverVersion(text, encoded))
        return NVAPI_ERROR;

    Zentho::NvApi::FillDriverVersion(version, encoded, 0, text, sizeof(text), "", 1);
    return NVAPI_OK;
}

NvAPI_Status NvAPI_GPU_GetSystemType(NvPhysicalGpuHandle gpu, NV_SYSTEM_TYPE* type) {
    if (type == nullptr)
        return NVAPI_INVALID_ARGUMENT;
    if (g_life.Active() == nullptr)
        return NVAPI_API_NOT_INITIALIZED;
    if (gpu == nullptr)
        return NVAPI_EXPECTED_PHYSICAL_GPU_HANDLE;
    *type = SystemTypeFromChassis();
    return NVAPI_OK;
}

NvAPI_Status NvAPI_GetErrorMessage(NvAPI_Status status, NvAPI_ShortString text) {
    return Zentho::NvApi::StatusMessage(status, text);
}
