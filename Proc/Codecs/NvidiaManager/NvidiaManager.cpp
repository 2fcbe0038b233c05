// The manager: its record, the singleton, the probe sequence and the best-device choice.
// Every member is a short call into the subsystems, which take what they need as
// arguments and hand back what they found; the manager keeps it in its record.

#include "Proc/Codecs/NvidiaManager/NvidiaManager.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "Conf/IFormatCodecVideo.h"
#include "Proc/Codecs/NvidiaManager/CudaDriver.h"
#include "Proc/Codecs/NvidiaManager/DriverTables.h"
#include "Proc/Codecs/NvidiaManager/GpuCatalogue.h"
#include "Proc/Codecs/NvidiaManager/LogRecord.h"
#include "Proc/Codecs/NvidiaManager/NvApiWrapper.h"
#include "Proc/Codecs/NvidiaManager/NvdecProbe.h"
#include "Proc/Codecs/NvidiaManager/NvencProbe.h"
#include "Proc/Codecs/NvidiaManager/ProbeFacts.h"
#include "Proc/Codecs/NvidiaManager/StatusReport.h"

namespace Zentho::Proc {
namespace {

using Codec = Conf::IFormatCodecVideo;

std::vector<std::string> KeysOf(const std::map<std::string, std::vector<PixFmt>>& map) {
    std::vector<std::string> keys;
    keys.reserve(map.size());
    for (const auto& entry : map) keys.push_back(entry.first);
    return keys;
}

// Driver API versions up to this one (CUDA 8.1) are too old for the video paths.
constexpr int kMinimumDriverApiVersion = 8100;

// What the process-wide probe recorded besides the manager's record. Written only by the
// singleton's constructor, which starts it afresh.
struct ProbeRecord {
    ProbeFacts facts;
    ProbeOutcome outcome;  // gathered from every capability probe of the run
};

ProbeRecord& Recorded() {
    static ProbeRecord record;
    return record;
}

// The device name is kept in the record's fixed array, always terminated; these two are
// the only ways in and out of it.
template <size_t N>
void StoreDeviceName(char (&record)[N], const std::string& name) {
    const size_t length = std::min(name.size(), N - 1);
    std::memcpy(record, name.data(), length);
    record[length] = '\0';
}

template <size_t N>
std::string DeviceNameOf(const char (&record)[N]) {
    return std::string(record, ::strnlen(record, N));
}

bool DecodesWithFormats(const std::map<std::string, std::vector<PixFmt>>& decoders,
                        const std::string& codec) {
    const auto it = decoders.find(codec);
    return it != decoders.end() && !it->second.empty();
}

// A device's score from what its encoder and decoder queries found.
ScoredDevice ScoreDevice(int ordinal, std::set<std::string> encoders,
                         const std::map<std::string, std::vector<PixFmt>>& decoders) {
    ScoredDevice scored;
    scored.ordinal = ordinal;
    scored.encodesHevc = encoders.count(Codec::CODEC_ID_H265) > 0;
    scored.encodesH264 = encoders.count(Codec::CODEC_ID_H264) > 0;
    scored.decodesHevc = DecodesWithFormats(decoders, Codec::CODEC_ID_H265);
    scored.decodesH264 = DecodesWithFormats(decoders, Codec::CODEC_ID_H264);
    scored.decodableCodecs = static_cast<uint64_t>(decoders.size());
    scored.encoderCodecs = std::move(encoders);
    for (const auto& entry : decoders) scored.decoderCodecs.push_back(entry.first);
    return scored;
}

// What the best-device choice found, as far as it got.
struct DeviceChoice {
    bool complete = false;                      // a device was chosen and its handle and name read
    std::optional<int32_t> gpuIndex;            // the winner's ordinal, when a device was scored
    std::optional<CUdevice> device;             // the chosen ordinal's handle
    std::optional<std::string> name;            // the chosen device's name
    std::vector<ScoredDevice> scored;           // every device scored, in ordinal order
    std::optional<int> deviceCount;             // what cuDeviceGetCount answered
    std::optional<DeviceQueryFailure> failure;  // the call that ended the choice early
};

// `choice` as it stands, with the call that ended it.
DeviceChoice& EndedBy(DeviceChoice& choice, const char* call, CUresult result, int ordinal = -1) {
    choice.failure = DeviceQueryFailure{call, static_cast<int>(result), ordinal};
    return choice;
}

using DeviceProbe = std::function<ScoredDevice(CUdevice device, int ordinal)>;

// Scores every CUDA device with `probe` and picks the best. Without any device the ordinal
// `currentIndex` is read instead. A device handle that cannot be read while scoring ends
// the choice with no index.
DeviceChoice ChooseDevice(const CudaFunctions& cuda, int32_t currentIndex,
                          const DeviceProbe& probe) {
    DeviceChoice choice;
    const CUresult initialized = cuda.cuInit(0);
    if (initialized != CUDA_SUCCESS)
        return EndedBy(choice, "cuInit", initialized);
    int count = 0;
    const CUresult counted = cuda.cuDeviceGetCount(&count);
    if (counted != CUDA_SUCCESS)
        return EndedBy(choice, "cuDeviceGetCount", counted);
    choice.deviceCount = count;

    for (int ordinal = 0; ordinal < count; ++ordinal) {
        CUdevice device = 0;
        const CUresult got = cuda.cuDeviceGet(&device, ordinal);
        if (got != CUDA_SUCCESS)
            return EndedBy(choice, "cuDeviceGet", got, ordinal);
        choice.scored.push_back(probe(device, ordinal));
    }
    const auto best = std::max_element(
        choice.scored.begin(), choice.scored.end(),
        [](const ScoredDevice& a, const ScoredDevice& b) { return ScoreKey(a) < ScoreKey(b); });
    if (best != choice.scored.end()) {
        best->chosen = true;
        currentIndex = best->ordinal;
        choice.gpuIndex = currentIndex;
    }

    CUdevice device = 0;
    const CUresult got = cuda.cuDeviceGet(&device, currentIndex);
    if (got != CUDA_SUCCESS)
        return EndedBy(choice, "cuDeviceGet", got, currentIndex);
    choice.device = device;

    // The driver's name is outside input: read into a scratch buffer, terminated whatever
    // the driver wrote.
    char name[256] = {};
    const CUresult result = cuda.cuDeviceGetName(name, sizeof(name), device);
    name[sizeof(name) - 1] = '\0';
    if (result != CUDA_SUCCESS)
        return EndedBy(choice, "cuDeviceGetName", result, currentIndex);
    choice.name = name;
    if (best != choice.scored.end())
        best->name = name;
    choice.complete = true;
    return choice;
}

// One or more CUDA loading attempts over the record's CUDA members, which describe the
// last attempt afterwards.
bool LoadCudaInto(bool (*load)(CudaDriver&), CudaFunctions*& cuda, bool& loaded, bool& initialized,
                  std::function<bool(int*)>& driverGetVersion) {
    ProbeFacts& facts = Recorded().facts;
    CudaDriver driver{cuda, loaded, initialized, driverGetVersion, facts.cuInitResult, {}};
    const bool result = load(driver);
    cuda = driver.cuda;
    loaded = driver.loaded;
    initialized = driver.initialized;
    driverGetVersion = std::move(driver.driverGetVersion);
    facts.cudaLibraryLoaded = driver.loaded;
    facts.cuInitResult = driver.cuInitResult;
    facts.visibleDevicesTried = driver.visibleDevicesTried;
    return result;
}

}  // namespace

const ProbeFacts& RecordedProbeFacts() {
    return Recorded().facts;
}

NvidiaManager& NvidiaManager::Instance() {
    static NvidiaManager instance;
    return instance;
}

void NvidiaManager_Init() {
    NvidiaManager::Instance();
}

NvidiaManager::NvidiaManager()
    : m_decoderRestrictions(g_defaultDecoderRestrictions),
      m_encoderRestrictions(g_defaultEncoderRestrictions) {
    ProbeRecord& record = Recorded();
    record = ProbeRecord();
    ProbeFacts& facts = record.facts;

    const INVAPIWrapper& nvapi = GetNVAPIWrapper();
    facts.nvidiaAdapterFound = nvapi.AdapterFound();
    facts.nvapiInitialized = nvapi.IsAvailable();
    facts.driverVersionText = nvapi.GetDriverVersionText();
    facts.gpuNames = nvapi.GetGPUNames();
    facts.faultedDriverCalls = nvapi.GetFaultedCalls();
    if (!nvapi.IsAvailable())
        return;

    const std::string gpuNames = GetGPUNamesString(nvapi);
    NVM_LOG_INFO << "Found Nvidia GPU(s): " << gpuNames;

    if (!TryToLoadCudaDLL())
        NVM_LOG_INFO << "Nothing helps to load Cuda DLL.";

    if (!m_cuDriverGetVersion || !m_cuDriverGetVersion(&m_driverApiVersion))
        NVM_LOG_INFO << "Cannot get Cuda driver API version";
    facts.driverApiVersion = m_driverApiVersion;

    const bool decoderOk = AnyGpuSupportsDecoder(nvapi);
    const bool encoderOk = AnyGpuSupportsEncoder(nvapi);
    facts.decoderAllowedByCatalogue = decoderOk;
    facts.encoderAllowedByCatalogue = encoderOk;
    if (!decoderOk && !encoderOk) {
        NVM_LOG_INFO << "NVENC and NVDEC not supported by GPU(s): " << gpuNames;
    } else {
        if (decoderOk) {
            if (!LoadDecoderDLL())
                NVM_LOG_INFO << "Cannot load nvcuvid.dll";
        } else {
            NVM_LOG_INFO << "NVDEC not supported by GPU(s): " << gpuNames;
        }
        if (encoderOk) {
            if (!LoadEncoderDLL())
                NVM_LOG_INFO << "Cannot load nvEncodeAPI.dll";
        } else {
            NVM_LOG_INFO << "NVENC not supported by GPU(s): " << gpuNames;
        }
    }

    if (m_cudaInitialized && !ChooseBestDevice())
        NVM_LOG_INFO << "No suitable Cuda device found";

    m_encoderCodecs = GetEncodersSupportedCodecs(m_device);
    m_decoderCodecs = GetDecodersSupportedCodecs(m_device);
    m_decoderCodecNames = KeysOf(m_decoderCodecs);
    GetDecoderCapabilities(m_device);
    GetEncoderCapabilities(m_device);

    m_encoderAvailable = !m_encoderCodecs.empty();
    m_decoderAvailable = !m_decoderCodecs.empty();
    facts.contextFailed = record.outcome.contextFailed;
    facts.contextResult = record.outcome.contextResult;
    facts.nvencSessionFailed = record.outcome.sessionFailed;
    facts.nvencInstanceFailed = record.outcome.instanceFailed;
    facts.nvencSessionStatus = record.outcome.sessionStatus;
    facts.probedDecoderRestrictions = record.outcome.decoderRestrictionsProbed;

    WriteStatusReport();
    m_initialized = true;
}

// The function tables stay loaded until the process ends: a host may still be using the
// driver through a CUDA facade while statics are destroyed.
NvidiaManager::~NvidiaManager() = default;

NvidiaManager::NvidiaManager(const NvidiaManager& other) = default;
NvidiaManager& NvidiaManager::operator=(const NvidiaManager& other) = default;

bool NvidiaManager::ChooseBestDevice() {
    // Decoders first, then encoders, for every device: the order the driver sees.
    const DeviceProbe probe = [this](CUdevice device, int ordinal) {
        const auto decoders = GetDecodersSupportedCodecs(device);
        return ScoreDevice(ordinal, GetEncodersSupportedCodecs(device), decoders);
    };
    DeviceChoice choice = ChooseDevice(*m_cuda, m_gpuIndex, probe);
    ProbeFacts& facts = Recorded().facts;
    facts.cudaDevices = std::move(choice.scored);
    facts.cudaDeviceCount = choice.deviceCount;
    facts.deviceQueryFailure = choice.failure;
    if (choice.gpuIndex)
        m_gpuIndex = *choice.gpuIndex;
    if (choice.device)
        m_device = *choice.device;
    if (choice.name)
        StoreDeviceName(m_deviceName, *choice.name);
    return choice.complete;
}

bool NvidiaManager::LoadCudaDLL() {
    return LoadCudaInto(LoadCudaDriver, m_cuda, m_cudaLoaded, m_cudaInitialized,
                        m_cuDriverGetVersion);
}

bool NvidiaManager::TryToLoadCudaDLL() {
    return LoadCudaInto(LoadCudaDriverWithFallback, m_cuda, m_cudaLoaded, m_cudaInitialized,
                        m_cuDriverGetVersion);
}

bool NvidiaManager::LoadEncoderDLL() {
    const EncoderLibrary library = LoadEncoderLibrary(m_cudaInitialized, m_nvenc);
    m_nvenc = library.nvenc;
    Recorded().facts.nvencLibraryLoaded = m_nvenc != nullptr;
    Recorded().facts.nvencMaxVersion = library.maxVersion;
    return library.usable;
}

std::set<std::string> NvidiaManager::GetEncodersSupportedCodecs(int device) const {
    return ProbeEncoderCodecs(m_cuda, m_nvenc, device, g_encoderCodecGuids, &Recorded().outcome);
}

void NvidiaManager::GetEncoderCapabilities(int device) {
    ProbeEncoderCapabilities(m_cuda, m_nvenc, device, g_encoderCodecGuids, m_encoderRestrictions,
                             m_encoder10Bit, &Recorded().outcome);
}

bool NvidiaManager::LoadDecoderDLL() {
    const DecoderLibrary library = LoadDecoderLibrary();
    m_cuvid = library.cuvid;
    Recorded().facts.nvdecLibraryLoaded = m_cuvid != nullptr;
    Recorded().facts.nvdecCapsQueryFound = library.usable;
    return library.usable;
}

void NvidiaManager::GetDecoderCapabilities(int device) {
    ProbeDecoderRestrictions(m_cuda, m_cuvid, device,
                             GetDecoderCodecsForModel(DeviceNameOf(m_deviceName)),
                             m_decoderRestrictions, &Recorded().outcome);
}

std::map<std::string, std::vector<PixFmt>> NvidiaManager::GetDecodersSupportedCodecs(
    int device) const {
    return ProbeDecoderCodecs(m_cuda, m_cuvid, device,
                              GetDecoderCodecsForModel(DeviceNameOf(m_deviceName)),
                              &Recorded().outcome);
}

void NvidiaManager::WriteStatusReport() const {
    StatusReportInput input;
    input.displayDriverVersion = GetNVAPIWrapper().GetDriverVersion();
    input.cudaLoaded = m_cudaLoaded;
    input.driverApiVersion = m_driverApiVersion;
    input.cudaInitialized = m_cudaInitialized;
    input.deviceName = DeviceNameOf(m_deviceName);
    input.encoderAvailable = m_encoderAvailable;
    input.encoderCodecs = m_encoderCodecs;
    input.encoderRestrictions = m_encoderRestrictions;
    input.decoderAvailable = m_decoderAvailable;
    input.decoderCodecs = m_decoderCodecs;
    input.decoderRestrictions = m_decoderRestrictions;
    Proc::WriteStatusReport(input);
}

std::unique_ptr<ICuda> NvidiaManager::GetCuda() const {
    return MakeCudaFacade(m_cuda);
}

bool NvidiaManager::isInitialized() const {
    return m_initialized;
}

bool NvidiaManager::AccelerationAvailable() const {
    return m_cudaLoaded && m_driverApiVersion > kMinimumDriverApiVersion;
}

bool NvidiaManager::SupportCanBeImproved() const {
    return m_cudaLoaded && m_driverApiVersion <= kMinimumDriverApiVersion;
}

bool NvidiaManager::AccelerationDisabledByDriver() const {
    return m_cudaLoaded && !m_cudaInitialized;
}

bool NvidiaManager::EncoderAvailable() const {
    return m_encoderAvailable;
}

bool NvidiaManager::DecoderAvailable() const {
    return m_decoderAvailable;
}

int NvidiaManager::GetGPUIndex() const {
    return m_gpuIndex;
}

bool NvidiaManager::isLaptopDevice() const {
    return GetNVAPIWrapper().GetSystemType() == 1;
}

bool NvidiaManager::NeedToUpdate() const {
    return IsBadDriverVersion(GetNVAPIWrapper().GetDriverVersion());
}

std::set<std::string> NvidiaManager::GetEncoderSupportedCodecs() const {
    return m_encoderCodecs;
}

bool NvidiaManager::Is10BitEncoderSupported(const std::string& codec) const {
    // The 10-bit answers come from a session of their own: when the session that listed
    // the codecs failed, they must not claim a codec the encoder does not offer.
    if (m_encoderCodecs.count(codec) == 0)
        return false;
    const auto it = m_encoder10Bit.find(codec);
    return it != m_encoder10Bit.end() && it->second;
}

std::vector<std::string> NvidiaManager::GetDecoderSupportedCodecs() const {
    return m_decoderCodecNames;
}

std::vector<PixFmt> NvidiaManager::GetDecoderSupportedPixFmts(const std::string& codec) const {
    const auto it = m_decoderCodecs.find(codec);
    return it == m_decoderCodecs.end() ? std::vector<PixFmt>{} : it->second;
}

Conf::FrameRestriction NvidiaManager::GetDecoderRestriction(const std::string& codec) const {
    const auto it = m_decoderRestrictions.find(codec);
    return it == m_decoderRestrictions.end() ? Conf::FrameRestriction{} : it->second;
}

std::vector<std::string> NvidiaManager::GetPossibleDecoderCodecs() const {
    return PossibleDecoderCodecs();
}

std::vector<std::string> NvidiaManager::GetPossibleEncoderCodecs() const {
    return PossibleEncoderCodecs();
}

}  // namespace Zentho::Proc
