#pragma once
// `nvprobe --capture`: a driver simulator profile of this machine, from the driver's own
// answers to the calls the probe makes. Every driver call runs under the fault guard; a call
// that faults is written as a fault of that call, so that the capture survives the machine
// it describes and the replay fails where the machine did.

#include <chrono>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace Zentho::Nvprobe {

struct CaptureSettings {
    bool ids = false;     // keep the GPUs' UUIDs (nothing private is written without it)
    std::string version;  // nvprobe's, for the description
    // How long one driver call may take before it is written as a hang.
    std::chrono::milliseconds deadline{30000};
};

// Writes the profile; the process's exit status.
using CaptureWriter = std::function<int(const nlohmann::ordered_json& profile)>;

// Captures the machine and writes the profile, its fields in the order docs/simulator.md
// lists them. Loads and unloads the driver libraries itself; run it instead of the probe,
// never after it. A hung driver call ends the process once the profile so far is written,
// with the writer's status.
int CaptureMachine(const CaptureSettings& settings, const CaptureWriter& write);

}  // namespace Zentho::Nvprobe
