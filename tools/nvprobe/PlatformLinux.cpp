// The platform's side of nvprobe on Linux: the loaded libcuda.so.1, the kernel module's
// /proc file and the NVML result the NVAPI layer kept.

#include "Platform.h"

#include <dirent.h>
#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "CoreUtils/SystemFiles.h"
#include "NvApi/NvmlRecord.h"

namespace Zentho::Nvprobe {

void SetUpProcess() {}

void* OpenNvml() {
    return ::dlopen("libnvidia-ml.so.1", RTLD_NOW | RTLD_LOCAL);
}

void* NvmlEntryPoint(void* library, const char* name) {
    return ::dlsym(library, name);
}

void CloseNvml(void* library) {
    ::dlclose(library);
}

KernelModule ReadKernelModule() {
    KernelModule module;
    module.applies = true;
    if (const auto content = Core::Utils::ReadSystemFile("proc/driver/nvidia/version")) {
        const std::string line = content->substr(0, content->find('\n'));
        module.versionLine = line;
    }
    module.nvmlInitResult = NvApi::LastNvmlInitResult();
    return module;
}

const char* CudaInitFailureCauses() {
    // The Linux driver has no setting that switches CUDA off. NVML needs /dev/nvidiactl and
    // the GPU's node only; CUDA also needs the nvidia-uvm module's /dev/nvidia-uvm, which
    // is loaded on demand and often missing on headless machines and in containers.
    return "the nvidia-uvm kernel module may not be loaded (modprobe nvidia-uvm, or "
           "nvidia-modprobe -u -c 0, creates /dev/nvidia-uvm), or this user may not open "
           "/dev/nvidia* (a container needs them passed in)";
}

namespace {

struct LibraryRow {
    DriverLibrary library;
    const char* soname;
    const char* debianPackage;
    const char* ubuntuPackage;  // followed by "-" and the driver's major version
    const char* capability;     // NVIDIA_DRIVER_CAPABILITIES's word that mounts it
};

constexpr LibraryRow kLibraries[] = {
    {DriverLibrary::Nvml, "libnvidia-ml.so.1", "libnvidia-ml1", "libnvidia-compute", "utility"},
    {DriverLibrary::Cuda, "libcuda.so.1", "libcuda1", "libnvidia-compute", "compute"},
    {DriverLibrary::Nvcuvid, "libnvcuvid.so.1", "libnvcuvid1", "libnvidia-decode", "video"},
    {DriverLibrary::Nvenc, "libnvidia-encode.so.1", "libnvidia-encode1", "libnvidia-encode",
     "video"},
};

const LibraryRow& RowOf(DriverLibrary library) {
    return *std::find_if(std::begin(kLibraries), std::end(kLibraries),
                         [library](const LibraryRow& row) { return row.library == library; });
}

// "535.104.05" from ".../libnvidia-encode.so.535.104.05"; nothing for "....so.1".
std::optional<std::string> VersionOfFile(const std::string& path) {
    const size_t so = path.rfind(".so.");
    if (so == std::string::npos || path.find('/', so) != std::string::npos)
        return std::nullopt;
    const std::string version = path.substr(so + 4);
    if (version.find('.') == std::string::npos)
        return std::nullopt;
    return version;
}

// A file of the machine as the machine names it: below ZENTHO_FSROOT (the simulated
// machine's root) it is shown from that root, as on the machine itself.
std::string OnTheMachine(const std::string& path) {
    const std::string root = Core::Utils::SystemFileRoot();
    if (root.size() > 1 && path.compare(0, root.size(), root) == 0)
        return "/" + path.substr(root.size());
    return path;
}

void Locate(void* handle, LibraryFile& file) {
    struct link_map* map = nullptr;
    if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name || !*map->l_name)
        return;
    file.path = OnTheMachine(map->l_name);
    char real[PATH_MAX];
    if (::realpath(map->l_name, real))
        file.version = VersionOfFile(real);
}

// The driver's version as its packages name it: "535" for "535.104.05".
std::string MajorOf(const std::string& version) {
    return version.substr(0, version.find('.'));
}

// The target of a sysfs link, by name: "vfio-pci" for ../../../bus/pci/drivers/vfio-pci.
std::string LinkName(const std::string& link) {
    char target[PATH_MAX];
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0)
        return "";
    target[length] = '\0';
    const char* slash = std::strrchr(target, '/');
    return slash ? slash + 1 : target;
}

