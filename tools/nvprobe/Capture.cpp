// Capturing this machine as a driver simulator profile (docs/simulator.md, "A machine you
// cannot touch"). The calls are the probe's own, made through the library's loaders; the
// answers are written in the simulator's vocabulary, so that the profile reads back as the
// driver answered.

#include "Capture.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "CapturePlatform.h"
#include "CoreUtils/Environment.h"
#include "DX/DXGIFactory.h"
#include "NvencSessionParams.h"
#include "Proc/Codecs/NvidiaManager/CudaDriver.h"
#include "Proc/Codecs/NvidiaManager/DriverTables.h"
#include "Proc/Codecs/NvidiaManager/FaultGuard.h"
#include "Proc/Codecs/NvidiaManager/NvApiWrapper.h"
#include "Proc/Codecs/NvidiaManager/NvencProbe.h"
#include "core/Vocabulary.h"

namespace Zentho::Nvprobe {
namespace {

using nlohmann::ordered_json;

constexpr char kVisibleDevices[] = "CUDA_VISIBLE_DEVICES";
constexpr int kNvidiaVendor = 0x10de;
constexpr int kNvmlDriverNotLoaded = 9;
constexpr int kNvencUnsupportedDevice = NV_ENC_ERR_UNSUPPORTED_DEVICE;
constexpr int kFirstDepth = 8, kLastDepth = 16;

// The driver calls of one capture, each under the fault guard and a watchdog; a call that
// faults becomes a fault of the profile, limited to the arguments the journal gives it. A
// call still running at the deadline is a hang: the watchdog adds its fault, has the
// profile so far written and ends the process, since nothing can get the call back.
class GuardedCalls : public CaptureCalls {
public:
    using HangHandler = std::function<void(const ordered_json& faults)>;

    GuardedCalls(std::chrono::milliseconds deadline, HangHandler onHang)
        : m_deadline(deadline), m_onHang(std::move(onHang)), m_watchdog([this] { Watch(); }) {}

    ~GuardedCalls() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        m_watchdog.join();
    }

    // The call's answer as an int (a driver may answer a value its enumeration does not
    // name); nothing when it faulted.
    std::optional<int> Ask(const char* entry, const ordered_json& match,
                           const std::function<int()>& call) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_current = FaultOf(entry, "hang", match);
            m_started = std::chrono::steady_clock::now();
        }
        m_wake.notify_all();
        int result = 0;
        const bool returned = Proc::RunGuarded([&] { result = call(); });
        std::lock_guard<std::mutex> lock(m_mutex);  // held by a watchdog that gave up on it
        m_current.reset();
        if (returned)
            return result;
        Record(FaultOf(entry, "segfault", match));
        return std::nullopt;
    }

    // Ask, for a call whose refusal the profile has no field for: the refusal becomes an
    // error fault of the call, so that the replay refuses it alike.
    std::optional<int> Answer(const char* entry, const ordered_json& match,
                              const std::function<int()>& call) override {
        const std::optional<int> result = Ask(entry, match, call);
        if (result && *result != 0) {
            ordered_json fault = FaultOf(entry, "error", match);
            fault["result"] = *result;
            Add(std::move(fault));
        }
        return result;
    }

    void Add(ordered_json fault) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        Record(std::move(fault));
    }

    // Under the watchdog's lock, or while no call runs.
    const ordered_json& Faults() const { return m_faults; }

private:
    static ordered_json FaultOf(const char* entry, const char* kind, const ordered_json& match) {
        ordered_json fault = {{"call", entry}, {"kind", kind}};
        if (!match.empty())
            fault["match"] = match;
        return fault;
    }

    // Each fault once, however often the call is made: a driver may refuse every query.
    // Under the lock.
    void Record(ordered_json fault) {
        if (m_added.insert(fault.dump()).second)
            m_faults.push_back(std::move(fault));
    }

    void Watch() {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stopping) {
            if (!m_current) {
                m_wake.wait(lock);
                continue;
            }
            const auto due = m_started + m_deadline;
            if (std::chrono::steady_clock::now() < due) {
                m_wake.wait_until(lock, due);
                continue;
            }
            Record(*m_current);
            m_onHang(m_faults);  // does not return
        }
    }

    const std::chrono::milliseconds m_deadline;
    const HangHandler m_onHang;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::optional<ordered_json> m_current;  // the fault the running call would be, as a hang
    std::chrono::steady_clock::time_point m_started;
    ordered_json m_faults = ordered_json::array();
    std::set<std::string> m_added;  // m_faults, as text
    std::thread m_watchdog;         // last: it starts with everything above in place
};

