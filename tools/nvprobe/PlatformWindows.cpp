// The platform's side of nvprobe on Windows: the library search and stderr's line ends, and
// the loaded nvcuda.dll. The kernel-mode part of the driver is not told apart from the rest
// here.

#include "Platform.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>

#include "CoreUtils/SystemLibrary.h"

namespace Zentho::Nvprobe {

void SetUpProcess() {
    // The DLLs nvprobe.exe imports were found beside it already; what is loaded later (by a
    // driver, by the debugger engine) by a bare name is looked for there and in System32
    // only, never in the folder it was started from or on PATH.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    // Written in text mode every line would end in CRLF.
    std::fflush(stderr);
    _setmode(_fileno(stderr), _O_BINARY);
}

void* OpenNvml() {
    return Core::Utils::LoadSystemLibrary("nvml.dll");
}

void* NvmlEntryPoint(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void CloseNvml(void* library) {
    FreeLibrary(static_cast<HMODULE>(library));
}

KernelModule ReadKernelModule() {
    return KernelModule();
}

const char* CudaInitFailureCauses() {
    // The NVIDIA Control Panel can take every GPU away from CUDA.
    return "CUDA may be switched off in the NVIDIA driver's settings";
}

namespace {

struct LibraryRow {
    DriverLibrary library;
    const char* name;
};

constexpr LibraryRow kLibraries[] = {
    {DriverLibrary::Nvml, "nvapi64.dll"},
    {DriverLibrary::Cuda, "nvcuda.dll"},
    {DriverLibrary::Nvcuvid, "nvcuvid.dll"},
    {DriverLibrary::Nvenc, "nvEncodeAPI64.dll"},
};

const char* NameOf(DriverLibrary library) {
    return std::find_if(std::begin(kLibraries), std::end(kLibraries),
                        [library](const LibraryRow& row) { return row.library == library; })
        ->name;
}

std::string ModulePath(HMODULE module) {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(module, path, MAX_PATH);
    return length > 0 && length < MAX_PATH ? std::string(path, length) : std::string();
}

}  // namespace

void* LoadedEntryPoint(DriverLibrary library, const char* name) {
    // GetModuleHandle: only a library that is loaded already, without taking a reference.
    const HMODULE loaded = GetModuleHandleA(NameOf(library));
    return loaded ? reinterpret_cast<void*>(GetProcAddress(loaded, name)) : nullptr;
}

LibraryFile FindDriverLibrary(DriverLibrary library) {
    LibraryFile file;
    file.name = NameOf(library);
    if (const HMODULE loaded = GetModuleHandleA(file.name.c_str())) {
        file.path = ModulePath(loaded);
        return file;
    }
    // From the system folder, as the probe's loaders load it, and let go at once.
    const HMODULE module = Core::Utils::LoadSystemLibrary(file.name.c_str());
    if (!module) {
        file.error = "LoadLibrary failed with error " + std::to_string(GetLastError());
        return file;
    }
    file.path = ModulePath(module);
    FreeLibrary(module);
    return file;
}

std::string LibraryInstallAdvice(DriverLibrary library, const std::string& driverVersion) {
    // Windows installs the driver's libraries together, with the driver.
    return std::string("reinstall the NVIDIA display driver") +
           (driverVersion.empty() ? "" : " " + driverVersion) + ", which installs " +
           NameOf(library) + " with it";
}

const char* FirstNvenc121Driver() {
    return "531.61";
}

const char* LogRecordNote(const std::string&) {
    return nullptr;
}

std::vector<PciFunction> DisplayFunctions() {
    return {};
}

}  // namespace Zentho::Nvprobe
