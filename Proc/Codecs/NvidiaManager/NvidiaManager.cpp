// The manager: its record, the singleton, the probe sequence, the best-device choice and
// the state accessors.

#include "Proc/Codecs/NvidiaManager/NvidiaManager.h"

#include <algorithm>
#include <cstring>
#include <tuple>

#include "Conf/IFormatCodecVideo.h"
#include "Proc/Codecs/NvidiaManager/DriverTables.h"
#include "Proc/Codecs/NvidiaManager/GpuCatalogue.h"
#include "Proc/Codecs/NvidiaManager/LogRecord.h"
#include "Proc/Codecs/NvidiaManager/NvApiWrapper.h"

namespace Zentho::Proc {
namespace {

using Codec = Conf::IFormatCodecVideo;

// Driver API versions up to this one (CUDA 8.1) are too old for the video paths.
constexpr int kMinimumDriverApiVersion = 8100;

// What a device offers, compared lexicographically: the greater score is the better device.
// The ordinal comes last, so no two scores are equal.
struct DeviceScore {
    bool encodesHevc;
    bool encodesH264;
    bool decodesHevc;
    bool decodesH264;
    uint64_t decodableCodecs;
    int32_t ordinal;

    auto Key() const {
        return std::tie(encodesHevc, encodesH264, decodesHevc, decodesH264, decodableCodecs,
                        ordinal);
    }
    bool operator>(const DeviceScore& other) const { return Key() > other.Key(); }
};

bool DecodesWithFormats(const std::map<std::string, std::vector<PixFmt>>& decoders,
                        const std::string& codec) {
    const auto it = decoders.find(codec);
    return it != decoders.end() && !it->second.empty();
}

}  // namespace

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
    const INVAPIWrapper& nvapi = GetNVAPIWrapper();
    if (!nvapi.IsAvailable())
        return;

    const std::string gpuNames = GetGPUNamesString(nvapi);
    NVM_LOG_INFO << "Found Nvidia GPU(s): " << gpuNames;

    if (!TryToLoadCudaDLL())
        NVM_LOG_INFO << "Nothing helps to load Cuda DLL.";

    if (!m_cuDriverGetVersion || !m_cuDriverGetVersion(&m_driverApiVersion))
        NVM_LOG_INFO << "Cannot get Cuda driver API version";

    const bool decoderOk = AnyGpuSupportsDecoder(nvapi);
    const bool encoderOk = AnyGpuSupportsEncoder(nvapi);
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
    GetDecoderCapabilities(m_device);
    GetEncoderCapabilities(m_device);

    m_encoderAvailable = !m_encoderCodecs.empty();
    m_decoderAvailable = !m_decoderCodecs.empty();

    WriteStatusReport();
    m_initialized = true;
}

// The function tables stay loaded until the process ends: a host may still be using the
// driver through a CUDA facade while statics are destroyed.
NvidiaManager::~NvidiaManager() = default;

NvidiaManager::NvidiaManager(const NvidiaManager& other) = default;
NvidiaManager& NvidiaManager::operator=(const NvidiaManager& other) = default;

bool NvidiaManager::ChooseBestDevice() {
    if (m_cuda->cuInit(0) != CUDA_SUCCESS)
        return false;

    int count = 0;
    if (m_cuda->cuDeviceGetCount(&count) != CUDA_SUCCESS)
        return false;

    std::vector<DeviceScore> candidates;
    for (int ordinal = 0; ordinal < count; ++ordinal) {
        CUdevice device = 0;
        if (m_cuda->cuDeviceGet(&device, ordinal) != CUDA_SUCCESS)
            return false;

        const auto decoders = GetDecodersSupportedCodecs(device);
        const auto encoders = GetEncodersSupportedCodecs(device);
        candidates.push_back({encoders.count(Codec::CODEC_ID_H265) > 0,
                              encoders.count(Codec::CODEC_ID_H264) > 0,
                              DecodesWithFormats(decoders, Codec::CODEC_ID_H265),
                              DecodesWithFormats(decoders, Codec::CODEC_ID_H264),
                              static_cast<uint64_t>(decoders.size()), ordinal});
    }
    std::sort(candidates.begin(), candidates.end(), std::greater<DeviceScore>());

    if (!candidates.empty())
        m_gpuIndex = candidates.front().ordinal;
    if (m_cuda->cuDeviceGet(&m_device, m_gpuIndex) != CUDA_SUCCESS)
        return false;

    // The driver's name is outside input: read it into a scratch buffer and keep the
    // record's name terminated whatever the driver wrote.
    char name[sizeof(m_deviceName)] = {};
    const CUresult result = m_cuda->cuDeviceGetName(name, sizeof(name), m_device);
    name[sizeof(name) - 1] = '\0';
    if (result != CUDA_SUCCESS)
        return false;
    std::memcpy(m_deviceName, name, sizeof(m_deviceName));
    return true;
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

}  // namespace Zentho::Proc
