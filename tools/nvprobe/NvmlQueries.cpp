// NVML asked through the platform's NVML library, every call under the fault guard.

#include "NvmlQueries.h"

#include <algorithm>
#include <functional>

#include "CudaDevices.h"
#include "GuardedCalls.h"
#include "NvApi/nvml.h"
#include "Platform.h"

namespace Zentho::Nvprobe {
namespace {

namespace Nvml = NvApi::Nvml;

// Each pointer starts null and stays null when the library lacks the symbol, so a use is preceded
// by a test: AskNvml needs init, shutdown and count, while AskGpu treats the rest as optional.
struct Entries {
    Nvml::InitFn init = nullptr;
    Nvml::ShutdownFn shutdown = nullptr;
    Nvml::DeviceGetCountFn count = nullptr;
    Nvml::DeviceGetHandleByIndexFn handle = nullptr;
    Nvml::DeviceGetNameFn name = nullptr;
    Nvml::DeviceGetUuidFn uuid = nullptr;
    Nvml::DeviceGetEncoderStatsFn encoderStats = nullptr;
};

// Fn is deduced from the field passed as `into`. The cast accepts whatever signature the field
// has, so pairing a name with the right field is up to the calls in AskNvml.
template <typename Fn>
void Resolve(void* library, const char* name, Fn& into) {
    into = reinterpret_cast<Fn>(NvmlEntryPoint(library, name));
}

// NVML's texts: terminated whatever the driver wrote.
template <size_t N>
std::optional<std::string> Text(GuardedCalls& asker,
                                const std::function<int(char*, unsigned)>& call) {
    char buffer[N] = {};
    if (!asker.Ask([&] { return call(buffer, N); }))
        return std::nullopt;
    // A driver that fills all N bytes would leave the string without an end; with N = 96 the
    // result is at most 95 characters.
    buffer[N - 1] = '\0';
    return std::string(buffer);
}

// Gives back a row even when nothing could be read, with its optionals empty, so that a GPU's
// position in AskNvml's vector stays its NVML index.
NvmlGpu AskGpu(const Entries& nvml, GuardedCalls& asker, unsigned index, bool encoderSessions) {
    NvmlGpu gpu;
    Nvml::Device device = nullptr;
    if (!nvml.handle || !asker.Ask([&] { return nvml.handle(index, &device); }))
        return gpu;
    if (nvml.name)
        gpu.name = Text<Nvml::kDeviceNameBufferSize>(
            asker, [&](char* text, unsigned size) { return nvml.name(device, text, size); });
    // NVML_DEVICE_UUID_V2_BUFFER_SIZE.
    if (nvml.uuid)
        gpu.uuid = Text<96>(
            asker, [&](char* text, unsigned size) { return nvml.uuid(device, text, size); });
    // fps and latency only satisfy the call's signature. sessions is copied out only after
    // success, which keeps "not known" apart from zero open sessions.
    unsigned sessions = 0, fps = 0, latency = 0;
    if (encoderSessions && nvml.encoderStats &&
        asker.Ask([&] { return nvml.encoderStats(device, &sessions, &fps, &latency); }))
        gpu.encoderSessionsInUse = sessions;
    return gpu;
}

}  // namespace

std::vector<NvmlGpu> AskNvml(bool encoderSessions) {
    std::vector<NvmlGpu> gpus;
    void* library = OpenNvml();
    if (!library)
        return gpus;
    Entries nvml;
    Resolve(library, "nvmlInit_v2", nvml.init);
    Resolve(library, "nvmlShutdown", nvml.shutdown);
    Resolve(library, "nvmlDeviceGetCount_v2", nvml.count);
    Resolve(library, "nvmlDeviceGetHandleByIndex_v2", nvml.handle);
    Resolve(library, "nvmlDeviceGetName", nvml.name);
    Resolve(library, "nvmlDeviceGetUUID", nvml.uuid);
    Resolve(library, "nvmlDeviceGetEncoderStats", nvml.encoderStats);
    GuardedCalls asker;
    // shutdown must be resolved before init is called, or a successful init could not be undone.
    if (nvml.init && nvml.shutdown && nvml.count && asker.Ask([&] { return nvml.init(); })) {
        unsigned count = 0;
        if (asker.Ask([&] { return nvml.count(&count); })) {
            const unsigned most = static_cast<unsigned>(kMaxNamedDevices);
            for (unsigned index = 0; index < std::min(count, most) && !asker.Faulted(); ++index)
                gpus.push_back(AskGpu(nvml, asker, index, encoderSessions));
        }
        // A driver that faulted may be in any state: it is left as it is.
        if (!asker.Faulted())
            asker.Ask([&] { return nvml.shutdown(); });
    }
    // Pairs with OpenNvml, also when init failed or a call faulted.
    CloseNvml(library);
    return gpus;
}

}  // namespace Zentho::Nvprobe