// The names of a message's list of choices: "a, b, c".
std::vector<std::string> Split(const std::string& choices) {
    std::vector<std::string> names;
    size_t start = 0;
    while (start < choices.size()) {
        size_t end = choices.find(", ", start);
        if (end == std::string::npos)
            end = choices.size();
        names.push_back(choices.substr(start, end - start));
        start = end + 2;
    }
    return names;
}

// Every name of a simulator table with its value.
std::vector<std::pair<std::string, int>> NamesOf(GpuSim::Names table) {
    std::vector<std::pair<std::string, int>> names;
    for (const std::string& name : Split(GpuSim::Choices(table))) {
        int value = 0;
        if (GpuSim::ValueOf(table, name, value))
            names.emplace_back(name, value);
    }
    return names;
}

// The simulator's name of an encode profile GUID of `codec`; empty for one it has no name for.
std::string EncodeProfileName(int codec, const GUID& profile) {
    for (const std::string& name : Split(GpuSim::EncodeProfileChoices())) {
        GUID known;
        if (GpuSim::EncodeProfileGuid(codec, name, known) &&
            std::memcmp(&known, &profile, sizeof known) == 0)
            return name;
    }
    return "";
}

std::string Lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string Terminated(const char* buffer, size_t size) {
    return std::string(buffer, strnlen(buffer, size));
}

std::string HexId(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*x", digits, value);
    return text;
}

// As NVML writes a GPU's UUID: "GPU-" and 32 hex digits, 8-4-4-4-12.
std::string UuidText(const CUuuid& uuid) {
    std::string text = "GPU-";
    for (int i = 0; i < 16; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(uuid.bytes[i]));
        text += hex;
        if (i == 3 || i == 5 || i == 7 || i == 9)
            text += '-';
    }
    return text;
}

// "where and when": the machine's name and the UTC time.
std::string Description(const CaptureSettings& settings) {
    const std::time_t now = std::time(nullptr);
    char when[32] = "an unknown time";
    if (const std::tm* utc = std::gmtime(&now))
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", utc);
    return "Captured on " + CaptureMachineName() + " at " + when + " by nvprobe " +
           settings.version;
}

// The adapter scan's display functions, with the kernel driver bound to each.
struct Adapters {
    ordered_json pci = ordered_json::array();
    std::vector<std::string> nvidiaAddresses;
};

Adapters CaptureAdapters() {
    Adapters adapters;
    const auto descriptions = DX::DXGIFactory::Create()->EnumerateAdapterDescriptions(true);
    for (size_t i = 0; i < descriptions.size(); ++i) {
        const DX::AdapterDescription& d = *descriptions[i];
        const std::string address = CapturePciAddress(d.location, i);
        ordered_json entry = {{"address", address},
                              {"vendor", HexId(d.vendorId, 4)},
                              {"device", HexId(d.deviceId, 4)},
                              {"class", HexId(d.classCode ? d.classCode : 0x030000, 6)}};
        if (const auto driver = CaptureBoundDriver(d.location))
            entry["driver"] = *driver;
        if (d.vendorId == kNvidiaVendor)
            adapters.nvidiaAddresses.push_back(address);
        adapters.pci.push_back(std::move(entry));
    }
    return adapters;
}

// The CUDA device ordinals' places in the machine's GPU list under a CUDA_VISIBLE_DEVICES
// value of indices ("1", "0,1"); the identity for anything else.
std::vector<int> VisiblePlaces(const std::optional<std::string>& value, int count) {
    std::vector<int> places;
    bool indices = value && !value->empty();
    if (indices) {
        size_t start = 0;
        while (start <= value->size()) {
            size_t end = value->find(',', start);
            if (end == std::string::npos)
                end = value->size();
            const std::string item = value->substr(start, end - start);
            if (item.empty() || item.size() > 3 ||
                item.find_first_not_of("0123456789") != std::string::npos) {
                indices = false;
                break;
            }
            places.push_back(std::stoi(item));
            start = end + 1;
        }
    }
    if (!indices) {
        places.clear();
        for (int i = 0; i < count; ++i) places.push_back(i);
    }
    places.resize(std::min<size_t>(places.size(), static_cast<size_t>(std::max(count, 0))));
    return places;
}

