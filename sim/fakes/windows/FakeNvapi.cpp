// Fake nvapi64.dll: NVIDIA's Windows driver API, answering from the same simulated NVML that
// the Linux fakes give (FakeNvml.cpp is built into this library), so every profile and fault
// applies unchanged: the calls an NVAPI function makes are journaled under their NVML names,
// and a segfault injected into one is a real access violation inside this library. NVML's
// answers are read as the Linux NVAPI layer reads them (NvApi/NvmlReading.h).
// Its one export hands the entry points out by NVIDIA's published interface ids.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "NvApi/NvmlReading.h"
#include "NvApi/StatusMessage.h"
#include "NvApi/nvapi.h"
#include "NvApi/nvml.h"
#include "core/Runtime.h"

namespace Nvml = Zentho::NvApi::Nvml;
typedef Nvml::Return nvmlReturn_t;
typedef Nvml::Device nvmlDevice_t;

// The NVML model, built into this library without exports.
extern "C" {
nvmlReturn_t nvmlInit_v2(void);
nvmlReturn_t nvmlShutdown(void);
nvmlReturn_t nvmlDeviceGetCount_v2(unsigned* count);
nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned index, nvmlDevice_t* device);
nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t device, char* name, unsigned length);
nvmlReturn_t nvmlSystemGetDriverVersion(char* version, unsigned length);
}

