// A capture's platform side on Linux: sysfs under ZENTHO_FSROOT, libraries by soname.

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "CapturePlatform.h"
#include "CoreUtils/SystemFiles.h"
#include "NvApi/NvmlRecord.h"

namespace Zentho::Nvprobe {

const DriverLibraryNames& CaptureLibraryNames() {
    static const DriverLibraryNames names = {"libcuda.so.1", "libnvidia-ml.so.1", "libnvcuvid.so.1",
                                             "libnvidia-encode.so.1"};
    return names;
}

std::string CaptureLibraryState(const char* library, const char* entry, const char* withoutEntry) {
    void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return "missing";
    const bool found = entry == nullptr || ::dlsym(handle, entry) != nullptr;
    ::dlclose(handle);
    return found ? "present" : withoutEntry;
}

std::optional<std::string> CaptureBoundDriver(const std::string& location) {
    const std::string link =
        Core::Utils::SystemFileRoot() + "sys/bus/pci/devices/" + location + "/driver";
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0)
        return std::string();
    const std::string path(target, static_cast<size_t>(n));
    return path.substr(path.rfind('/') + 1);
}

std::string CapturePciAddress(const std::string& location, size_t) {
    return location;  // the sysfs folder's name
}

bool CaptureScanHasPciAddresses() {
    return true;
}

std::optional<int> CaptureChassisType() {
    const auto word = Core::Utils::ReadSystemFileWord("sys/class/dmi/id/chassis_type");
    if (!word || word->empty() || word->size() > 2 ||
        word->find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::atoi(word->c_str());
}

std::optional<int> CaptureNvmlInitResult() {
    return NvApi::LastNvmlInitResult();
}

std::string CaptureMachineName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return "an unnamed machine";
    return name;
}

}  // namespace Zentho::Nvprobe