// The NVML call whose answer the simulated nvapi64.dll gives for an NVAPI call, as the
// NVAPI layer over NVML does on Linux: a crash inside the NVAPI call is a crash inside it.
const char* NvmlEntryBehind(const std::string& nvapiCall) {
    static const std::pair<const char*, const char*> kEntries[] = {
        {"NvAPI_Initialize", "nvmlInit_v2"},
        {"NvAPI_Unload", "nvmlShutdown"},
        {"NvAPI_GetPhysicalGPUsFromDisplay", "nvmlDeviceGetCount_v2"},
        {"NvAPI_GPU_GetFullName", "nvmlDeviceGetName"},
        {"NvAPI_GetDisplayDriverVersion", "nvmlSystemGetDriverVersion"},
    };
    for (const auto& [nvapi, nvml] : kEntries) {
        if (nvapiCall == nvapi)
            return nvml;
    }
    return nullptr;
}

// A bound driver is written only where it is not the one gpusim binds by itself: nvidia to
// an NVIDIA display function while the kernel module is loaded (an NVIDIA adapter, a driver
// library, NVML not answering DRIVER_NOT_LOADED), none elsewhere. A machine whose module is
// not loaded then replays without it, as it ran, and not as a GPU on an unbound function.
void LeaveOutDefaultDrivers(ordered_json& profile) {
    bool adapter = false, installed = false;
    for (const auto& entry : profile["pci"]) adapter = adapter || entry["vendor"] == "0x10de";
    for (const auto& [library, state] : profile["libraries"].items())
        installed = installed || state != "missing";
    const bool moduleLoaded =
        adapter && installed && profile["nvml"]["init"] != kNvmlDriverNotLoaded;
    for (auto& entry : profile["pci"]) {
        const bool nvidiaDisplay =
            entry["vendor"] == "0x10de" && entry["class"].get<std::string>().rfind("0x03", 0) == 0;
        const std::string byDefault = nvidiaDisplay && moduleLoaded ? "nvidia" : "";
        if (entry.contains("driver") && entry["driver"] == byDefault)
            entry.erase("driver");
    }
}

class Capture {
public:
    Capture(const CaptureSettings& settings, const CaptureWriter& write)
        : m_settings(settings),
          m_write(write),
          m_calls(settings.deadline, [this](const ordered_json& faults) { Hung(faults); }) {}

    int Run();

private:
    void CaptureCuda(ordered_json& profile);
    std::optional<int> InitUnder(const std::optional<std::string>& visible);
    void CaptureNvencLibrary(ordered_json& profile);
    ordered_json CaptureDevice(int ordinal);
    void CaptureEncoder(CUcontext context, ordered_json& gpu);
    ordered_json CaptureEncodeCodec(void* encoder, GUID guid, int codec);
    ordered_json EncodeCaps(void* encoder, GUID guid, const std::string& codec);
    void CaptureDecoder(ordered_json& gpu);

    [[noreturn]] void Hung(const ordered_json& faults);
    bool KnownNvidiaAddress(const std::string& address);

    const CaptureSettings& m_settings;
    const CaptureWriter& m_write;
    // What is captured so far: changed only while no driver call runs, so that a watchdog
    // that gives up on a call can write it.
    ordered_json m_profile;
    GuardedCalls m_calls;
    std::vector<std::string> m_nvmlNames;
    std::vector<unsigned> m_nvmlSessions;   // others' encoder sessions, by GPU
    std::vector<bool> m_nvmlStatsAnswered;  // whether NVML gave the GPU's encoder statistics
    std::vector<std::string> m_nvidiaAddresses;
    size_t m_claimedAddresses = 0;  // of m_nvidiaAddresses, by CUDA's addresses
    CudaFunctions* m_cuda = nullptr;
    CuvidFunctions* m_cuvid = nullptr;
    NvencFunctions* m_nvenc = nullptr;
    std::optional<NV_ENCODE_API_FUNCTION_LIST> m_encodeApi;
};

