#pragma once
// What NVIDIA hardware acceleration this machine offers: probed once per process,
// on first use, then answered from a read-only record.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Conf/FrameRestriction.h"
#include "Conf/PixFmt.h"
#include "Proc/Codecs/NvidiaManager/Cuda.h"
#include "Proc/Codecs/NvidiaManager/Export.h"
#include "Proc/Codecs/NvidiaManager/Version.h"

// nv-codec-headers' driver tables, which the probe loads (DriverTables.h).
struct CudaFunctions;
struct CuvidFunctions;
struct NvencFunctions;

namespace Zentho::Proc {

class ZENTHO_NVIDIA_MANAGER_API NvidiaManager {
public:
    // The process-wide manager. The first call probes the machine on the calling thread
    // and returns when the probe has ended; concurrent first callers wait for it. If the
    // probe throws, the exception reaches the caller and the next call probes again.
    static NvidiaManager& Instance();

    NvidiaManager(const NvidiaManager& other);
    NvidiaManager& operator=(const NvidiaManager& other);

    // The probe ran to its end (an NVIDIA adapter with a working driver was found).
    bool isInitialized() const;
    // The CUDA driver is loaded and its API version is above 8.1.
    bool AccelerationAvailable() const;
    // The CUDA driver is loaded but refused to initialise (switched off in its settings).
    bool AccelerationDisabledByDriver() const;
    // The CUDA driver is loaded but its API version is 8.1 or older.
    bool SupportCanBeImproved() const;
    // NVENC encodes at least one codec on the chosen GPU.
    bool EncoderAvailable() const;
    // NVDEC decodes at least one codec on the chosen GPU.
    bool DecoderAvailable() const;
    // CUDA ordinal of the chosen GPU, 0 when none was chosen.
    int GetGPUIndex() const;

    // The first NVIDIA GPU of the display is in a laptop.
    bool isLaptopDevice() const;
    // The display driver is a version known to be bad for video; advise an update.
    bool NeedToUpdate() const;

    // Codecs NVENC encodes on the chosen GPU, sorted.
    std::set<std::string> GetEncoderSupportedCodecs() const;
    // NVENC encodes `codec` in 10 bits on the chosen GPU; false for an unknown codec.
    bool Is10BitEncoderSupported(const std::string& codec) const;

    // Codecs NVDEC decodes on the chosen GPU, sorted.
    std::vector<std::string> GetDecoderSupportedCodecs() const;
    // Pixel formats NVDEC delivers for `codec`; empty for a codec it does not decode.
    std::vector<PixFmt> GetDecoderSupportedPixFmts(const std::string& codec) const;
    // NVDEC's frame-size limits for `codec`; all zero for a codec without limits.
    Conf::FrameRestriction GetDecoderRestriction(const std::string& codec) const;

    // Codecs NVDEC and NVENC could ever be used for, whatever the GPU, in table order.
    std::vector<std::string> GetPossibleDecoderCodecs() const;
    std::vector<std::string> GetPossibleEncoderCodecs() const;

    // A facade over the loaded CUDA driver, owned by the caller. Throws ProcException
    // when the CUDA driver is not loaded.
    std::unique_ptr<ICuda> GetCuda() const;

private:
    // Tests reach the record through this peer; it is defined only in the test code.
    friend struct NvidiaManagerTestPeer;

    NvidiaManager();
    ~NvidiaManager();

    bool ChooseBestDevice();
    bool LoadCudaDLL();
    bool TryToLoadCudaDLL();
    bool LoadEncoderDLL();
    void GetEncoderCapabilities(int device);
    std::set<std::string> GetEncodersSupportedCodecs(int device) const;
    bool LoadDecoderDLL();
    void GetDecoderCapabilities(int device);
    std::map<std::string, std::vector<PixFmt>> GetDecodersSupportedCodecs(int device) const;
    void WriteStatusReport() const;

    CudaFunctions* m_cuda = nullptr;
    std::function<bool(int*)> m_cuDriverGetVersion;
    CuvidFunctions* m_cuvid = nullptr;
    NvencFunctions* m_nvenc = nullptr;
    bool m_initialized = false;
    bool m_cudaLoaded = false;
    bool m_cudaInitialized = false;
    bool m_encoderAvailable = false;
    bool m_decoderAvailable = false;
    int32_t m_device = 0;
    int32_t m_gpuIndex = 0;
    int32_t m_driverApiVersion = 0;
    char m_deviceName[256] = "No device";
    std::set<std::string> m_encoderCodecs;
    std::map<std::string, std::vector<PixFmt>> m_decoderCodecs;
    // Its codecs in its order, kept so that the query copies its answer and builds nothing.
    std::vector<std::string> m_decoderCodecNames;
    std::map<std::string, Conf::FrameRestriction> m_decoderRestrictions;
    std::map<std::string, Conf::FrameRestriction> m_encoderRestrictions;
    std::map<std::string, bool> m_encoder10Bit;
};

// Runs the probe now, on the calling thread, if it has not run yet.
ZENTHO_NVIDIA_MANAGER_API void NvidiaManager_Init();

}  // namespace Zentho::Proc