// More functions than any machine has; the folder is read no further.
constexpr size_t kMaxPciFunctions = 4096;

}  // namespace

void* LoadedEntryPoint(DriverLibrary library, const char* name) {
    // RTLD_NOLOAD: only a library that is loaded already; the reference taken here is
    // dropped at once and the probe's own keeps the library loaded.
    void* loaded = ::dlopen(RowOf(library).soname, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (loaded == nullptr)
        return nullptr;
    void* entry = ::dlsym(loaded, name);
    ::dlclose(loaded);
    return entry;
}

LibraryFile FindDriverLibrary(DriverLibrary library) {
    LibraryFile file;
    file.name = RowOf(library).soname;
    if (void* loaded = ::dlopen(file.name.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
        Locate(loaded, file);
        ::dlclose(loaded);
        return file;
    }
    // Lazily and locally: found and its dependencies bound as the probe's loaders would,
    // and let go at once.
    void* handle = ::dlopen(file.name.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle) {
        const char* error = ::dlerror();
        file.error = error ? error : "not found";
        return file;
    }
    Locate(handle, file);
    ::dlclose(handle);
    return file;
}

std::string LibraryInstallAdvice(DriverLibrary library, const std::string& driverVersion) {
    const LibraryRow& row = RowOf(library);
    const std::string major = driverVersion.empty() ? "VERSION" : MajorOf(driverVersion);
    return std::string("install ") + row.soname + " of the driver's version" +
           (driverVersion.empty() ? "" : " " + driverVersion) + " (" + row.debianPackage +
           " on Debian, " + row.ubuntuPackage + "-" + major +
           " on Ubuntu); in a container, add the " + row.capability +
           " capability (NVIDIA_DRIVER_CAPABILITIES=compute,video,utility)";
}

const char* FirstNvenc121Driver() {
    return "530.41.03";
}

const char* LogRecordNote(const std::string& record) {
    // The library logs CUDA_ERROR_NO_DEVICE in the words of the Windows driver's setting.
    if (record.find("GPU Acceleration is disabled in driver options") != std::string::npos)
        return "the Linux driver has no such option: cuInit found no GPU it may use "
               "(CUDA_ERROR_NO_DEVICE); see CUDA in the summary";
    return nullptr;
}

std::vector<PciFunction> DisplayFunctions() {
    const std::string folder = "sys/bus/pci/devices";
    std::vector<PciFunction> functions;
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(
        ::opendir((Core::Utils::SystemFileRoot() + folder).c_str()), ::closedir);
    if (!dir)
        return functions;
    size_t seen = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (++seen > kMaxPciFunctions)
            break;
        const std::string address = entry->d_name;
        if (address.empty() || address[0] == '.')
            continue;
        const std::string device = folder + "/" + address;
        const auto vendor = Core::Utils::ReadSystemFileWord(device + "/vendor");
        const auto cls = Core::Utils::ReadSystemFileWord(device + "/class");
        if (!vendor || !cls || cls->compare(0, 4, "0x03") != 0)
            continue;
        functions.push_back(
            {address, *vendor, LinkName(Core::Utils::SystemFileRoot() + device + "/driver")});
    }
    std::sort(functions.begin(), functions.end(),
              [](const PciFunction& a, const PciFunction& b) { return a.address < b.address; });
    return functions;
}

}  // namespace Zentho::Nvprobe
