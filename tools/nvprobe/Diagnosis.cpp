// The diagnosis: for each capability an ordered list of checks, the first that applies
// being the reason. Earlier checks are the causes that make the later ones moot.

#include "Diagnosis.h"

#include <algorithm>
#include <cstdint>
#include <functional>

#include <ffnvcodec/nvEncodeAPI.h>

#include "CudaResultNames.h"
#include "Proc/Codecs/NvidiaManager/GpuCatalogue.h"

namespace Zentho::Nvprobe {
namespace {

using Proc::NvidiaManager;
using Proc::ProbeFacts;
using Json = nlohmann::ordered_json;

// The drivers that offer NVENC API 12.1 support Maxwell (compute capability 5.0) and newer.
constexpr int kOldestComputeMajorOfNewDrivers = 5;
constexpr int kNvmlDriverNotLoaded = 9;
constexpr int kNvmlLibRmVersionMismatch = 18;
constexpr int kCudaOutOfMemory = 2;
constexpr int kCudaDeviceUnavailable = 46;
constexpr int kCudaSystemDriverMismatch = 803;
constexpr int kCudaCompatNotSupportedOnDevice = 804;

struct Situation {
    const NvidiaManager& manager;
    const ProbeFacts& facts;
    const Inspection& inspection;
};

struct Check {
    std::function<bool(const Situation&)> applies;
    std::function<Reason(const Situation&)> reason;
};

std::string Join(const std::vector<std::string>& items, const char* separator = ", ") {
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : separator) + item;
    return text;
}

std::string GpuNames(const ProbeFacts& facts) {
    return facts.gpuNames.empty() ? "this GPU" : Join(facts.gpuNames);
}

// The first drivers that offer NVENC API 12.1, which support Maxwell GPUs and newer only.
constexpr const char* kFirstNvenc121Drivers = "531.61 on Windows, 530.41.03 on Linux";

std::string NewerDriver() {
    return std::string("install an NVIDIA display driver from ") + kFirstNvenc121Drivers +
           ", or newer";
}

Reason Plain(const char* code, std::string text) {
    Reason reason;
    reason.code = code;
    reason.text = std::move(text);
    return reason;
}

template <typename T>
Json OrNull(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// {535, 104, 5} for "535.104.05"; empty for a text that is not a dotted number.
std::vector<long> VersionNumbers(const std::string& text) {
    std::vector<long> numbers;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = std::min(text.find('.', at), text.size());
        if (end == at || end - at > 6 || text.find_first_not_of("0123456789", at) < end)
            return {};
        numbers.push_back(std::stol(text.substr(at, end - at)));
        at = end + 1;
    }
    return numbers;
}

// The display driver's version: the driver's own text, else its kernel module's.
std::string DisplayDriverVersion(const Situation& s) {
    return !s.facts.driverVersionText.empty() ? s.facts.driverVersionText
                                              : KernelModuleVersion(s.inspection.kernelModule);
}

// A display driver from the first that offers NVENC API 12.1 on: its own libraries offer that
// API and NVDEC's capability query, so a library that lacks them is not the driver's copy.
bool DriverIsRecentEnough(const Situation& s) {
    const std::vector<long> version = VersionNumbers(DisplayDriverVersion(s));
    return !version.empty() && !(version < VersionNumbers(FirstNvenc121Driver()));
}

const LibraryFile* Inspected(const Situation& s, DriverLibrary library) {
    const auto found = s.inspection.libraries.find(library);
    return found == s.inspection.libraries.end() ? nullptr : &found->second;
}

// "libnvidia-encode.so.1, loaded from /usr/lib/libnvidia-encode.so.1 (version 535.104.05)".
std::string LoadedLibraryText(const LibraryFile& file) {
    return file.name + ", loaded from " + file.path.value_or("an unknown path") +
           (file.version ? " (version " + *file.version + ")" : std::string());
}

// "libnvcuvid.so.1 does not load (the loader's reason)", or where it was loaded from.
std::string LibraryText(const LibraryFile& file) {
    return file.path ? LoadedLibraryText(file)
                     : file.name + " does not load (" + file.error.value_or("not found") + ")";
}

void AddLibrary(Reason& reason, const LibraryFile& file) {
    reason.details["library"] = file.name;
    reason.details["library_path"] = OrNull(file.path);
    reason.details["library_version"] = OrNull(file.version);
    if (file.error)
        reason.details["library_error"] = *file.error;
}

// "the display driver 535.104.05" for a sentence.
std::string DisplayDriverText(const Situation& s) {
    const std::string version = DisplayDriverVersion(s);
    return "the display driver" + (version.empty() ? std::string() : " " + version);
}

// The functions bound to a driver other than nvidia: "0000:02:00.0 is bound to vfio-pci".
std::vector<std::string> BoundElsewhere(const Inspection& inspection) {
    std::vector<std::string> bound;
    for (const PciFunction& f : inspection.pciFunctions)
        if (f.Nvidia() && !f.driver.empty() && f.driver != "nvidia")
            bound.push_back(f.address + " is bound to " + f.driver);
    return bound;
}

size_t NvidiaFunctions(const Inspection& inspection) {
    return static_cast<size_t>(std::count_if(inspection.pciFunctions.begin(),
                                             inspection.pciFunctions.end(),
                                             [](const PciFunction& f) { return f.Nvidia(); }));
}

void AddCudaResult(Reason& reason, const char* call, int result) {
    reason.details["call"] = call;
    if (const char* name = CudaResultName(result))
        reason.details["cuda_result"] = name;
    reason.details["cuda_result_code"] = result;
}
std::string NvmlResultText(int result) {
    const char* name = NvmlResultName(result);
    return name ? std::string(name) + ", " + std::to_string(result)
                : "result " + std::to_string(result);
}

void AddNvmlResult(Reason& reason, int result) {
    if (const char* name = NvmlResultName(result))
        reason.details["nvml_result"] = name;
    reason.details["nvml_result_code"] = result;
}

Check NoAdapter() {
    return {[](const Situation& s) { return !s.facts.nvidiaAdapterFound; },
            [](const Situation&) {
                return Plain("no_nvidia_adapter", "no NVIDIA display adapter found");
            }};
}

// NVML answering at all proves the kernel module is loaded; so its absence counts only
// when NVML failed.
bool KernelModuleMissing(const Situation& s) {
    const KernelModule& module = s.inspection.kernelModule;
    if (!module.applies || s.facts.nvapiInitialized || !module.nvmlInitResult)
        return false;
    const int result = *module.nvmlInitResult;
    return result == kNvmlDriverNotLoaded || (result != 0 && !module.versionLine);
}

Check KernelDriverNotLoaded() {
    return {KernelModuleMissing, [](const Situation& s) {
                const KernelModule& module = s.inspection.kernelModule;
                Reason reason = Plain("kernel_driver_not_loaded", "");
                AddNvmlResult(reason, *module.nvmlInitResult);
                reason.details["proc_version_file"] = module.versionLine.has_value();
                reason.text =
                    "the NVIDIA kernel module is not loaded (NVML: " +
                    NvmlResultText(*module.nvmlInitResult) +
                    (module.versionLine ? "" : "; /proc/driver/nvidia/version is missing") +
                    "): load it (modprobe nvidia); if that fails, reinstall the NVIDIA driver "
                    "for the running kernel (a kernel update, or Secure Boot refusing an "
                    "unsigned module, are the usual causes), then check that nvidia-smi answers";
                return reason;
            }};
}

// Every NVIDIA display function is bound to another kernel driver (vfio-pci for a virtual
// machine, nouveau): the NVIDIA driver has no GPU to answer for.
Check GpuBoundToOtherDriver() {
    return {[](const Situation& s) {
                const size_t nvidia = NvidiaFunctions(s.inspection);
                return !s.facts.nvapiInitialized && nvidia > 0 &&
                       BoundElsewhere(s.inspection).size() == nvidia;
            },
            [](const Situation& s) {
                Reason reason = Plain("gpu_bound_to_other_driver", "");
                Json bound = Json::object();
                for (const PciFunction& f : s.inspection.pciFunctions)
                    if (f.Nvidia())
                        bound[f.address] = f.driver;
                reason.details["bound_drivers"] = bound;
                reason.text = Join(BoundElsewhere(s.inspection)) +
                              ", not to nvidia, so the NVIDIA driver has no GPU to answer for: "
                              "where this machine, not a virtual machine, is to use it, unbind "
                              "it from that driver (and take its id off vfio-pci.ids) and load "
                              "nvidia";
                return reason;
            }};
}

// NVML never answered: its library did not load, or lacks a function the library needs.
// The library names the GPUs through it, so the probe stops there, before CUDA.
Check NvmlLibraryMissing() {
    return {[](const Situation& s) {
                // Where NVML's own answer is not kept (Windows), a library that loads may
                // have answered with an error instead.
                const LibraryFile* file = Inspected(s, DriverLibrary::Nvml);
                return !s.facts.nvapiInitialized && !s.inspection.kernelModule.nvmlInitResult &&
                       file && (!file->path || s.inspection.kernelModule.applies);
            },
            [](const Situation& s) {
                const LibraryFile& file = *Inspected(s, DriverLibrary::Nvml);
                Reason reason = Plain("nvml_library_missing", "");
                AddLibrary(reason, file);
                const std::string version = KernelModuleVersion(s.inspection.kernelModule);
                reason.text =
                    LibraryText(file) +
                    (file.path ? ", and lacks a function the library needs" : "") +
                    "; the library names the GPUs through it, so the probe stops "
                    "there, before CUDA, NVDEC and NVENC: " +
                    LibraryInstallAdvice(DriverLibrary::Nvml,
                                         version.empty() ? DisplayDriverVersion(s) : version);
                return reason;
            }};
}

Check DriverNotAnswering() {
    return {[](const Situation& s) { return !s.facts.nvapiInitialized; },
            [](const Situation& s) {
                const std::optional<int> nvml = s.inspection.kernelModule.nvmlInitResult;
                if (nvml && *nvml == kNvmlLibRmVersionMismatch) {
                    Reason reason =
                        Plain("driver_not_answering",
                              "the NVIDIA driver was updated but the old kernel module still runs "
                              "(NVML: " +
                                  NvmlResultText(*nvml) + "): restart the machine");
                    AddNvmlResult(reason, *nvml);
                    return reason;
                }
                Reason reason =
                    Plain("driver_not_answering",
                          "an NVIDIA display adapter is present but no NVIDIA driver answers" +
                              (nvml && *nvml != 0 ? " (NVML: " + NvmlResultText(*nvml) + ")"
                                                  : std::string()) +
                              ": install or repair the NVIDIA display driver");
                if (nvml)
                    AddNvmlResult(reason, *nvml);
                return reason;
            }};
}

Check CudaLibraryMissing() {
    return {[](const Situation& s) { return !s.facts.cudaLibraryLoaded; },
            [](const Situation& s) {
                const LibraryFile* file = Inspected(s, DriverLibrary::Cuda);
                if (!file || !s.facts.nvapiInitialized)
                    return Plain("cuda_library_missing",
                                 "the CUDA driver library could not be loaded: install the NVIDIA "
                                 "display driver with its CUDA part");
                Reason reason = Plain("cuda_library_missing", "");
                AddLibrary(reason, *file);
                reason.text = "the CUDA driver library " + LibraryText(*file) +
                              (file->path ? " but lacks a function the library needs" : "") +
                              ", though " + DisplayDriverText(s) + " answers: " +
                              LibraryInstallAdvice(DriverLibrary::Cuda, DisplayDriverVersion(s));
                return reason;
            }};
}

Check DriverApiTooOld() {
    return {[](const Situation& s) { return s.manager.SupportCanBeImproved(); },
            [](const Situation& s) {
                return Plain("driver_api_too_old",
                             "the CUDA driver API " +
                                 DriverApiVersionText(s.facts.driverApiVersion) +
                                 " is 8.1 or older: " + NewerDriver());
            }};
}

// What the probe did with CUDA_VISIBLE_DEVICES, for a reason's text: "" when it did nothing.
std::string VisibleDevicesStory(const Situation& s) {
    const auto& tried = s.facts.visibleDevicesTried;
    if (tried.empty())
        return "";
    const auto& start = s.inspection.visibleDevicesAtStart;
    return std::string(" with CUDA_VISIBLE_DEVICES ") +
           (start ? (start->empty() ? "set empty" : "set to " + *start) + " by the host"
                  : std::string("unset")) +
           ", then with each value the probe set itself (" + Join(tried, "; ") + ")";
}

// What to do about cuInit's result: a libcuda that is not the kernel module's, or one made
// for forward compatibility on a GPU without it, each has its own fix; the rest are a GPU
// that CUDA may not use.
std::string AdviceForCuInit(const Situation& s, int result, Reason& reason) {
    const LibraryFile* cuda = Inspected(s, DriverLibrary::Cuda);
    if (cuda && result == kCudaSystemDriverMismatch) {
        AddLibrary(reason, *cuda);
        const std::string module = KernelModuleVersion(s.inspection.kernelModule);
        return LoadedLibraryText(*cuda) + ", does not match the kernel module" +
               (module.empty() ? std::string() : " " + module) + ": " +
               LibraryInstallAdvice(DriverLibrary::Cuda,
                                    module.empty() ? DisplayDriverVersion(s) : module) +
               "; right after a driver update, restart the machine";
    }
    if (cuda && result == kCudaCompatNotSupportedOnDevice) {
        AddLibrary(reason, *cuda);
        return LoadedLibraryText(*cuda) +
               ", is a forward-compatibility copy, which this GPU does not support: take its "
               "folder off the library path, so that " +
               DisplayDriverText(s) + "'s own is loaded";
    }
    std::string advice = CudaInitFailureCauses();
    if (const auto& start = s.inspection.visibleDevicesAtStart)
        advice += ", or the host's CUDA_VISIBLE_DEVICES=" + *start + " hides every GPU";
    return advice + "; check that nvidia-smi lists the GPU, else reinstall the driver";
}

Check CudaInitFailed() {
    return {[](const Situation& s) {
                return s.manager.AccelerationDisabledByDriver() ||
                       (s.facts.cuInitResult && *s.facts.cuInitResult != 0);
            },
            [](const Situation& s) {
                Reason reason = Plain("cuda_init_failed", "");
                std::string result = "result unknown";
                if (s.facts.cuInitResult) {
                    const int code = *s.facts.cuInitResult;
                    result = CudaResultText(code);
                    if (const char* name = CudaResultName(code))
                        reason.details["cuda_result"] = name;
                    reason.details["cuda_result_code"] = code;
                }
                const auto& start = s.inspection.visibleDevicesAtStart;
                reason.details["visible_devices_at_start"] = start ? Json(*start) : Json(nullptr);
                const std::string advice =
                    AdviceForCuInit(s, s.facts.cuInitResult.value_or(0), reason);
                reason.text = "the CUDA driver did not initialise (cuInit: " + result + ")" +
                              VisibleDevicesStory(s) + ": " + advice;
                return reason;
            }};
}

// The CUDA devices that no GPU of the display driver's list is and that have the engine,
// as "NAME (CUDA device N)".
std::vector<std::string> UnlistedDevicesWith(const Situation& s,
                                             bool (*builtInto)(const std::string&)) {
    const GpuMatch match = MatchGpusToCudaDevices(s.facts, s.inspection);
    std::vector<std::string> unlisted;
    for (size_t d = 0; d < s.inspection.devices.size(); ++d) {
        const NamedDevice& device = s.inspection.devices[d];
        if (!match.taken[d] && device.name && builtInto(*device.name))
            unlisted.push_back(*device.name + " (CUDA device " + std::to_string(device.ordinal) +
                               ")");
    }
    return unlisted;
}

// The catalogue decides by the names of the GPUs the display driver lists: a driver that
// names no GPU (nvmlDeviceGetName failing, a GPU fallen off the bus), or not the one with
// the engine, leaves it nothing to allow, though the GPU may have it.
Check GpuNotNamed(const char* engine, bool ProbeFacts::*allowed,
                  bool (*builtInto)(const std::string&)) {
    return {[allowed, builtInto](const Situation& s) {
                return !(s.facts.*allowed) &&
                       (s.facts.gpuNames.empty() || !UnlistedDevicesWith(s, builtInto).empty());
            },
            [engine, builtInto](const Situation& s) {
                const std::string advice =
                    ": check that nvidia-smi -L lists every GPU; if it does not, restart the "
                    "machine, else reinstall the display driver";
                if (s.facts.gpuNames.empty())
                    return Plain("gpu_not_named",
                                 std::string("the display driver named no GPU, and the library "
                                             "switches ") +
                                     engine + " off for a GPU it cannot look up by name" + advice);
                return Plain("gpu_not_named", "the display driver lists only " +
                                                  Join(s.facts.gpuNames) + ", without " + engine +
                                                  ", and the library decides by those "
                                                  "names; CUDA also sees " +
                                                  Join(UnlistedDevicesWith(s, builtInto)) +
                                                  ", which the display driver does not list" +
                                                  advice);
            }};
}

Check ExcludedByModel(const char* engine, bool ProbeFacts::*allowed) {
    return {[allowed](const Situation& s) { return !(s.facts.*allowed); },
            [engine](const Situation& s) {
                return Plain("excluded_by_gpu_model",
                             "the library's model list excludes " + GpuNames(s.facts) + " from " +
                                 engine +
                                 ": it decides by the GPU's name, before asking the driver, so "
                                 "no driver changes that");
            }};
}

// A library that a recent display driver has, but that is missing, a stale copy or not the
// driver's, is named: where the loader found it, its version, what to install.
Reason LibraryAtFault(const Situation& s, const char* code, DriverLibrary library,
                      const std::string& what) {
    const LibraryFile& file = *Inspected(s, library);
    Reason reason = Plain(code, "");
    AddLibrary(reason, file);
    reason.text =
        LibraryText(file) + what + ": " + LibraryInstallAdvice(library, DisplayDriverVersion(s));
    return reason;
}

bool LibraryBlamed(const Situation& s, DriverLibrary library) {
    return DriverIsRecentEnough(s) && Inspected(s, library);
}

Check LibraryMissing(const char* code, const char* engine, bool ProbeFacts::*loaded,
                     DriverLibrary library) {
    return {[loaded](const Situation& s) { return !(s.facts.*loaded); },
            [code, engine, library](const Situation& s) {
                if (LibraryBlamed(s, library)) {
                    const bool found = Inspected(s, library)->path.has_value();
                    return LibraryAtFault(
                        s, code, library,
                        std::string(found ? ", lacks a function the library needs: it is a stale "
                                            "or mismatched copy, not "
                                          : ": it is missing, though ") +
                            DisplayDriverText(s) + (found ? "'s" : " is installed") + ", so " +
                            engine + " cannot be used");
                }
                return Plain(code, std::string("the ") + engine +
                                       " driver library could not be loaded, or lacks a function "
                                       "the library needs: install the whole NVIDIA display "
                                       "driver, from " +
                                       kFirstNvenc121Drivers + ", or newer");
            }};
}

Check NvdecTooOld() {
    return {[](const Situation& s) { return !s.facts.nvdecCapsQueryFound; },
            [](const Situation& s) {
                if (LibraryBlamed(s, DriverLibrary::Nvcuvid))
                    return LibraryAtFault(s, "nvdec_library_stale", DriverLibrary::Nvcuvid,
                                          ", has no cuvidGetDecoderCaps, so NVDEC cannot be asked "
                                          "about its capabilities: it is a stale copy, not " +
                                              DisplayDriverText(s) + "'s");
                return Plain("nvdec_too_old",
                             "the NVDEC driver is too old to be asked about its capabilities: " +
                                 NewerDriver());
            }};
}

// The named devices that the drivers offering NVENC API 12.1 no longer support; empty
// when any device is newer or a capability is unknown.
std::vector<std::string> DevicesOlderThanNewDrivers(const Inspection& inspection) {
    std::vector<std::string> old;
    for (const NamedDevice& d : inspection.devices) {
        if (!d.computeMajor || *d.computeMajor >= kOldestComputeMajorOfNewDrivers)
            return {};
        old.push_back(d.name.value_or("CUDA device " + std::to_string(d.ordinal)) +
                      " (compute capability " + ComputeCapabilityText(d) + ")");
    }
    return old;
}

Check NvencApiTooOld() {
    return {[](const Situation& s) {
                return !s.facts.nvencMaxVersion || *s.facts.nvencMaxVersion < kRequiredNvencVersion;
            },
            [](const Situation& s) {
                Reason reason = Plain("nvenc_api_too_old", "");
                const std::string required = NvencVersionText(kRequiredNvencVersion);
                const std::string offered =
                    s.facts.nvencMaxVersion
                        ? "the display driver offers NVENC API " +
                              NvencVersionText(*s.facts.nvencMaxVersion)
                        : std::string("the display driver does not say which NVENC API it offers");
                reason.details["driver_max_version"] =
                    s.facts.nvencMaxVersion ? Json(NvencVersionText(*s.facts.nvencMaxVersion))
                                            : Json(nullptr);
                reason.details["required_version"] = required;
                const std::vector<std::string> old = DevicesOlderThanNewDrivers(s.inspection);
                reason.details["driver_update_helps"] = old.empty();
                if (LibraryBlamed(s, DriverLibrary::Nvenc)) {
                    const Json details = reason.details;
                    reason = LibraryAtFault(
                        s, "nvenc_library_stale", DriverLibrary::Nvenc,
                        (s.facts.nvencMaxVersion
                             ? ", offers NVENC API " + NvencVersionText(*s.facts.nvencMaxVersion)
                             : std::string(", does not say which NVENC API it offers")) +
                            " where " + required + " is needed: it is a stale copy, not " +
                            DisplayDriverText(s) + "'s (every driver from " +
                            FirstNvenc121Driver() + " offers " + required + ")");
                    for (const auto& [key, value] : details.items()) reason.details[key] = value;
                } else if (old.empty()) {
                    reason.text = offered + ", " + required + " is needed: " + NewerDriver();
                } else {
                    reason.text = offered + ", " + required +
                                  " is needed, and the drivers that offer it (" +
                                  kFirstNvenc121Drivers +
                                  ", or newer) support Maxwell GPUs (compute capability 5.0) and "
                                  "newer only: no driver gives " +
                                  Join(old) + " an encoder this library can use";
                }
                return reason;
            }};
}

Check NoContextFor(bool needsNothingElseWorking) {
    return {[needsNothingElseWorking](const Situation& s) {
                // One failed context while another capability works says nothing about CUDA.
                return s.facts.contextFailed &&
                       (!needsNothingElseWorking ||
                        (!s.manager.EncoderAvailable() && !s.manager.DecoderAvailable()));
            },
            [](const Situation& s) {
                Reason reason = Plain("no_cuda_context", "");
                const std::optional<int> result = s.facts.contextResult;
                std::string advice =
                    "another program may hold it exclusively (compute mode), or the GPU is in a "
                    "bad state; check nvidia-smi, then restart the machine";
                if (result && *result == kCudaOutOfMemory)
                    advice =
                        "its memory is taken, by other programs (nvidia-smi lists them) or "
                        "this one: end some of them, then try again";
                else if (result && *result == kCudaDeviceUnavailable)
                    advice =
                        "it is in exclusive-process compute mode and another program holds "
                        "it (nvidia-smi -q -d COMPUTE): end that program, or set the default "
                        "mode (nvidia-smi -c DEFAULT)";
                // Out of memory or unavailable is a moment's state, which a cache must not keep.
                if (result)
                    AddCudaResult(reason, "cuCtxCreate", *result);
                reason.text =
                    "the CUDA driver created no context on the GPU" +
                    (result ? " (cuCtxCreate: " + CudaResultText(*result) + ")" : std::string()) +
                    ": " + advice;
                return reason;
            }};
}

Check NvencInstanceFailed() {
    return {[](const Situation& s) { return s.facts.nvencInstanceFailed; },
            [](const Situation&) {
                return Plain("nvenc_instance_failed",
                             "the NVENC library refused to start (NvEncodeAPICreateInstance "
                             "failed): reinstall the display driver");
            }};
}

// CUDA numbers the GPUs its own way (fastest first), not as nvidia-smi lists them; a UUID
// names one GPU whatever the order.
constexpr const char* kVisibleDevicesAdvice =
    "set CUDA_VISIBLE_DEVICES to include that GPU (its UUID, GPU-..., from nvidia-smi -L), or "
    "unset it";

// The chosen device's name, as nvprobe read it or the probe did; empty when neither could.
std::string ChosenDeviceName(const Situation& s) {
    for (const Proc::ScoredDevice& d : s.facts.cudaDevices) {
        if (!d.chosen)
            continue;
        for (const NamedDevice& named : s.inspection.devices)
            if (named.ordinal == d.ordinal && named.name)
                return *named.name;
        return d.name;
    }
    return "";
}

// The chosen GPU lacks the engine while a GPU that CUDA does not see is why the catalogue
// allowed it: the engine is on a GPU that CUDA_VISIBLE_DEVICES hides (the host's value,
// or the one the probe fell back to) or that CUDA does not count.
Check EngineOnlyOnHiddenGpu(const char* engine, bool (*builtInto)(const std::string&)) {
    return {
        [builtInto](const Situation& s) {
            const std::string chosen = ChosenDeviceName(s);
            if (chosen.empty() || builtInto(chosen))
                return false;
            const std::vector<std::string> hidden = GpusWithoutCudaDevice(s.facts, s.inspection);
            return std::any_of(hidden.begin(), hidden.end(), builtInto);
        },
        [engine, builtInto](const Situation& s) {
            std::vector<std::string> hidden = GpusWithoutCudaDevice(s.facts, s.inspection);
            hidden.erase(
                std::remove_if(hidden.begin(), hidden.end(),
                               [builtInto](const std::string& name) { return !builtInto(name); }),
                hidden.end());
            Reason reason = Plain("gpu_hidden_from_cuda", "");
            reason.details["chosen_gpu"] = ChosenDeviceName(s);
            reason.details["hidden_gpus"] = hidden;
            const auto& visible = s.inspection.visibleDevicesAtEnd;
            std::string why;
            if (!visible) {
                why = "CUDA does not count " + Join(hidden) +
                      ", which the display driver lists: check nvidia-smi, then restart "
                      "the machine";
            } else if (!s.facts.visibleDevicesTried.empty()) {
                const auto& start = s.inspection.visibleDevicesAtStart;
                why = "the probe set CUDA_VISIBLE_DEVICES=" + *visible +
                      ", since CUDA did not initialise " +
                      (start ? "with the host's CUDA_VISIBLE_DEVICES=" + *start
                             : std::string("without it")) +
                      ", and that hides " + Join(hidden) + " from CUDA: " + kVisibleDevicesAdvice;
            } else {
                why = "CUDA_VISIBLE_DEVICES=" + *visible + ", set by the host, hides " +
                      Join(hidden) + " from CUDA: " + kVisibleDevicesAdvice;
            }
            reason.text = std::string(engine) + " is not built into the chosen GPU, " +
                          ChosenDeviceName(s) + "; " + why;
            return reason;
        }};
}

// What to do when nvEncOpenEncodeSessionEx refused, by what it returned. Only the session
// limit of consumer GPUs is NV_ENC_ERR_OUT_OF_MEMORY; the device statuses mean the driver
// has no encoder for this GPU; anything else is a driver that is broken or half updated.
struct SessionAdvice {
    int status;
    std::string advice;
};

constexpr const char* kSessionDriverAdvice =
    "the NVENC driver may be damaged or not match the rest of the display driver: reinstall "
    "or update the NVIDIA display driver, then restart the machine";

const std::vector<SessionAdvice>& SessionAdviceTable() {
    static const std::string noEncoder =
        "the GPU offers no NVENC to this driver: use a GPU with NVENC, or install a driver that "
        "supports this GPU's encoder, from " +
        std::string(kFirstNvenc121Drivers) + ", or newer";
    static const std::vector<SessionAdvice> table = {
        {NV_ENC_ERR_OUT_OF_MEMORY,
         "other programs may be using every session the GPU allows; try again when they have "
         "ended"},
        {NV_ENC_ERR_INVALID_VERSION, "the driver is too old for the NVENC API " +
                                         NvencVersionText(kRequiredNvencVersion) +
                                         " sessions the library asks for: " + NewerDriver()},
        {NV_ENC_ERR_NO_ENCODE_DEVICE, noEncoder},
        {NV_ENC_ERR_UNSUPPORTED_DEVICE, noEncoder},
    };
    return table;
}

// A recent driver supports every GPU the model list gives NVENC: a device status then means a
// GPU without NVENC of its own, or an NVENC library that is not the driver's.
bool RefusedAsADevice(std::optional<int> status) {
    return status &&
           (*status == NV_ENC_ERR_NO_ENCODE_DEVICE || *status == NV_ENC_ERR_UNSUPPORTED_DEVICE);
}

// A library that lists the API it then refuses, on a driver that offers it, is not the
// driver's own.
bool RefusedTheApi(std::optional<int> status) {
    return status && *status == NV_ENC_ERR_INVALID_VERSION;
}

// NVML counted the chosen GPU's open encoder sessions and found none: a refusal for memory is
// then not the session limit.
bool NoSessionOpen(const Situation& s) {
    for (const auto& d : s.facts.cudaDevices)
        if (d.chosen) {
            const std::optional<unsigned> open = SessionsInUse(s.facts, s.inspection, d.ordinal);
            return open && *open == 0;
        }
    return false;
}

std::string AdviceForSessionStatus(const Situation& s, std::optional<int> status, Reason& reason) {
    if (RefusedTheApi(status) && LibraryBlamed(s, DriverLibrary::Nvenc)) {
        const LibraryFile& file = *Inspected(s, DriverLibrary::Nvenc);
        AddLibrary(reason, file);
        return LoadedLibraryText(file) + ", refuses NVENC API " +
               NvencVersionText(kRequiredNvencVersion) + " sessions, which " +
               DisplayDriverText(s) + " offers: it is a stale or mismatched copy: " +
               LibraryInstallAdvice(DriverLibrary::Nvenc, DisplayDriverVersion(s));
    }
    if (RefusedAsADevice(status) && LibraryBlamed(s, DriverLibrary::Nvenc)) {
        const LibraryFile& file = *Inspected(s, DriverLibrary::Nvenc);
        AddLibrary(reason, file);
        const std::string advice =
            LibraryInstallAdvice(DriverLibrary::Nvenc, DisplayDriverVersion(s));
        if (file.version && *file.version != DisplayDriverVersion(s))
            return LoadedLibraryText(file) + ", is not " + DisplayDriverText(s) +
                   "'s own: " + advice;
        const std::string gpu = ChosenDeviceName(s);
        return DisplayDriverText(s) +
               " supports every GPU the library's model list gives NVENC, so either " +
               (gpu.empty() ? std::string("the GPU") : gpu) + " has no NVENC of its own, or " +
               LoadedLibraryText(file) + ", does not match the display driver: " + advice;
    }
    if (status && *status == NV_ENC_ERR_OUT_OF_MEMORY && NoSessionOpen(s))
        return "NVML counts no encoder session open on " +
               (ChosenDeviceName(s).empty() ? std::string("the GPU") : ChosenDeviceName(s)) +
               ", so it is not other programs' sessions: the GPU's memory, or the driver, refused "
               "it: check the GPU's memory use with nvidia-smi and end what fills it; if memory "
               "is free, reinstall the NVIDIA display driver and restart the machine";
    for (const SessionAdvice& row : SessionAdviceTable())
        if (status && row.status == *status)
            return row.advice;
    return kSessionDriverAdvice;
}

std::string NvencStatusText(int status) {
    const char* name = NvencStatusName(status);
    return name ? std::string(name) + ", " + std::to_string(status)
                : "status " + std::to_string(status);
}

Check NvencSessionFailed() {
    return {[](const Situation& s) { return s.facts.nvencSessionFailed; },
            [](const Situation& s) {
                const std::optional<int> status = s.facts.nvencSessionStatus;
                Reason reason = Plain("nvenc_session_failed", "");
                std::string call = " (the NVENC library returned neither a session nor an error)";
                if (status) {
                    if (const char* name = NvencStatusName(*status))
                        reason.details["nvenc_status"] = name;
                    reason.details["nvenc_status_code"] = *status;
                    call = " (nvEncOpenEncodeSessionEx: " + NvencStatusText(*status) + ")";
                }
                reason.text = "no NVENC encoder session could be opened" + call + ": " +
                              AdviceForSessionStatus(s, status, reason);
                return reason;
            }};
}

// What the engine answered, by the call that answered: NVDEC's capability query refusing
// (CUDA_ERROR_NOT_SUPPORTED) is not NVDEC saying no; an encoder that lists no codec at all is
// not one that lists others.
Check NoCodecOffered(const char* engine) {
    return {[](const Situation&) { return true; },
            [engine](const Situation& s) {
                Reason reason = Plain("no_codec_offered", "");
                const bool encoder = std::string(engine) == "NVENC";
                const std::string asked = Join(encoder ? s.manager.GetPossibleEncoderCodecs()
                                                       : s.manager.GetPossibleDecoderCodecs());
                const std::string none = std::string(engine) +
                                         " offers none of the codecs the "
                                         "library asks about (" +
                                         asked + ") on the chosen GPU";
                const auto& result = s.facts.decoderCapsResult;
                if (!encoder && result) {
                    AddCudaResult(reason, "cuvidGetDecoderCaps", *result);
                    reason.text = none + ": cuvidGetDecoderCaps returned " +
                                  CudaResultText(*result) +
                                  ", refusing the question rather than answering it: the NVDEC "
                                  "library may not match the display driver, or not support "
                                  "this GPU; reinstall the display driver";
                    return reason;
                }
                const auto& listed = s.facts.encodeGuidsListed;
                if (encoder && listed) {
                    reason.details["call"] = "nvEncGetEncodeGUIDs";
                    reason.details["codecs_listed"] = *listed;
                    reason.text =
                        none + (*listed == 0
                                    ? ": nvEncGetEncodeGUIDs listed no codec at all, which an "
                                      "encoder always lists: reinstall the display driver"
                                    : ": nvEncGetEncodeGUIDs listed " + std::to_string(*listed) +
                                          (*listed == 1 ? " codec" : " codecs") +
                                          ", none of those: the GPU's encoder has none of them");
                    return reason;
                }
                reason.text = none;
                return reason;
            }};
}

std::optional<Reason> FirstReason(const std::vector<Check>& checks, const Situation& s) {
    for (const Check& check : checks)
        if (check.applies(s))
            return check.reason(s);
    return std::nullopt;
}

// The causes that keep CUDA from being loaded at a usable version, in order.
std::vector<Check> AccelerationChecks() {
    return {NoAdapter(),          GpuBoundToOtherDriver(), KernelDriverNotLoaded(),
            NvmlLibraryMissing(), DriverNotAnswering(),    CudaLibraryMissing(),
            DriverApiTooOld()};
}

std::vector<Check> Then(std::vector<Check> first, const std::vector<Check>& more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
}

std::optional<Reason> DeviceChoiceReason(const Situation& s) {
    const auto& failure = s.facts.deviceQueryFailure;
    if (!failure || s.manager.AccelerationDisabledByDriver())
        return std::nullopt;
    Reason reason = Plain("device_query_failed", "");
    reason.details["call"] = failure->call;
    if (const char* name = CudaResultName(failure->result))
        reason.details["cuda_result"] = name;
    reason.details["cuda_result_code"] = failure->result;
    reason.details["ordinal"] = failure->ordinal >= 0 ? Json(failure->ordinal) : Json(nullptr);

    std::vector<int> unscored;
    if (s.facts.cudaDeviceCount) {
        for (int ordinal = static_cast<int>(s.facts.cudaDevices.size());
             ordinal < std::min(*s.facts.cudaDeviceCount, kMaxNamedDevices); ++ordinal)
            unscored.push_back(ordinal);
    }
    std::vector<std::string> unscoredText;
    for (const int ordinal : unscored) {
        std::string text = std::to_string(ordinal);
        if (ordinal < static_cast<int>(s.inspection.devices.size())) {
            const NamedDevice& d = s.inspection.devices[static_cast<size_t>(ordinal)];
            if (d.name)
                text += " (" + *d.name + ")";
        }
        unscoredText.push_back(text);
    }
    // The devices from this ordinal on were never scored; none when every one was.
    reason.details["unscored_from"] = unscored.empty() ? Json(nullptr) : Json(unscored.front());
    reason.details["device_count"] = OrNull(s.facts.cudaDeviceCount);

    const std::string about =
        failure->ordinal >= 0 ? " for CUDA device " + std::to_string(failure->ordinal) : "";
    const bool scoring = failure->call == "cuDeviceGet" && !unscored.empty();
    reason.text =
        (scoring ? "scoring the CUDA devices stopped at device " + std::to_string(failure->ordinal)
                 : std::string("the best-device choice ended")) +
        ": " + failure->call + about + " returned " + CudaResultText(failure->result) +
        (unscoredText.empty() ? "" : "; devices never scored: " + Join(unscoredText)) +
        "; no device was chosen, GPU index " + std::to_string(s.manager.GetGPUIndex()) +
        " is the default, and the codecs shown are that device's; the GPU may be in a bad "
        "state: check nvidia-smi, then restart the machine";
    return reason;
}

std::optional<Reason> DriverFaultReason(const Situation& s) {
    const auto& calls = s.facts.faultedDriverCalls;
    if (calls.empty())
        return std::nullopt;
    Reason reason = Plain("driver_fault", "");
    reason.details["call"] = calls.front();
    reason.text = "the display driver crashed inside " + Join(calls) +
                  "; the fault was contained and the probe went on without that answer: "
                  "reinstall or update the display driver";
    return reason;
}

}  // namespace