void Capture::Hung(const ordered_json& faults) {
    ordered_json profile = m_profile;
    profile["faults"] = faults;
    std::_Exit(m_write(profile));
}

int Capture::Run() {
    ordered_json& profile = m_profile;
    profile["description"] = Description(m_settings);
    Adapters adapters = CaptureAdapters();
    m_nvidiaAddresses = adapters.nvidiaAddresses;
    // Where NVML is not asked itself, the NVAPI layer's answers: the probe's own, built once
    // per process.
    const auto nvapi = []() -> const Proc::INVAPIWrapper& { return Proc::GetNVAPIWrapper(); };
    const auto chassis = CaptureChassisType();
    profile["chassis_type"] = chassis ? *chassis : nvapi().GetSystemType() == 1 ? 10 : 3;
    profile["pci"] = std::move(adapters.pci);
    const DriverLibraryNames& names = CaptureLibraryNames();
    profile["libraries"] = {
        {"cuda", CaptureLibraryState(names.cuda, nullptr, "missing")},
        {"nvml", CaptureLibraryState(names.nvml, nullptr, "missing")},
        {"nvcuvid", CaptureLibraryState(names.nvcuvid, "cuvidGetDecoderCaps", "no-decoder-caps")},
        {"nvenc",
         CaptureLibraryState(names.nvenc, "NvEncodeAPIGetMaxSupportedVersion", "no-max-version")}};
    ordered_json nvml = ordered_json::object();
    if (const std::optional<CapturedNvml> direct = CaptureNvmlDirectly(m_calls)) {
        if (direct->init)
            nvml["init"] = *direct->init;
        if (direct->driverVersion && !direct->driverVersion->empty())
            nvml["driver_version"] = *direct->driverVersion;
        m_nvmlNames = direct->names;
        m_nvmlSessions = direct->sessions;
        m_nvmlStatsAnswered = direct->statsAnswered;
    } else {
        const auto init = CaptureNvmlInitResult();
        nvml["init"] = init ? *init : nvapi().IsAvailable() ? 0 : kNvmlDriverNotLoaded;
        const std::string version = nvapi().GetDriverVersionText();
        if (!version.empty())
            nvml["driver_version"] = version;
        m_nvmlNames = nvapi().GetGPUNames();
        for (const std::string& call : nvapi().GetFaultedCalls()) {
            if (const char* entry = NvmlEntryBehind(call))
                m_calls.Add({{"call", entry}, {"kind", "segfault"}});
        }
    }
    profile["nvml"] = std::move(nvml);
    LeaveOutDefaultDrivers(profile);
    CaptureCuda(profile);
    ordered_json& gpus = profile["gpus"];
    for (size_t i = 0; i < std::min(gpus.size(), m_nvmlSessions.size()); ++i) {
        // NVML counts a GPU's encoder sessions only where the GPU has an encoder, also when
        // NVENC itself could not be reached (an old or missing library): such a GPU keeps an
        // encoder that lists no codec, so that NVML answers as it did.
        const bool answered = i < m_nvmlStatsAnswered.size() && m_nvmlStatsAnswered[i];
        if (answered && !gpus[i].contains("nvenc"))
            gpus[i]["nvenc"] = {{"codecs", ordered_json::array()}};
        if (m_nvmlSessions[i] > 0 && gpus[i].contains("nvenc"))
            gpus[i]["nvenc"]["sessions_in_use"] = std::min(m_nvmlSessions[i], 1000u);
    }
    profile["faults"] = m_calls.Faults();
    return m_write(profile);
}

std::optional<int> Capture::InitUnder(const std::optional<std::string>& visible) {
    if (visible)
        Core::Utils::SetEnvVariable(kVisibleDevices, *visible);
    // A fresh load, which reads the variable afresh, as the library's fallback does.
    if (!Proc::LoadCudaFunctions(m_cuda) || !m_cuda->cuInit)
        return std::nullopt;
    return m_calls.Ask("cuInit", {}, [&] { return static_cast<int>(m_cuda->cuInit(0)); });
}

