// A capture's platform side on Windows: libraries from System32, as the loaders open them;
// DXGI names no PCI address or bound driver, so the capture numbers the adapters in order.

#include <windows.h>

#include <cstdio>

#include "CapturePlatform.h"
#include "Proc/Codecs/NvidiaManager/DriverTables.h"

namespace Zentho::Nvprobe {

const DriverLibraryNames& CaptureLibraryNames() {
    static const DriverLibraryNames names = {"nvcuda.dll", "nvapi64.dll", "nvcuvid.dll",
                                             "nvEncodeAPI64.dll"};
    return names;
}

std::string CaptureLibraryState(const char* library, const char* entry, const char* withoutEntry) {
    void* handle = Proc::OpenDriverLibrary(library);
    if (handle == nullptr)
        return "missing";
    const bool found =
        entry == nullptr || ::GetProcAddress(static_cast<HMODULE>(handle), entry) != nullptr;
    Proc::CloseDriverLibrary(handle);
    return found ? "present" : withoutEntry;
}

std::optional<std::string> CaptureBoundDriver(const std::string&) {
    return std::nullopt;
}

// From the last bus down, where no CUDA device's address is: an NVIDIA function takes its
// GPU's address from CUDA.
std::string CapturePciAddress(const std::string&, size_t index) {
    char address[16];
    std::snprintf(address, sizeof address, "0000:%02x:%02x.0",
                  static_cast<unsigned>(0xff - index / 32 % 256),
                  static_cast<unsigned>(index % 32));
    return address;
}

bool CaptureScanHasPciAddresses() {
    return false;
}

std::optional<int> CaptureChassisType() {
    return std::nullopt;
}

std::optional<int> CaptureNvmlInitResult() {
    return std::nullopt;
}

std::optional<CapturedNvml> CaptureNvmlDirectly(CaptureCalls&) {
    return std::nullopt;
}

std::string CaptureMachineName() {
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = sizeof name;
    return ::GetComputerNameA(name, &size) ? std::string(name, size) : "an unnamed machine";
}

}  // namespace Zentho::Nvprobe
