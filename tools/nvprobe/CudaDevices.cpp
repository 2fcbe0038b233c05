// The CUDA devices named, through the loaded driver's entry points.

#include "CudaDevices.h"

#include <algorithm>
#include <cstdio>
#include <functional>

#include <ffnvcodec/dynlink_cuda.h>

#include "Platform.h"
#include "Proc/Codecs/NvidiaManager/FaultGuard.h"

namespace Zentho::Nvprobe {
namespace {

struct Entries {
    tcuDeviceGet* get = nullptr;
    tcuDeviceGetName* name = nullptr;
    tcuDeviceGetPCIBusId* busId = nullptr;
    tcuDeviceGetAttribute* attribute = nullptr;
    tcuDeviceGetUuid* uuid = nullptr;
};

template <typename Fn>
Fn* Entry(const char* name) {
    return reinterpret_cast<Fn*>(LoadedEntryPoint(DriverLibrary::Cuda, name));
}

// Runs one driver call; false (with `failure` filled) when it failed or faulted.
class Asker {
public:
    // `entry` returns the driver's CUresult as an int: a driver may answer a value the enum
    // does not name.
    bool Ask(const char* call, const std::function<int()>& entry,
             std::optional<FailedCall>& failure) {
        if (m_faulted)
            return false;
        int result = CUDA_ERROR_UNKNOWN;
        if (!Proc::RunGuarded([&] { result = entry(); })) {
            m_faulted = true;
            if (!failure)
                failure = FailedCall{call, std::nullopt};
            return false;
        }
        if (result == CUDA_SUCCESS)
            return true;
        if (!failure)
            failure = FailedCall{call, result};
        return false;
    }

private:
    bool m_faulted = false;  // the driver's state is unknown: ask nothing more
};

// The driver's text, terminated whatever it wrote.
template <size_t N>
std::string Terminated(char (&buffer)[N]) {
    buffer[N - 1] = '\0';
    return buffer;
}

void Name(const Entries& cuda, Asker& asker, NamedDevice& named) {
    CUdevice device = 0;
    if (!cuda.get ||
        !asker.Ask(
            "cuDeviceGet", [&] { return static_cast<int>(cuda.get(&device, named.ordinal)); },
            named.failure))
        return;
    char name[256] = {};
    if (cuda.name &&
        asker.Ask(
            "cuDeviceGetName",
            [&] { return static_cast<int>(cuda.name(name, sizeof(name), device)); }, named.failure))
        named.name = Terminated(name);
    char busId[32] = {};
    if (cuda.busId &&
        asker.Ask(
            "cuDeviceGetPCIBusId",
            [&] { return static_cast<int>(cuda.busId(busId, sizeof(busId), device)); },
            named.failure))
        named.pciBusId = Terminated(busId);
    int major = 0, minor = 0;
    if (cuda.attribute &&
        asker.Ask(
            "cuDeviceGetAttribute",
            [&] {
                return static_cast<int>(
                    cuda.attribute(&major, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR, device));
            },
            named.failure) &&
        asker.Ask(
            "cuDeviceGetAttribute",
            [&] {
                return static_cast<int>(
                    cuda.attribute(&minor, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR, device));
            },
            named.failure)) {
        named.computeMajor = major;
        named.computeMinor = minor;
    }
    CUuuid uuid = {};
    if (cuda.uuid &&
        asker.Ask(
            "cuDeviceGetUuid", [&] { return static_cast<int>(cuda.uuid(&uuid, device)); },
            named.failure)) {
        unsigned char bytes[16];
        for (size_t i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(uuid.bytes[i]);
        named.uuid = UuidText(bytes);
    }
}

}  // namespace

std::vector<NamedDevice> NameCudaDevices(int count) {
    Entries cuda;
    cuda.get = Entry<tcuDeviceGet>("cuDeviceGet");
    cuda.name = Entry<tcuDeviceGetName>("cuDeviceGetName");
    cuda.busId = Entry<tcuDeviceGetPCIBusId>("cuDeviceGetPCIBusId");
    cuda.attribute = Entry<tcuDeviceGetAttribute>("cuDeviceGetAttribute");
    cuda.uuid = Entry<tcuDeviceGetUuid>("cuDeviceGetUuid");
    std::vector<NamedDevice> devices;
    if (!cuda.get)
        return devices;
    Asker asker;
    for (int ordinal = 0; ordinal < std::min(count, kMaxNamedDevices); ++ordinal) {
        NamedDevice named;
        named.ordinal = ordinal;
        Name(cuda, asker, named);
        devices.push_back(std::move(named));
    }
    return devices;
}

std::string UuidText(const unsigned char (&bytes)[16]) {
    std::string text = "GPU-";
    for (size_t i = 0; i < 16; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
        text += (i == 4 || i == 6 || i == 8 || i == 10) ? std::string("-") + hex : hex;
    }
    return text;
}

std::string ComputeCapabilityText(const NamedDevice& device) {
    if (!device.computeMajor || !device.computeMinor)
        return "";
    return std::to_string(*device.computeMajor) + "." + std::to_string(*device.computeMinor);
}

}  // namespace Zentho::Nvprobe