void Capture::CaptureCuda(ordered_json& profile) {
    ordered_json cuda = ordered_json::object();
    const std::optional<std::string> atStart = Core::Utils::GetEnvVariable(kVisibleDevices);
    std::optional<int> init = InitUnder(std::nullopt);
    if (m_cuda && m_cuda->cuDriverGetVersion) {
        int version = 0;
        const auto got = m_calls.Answer("cuDriverGetVersion", {}, [&] {
            return static_cast<int>(m_cuda->cuDriverGetVersion(&version));
        });
        if (got == CUDA_SUCCESS && version >= 1000 && version <= 99990)
            cuda["driver_api_version"] = version;
    }
    if (init)
        cuda["init"] = *init;
    bool initialized = init == CUDA_SUCCESS;
    std::optional<std::string> enumerated = atStart;  // what the devices are counted under
    if (init && *init != CUDA_SUCCESS) {
        // Each value the library's fallback tries, whether or not an earlier one worked.
        ordered_json succeeds = ordered_json::array();
        for (const std::string& value : Proc::VisibleDevicesFallback()) {
            if (InitUnder(value) == CUDA_SUCCESS)
                succeeds.push_back(value);
        }
        cuda["init_succeeds_when_visible"] = succeeds;
        if (!succeeds.empty()) {
            // The devices as the first value that works shows them, as the fallback stops there.
            enumerated = succeeds[0].get<std::string>();
            initialized = InitUnder(enumerated) == CUDA_SUCCESS;
        }
    }
    profile["cuda"] = cuda;

    CaptureNvencLibrary(profile);
    if (Proc::LoadCuvidFunctions(m_cuvid) && !m_cuvid->cuvidGetDecoderCaps)
        m_cuvid = nullptr;

    // The machine's GPUs: NVML's, in its order, each where CUDA sees it, written in as each
    // is captured.
    ordered_json& gpus = profile["gpus"] = ordered_json::array();
    const ordered_json unnamed = {{"name", "NVIDIA GPU"}, {"compute_capability", "1.0"}};
    for (const std::string& name : m_nvmlNames)
        gpus.push_back(name.empty() ? unnamed
                                    : ordered_json{{"name", name}, {"compute_capability", "1.0"}});
    int count = 0;
    if (initialized && m_cuda->cuDeviceGetCount && m_calls.Answer("cuDeviceGetCount", {}, [&] {
            return static_cast<int>(m_cuda->cuDeviceGetCount(&count));
        }) != CUDA_SUCCESS)
        count = 0;
    const std::vector<int> places =
        VisiblePlaces(enumerated, std::min(count, static_cast<int>(kMaxCapturedGpus)));
    for (size_t ordinal = 0; ordinal < places.size(); ++ordinal) {
        const size_t place = static_cast<size_t>(places[ordinal]);
        if (place >= kMaxCapturedGpus)
            break;
        while (gpus.size() <= place) gpus.push_back(unnamed);
        // What CUDA could not say stays NVML's name and the placeholder capability.
        ordered_json device = CaptureDevice(static_cast<int>(ordinal));
        for (auto& [key, value] : device.items()) gpus[place][key] = std::move(value);
    }
}

void Capture::CaptureNvencLibrary(ordered_json& profile) {
    if (!Proc::LoadNvencFunctions(m_nvenc)) {
        m_nvenc = nullptr;
        return;
    }
    ordered_json nvenc = ordered_json::object();
    uint32_t version = 0;
    if (m_calls.Answer("NvEncodeAPIGetMaxSupportedVersion", {}, [&] {
            return static_cast<int>(m_nvenc->NvEncodeAPIGetMaxSupportedVersion(&version));
        }) == NV_ENC_SUCCESS) {
        nvenc["max_api_version"] =
            std::to_string(version >> 4) + "." + std::to_string(version & 0xfu);
    }
    m_encodeApi.emplace();
    std::memset(&*m_encodeApi, 0, sizeof(*m_encodeApi));
    m_encodeApi->version = NV_ENCODE_API_FUNCTION_LIST_VER;
    const auto created = m_calls.Ask("NvEncodeAPICreateInstance", {}, [&] {
        return static_cast<int>(m_nvenc->NvEncodeAPICreateInstance(&*m_encodeApi));
    });
    if (created)
        nvenc["create_instance"] = *created;
    if (created != NV_ENC_SUCCESS)
        m_encodeApi.reset();
    profile["nvenc"] = std::move(nvenc);
}

