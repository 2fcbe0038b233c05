// A capture's platform side on Linux: sysfs under ZENTHO_FSROOT, libraries by soname.

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "CapturePlatform.h"
#include "CoreUtils/SystemFiles.h"
#include "NvApi/NvmlRecord.h"
#include "NvApi/nvml.h"

namespace Zentho::Nvprobe {

const DriverLibraryNames& CaptureLibraryNames() {
    // Filled by position in the struct's order: CUDA, NVML, NVCUVID, NVENC. A name put in the
    // wrong slot would still compile.
    static const DriverLibraryNames names = {"libcuda.so.1", "libnvidia-ml.so.1", "libnvcuvid.so.1",
                                             "libnvidia-encode.so.1"};
    return names;
}

std::string CaptureLibraryState(const char* library, const char* entry, const char* withoutEntry) {
    void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return "missing";
    // A null `entry` asks only whether the library opens. The symbol is looked up while the handle
    // is still open, and only the yes or no outlives the close.
    const bool found = entry == nullptr || ::dlsym(handle, entry) != nullptr;
    ::dlclose(handle);
    return found ? "present" : withoutEntry;
}

// The answer is the last part of the sysfs `driver` link's target: a link to
// "../../../bus/pci/drivers/nvidia" gives "nvidia".
std::optional<std::string> CaptureBoundDriver(const std::string& location) {
    // The root is joined to "sys/" without a separator, so it has to bring its own trailing slash.
    const std::string link =
        Core::Utils::SystemFileRoot() + "sys/bus/pci/devices/" + location + "/driver";
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    // A link that cannot be read counts as no driver bound, which is the empty string. An empty
    // optional would say that the platform does not tell.
    if (n <= 0)
        return std::string();
    // readlink writes no NUL, so the text is taken by its returned length.
    const std::string path(target, static_cast<size_t>(n));
    // Without a slash, rfind gives npos, and npos + 1 wraps to 0: the whole target is the name.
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
    // One or two decimal digits pass, so atoi below cannot overflow or meet a sign: "10" gives 10,
    // while "0x3" and "123" give nothing.
    if (!word || word->empty() || word->size() > 2 ||
        word->find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::atoi(word->c_str());
}

std::optional<int> CaptureNvmlInitResult() {
    return NvApi::LastNvmlInitResult();
}

namespace {

// Null when the library lacks the symbol, so each pointer has to be tested before it is called.
template <typename Fn>
Fn Resolved(void* library, const char* name) {
    return reinterpret_cast<Fn>(::dlsym(library, name));
}

// A text NVML wrote into `buffer`: up to its NUL; without one (a broken driver), what the
// probe reads of it, and an "unterminated" fault of `entry`.
std::string TextOf(CaptureCalls& calls, const char* entry, const nlohmann::ordered_json& match,
                   const char* buffer, size_t size) {
    // The search for the NUL stops at `size`, so a text without an end is not read past its
    // buffer.
    const size_t length = ::strnlen(buffer, size);
    if (length < size)
        return std::string(buffer, length);
    nlohmann::ordered_json fault = {{"call", entry}, {"kind", "unterminated"}};
    // A call without arguments, such as the driver version's, gets a fault with no "match" field.
    if (!match.empty())
        fault["match"] = match;
    calls.Add(std::move(fault));
    // One character fewer than the buffer holds: 8 bytes without a NUL give 7 characters.
    return std::string(buffer, size - 1);
}

// The GPUs' names and encoder sessions, by index.
void CaptureNvmlDevices(CaptureCalls& calls, void* library, CapturedNvml& nvml) {
    using namespace NvApi::Nvml;
    const auto count = Resolved<DeviceGetCountFn>(library, "nvmlDeviceGetCount_v2");
    const auto byIndex =
        Resolved<DeviceGetHandleByIndexFn>(library, "nvmlDeviceGetHandleByIndex_v2");
    const auto name = Resolved<DeviceGetNameFn>(library, "nvmlDeviceGetName");
    const auto stats = Resolved<DeviceGetEncoderStatsFn>(library, "nvmlDeviceGetEncoderStats");
    unsigned gpus = 0;
    // Count, handle and name are required; the encoder statistics are optional. A faulted call
    // answers an empty optional, which differs from kSuccess, so it ends here just as a refusal
    // does.
    if (!count || !byIndex || !name ||
        calls.Answer("nvmlDeviceGetCount_v2", {}, [&] { return count(&gpus); }) != kSuccess)
        return;
    for (unsigned i = 0; i < std::min(gpus, kMaxCapturedGpus); ++i) {
        Device device = nullptr;
        // Stops at the first GPU without a handle. Skipping it would move the later GPUs down one
        // place, and a position in the three lists would no longer be the NVML index.
        if (calls.Answer("nvmlDeviceGetHandleByIndex_v2", {{"index", i}},
                         [&] { return byIndex(i, &device); }) != kSuccess)
            break;
        // The handle number a fault is matched by counts from 1: index 0 is handle 1.
        const nlohmann::ordered_json handle = {{"handle", i + 1}};
        char text[kDeviceNameBufferSize] = {};
        // An unanswered name still adds an empty string, which keeps `names` in step with
        // `sessions` and `statsAnswered`.
        nvml.names.push_back(calls.Answer("nvmlDeviceGetName", handle,
                                          [&] { return name(device, text, sizeof text); }) ==
                                     kSuccess
                                 ? TextOf(calls, "nvmlDeviceGetName", handle, text, sizeof text)
                                 : std::string());
        unsigned sessions = 0, fps = 0, latency = 0;
        // Ask rather than Answer: a refusal here is recorded in `statsAnswered`, so it needs no
        // error fault.
        const bool answered = stats && calls.Ask("nvmlDeviceGetEncoderStats", handle, [&] {
            return stats(device, &sessions, &fps, &latency);
        }) == kSuccess;
        nvml.sessions.push_back(answered ? sessions : 0);
        nvml.statsAnswered.push_back(answered);
    }
}

}  // namespace

std::optional<CapturedNvml> CaptureNvmlDirectly(CaptureCalls& calls) {
    using namespace NvApi::Nvml;
    CapturedNvml nvml;
    void* library = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
    // An NVML that does not load gives an empty CapturedNvml, not an empty optional, which is the
    // answer for a platform where NVML is not asked directly.
    if (library == nullptr)
        return nvml;
    const auto init = Resolved<InitFn>(library, "nvmlInit_v2");
    const auto shutdown = Resolved<ShutdownFn>(library, "nvmlShutdown");
    const auto version = Resolved<SystemGetDriverVersionFn>(library, "nvmlSystemGetDriverVersion");
    // Initialised only when nvmlShutdown is there too, so that a successful init can be paired
    // with it. Otherwise `init` stays empty, as for a library that did not load.
    if (init && shutdown)
        nvml.init = calls.Ask("nvmlInit_v2", {}, [&] { return init(); });
    if (nvml.init == kSuccess) {
        char text[kSystemDriverVersionBufferSize] = {};
        if (version && calls.Answer("nvmlSystemGetDriverVersion", {},
                                    [&] { return version(text, sizeof text); }) == kSuccess)
            nvml.driverVersion = TextOf(calls, "nvmlSystemGetDriverVersion", {}, text, sizeof text);
        // Has to run between init and shutdown, while the library is open: it calls through
        // pointers into it.
        CaptureNvmlDevices(calls, library, nvml);
        calls.Ask("nvmlShutdown", {}, [&] { return shutdown(); });
    }
    ::dlclose(library);
    return nvml;
}

std::string CaptureMachineName() {
    char name[256] = {};
    // The last byte is held back and stays zero from the initialiser, because gethostname need not
    // terminate a name it cuts short.
    if (::gethostname(name, sizeof name - 1) != 0)
        return "an unnamed machine";
    return name;
}

}  // namespace Zentho::Nvprobe
