#pragma once
// What the process-wide probe found on its way, beyond the answers of the manager's
// queries: for the library's own tools (nvprobe), never installed or exported. Everything
// here was recorded while the probe ran; reading it asks no driver anything.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace Zentho::Proc {

// One CUDA device as the best-device choice scored it.
struct ScoredDevice {
    int ordinal = 0;
    std::string name;  // empty when the probe did not read it (it reads the winner's only)
    bool chosen = false;
    std::set<std::string> encoderCodecs;
    std::vector<std::string> decoderCodecs;  // keys of the device's decoder map
    bool encodesHevc = false, encodesH264 = false, decodesHevc = false, decodesH264 = false;
    uint64_t decodableCodecs = 0;
};

// The best-device order: compared lexicographically, the greater key is the better device.
// The ordinal comes last, so no two keys are equal.
inline auto ScoreKey(const ScoredDevice& d) {
    return std::make_tuple(d.encodesHevc, d.encodesH264, d.decodesHevc, d.decodesH264,
                           d.decodableCodecs, d.ordinal);
}

// The driver call that ended the best-device choice before it had read the winner.
struct DeviceQueryFailure {
    std::string call;  // "cuDeviceGet", "cuDeviceGetCount", ...
    int result = 0;    // what it returned
    int ordinal = -1;  // the device it asked about; -1 for a call about no one device
};

struct ProbeFacts {
    bool nvidiaAdapterFound = false;  // the adapter scan saw vendor 0x10DE
    bool nvapiInitialized = false;
    std::string driverVersionText;  // the display driver's own text ("535.104.05"), "" if unknown
    std::vector<std::string> gpuNames;  // every NVIDIA GPU the driver lists, in its order
    bool cudaLibraryLoaded = false;
    std::optional<int> cuInitResult;  // result of the last cuInit of the loading step
    // The CUDA_VISIBLE_DEVICES values the loading step set, in order, after the first
    // attempt failed; the variable keeps the last one.
    std::vector<std::string> visibleDevicesTried;
    int driverApiVersion = 0;
    bool decoderAllowedByCatalogue = false, encoderAllowedByCatalogue = false;
    bool nvdecLibraryLoaded = false, nvencLibraryLoaded = false;
    bool nvdecCapsQueryFound = false;         // the NVDEC library has cuvidGetDecoderCaps
    std::optional<uint32_t> nvencMaxVersion;  // NvEncodeAPIGetMaxSupportedVersion's word, when read
    bool nvencSessionFailed = false;          // an encoder session could not be opened
    bool nvencInstanceFailed = false;         // NvEncodeAPICreateInstance refused
    bool contextFailed = false;               // a probe context could not be created
    std::optional<int> contextResult;         // what cuCtxCreate last refused with
    std::set<std::string> probedDecoderRestrictions;  // the others are the built-in defaults
    std::vector<ScoredDevice> cudaDevices;  // every device ChooseBestDevice scored, ordinal order
    std::optional<int> cudaDeviceCount;     // what cuDeviceGetCount told the choice
    std::optional<DeviceQueryFailure> deviceQueryFailure;
    // The NVAPI calls inside which the driver faulted (the guard contained it), in order.
    std::vector<std::string> faultedDriverCalls;
    // What nvEncOpenEncodeSessionEx returned (an NVENCSTATUS) for the last session that
    // could not be opened, the chosen device's when it had one refused; none when that call
    // was missing, or answered success without a handle.
    std::optional<int> nvencSessionStatus;
};

// What the process-wide probe recorded; valid once Instance() has returned.
const ProbeFacts& RecordedProbeFacts();

}  // namespace Zentho::Proc