// True when `address` is an NVIDIA display function's. Where the scan numbered the functions,
// the next NVIDIA function no GPU has claimed takes CUDA's address instead.
bool Capture::KnownNvidiaAddress(const std::string& address) {
    const auto known = std::find(m_nvidiaAddresses.begin(), m_nvidiaAddresses.end(), address);
    if (known != m_nvidiaAddresses.end())
        return true;
    if (CaptureScanHasPciAddresses() || m_claimedAddresses >= m_nvidiaAddresses.size())
        return false;
    for (const auto& entry : m_profile["pci"]) {
        if (entry["address"] == address)
            return false;  // another function's
    }
    const std::string numbered = m_nvidiaAddresses[m_claimedAddresses];
    for (auto& entry : m_profile["pci"]) {
        if (entry["address"] == numbered)
            entry["address"] = address;
    }
    m_nvidiaAddresses[m_claimedAddresses++] = address;
    return true;
}

ordered_json Capture::CaptureDevice(int ordinal) {
    ordered_json gpu = ordered_json::object();
    CUdevice device = 0;
    if (m_calls.Answer("cuDeviceGet", {{"ordinal", ordinal}}, [&] {
            return static_cast<int>(m_cuda->cuDeviceGet(&device, ordinal));
        }) != CUDA_SUCCESS)
        return gpu;
    const ordered_json match = {{"device", device}};
    char name[256] = {};
    if (m_calls.Answer("cuDeviceGetName", match, [&] {
            return static_cast<int>(m_cuda->cuDeviceGetName(name, sizeof name, device));
        }) == CUDA_SUCCESS)
        gpu["name"] = Terminated(name, sizeof name);
    char busId[32] = {};
    if (m_cuda->cuDeviceGetPCIBusId && m_calls.Answer("cuDeviceGetPCIBusId", match, [&] {
            return static_cast<int>(m_cuda->cuDeviceGetPCIBusId(busId, sizeof busId, device));
        }) == CUDA_SUCCESS) {
        const std::string address = Lowered(Terminated(busId, sizeof busId));
        if (KnownNvidiaAddress(address))
            gpu["pci_address"] = address;
    }
    if (m_settings.ids && m_cuda->cuDeviceGetUuid) {
        CUuuid uuid = {};
        if (m_calls.Answer("cuDeviceGetUuid", match, [&] {
                return static_cast<int>(m_cuda->cuDeviceGetUuid(&uuid, device));
            }) == CUDA_SUCCESS) {
            gpu["uuid"] = UuidText(uuid);
        }
    }
    const auto attribute = [&](CUdevice_attribute which) -> std::optional<int> {
        int value = 0;
        if (m_calls.Answer("cuDeviceGetAttribute",
                           {{"attribute", static_cast<int>(which)}, {"device", device}}, [&] {
                               return static_cast<int>(
                                   m_cuda->cuDeviceGetAttribute(&value, which, device));
                           }) != CUDA_SUCCESS)
            return std::nullopt;
        return value;
    };
    const auto major = attribute(CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR);
    const auto minor = attribute(CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR);
    gpu["compute_capability"] =
        major && minor && *major >= 1 && *major <= 20 && *minor >= 0 && *minor <= 9
            ? std::to_string(*major) + "." + std::to_string(*minor)
            : std::string("1.0");
    if (const auto sms = attribute(CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT); sms && *sms >= 1)
        gpu["multiprocessors"] = std::min(*sms, 10000);

    CUcontext context = nullptr;
    const auto created = m_calls.Ask("cuCtxCreate_v2", match, [&] {
        return static_cast<int>(m_cuda->cuCtxCreate(&context, 0, device));
    });
    if (created)
        gpu["context_create"] = *created;
    if (created == CUDA_SUCCESS) {
        CaptureEncoder(context, gpu);
        CaptureDecoder(gpu);
        m_calls.Ask("cuCtxDestroy_v2", {},
                    [&] { return static_cast<int>(m_cuda->cuCtxDestroy(context)); });
    }
    return gpu;
}

