// Fake libnvidia-ml.so.1: the NVML queries for GPU names and the driver version, answering
// from the profile. NVML lists every GPU of the machine, whatever CUDA_VISIBLE_DEVICES says.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

#include "NvApi/nvml.h"
#include "core/Runtime.h"
#include "fakes/FakeExport.h"

using GpuSim::Api;
using GpuSim::Call;
using GpuSim::Entry;
namespace Nvml = Zentho::NvApi::Nvml;

typedef Nvml::Return nvmlReturn_t;
typedef Nvml::Device nvmlDevice_t;

// The loader's pointer types, as functions: each entry point must match its own exactly.
#define SAME_NVML_TYPE(name, pointer) SAME_TYPE(name, std::remove_pointer_t<Nvml::pointer>)

namespace {

using Nvml::kErrorDriverNotLoaded;
using Nvml::kErrorInsufficientSize;
using Nvml::kErrorInvalidArgument;
using Nvml::kErrorUninitialized;
using Nvml::kSuccess;

std::atomic<int> g_initCount{0};

nvmlDevice_t AsHandle(size_t gpu) {
    return reinterpret_cast<nvmlDevice_t>(static_cast<std::uintptr_t>(gpu + 1));
}

// The profile GPU a handle names, or -1.
int GpuOf(nvmlDevice_t device) {
    const GpuSim::Profile* profile = GpuSim::CurrentProfile();
    const std::uintptr_t value = reinterpret_cast<std::uintptr_t>(device);
    if (!profile || value == 0 || value > profile->gpus.size())
        return -1;
    return static_cast<int>(value - 1);
}

int Ready() {
    return g_initCount.load() > 0 ? kSuccess : kErrorUninitialized;
}

nvmlReturn_t Text(Call& call, const GpuSim::Fault* fault, const std::string& text, char* buffer,
                  unsigned length) {
    call.Arg("length", length);
    if (!buffer)
        return call.Return(kErrorInvalidArgument);
    if (fault && fault->kind == GpuSim::FaultKind::Unterminated) {
        // A broken driver: the whole buffer filled, no NUL.
        for (unsigned i = 0; i < length; ++i)
            buffer[i] = text.empty() ? 'X' : text[i % text.size()];
        call.Arg("text", text).Arg("terminated", "no");
        return call.Return(kSuccess);
    }
    if (length < text.size() + 1)
        return call.Return(kErrorInsufficientSize);
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    call.Arg("text", text);
    return call.Return(kSuccess);
}

nvmlReturn_t Init(Entry entry, unsigned flags) {
    Call call(entry);
    call.Arg("flags", flags);
    if (const auto early = call.Enter())
        return *early;
    const GpuSim::Profile* profile = GpuSim::CurrentProfile();
    if (!profile)
        return call.Return(kErrorDriverNotLoaded);
    if (profile->nvmlInit != kSuccess)
        return call.Return(profile->nvmlInit);
    call.Arg("refs", ++g_initCount);
    return call.Return(kSuccess);
}

nvmlReturn_t Count(Entry entry, unsigned* count) {
    Call call(entry);
    if (const auto early = call.Enter(Ready))
        return *early;
    const GpuSim::Fault* fault = call.Injected();
    if (!count)
        return call.Return(kErrorInvalidArgument);
    *count = static_cast<unsigned>(GpuSim::CurrentProfile()->gpus.size());
    if (fault && fault->kind == GpuSim::FaultKind::Count)
        *count = static_cast<unsigned>(fault->value);
    call.Arg("count", *count);
    return call.Return(kSuccess);
}

nvmlReturn_t ByIndex(Entry entry, unsigned index, nvmlDevice_t* device) {
    Call call(entry);
    call.Arg("index", index);
    if (const auto early = call.Enter(Ready))
        return *early;
    if (!device || index >= GpuSim::CurrentProfile()->gpus.size()) {
        return call.Return(kErrorInvalidArgument);
    }
    *device = AsHandle(index);
    call.Arg("handle", static_cast<unsigned long>(index + 1));
    return call.Return(kSuccess);
}

__attribute__((constructor)) void Loaded() {
    g_initCount = 0;
    GpuSim::Event("load", "library=" LIBRARY_NAME("libnvidia-ml.so.1"));
    GpuSim::CountLoad("nvml", LIBRARY_NAME("libnvidia-ml.so.1"));
}

__attribute__((destructor)) void Unloaded() {
    GpuSim::Event("unload", "library=" LIBRARY_NAME("libnvidia-ml.so.1"));
}

}  // namespace