std::vector<DriverLibrary> LibrariesToInspect(const ProbeFacts& facts,
                                              const KernelModule& kernelModule) {
    std::vector<DriverLibrary> libraries;
    if (!facts.nvidiaAdapterFound)
        return libraries;
    if (!facts.nvapiInitialized) {
        if (!kernelModule.nvmlInitResult)
            libraries.push_back(DriverLibrary::Nvml);
        return libraries;
    }
    const std::optional<int> cuInit = facts.cuInitResult;
    if (!facts.cudaLibraryLoaded || (cuInit && (*cuInit == kCudaSystemDriverMismatch ||
                                                *cuInit == kCudaCompatNotSupportedOnDevice)))
        libraries.push_back(DriverLibrary::Cuda);
    if (!facts.cudaLibraryLoaded || !cuInit || *cuInit != 0)
        return libraries;
    if (facts.decoderAllowedByCatalogue &&
        (!facts.nvdecLibraryLoaded || !facts.nvdecCapsQueryFound))
        libraries.push_back(DriverLibrary::Nvcuvid);
    if (facts.encoderAllowedByCatalogue &&
        (!facts.nvencLibraryLoaded || !facts.nvencMaxVersion ||
         *facts.nvencMaxVersion < kRequiredNvencVersion ||
         RefusedAsADevice(facts.nvencSessionStatus) || RefusedTheApi(facts.nvencSessionStatus)))
        libraries.push_back(DriverLibrary::Nvenc);
    return libraries;
}