namespace {

static_assert(sizeof(NV_DISPLAY_DRIVER_VERSION) == 140, "NVAPI's layout of version 1");

using Zentho::NvApi::FromNvml;

// A text from the NVML model into an NVAPI buffer: cut to fit, always terminated.
void CopyText(char* to, const char* text, std::size_t textCapacity) {
    std::snprintf(to, NVAPI_SHORT_STRING_MAX, "%.*s", static_cast<int>(strnlen(text, textCapacity)),
                  text);
}

// Successful initialisations not yet unloaded.
std::atomic<int> g_initialized{0};

bool Initialized() {
    return g_initialized.load() > 0;
}

NvAPI_Status __cdecl Initialize() {
    const NvAPI_Status result = FromNvml(nvmlInit_v2());
    if (result == NVAPI_OK)
        ++g_initialized;
    return result;
}

NvAPI_Status __cdecl Unload() {
    int current = g_initialized.load();
    while (current > 0 && !g_initialized.compare_exchange_weak(current, current - 1)) {
    }
    if (current <= 0)
        return NVAPI_API_NOT_INITIALIZED;
    return FromNvml(nvmlShutdown());
}

NvAPI_Status __cdecl GetPhysicalGPUsFromDisplay(NvDisplayHandle display,
                                                NvPhysicalGpuHandle* handles, NvU32* count) {
    if (!handles || !count)
        return NVAPI_INVALID_ARGUMENT;
    *count = 0;
    if (!Initialized())
        return NVAPI_API_NOT_INITIALIZED;
    if (display != NVAPI_DEFAULT_HANDLE)
        return NVAPI_EXPECTED_DISPLAY_HANDLE;
    unsigned devices = 0;
    const nvmlReturn_t counted = nvmlDeviceGetCount_v2(&devices);
    if (counted != Nvml::kSuccess)
        return FromNvml(counted);
    devices = std::min<unsigned>(devices, NVAPI_MAX_PHYSICAL_GPUS);
    NvAPI_Status firstFailure = NVAPI_NVIDIA_DEVICE_NOT_FOUND;
    NvU32 found = 0;
    for (unsigned index = 0; index < devices; ++index) {
        nvmlDevice_t device = nullptr;
        const nvmlReturn_t result = nvmlDeviceGetHandleByIndex_v2(index, &device);
        if (result == Nvml::kSuccess && device) {
            handles[found++] = reinterpret_cast<NvPhysicalGpuHandle>(device);
        } else if (firstFailure == NVAPI_NVIDIA_DEVICE_NOT_FOUND && result != Nvml::kSuccess) {
            firstFailure = FromNvml(result);
        }
    }
    *count = found;
    return found > 0 ? NVAPI_OK : firstFailure;
}

NvAPI_Status __cdecl GpuGetFullName(NvPhysicalGpuHandle gpu, char* name) {
    if (!name)
        return NVAPI_INVALID_ARGUMENT;
    name[0] = '\0';
    if (!Initialized())
        return NVAPI_API_NOT_INITIALIZED;
    if (!gpu)
        return NVAPI_EXPECTED_PHYSICAL_GPU_HANDLE;
    char text[Nvml::kDeviceNameBufferSize] = {};
    const nvmlReturn_t result =
        nvmlDeviceGetName(reinterpret_cast<nvmlDevice_t>(gpu), text, sizeof text);
    if (result != Nvml::kSuccess)
        return FromNvml(result);
    CopyText(name, text, sizeof text);
    return NVAPI_OK;
}

NvAPI_Status __cdecl GetDisplayDriverVersion(NvDisplayHandle display,
                                             NV_DISPLAY_DRIVER_VERSION* version) {
    if (!version)
        return NVAPI_INVALID_ARGUMENT;
    if (version->version != NV_DISPLAY_DRIVER_VERSION_VER)
        return NVAPI_INCOMPATIBLE_STRUCT_VERSION;
    if (!Initialized())
        return NVAPI_API_NOT_INITIALIZED;
    if (display != NVAPI_DEFAULT_HANDLE)
        return NVAPI_EXPECTED_DISPLAY_HANDLE;
    char text[Nvml::kSystemDriverVersionBufferSize] = {};
    const nvmlReturn_t result = nvmlSystemGetDriverVersion(text, sizeof text);
    if (result != Nvml::kSuccess)
        return FromNvml(result);
    text[sizeof text - 1] = '\0';
    NvU32 encoded = 0;
    if (!Zentho::NvApi::ParseDriverVersion(text, encoded))
        return NVAPI_ERROR;
    version->drvVersion = encoded;
    version->bldChangeListNum = 0;
    CopyText(version->szBuildBranchString, text, sizeof text);
    version->szAdapterString[0] = '\0';
    return NVAPI_OK;
}

NvAPI_Status __cdecl GpuGetSystemType(NvPhysicalGpuHandle gpu, NV_SYSTEM_TYPE* type) {
    if (!type)
        return NVAPI_INVALID_ARGUMENT;
    if (!Initialized())
        return NVAPI_API_NOT_INITIALIZED;
    if (!gpu)
        return NVAPI_EXPECTED_PHYSICAL_GPU_HANDLE;
    const GpuSim::Profile* profile = GpuSim::CurrentProfile();
    *type =
        profile ? Zentho::NvApi::SystemTypeOfChassis(profile->chassisType) : NV_SYSTEM_TYPE_UNKNOWN;
    return NVAPI_OK;
}

NvAPI_Status __cdecl GetErrorMessage(NvAPI_Status status, char* text) {
    return Zentho::NvApi::StatusMessage(status, text);
}

// Ids of NVIDIA's public NVAPI interface table.
struct Interface {
    std::uint32_t id;
    void* function;
};
const Interface kInterfaces[] = {
    {0x0150E828, reinterpret_cast<void*>(&Initialize)},
    {0xD22BDD7E, reinterpret_cast<void*>(&Unload)},
    {0x34EF9506, reinterpret_cast<void*>(&GetPhysicalGPUsFromDisplay)},
    {0xCEEE8E9F, reinterpret_cast<void*>(&GpuGetFullName)},
    {0xF951A4D1, reinterpret_cast<void*>(&GetDisplayDriverVersion)},
    {0xBAAABFCC, reinterpret_cast<void*>(&GpuGetSystemType)},
    {0x6C2D048C, reinterpret_cast<void*>(&GetErrorMessage)},
};

}  // namespace

// The driver's one export: null for an id this driver does not implement.
extern "C" __declspec(dllexport) void* __cdecl nvapi_QueryInterface(std::uint32_t id) {
    for (const Interface& entry : kInterfaces) {
        if (entry.id == id)
            return entry.function;
    }
    return nullptr;
}