FAKE_EXPORT nvmlReturn_t nvmlInit_v2(void) {
    return Init(Entry::nvmlInit_v2, 0);
}
SAME_NVML_TYPE(nvmlInit_v2, InitFn);
FAKE_EXPORT nvmlReturn_t nvmlInit(void) {
    return Init(Entry::nvmlInit, 0);
}
SAME_NVML_TYPE(nvmlInit, InitFn);
FAKE_EXPORT nvmlReturn_t nvmlInitWithFlags(unsigned flags) {
    return Init(Entry::nvmlInitWithFlags, flags);
}
SAME_NVML_TYPE(nvmlInitWithFlags, InitWithFlagsFn);

FAKE_EXPORT nvmlReturn_t nvmlShutdown(void) {
    Call call(Entry::nvmlShutdown);
    if (const auto early = call.Enter())
        return *early;
    int current = g_initCount.load();
    while (current > 0 && !g_initCount.compare_exchange_weak(current, current - 1)) {
    }
    if (current <= 0)
        return call.Return(kErrorUninitialized);
    call.Arg("refs", current - 1);
    return call.Return(kSuccess);
}
SAME_NVML_TYPE(nvmlShutdown, ShutdownFn);

FAKE_EXPORT nvmlReturn_t nvmlDeviceGetCount_v2(unsigned* count) {
    return Count(Entry::nvmlDeviceGetCount_v2, count);
}
SAME_NVML_TYPE(nvmlDeviceGetCount_v2, DeviceGetCountFn);
FAKE_EXPORT nvmlReturn_t nvmlDeviceGetCount(unsigned* count) {
    return Count(Entry::nvmlDeviceGetCount, count);
}
SAME_NVML_TYPE(nvmlDeviceGetCount, DeviceGetCountFn);

FAKE_EXPORT nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned index, nvmlDevice_t* device) {
    return ByIndex(Entry::nvmlDeviceGetHandleByIndex_v2, index, device);
}
SAME_NVML_TYPE(nvmlDeviceGetHandleByIndex_v2, DeviceGetHandleByIndexFn);
FAKE_EXPORT nvmlReturn_t nvmlDeviceGetHandleByIndex(unsigned index, nvmlDevice_t* device) {
    return ByIndex(Entry::nvmlDeviceGetHandleByIndex, index, device);
}
SAME_NVML_TYPE(nvmlDeviceGetHandleByIndex, DeviceGetHandleByIndexFn);

FAKE_EXPORT nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t device, char* name, unsigned length) {
    Call call(Entry::nvmlDeviceGetName);
    call.Arg("handle", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(device)));
    if (const auto early = call.Enter(Ready))
        return *early;
    const GpuSim::Fault* fault = call.Injected();
    const int gpu = GpuOf(device);
    if (gpu < 0)
        return call.Return(kErrorInvalidArgument);
    return Text(call, fault, GpuSim::CurrentProfile()->gpus[static_cast<size_t>(gpu)].name, name,
                length);
}
SAME_NVML_TYPE(nvmlDeviceGetName, DeviceGetNameFn);

FAKE_EXPORT nvmlReturn_t nvmlSystemGetDriverVersion(char* version, unsigned length) {
    Call call(Entry::nvmlSystemGetDriverVersion);
    if (const auto early = call.Enter(Ready))
        return *early;
    const GpuSim::Fault* fault = call.Injected();
    return Text(call, fault, GpuSim::CurrentProfile()->nvmlDriverVersion, version, length);
}
SAME_NVML_TYPE(nvmlSystemGetDriverVersion, SystemGetDriverVersionFn);

FAKE_EXPORT nvmlReturn_t nvmlSystemGetNVMLVersion(char* version, unsigned length) {
    Call call(Entry::nvmlSystemGetNVMLVersion);
    if (const auto early = call.Enter(Ready))
        return *early;
    const GpuSim::Fault* fault = call.Injected();
    // NVML's own version is "12." followed by the driver version.
    return Text(call, fault, "12." + GpuSim::CurrentProfile()->nvmlDriverVersion, version, length);
}
SAME_NVML_TYPE(nvmlSystemGetNVMLVersion, SystemGetNvmlVersionFn);

static nvmlReturn_t CudaVersion(Entry entry, int* version) {
    Call call(entry);
    if (const auto early = call.Enter(Ready))
        return *early;
    if (!version)
        return call.Return(kErrorInvalidArgument);
    *version = GpuSim::CurrentProfile()->cudaDriverApiVersion;
    call.Arg("version", *version);
    return call.Return(kSuccess);
}