std::string KernelModuleVersion(const KernelModule& module) {
    // "NVRM version: NVIDIA UNIX x86_64 Kernel Module  535.104.05  Sat Aug 19 ...", and the
    // open modules' "... Open Kernel Module for x86_64  535.104.05  Release Build ...".
    if (!module.versionLine)
        return "";
    const std::string& line = *module.versionLine;
    const size_t after = line.find("Kernel Module");
    if (after == std::string::npos)
        return "";
    size_t at = after;
    while ((at = line.find(' ', at)) != std::string::npos) {
        at = line.find_first_not_of(' ', at);
        if (at == std::string::npos)
            break;
        if (line[at] >= '0' && line[at] <= '9')
            return line.substr(at, line.find(' ', at) - at);
    }
    return "";
}

std::string VisibleDevicesValue(const std::string& value) {
    return value.empty() ? "empty" : value;
}

std::string DriverApiVersionText(int version) {
    return std::to_string(version / 1000) + "." + std::to_string(version % 1000 / 10);
}

std::string NvencVersionText(uint32_t version) {
    return std::to_string(version >> 4) + "." + std::to_string(version & 0xFu);
}

std::string CudaResultText(int result) {
    const char* name = CudaResultName(result);
    return name ? std::string(name) + ", " + std::to_string(result)
                : "result " + std::to_string(result);
}

