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

// NVENC API 12.1, in NvEncodeAPIGetMaxSupportedVersion's form (major << 4 | minor): what
// the library speaks.
constexpr uint32_t kRequiredNvencVersion = (12u << 4) | 1u;
// The drivers that offer NVENC API 12.1 support Maxwell (compute capability 5.0) and newer.
constexpr int kOldestComputeMajorOfNewDrivers = 5;
constexpr int kNvmlDriverNotLoaded = 9;
constexpr int kNvmlLibRmVersionMismatch = 18;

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
            [](const Situation&) {
                return Plain("cuda_library_missing",
                             "the CUDA driver library could not be loaded: install the NVIDIA "
                             "display driver with its CUDA part");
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
                std::string advice = CudaInitFailureCauses();
                if (start)
                    advice += ", or the host's CUDA_VISIBLE_DEVICES=" + *start + " hides every GPU";
                reason.text = "the CUDA driver did not initialise (cuInit: " + result + ")" +
                              VisibleDevicesStory(s) + ": " + advice +
                              "; check that nvidia-smi lists the GPU, else reinstall the driver";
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
                return Plain("excluded_by_gpu_model", std::string(engine) + " is not built into " +
                                                          GpuNames(s.facts) +
                                                          ": no driver can add it");
            }};
}

Check LibraryMissing(const char* code, const char* engine, bool ProbeFacts::*loaded) {
    return {[loaded](const Situation& s) { return !(s.facts.*loaded); },
            [code, engine](const Situation&) {
                return Plain(code, std::string("the ") + engine +
                                       " driver library could not be loaded, or lacks a function "
                                       "the library needs: install the whole NVIDIA display "
                                       "driver, from " +
                                       kFirstNvenc121Drivers + ", or newer");
            }};
}

Check NvdecTooOld() {
    return {[](const Situation& s) { return !s.facts.nvdecCapsQueryFound; },
            [](const Situation&) {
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
                if (old.empty()) {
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
                Reason reason = Plain("no_cuda_context",
                                      "the CUDA driver created no context on the GPU: another "
                                      "program may hold it exclusively (compute mode), or the "
                                      "GPU is in a bad state; check nvidia-smi, then restart "
                                      "the machine");
                // Out of memory or unavailable is a moment's state, which a cache must not keep.
                if (s.facts.contextResult) {
                    if (const char* name = CudaResultName(*s.facts.contextResult))
                        reason.details["cuda_result"] = name;
                    reason.details["cuda_result_code"] = *s.facts.contextResult;
                }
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

std::string AdviceForSessionStatus(std::optional<int> status) {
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
                              AdviceForSessionStatus(status);
                return reason;
            }};
}

Check NoCodecOffered(const char* engine) {
    return {[](const Situation&) { return true; },
            [engine](const Situation&) {
                return Plain("no_codec_offered", std::string(engine) +
                                                     " offers none of the codecs the library "
                                                     "asks about on the chosen GPU");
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
    return {NoAdapter(), KernelDriverNotLoaded(), DriverNotAnswering(), CudaLibraryMissing(),
            DriverApiTooOld()};
}

std::vector<Check> Then(std::vector<Check> first, const std::vector<Check>& more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
}

template <typename T>
Json OrNull(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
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
std::vector<bool> SameNameUnsure(const ProbeFacts& facts, const Inspection& inspection,
                                 const std::vector<std::optional<size_t>>& deviceOfGpu) {
    std::vector<bool> unsure(facts.gpuNames.size(), false);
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
    pair([](const std::string& gpu, const std::string& cuda) { return gpu == cuda; });
    // A name that fills the display driver's buffer was cut there, or left unterminated
    // and run on with whatever followed: it still begins like the whole name, or the whole
    // name begins with it.
    pair([](const std::string& gpu, const std::string& cuda) {
        return gpu.size() >= kDriverNameBufferBytes - 1 &&
               (gpu.compare(0, cuda.size(), cuda) == 0 || cuda.compare(0, gpu.size(), gpu) == 0);
    });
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
    const std::vector<Check> untilCuda = {NoAdapter(), KernelDriverNotLoaded(),
                                          DriverNotAnswering()};
    if (!manager.EncoderAvailable()) {
        d.encoder = FirstReason(
            Then(untilCuda,
                 {GpuNotNamed("NVENC", &ProbeFacts::encoderAllowedByCatalogue,
                              Proc::IsEncoderSupportedByGpu),
                  ExcludedByModel("NVENC", &ProbeFacts::encoderAllowedByCatalogue),
                  CudaLibraryMissing(), CudaInitFailed(),
                  LibraryMissing("nvenc_library_missing", "NVENC", &ProbeFacts::nvencLibraryLoaded),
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
                  LibraryMissing("nvdec_library_missing", "NVDEC", &ProbeFacts::nvdecLibraryLoaded),
                  NvdecTooOld(), NoContextFor(false),
                  EngineOnlyOnHiddenGpu("NVDEC", Proc::IsDecoderSupportedByGpu),
                  NoCodecOffered("NVDEC")}),
            s);
    }
    d.device = DeviceChoiceReason(s);
    d.driver = DriverFaultReason(s);
    return d;
}

}  // namespace Zentho::Nvprobe