// A list call of NVENC: its count, then at most that many entries, and no more than the
// probe reads of a GUID list.
template <typename Item, typename Count, typename List>
std::vector<Item> EncodeList(GuardedCalls& calls, const char* countName, const char* listName,
                             const ordered_json& match, Count count, List list) {
    uint32_t n = 0;
    if (calls.Answer(countName, match, [&] { return static_cast<int>(count(&n)); }) !=
        NV_ENC_SUCCESS)
        return {};
    std::vector<Item> items(std::min<uint32_t>(n, Proc::kMaxEncodeGuids));
    uint32_t written = 0;
    if (items.empty() || calls.Answer(listName, match, [&] {
            return static_cast<int>(
                list(items.data(), static_cast<uint32_t>(items.size()), &written));
        }) != NV_ENC_SUCCESS)
        return {};
    items.resize(std::min<size_t>(written, items.size()));
    return items;
}

void Capture::CaptureEncoder(CUcontext context, ordered_json& gpu) {
    if (!m_encodeApi || !m_encodeApi->nvEncOpenEncodeSessionEx)
        return;
    NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS params = CudaSessionParams(context);
    void* encoder = nullptr;
    const auto opened = m_calls.Ask("nvEncOpenEncodeSessionEx", {}, [&] {
        return static_cast<int>(m_encodeApi->nvEncOpenEncodeSessionEx(&params, &encoder));
    });
    if (!opened || *opened == kNvencUnsupportedDevice)
        return;  // a GPU without an encoder
    ordered_json nvenc = {{"open_session", *opened}, {"codecs", ordered_json::array()}};
    if (*opened == NV_ENC_SUCCESS && encoder) {
        const NV_ENCODE_API_FUNCTION_LIST& api = *m_encodeApi;
        const std::vector<GUID> guids = EncodeList<GUID>(
            m_calls, "nvEncGetEncodeGUIDCount", "nvEncGetEncodeGUIDs", {},
            [&](uint32_t* n) { return api.nvEncGetEncodeGUIDCount(encoder, n); },
            [&](GUID* items, uint32_t size, uint32_t* n) {
                return api.nvEncGetEncodeGUIDs(encoder, items, size, n);
            });
        for (const GUID& guid : guids) {
            int codec = 0;
            if (GpuSim::ValueOf(GpuSim::Names::EncodeCodec, GpuSim::EncodeCodecName(guid), codec))
                nvenc["codecs"].push_back(CaptureEncodeCodec(encoder, guid, codec));
        }
        m_calls.Ask("nvEncDestroyEncoder", {},
                    [&] { return static_cast<int>(api.nvEncDestroyEncoder(encoder)); });
    }
    gpu["nvenc"] = std::move(nvenc);
}

// Every capability of the simulator's vocabulary the driver answers other than 0 for.
ordered_json Capture::EncodeCaps(void* encoder, GUID guid, const std::string& codec) {
    ordered_json caps = ordered_json::object();
    for (const auto& [name, value] : NamesOf(GpuSim::Names::NvencCap)) {
        NV_ENC_CAPS_PARAM param = {};
        param.version = NV_ENC_CAPS_PARAM_VER;
        param.capsToQuery = static_cast<NV_ENC_CAPS>(value);
        int answer = 0;
        if (m_calls.Answer("nvEncGetEncodeCaps", {{"codec", codec}, {"cap", name}},
                           [&] {
                               return static_cast<int>(
                                   m_encodeApi->nvEncGetEncodeCaps(encoder, guid, &param, &answer));
                           }) == NV_ENC_SUCCESS &&
            answer != 0)
            caps[name] = answer;
    }
    return caps;
}

