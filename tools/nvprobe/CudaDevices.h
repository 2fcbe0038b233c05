#pragma once
// Every CUDA device named: once the probe has ended, nvprobe asks the CUDA driver the probe
// loaded, for each ordinal, its name, PCI bus id and compute capability. The probe itself
// reads the chosen device's name only; these calls are nvprobe's own, each under the fault
// guard.

#include <optional>
#include <string>
#include <vector>

namespace Zentho::Nvprobe {

// A driver call that did not answer.
struct FailedCall {
    std::string call;           // "cuDeviceGet", ...
    std::optional<int> result;  // what it returned; nothing when it faulted
};

struct NamedDevice {
    int ordinal = 0;
    std::optional<std::string> name;
    std::optional<std::string> pciBusId;  // "0000:01:00.0"
    std::optional<std::string> uuid;      // "GPU-67707573-...", as NVML and nvidia-smi write it
    std::optional<int> computeMajor, computeMinor;
    std::optional<FailedCall> failure;  // the first call about this device that failed
};

// Devices are asked about up to this count, whatever the driver claims: a bound for a
// count gone wrong, well above the GPUs of any machine (and above the 64 that NVAPI
// lists), so that no device of a real one goes unnamed.
constexpr int kMaxNamedDevices = 256;

// Ordinals 0 .. count - 1 (at most kMaxNamedDevices). Empty when the CUDA driver is not
// loaded. After a fault no further call is made: those devices have only their ordinal.
std::vector<NamedDevice> NameCudaDevices(int count);

// "GPU-xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" for a CUuuid's 16 bytes, as NVML writes it.
std::string UuidText(const unsigned char (&bytes)[16]);

// "8.6"; empty when the capability is not known.
std::string ComputeCapabilityText(const NamedDevice& device);

}  // namespace Zentho::Nvprobe