// GPUs of one name are paired with that name's CUDA devices in order, which holds only
// while CUDA numbers them as the display driver does: all of them visible, in their own
// order (CUDA puts equal GPUs in PCI order, as NVML lists them). CUDA_VISIBLE_DEVICES
// picks and orders them as it likes.
namespace {

// A GPU name that fills the display driver's buffer was cut there, or left unterminated
// and run on with whatever followed: it still begins like the whole name, or the whole
// name begins with it.
bool SameCutName(const std::string& gpu, const std::string& other) {
    return gpu.size() >= kDriverNameBufferBytes - 1 &&
           (gpu.compare(0, other.size(), other) == 0 || other.compare(0, gpu.size(), gpu) == 0);
}

// Every GPU and every CUDA device has a UUID: the pairing is exact, whatever the order.
bool AllUuidsKnown(const ProbeFacts& facts, const Inspection& inspection) {
    for (size_t g = 0; g < facts.gpuNames.size(); ++g)
        if (!GpuUuid(facts, inspection, g))
            return false;
    return std::all_of(inspection.devices.begin(), inspection.devices.end(),
                       [](const NamedDevice& d) { return d.uuid.has_value(); });
}

}  // namespace

std::vector<bool> SameNameUnsure(const ProbeFacts& facts, const Inspection& inspection,
                                 const std::vector<std::optional<size_t>>& deviceOfGpu) {
    std::vector<bool> unsure(facts.gpuNames.size(), false);
    if (AllUuidsKnown(facts, inspection))
        return unsure;
    for (size_t g = 0; g < facts.gpuNames.size(); ++g) {
        const std::string& name = facts.gpuNames[g];
        if (std::count(facts.gpuNames.begin(), facts.gpuNames.end(), name) < 2)
            continue;
        bool allPaired = true;
        for (size_t other = 0; other < facts.gpuNames.size(); ++other)
            allPaired = allPaired && (facts.gpuNames[other] != name || deviceOfGpu[other]);
        unsure[g] = !allPaired || inspection.visibleDevicesAtEnd.has_value();
    }
    return unsure;
}