FAKE_EXPORT nvmlReturn_t nvmlSystemGetCudaDriverVersion(int* version) {
    return CudaVersion(Entry::nvmlSystemGetCudaDriverVersion, version);
}
SAME_NVML_TYPE(nvmlSystemGetCudaDriverVersion, SystemGetCudaDriverVersionFn);
FAKE_EXPORT nvmlReturn_t nvmlSystemGetCudaDriverVersion_v2(int* version) {
    return CudaVersion(Entry::nvmlSystemGetCudaDriverVersion_v2, version);
}
SAME_NVML_TYPE(nvmlSystemGetCudaDriverVersion_v2, SystemGetCudaDriverVersionFn);

FAKE_EXPORT nvmlReturn_t nvmlDeviceGetCudaComputeCapability(nvmlDevice_t device, int* major,
                                                            int* minor) {
    Call call(Entry::nvmlDeviceGetCudaComputeCapability);
    if (const auto early = call.Enter(Ready))
        return *early;
    const int gpu = GpuOf(device);
    if (gpu < 0 || !major || !minor)
        return call.Return(kErrorInvalidArgument);
    const GpuSim::Gpu& g = GpuSim::CurrentProfile()->gpus[static_cast<size_t>(gpu)];
    *major = g.ccMajor;
    *minor = g.ccMinor;
    return call.Return(kSuccess);
}
SAME_NVML_TYPE(nvmlDeviceGetCudaComputeCapability, DeviceGetCudaComputeCapabilityFn);

FAKE_EXPORT nvmlReturn_t nvmlDeviceGetUUID(nvmlDevice_t device, char* uuid, unsigned length) {
    Call call(Entry::nvmlDeviceGetUUID);
    if (const auto early = call.Enter(Ready))
        return *early;
    const GpuSim::Fault* fault = call.Injected();
    const int gpu = GpuOf(device);
    if (gpu < 0)
        return call.Return(kErrorInvalidArgument);
    return Text(call, fault, GpuSim::CurrentProfile()->gpus[static_cast<size_t>(gpu)].uuid, uuid,
                length);
}
SAME_NVML_TYPE(nvmlDeviceGetUUID, DeviceGetUuidFn);

// Every session open on the GPU: other processes' (the profile's) and this one's. No frame is
// ever encoded, so the averages are 0.
FAKE_EXPORT nvmlReturn_t nvmlDeviceGetEncoderStats(nvmlDevice_t device, unsigned* sessionCount,
                                                   unsigned* averageFps, unsigned* averageLatency) {
    Call call(Entry::nvmlDeviceGetEncoderStats);
    call.Arg("handle", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(device)));
    if (const auto early = call.Enter(Ready))
        return *early;
    const int gpu = GpuOf(device);
    if (gpu < 0 || !sessionCount || !averageFps || !averageLatency)
        return call.Return(kErrorInvalidArgument);
    const GpuSim::Gpu& g = GpuSim::CurrentProfile()->gpus[static_cast<size_t>(gpu)];
    if (!g.hasNvenc)
        return call.Return(Nvml::kErrorNotSupported);
    *sessionCount = static_cast<unsigned>(g.nvenc.sessionsInUse + GpuSim::SessionsOnGpu(gpu));
    *averageFps = 0;
    *averageLatency = 0;
    call.Arg("sessions", *sessionCount);
    return call.Return(kSuccess);
}
SAME_NVML_TYPE(nvmlDeviceGetEncoderStats, DeviceGetEncoderStatsFn);

FAKE_EXPORT const char* nvmlErrorString(nvmlReturn_t result) {
    const char* text = GpuSim::NvmlErrorString(result);
    return text ? text : "Unknown Error";
}
SAME_NVML_TYPE(nvmlErrorString, ErrorStringFn);

// Unmodelled queries answer NVML_ERROR_NOT_SUPPORTED, as a driver does for a feature the
// board lacks.
#define NVML_STUB(name)                              \
    FAKE_EXPORT nvmlReturn_t name() {                \
        return GpuSim::Unmodelled(Api::Nvml, #name); \
    }

NVML_STUB(nvmlDeviceGetPciInfo_v3)
NVML_STUB(nvmlDeviceGetPciInfo_v2)
NVML_STUB(nvmlDeviceGetHandleByPciBusId_v2)
NVML_STUB(nvmlDeviceGetHandleByUUID)
NVML_STUB(nvmlDeviceGetMemoryInfo)
NVML_STUB(nvmlDeviceGetBrand)
NVML_STUB(nvmlDeviceGetMinorNumber)
NVML_STUB(nvmlDeviceGetEncoderCapacity)
NVML_STUB(nvmlDeviceGetEncoderSessions)
NVML_STUB(nvmlDeviceGetEncoderUtilization)
NVML_STUB(nvmlDeviceGetDecoderUtilization)
NVML_STUB(nvmlDeviceGetUtilizationRates)
NVML_STUB(nvmlDeviceGetTemperature)
