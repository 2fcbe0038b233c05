#pragma once
// What nvprobe asks NVML itself once the probe has ended, as nvidia-smi would: each GPU's
// UUID and, where an encoder session was refused, how many sessions are open on it. The
// probe lists the GPUs by name only; these calls are nvprobe's own, each under the fault
// guard, between an nvmlInit_v2 and an nvmlShutdown of their own.

#include <optional>
#include <string>
#include <vector>

namespace Zentho::Nvprobe {

// One GPU as NVML lists it, by its index.
struct NvmlGpu {
    std::optional<std::string> name;
    std::optional<std::string> uuid;               // "GPU-67707573-..."
    std::optional<unsigned> encoderSessionsInUse;  // nvmlDeviceGetEncoderStats, when asked
};

// Every GPU NVML lists (at most kMaxNamedDevices), in its order; empty when NVML does not
// load or initialise. After a fault no further call is made.
std::vector<NvmlGpu> AskNvml(bool encoderSessions);

}  // namespace Zentho::Nvprobe
