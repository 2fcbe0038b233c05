#pragma once
// What nvprobe asks the platform itself: how its own process is set up before anything else,
// and after the probe the loaded CUDA driver's entry points and the kernel module's state
// (PlatformLinux.cpp, PlatformWindows.cpp).

#include <optional>
#include <string>
#include <vector>

namespace Zentho::Nvprobe {

// Called first in main. On Windows: every library loaded from then on comes from the
// program's folder or System32, never the current directory or PATH; and stderr ends its
// lines with LF, as stdout does.
void SetUpProcess();

// NVML's library loaded for nvprobe's own questions (a reference of its own), its entry
// points, and letting it go; null when it does not load.
void* OpenNvml();
void* NvmlEntryPoint(void* library, const char* name);
void CloseNvml(void* library);

// The NVIDIA kernel module, where the platform has one apart from the user-mode driver.
struct KernelModule {
    bool applies = false;  // the platform has such a module (Linux)
    // The module's own version line (the first of /proc/driver/nvidia/version under
    // ZENTHO_FSROOT); nothing when the file is missing.
    std::optional<std::string> versionLine;
    // What NVML's initialisation answered the NVAPI layer (an nvmlReturn_t), when it was made.
    std::optional<int> nvmlInitResult;
};
KernelModule ReadKernelModule();

// What keeps cuInit from finding a GPU the display driver answers for, on this platform, as
// advice: "CUDA may be switched off in the NVIDIA driver's settings", ...
const char* CudaInitFailureCauses();

// The driver's user-mode libraries, each one file the platform's loader finds by name.
enum class DriverLibrary { Nvml, Cuda, Nvcuvid, Nvenc };

// One driver library as the loader finds it: the file it loads, its version where the
// file's name carries one, or why it does not load.
struct LibraryFile {
    std::string name;                    // as it is loaded: "libnvidia-encode.so.1"
    std::optional<std::string> path;     // the file, when it loads
    std::optional<std::string> version;  // "535.104.05", from the file's name
    std::optional<std::string> error;    // the loader's reason, when it does not load
};

// Found as the probe's loaders find it; a library the probe left loaded is not loaded
// again, and one loaded here is unloaded before this returns.
LibraryFile FindDriverLibrary(DriverLibrary library);

// The entry point `name` of a driver library the probe loaded, found without loading the
// library (again); null when it is not loaded or lacks the entry point.
void* LoadedEntryPoint(DriverLibrary library, const char* name);

// What to install to put `library` back, on this platform, for the display driver
// `driverVersion` ("535.104.05"; empty when unknown): the package and, where containers
// are handed the driver, the capability that brings it.
std::string LibraryInstallAdvice(DriverLibrary library, const std::string& driverVersion);

// The first display driver of this platform that offers NVENC API 12.1 ("530.41.03").
const char* FirstNvenc121Driver();

// An explanation to print beside a log record that reads otherwise on this platform than
// the record says; null for the others.
const char* LogRecordNote(const std::string& record);

// A display function of the PCI bus and the kernel driver bound to it.
struct PciFunction {
    std::string address;  // "0000:02:00.0"
    std::string vendor;   // "0x10de"
    std::string driver;   // "vfio-pci"; empty when none is bound
    bool Nvidia() const { return vendor == "0x10de"; }
};
// Every display function, in address order; empty where the platform does not tell.
std::vector<PciFunction> DisplayFunctions();

}  // namespace Zentho::Nvprobe
