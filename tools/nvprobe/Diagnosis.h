#pragma once
// Why acceleration, CUDA, the encoder, the decoder, the device choice or the driver fell
// short, from the manager's answers, what the probe recorded on its way and what nvprobe
// asked afterwards: a stable code for programs, a sentence that says what to do for a person.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CudaDevices.h"
#include "GpuOffers.h"
#include "NvmlQueries.h"
#include "Platform.h"
#include "Proc/Codecs/NvidiaManager/NvidiaManager.h"
#include "Proc/Codecs/NvidiaManager/ProbeFacts.h"

namespace Zentho::Nvprobe {

// What nvprobe found out itself, around the probe.
struct Inspection {
    std::optional<std::string> visibleDevicesAtStart;  // CUDA_VISIBLE_DEVICES before the probe
    std::optional<std::string> visibleDevicesAtEnd;    // and as the probe left it
    std::vector<NamedDevice> devices;                  // every CUDA device, named
    KernelModule kernelModule;
    // The driver libraries a reason may blame (LibrariesToInspect), as the loader finds them.
    std::map<DriverLibrary, LibraryFile> libraries;
    // Every display function and the kernel driver bound to it.
    std::vector<PciFunction> pciFunctions;
    // What NVML says of each GPU it lists, asked after the probe (AskNvml).
    std::vector<NvmlGpu> nvmlGpus;
    // What each CUDA device offers beyond the library's answers (AskGpuOffers).
    std::vector<GpuOffer> offers;
};

// The UUID NVML gave the GPU at `index` of the display driver's list, when NVML lists that
// GPU at the same index (by name) and gave one.
std::optional<std::string> GpuUuid(const Proc::ProbeFacts& facts, const Inspection& inspection,
                                   size_t index);

// The driver libraries whose file a reason may name: those the probe found missing, stale or
// refusing; no other is looked for, since finding one that is not loaded loads it.
std::vector<DriverLibrary> LibrariesToInspect(const Proc::ProbeFacts& facts,
                                              const KernelModule& kernelModule);

// "535.104.05" from the kernel module's version line; empty when it names none.
std::string KernelModuleVersion(const KernelModule& module);

struct Reason {
    std::string code;  // "cuda_init_failed", ...
    std::string text;  // what was found and what to do
    // Facts that go with some codes ("cuda_result", "driver_max_version", ...).
    nlohmann::ordered_json details = nlohmann::ordered_json::object();
};

// Empty where nothing fell short.
struct Diagnosis {
    // Exactly when AccelerationAvailable() is false.
    std::optional<Reason> acceleration;
    // When CUDA is not usable: not loaded, too old, not initialised or giving no context.
    std::optional<Reason> cuda;
    std::optional<Reason> encoder;
    std::optional<Reason> decoder;
    // When the best-device choice ended before it had read the winner.
    std::optional<Reason> device;
    // When the display driver faulted inside a call.
    std::optional<Reason> driver;
};

Diagnosis Diagnose(const Proc::NvidiaManager& manager, const Proc::ProbeFacts& facts,
                   const Inspection& inspection);

// A CUDA_VISIBLE_DEVICES value as a sentence shows it: "empty" for "", which hides every GPU.
std::string VisibleDevicesValue(const std::string& value);

// "12.2" for the driver API version 12020.
std::string DriverApiVersionText(int version);

// NVENC API 12.1, in NvEncodeAPIGetMaxSupportedVersion's form (major << 4 | minor): what
// the library speaks.
inline constexpr uint32_t kRequiredNvencVersion = (12u << 4) | 1u;

// "12.1" for NvEncodeAPIGetMaxSupportedVersion's word (major << 4 | minor).
std::string NvencVersionText(uint32_t version);

// "CUDA_ERROR_NO_DEVICE, 100", or "result 12345" for a code without a public name.
std::string CudaResultText(int result);

// What the display driver names a GPU with fits in 64 bytes with its NUL (NVML's
// NVML_DEVICE_NAME_BUFFER_SIZE, NVAPI's NvAPI_ShortString).
constexpr size_t kDriverNameBufferBytes = 64;

// Which CUDA device each GPU the display driver lists is: the same UUID, where NVML and
// CUDA both gave one; else told by name: the same name, or, for a GPU name that fills the
// driver's buffer (cut, or unterminated), a name that either begins with the other. Each
// device is taken once, in the driver's order.
struct GpuMatch {
    std::vector<std::optional<size_t>> deviceOfGpu;  // per GPU: its index in Inspection::devices
    std::vector<bool> taken;                         // per device: some GPU is it
    bool unnamedLeft = false;  // a device no GPU took has no name: it may be any of them
    // Per GPU: the driver lists its name more than once, and which of that name's CUDA
    // devices is this GPU cannot be told (some are hidden, or CUDA_VISIBLE_DEVICES is set).
    std::vector<bool> sameNameUnsure;
};
GpuMatch MatchGpusToCudaDevices(const Proc::ProbeFacts& facts, const Inspection& inspection);

// The encoder sessions NVML counts open on the GPU that is CUDA device `ordinal`; none when
// NVML was not asked, could not tell, or no GPU it lists is that device.
std::optional<unsigned> SessionsInUse(const Proc::ProbeFacts& facts, const Inspection& inspection,
                                      int ordinal);

// The GPUs the display driver lists that no CUDA device is (MatchGpusToCudaDevices): those
// CUDA_VISIBLE_DEVICES hides, or that CUDA does not see. Empty when a device CUDA counts
// could not be named, since that one may be any of them.
std::vector<std::string> GpusWithoutCudaDevice(const Proc::ProbeFacts& facts,
                                               const Inspection& inspection);

}  // namespace Zentho::Nvprobe
