#pragma once
// What a capture asks the platform itself: the bound kernel driver of a display function,
// whether a driver library and one of its entry points are there, what NVML's
// initialisation answered, and the machine's name (CaptureLinux.cpp, CaptureWindows.cpp).

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace Zentho::Nvprobe {

// The most GPUs a capture describes: as many as a profile may list.
constexpr unsigned kMaxCapturedGpus = 256;

// The driver libraries by the names the platform's loaders open them.
struct DriverLibraryNames {
    const char* cuda;
    const char* nvml;
    const char* nvcuvid;
    const char* nvenc;
};
const DriverLibraryNames& CaptureLibraryNames();

// "present" when the library opens and has `entry` (or no entry is asked), `withoutEntry`
// when it opens without it, "missing" when it does not open.
std::string CaptureLibraryState(const char* library, const char* entry, const char* withoutEntry);

// The kernel driver bound to the display function at `location` (as the adapter scan gives
// it), "" for none; nothing where the platform does not say.
std::optional<std::string> CaptureBoundDriver(const std::string& location);

// The PCI address a profile gives the adapter scan's `index`-th function found at `location`.
std::string CapturePciAddress(const std::string& location, size_t index);
// False where the adapter scan names no PCI address (CapturePciAddress numbers the functions
// in order): an NVIDIA function then takes the address CUDA gives its GPU.
bool CaptureScanHasPciAddresses();

// The DMI chassis type, when the platform tells it.
std::optional<int> CaptureChassisType();

// What nvmlInit_v2 answered the NVAPI layer, when it was called.
std::optional<int> CaptureNvmlInitResult();

// The machine's name, for the description.
std::string CaptureMachineName();

// The driver calls of a capture, each under the fault guard (Capture.cpp).
class CaptureCalls {
public:
    virtual ~CaptureCalls() = default;
    // The call's answer as an int; nothing when it faulted, written as a fault of `entry`
    // limited to the journal arguments `match`.
    virtual std::optional<int> Ask(const char* entry, const nlohmann::ordered_json& match,
                                   const std::function<int()>& call) = 0;
    // Ask, for a call whose refusal the profile has no field for: written as an error fault.
    virtual std::optional<int> Answer(const char* entry, const nlohmann::ordered_json& match,
                                      const std::function<int()>& call) = 0;
    // A fault seen in an answer (a text without its end).
    virtual void Add(nlohmann::ordered_json fault) = 0;
};

// NVML's answers, asked of NVML itself.
struct CapturedNvml {
    std::optional<int> init;  // nvmlInit_v2's; nothing when NVML does not load
    std::optional<std::string> driverVersion;
    std::vector<std::string> names;  // in NVML's order
    // Encoder sessions open on each GPU, before the capture opens its own; 0 when unknown.
    std::vector<unsigned> sessions;
    // Whether NVML gave each GPU's encoder statistics at all: it does for a GPU with an encoder
    // even where NVENC itself cannot be reached.
    std::vector<bool> statsAnswered;
};

// NVML asked directly where the probe reads it (Linux); nothing where the probe reads NVAPI
// (Windows), whose answers the capture takes from the NVAPI layer.
std::optional<CapturedNvml> CaptureNvmlDirectly(CaptureCalls& calls);

}  // namespace Zentho::Nvprobe