std::optional<std::string> GpuUuid(const ProbeFacts& facts, const Inspection& inspection,
                                   size_t index) {
    if (index >= facts.gpuNames.size() || index >= inspection.nvmlGpus.size())
        return std::nullopt;
    const NvmlGpu& gpu = inspection.nvmlGpus[index];
    const std::string& name = facts.gpuNames[index];
    if (!gpu.name || !(*gpu.name == name || SameCutName(name, *gpu.name)))
        return std::nullopt;
    return gpu.uuid;
}

GpuMatch MatchGpusToCudaDevices(const ProbeFacts& facts, const Inspection& inspection) {
    GpuMatch match;
    match.deviceOfGpu.assign(facts.gpuNames.size(), std::nullopt);
    match.taken.assign(inspection.devices.size(), false);
    const auto pair = [&](const std::function<bool(const std::string&, const std::string&)>& same) {
        for (size_t g = 0; g < facts.gpuNames.size(); ++g) {
            for (size_t d = 0; d < inspection.devices.size() && !match.deviceOfGpu[g]; ++d) {
                const auto& name = inspection.devices[d].name;
                if (!match.taken[d] && name && same(facts.gpuNames[g], *name)) {
                    match.taken[d] = true;
                    match.deviceOfGpu[g] = d;
                }
            }
        }
    };
    for (size_t g = 0; g < facts.gpuNames.size(); ++g) {
        const std::optional<std::string> uuid = GpuUuid(facts, inspection, g);
        for (size_t d = 0; uuid && d < inspection.devices.size() && !match.deviceOfGpu[g]; ++d) {
            if (!match.taken[d] && inspection.devices[d].uuid == uuid) {
                match.taken[d] = true;
                match.deviceOfGpu[g] = d;
            }
        }
    }
    // Where UUIDs pair them all, a GPU left over is one CUDA does not see.
    if (!AllUuidsKnown(facts, inspection)) {
        pair([](const std::string& gpu, const std::string& cuda) { return gpu == cuda; });
        pair(SameCutName);
    }
    for (size_t d = 0; d < inspection.devices.size(); ++d)
        match.unnamedLeft = match.unnamedLeft || (!match.taken[d] && !inspection.devices[d].name);
    match.sameNameUnsure = SameNameUnsure(facts, inspection, match.deviceOfGpu);
    return match;
}

