#pragma once
// What a capture asks the platform itself: the bound kernel driver of a display function,
// whether a driver library and one of its entry points are there, what NVML's
// initialisation answered, and the machine's name (CaptureLinux.cpp, CaptureWindows.cpp).

#include <optional>
#include <string>

namespace Zentho::Nvprobe {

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

}  // namespace Zentho::Nvprobe