ordered_json Capture::CaptureEncodeCodec(void* encoder, GUID guid, int codec) {
    const NV_ENCODE_API_FUNCTION_LIST& api = *m_encodeApi;
    const std::string name = GpuSim::NameOf(GpuSim::Names::EncodeCodec, codec);
    const ordered_json match = {{"codec", name}};
    ordered_json entry = {{"codec", name}, {"caps", EncodeCaps(encoder, guid, name)}};
    ordered_json& profiles = entry["profiles"] = ordered_json::array();
    for (const GUID& profile : EncodeList<GUID>(
             m_calls, "nvEncGetEncodeProfileGUIDCount", "nvEncGetEncodeProfileGUIDs", match,
             [&](uint32_t*n) { return api.nvEncGetEncodeProfileGUIDCount(encoder, guid, n); },
             [&](GUID*items, uint32_t size, uint32_t*n) {
                 return api.nvEncGetEncodeProfileGUIDs(encoder, guid, items, size, n);
             })) {
        if (const std::string known = EncodeProfileName(codec, profile); !known.empty())
            profiles.push_back(known);
    }
    ordered_json& formats = entry["input_formats"] = ordered_json::array();
    for (const NV_ENC_BUFFER_FORMAT format : EncodeList<NV_ENC_BUFFER_FORMAT>(
             m_calls, "nvEncGetInputFormatCount", "nvEncGetInputFormats", match,
             [&](uint32_t*n) { return api.nvEncGetInputFormatCount(encoder, guid, n); },
             [&](NV_ENC_BUFFER_FORMAT*items, uint32_t size, uint32_t*n) {
                 return api.nvEncGetInputFormats(encoder, guid, items, size, n);
             })) {
        const std::string known = GpuSim::NameOf(GpuSim::Names::InputFormat, format);
        int value = 0;
        if (GpuSim::ValueOf(GpuSim::Names::InputFormat, known, value))
            formats.push_back(known);
    }
    return entry;
}

void Capture::CaptureDecoder(ordered_json& gpu) {
    if (!m_cuvid)
        return;
    // One entry per codec and chroma format for each run of depths with the same answer.
    ordered_json entries = ordered_json::array();
    int engines = -1;
    const auto surfaces = NamesOf(GpuSim::Names::Surface);
    for (const auto& [codecName, codec] : NamesOf(GpuSim::Names::DecodeCodec)) {
        for (const auto& [chromaName, chroma] : NamesOf(GpuSim::Names::Chroma)) {
            for (int depth = kFirstDepth; depth <= kLastDepth; ++depth) {
                CUVIDDECODECAPS caps;
                std::memset(&caps, 0, sizeof caps);
                caps.eCodecType = static_cast<cudaVideoCodec>(codec);
                caps.eChromaFormat = static_cast<cudaVideoChromaFormat>(chroma);
                caps.nBitDepthMinus8 = static_cast<unsigned>(depth - kFirstDepth);
                const ordered_json match = {{"codec", codec}, {"chroma", chroma}, {"depth", depth}};
                if (m_calls.Answer("cuvidGetDecoderCaps", match,
                                   [&] {
                                       return static_cast<int>(m_cuvid->cuvidGetDecoderCaps(&caps));
                                   }) != CUDA_SUCCESS ||
                    caps.bIsSupported != 1)
                    continue;
                engines = std::max(engines, static_cast<int>(caps.nNumNVDECs));
                ordered_json formats = ordered_json::array();
                for (const auto& [surfaceName, surface] : surfaces) {
                    if (surface < 16 && (caps.nOutputFormatMask & (1u << surface)))
                        formats.push_back(surfaceName);
                }
                ordered_json entry = {{"codec", codecName},
                                      {"chroma", chromaName},
                                      {"bit_depths", {depth}},
                                      {"min_width", caps.nMinWidth},
                                      {"min_height", caps.nMinHeight},
                                      {"max_width", caps.nMaxWidth},
                                      {"max_height", caps.nMaxHeight},
                                      {"output_formats", std::move(formats)},
                                      {"max_mb_count", caps.nMaxMBCount}};
                if (!entries.empty()) {
                    ordered_json& last = entries.back();
                    ordered_json same = last;
                    same["bit_depths"] = entry["bit_depths"];
                    if (same == entry) {
                        last["bit_depths"].push_back(depth);
                        continue;
                    }
                }
                entries.push_back(std::move(entry));
            }
        }
    }
    if (engines >= 0)
        gpu["nvdec_engines"] = std::min(engines, 255);
    gpu["nvdec"] = std::move(entries);
}

}  // namespace

int CaptureMachine(const CaptureSettings& settings, const CaptureWriter& write) {
    return Capture(settings, write).Run();
}

}  // namespace Zentho::Nvprobe