std::vector<std::string> GpusWithoutCudaDevice(const ProbeFacts& facts,
                                               const Inspection& inspection) {
    const GpuMatch match = MatchGpusToCudaDevices(facts, inspection);
    std::vector<std::string> without;
    if (match.unnamedLeft)
        return without;
    for (size_t g = 0; g < facts.gpuNames.size(); ++g)
        if (!match.deviceOfGpu[g])
            without.push_back(facts.gpuNames[g]);
    return without;
}

Diagnosis Diagnose(const NvidiaManager& manager, const ProbeFacts& facts,
                   const Inspection& inspection) {
    const Situation s{manager, facts, inspection};
    Diagnosis d;
    if (!manager.AccelerationAvailable())
        d.acceleration = FirstReason(AccelerationChecks(), s);
    d.cuda = FirstReason(Then(AccelerationChecks(), {CudaInitFailed(), NoContextFor(true)}), s);
    const std::vector<Check> untilCuda = {NoAdapter(), GpuBoundToOtherDriver(),
                                          KernelDriverNotLoaded(), NvmlLibraryMissing(),
                                          DriverNotAnswering()};
    if (!manager.EncoderAvailable()) {
        d.encoder = FirstReason(
            Then(untilCuda, {GpuNotNamed("NVENC", &ProbeFacts::encoderAllowedByCatalogue,
                                         Proc::IsEncoderSupportedByGpu),
                             ExcludedByModel("NVENC", &ProbeFacts::encoderAllowedByCatalogue),
                             CudaLibraryMissing(), CudaInitFailed(),
                             LibraryMissing("nvenc_library_missing", "NVENC",
                                            &ProbeFacts::nvencLibraryLoaded, DriverLibrary::Nvenc),
                             NvencApiTooOld(), NoContextFor(false), NvencInstanceFailed(),
                             EngineOnlyOnHiddenGpu("NVENC", Proc::IsEncoderSupportedByGpu),
                             NvencSessionFailed(), NoCodecOffered("NVENC")}),
            s);
    }
    if (!manager.DecoderAvailable()) {
        d.decoder = FirstReason(
            Then(untilCuda,
                 {GpuNotNamed("NVDEC", &ProbeFacts::decoderAllowedByCatalogue,
                              Proc::IsDecoderSupportedByGpu),
                  ExcludedByModel("NVDEC", &ProbeFacts::decoderAllowedByCatalogue),
                  CudaLibraryMissing(), CudaInitFailed(),
                  LibraryMissing("nvdec_library_missing", "NVDEC", &ProbeFacts::nvdecLibraryLoaded,
                                 DriverLibrary::Nvcuvid),
                  NvdecTooOld(), NoContextFor(false),
                  EngineOnlyOnHiddenGpu("NVDEC", Proc::IsDecoderSupportedByGpu),
                  NoCodecOffered("NVDEC")}),
            s);
    }
    d.device = DeviceChoiceReason(s);
    d.driver = DriverFaultReason(s);
    return d;
}

std::optional<unsigned> SessionsInUse(const Proc::ProbeFacts& facts, const Inspection& inspection,
                                      int ordinal) {
    const GpuMatch match = MatchGpusToCudaDevices(facts, inspection);
    for (size_t g = 0; g < match.deviceOfGpu.size() && g < inspection.nvmlGpus.size(); ++g) {
        const auto& device = match.deviceOfGpu[g];
        if (device && inspection.devices[*device].ordinal == ordinal)
            return inspection.nvmlGpus[g].encoderSessionsInUse;
    }
    return std::nullopt;
}

}  // namespace Zentho::Nvprobe
