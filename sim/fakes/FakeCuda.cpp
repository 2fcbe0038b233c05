// Fake libcuda.so.1: the CUDA driver API entry points that video clients use, answering from
// the profile. Entry points it does not model live in CudaStubs.c.

#include <ffnvcodec/dynlink_cuda.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <type_traits>

#include "core/Runtime.h"
#include "fakes/FakeExport.h"

using GpuSim::Api;
using GpuSim::Call;
using GpuSim::Entry;

namespace {

using GpuSim::Cuda::kInvalidContext;
using GpuSim::Cuda::kInvalidDevice;
using GpuSim::Cuda::kInvalidValue;
using GpuSim::Cuda::kNoDevice;
using GpuSim::Cuda::kNotInitialized;
using GpuSim::Cuda::kSuccess;

CUresult R(int code) {
    return static_cast<CUresult>(code);
}

const GpuSim::Profile* Profile() {
    return GpuSim::CurrentProfile();
}

// The profile GPU of a visible ordinal, or -1.
int GpuOf(CUdevice device) {
    const GpuSim::CudaInitState state = GpuSim::CudaInit(false);
    if (device < 0 || static_cast<size_t>(device) >= state.visible.size())
        return -1;
    return state.visible[static_cast<size_t>(device)];
}

// Every call but the version and error-text queries needs a successful cuInit first.
int Precheck() {
    const GpuSim::CudaInitState state = GpuSim::CudaInit(false);
    if (!state.attempted)
        return kNotInitialized;
    return state.result;
}

CUcontext AsContext(std::uint64_t id) {
    return reinterpret_cast<CUcontext>(static_cast<std::uintptr_t>(id));
}
std::uint64_t AsId(CUcontext ctx) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(ctx));
}

bool Current(std::uint64_t* id, GpuSim::ContextInfo* info) {
    return GpuSim::CurrentContext(id, info);
}

int PciField(const std::string& address, int field) {
    // dddd:bb:dd.f
    if (address.size() != 12)
        return 0;
    const std::string part = field == 0   ? address.substr(0, 4)
                             : field == 1 ? address.substr(5, 2)
                                          : address.substr(8, 2);
    return static_cast<int>(std::strtol(part.c_str(), nullptr, 16));
}

// What a real board of the Ampere class answers for the attributes that do not depend on
// the profile; a profile can override any of them. Attributes not listed answer 0.
const std::map<int, int>& FixedAttributes() {
    static const std::map<int, int> attributes = {
        {1, 1024},         // max threads per block
        {2, 1024},         // max block dimension x
        {3, 1024},         // max block dimension y
        {4, 64},           // max block dimension z
        {5, 2147483647},   // max grid dimension x
        {6, 65535},        // max grid dimension y
        {7, 65535},        // max grid dimension z
        {8, 49152},        // shared memory per block
        {9, 65536},        // constant memory
        {10, 32},          // warp size
        {11, 2147483647},  // max pitch
        {12, 65536},       // registers per block
        {CU_DEVICE_ATTRIBUTE_CLOCK_RATE, 1500000},
        {CU_DEVICE_ATTRIBUTE_TEXTURE_ALIGNMENT, 512},
        {15, 1},  // GPU overlap
        {17, 0},  // kernel execution timeout
        {CU_DEVICE_ATTRIBUTE_INTEGRATED, 0},
        {CU_DEVICE_ATTRIBUTE_CAN_MAP_HOST_MEMORY, 1},
        {CU_DEVICE_ATTRIBUTE_COMPUTE_MODE, 0},
        {21, 131072},  // max texture 1D width
        {22, 131072},  // max texture 2D width
        {23, 65536},   // max texture 2D height
        {CU_DEVICE_ATTRIBUTE_CONCURRENT_KERNELS, 1},
        {CU_DEVICE_ATTRIBUTE_TCC_DRIVER, 0},
        {CU_DEVICE_ATTRIBUTE_MEMORY_CLOCK_RATE, 7000000},
        {CU_DEVICE_ATTRIBUTE_GLOBAL_MEMORY_BUS_WIDTH, 256},
        {39, 2048},  // max threads per multiprocessor
        {CU_DEVICE_ATTRIBUTE_ASYNC_ENGINE_COUNT, 2},
        {CU_DEVICE_ATTRIBUTE_UNIFIED_ADDRESSING, 1},
        {CU_DEVICE_ATTRIBUTE_TEXTURE_PITCH_ALIGNMENT, 32},
        {CU_DEVICE_ATTRIBUTE_MANAGED_MEMORY, 1},
        {CU_DEVICE_ATTRIBUTE_MULTI_GPU_BOARD, 0},
    };
    return attributes;
}

// What the board answers for `attribute`; false for a value the driver does not know.
bool DefaultAttribute(const GpuSim::Gpu& gpu, int attribute, int& value) {
    switch (attribute) {
        case CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT:
            value = gpu.multiprocessors;
            return true;
        case CU_DEVICE_ATTRIBUTE_PCI_BUS_ID:
            value = PciField(gpu.pciAddress, 1);
            return true;
        case CU_DEVICE_ATTRIBUTE_PCI_DEVICE_ID:
            value = PciField(gpu.pciAddress, 2);
            return true;
        case CU_DEVICE_ATTRIBUTE_PCI_DOMAIN_ID:
            value = PciField(gpu.pciAddress, 0);
            return true;
        case CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR:
            value = gpu.ccMajor;
            return true;
        case CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR:
            value = gpu.ccMinor;
            return true;
        default:
            break;
    }
    const auto fixed = FixedAttributes().find(attribute);
    if (fixed != FixedAttributes().end()) {
        value = fixed->second;
        return true;
    }
    if (attribute >= 1 && attribute < 140) {
        value = 0;
        return true;
    }
    return false;
}

void WriteName(char* buffer, int len, const std::string& name, bool unterminated) {
    if (!buffer || len <= 0)
        return;
    const size_t size = static_cast<size_t>(len);
    if (unterminated) {
        // A broken driver: the buffer full of name characters, no NUL anywhere.
        for (size_t i = 0; i < size; ++i) buffer[i] = name.empty() ? 'X' : name[i % name.size()];
        return;
    }
    const size_t n = name.size() < size - 1 ? name.size() : size - 1;
    std::memcpy(buffer, name.data(), n);
    buffer[n] = '\0';
}

__attribute__((constructor)) void Loaded() {
    GpuSim::ResetCudaInit();
    GpuSim::Event("load", "library=" LIBRARY_NAME("libcuda.so.1"));
    GpuSim::CountLoad("cuda", LIBRARY_NAME("libcuda.so.1"));
}

__attribute__((destructor)) void Unloaded() {
    GpuSim::Event("unload", "library=" LIBRARY_NAME("libcuda.so.1"));
}

}  // namespace

FAKE_EXPORT CUresult CUDAAPI cuInit(unsigned int flags) {
    Call call(Entry::cuInit);
    call.Arg("flags", flags);
    call.Arg("visible", GpuSim::EnvironmentValue("CUDA_VISIBLE_DEVICES").value_or("<unset>"));
    if (const GpuSim::Fault* fault = call.Inject()) {
        if (fault->kind == GpuSim::FaultKind::Error)
            return R(call.Return(fault->result));
    }
    if (flags != 0)
        return R(call.Return(kInvalidValue));
    const GpuSim::CudaInitState state = GpuSim::CudaInit(true);
    call.Arg("devices", static_cast<unsigned long>(state.visible.size()));
    return R(call.Return(state.result));
}
SAME_TYPE(cuInit, tcuInit);

FAKE_EXPORT CUresult CUDAAPI cuDriverGetVersion(int* version) {
    Call call(Entry::cuDriverGetVersion);
    if (const auto early = call.Enter())
        return R(*early);
    if (!version)
        return R(call.Return(kInvalidValue));
    const GpuSim::Profile* profile = Profile();
    *version = profile ? profile->cudaDriverApiVersion : 0;
    call.Arg("version", *version);
    return R(call.Return(profile ? kSuccess : kNoDevice));
}
SAME_TYPE(cuDriverGetVersion, tcuDriverGetVersion);

FAKE_EXPORT CUresult CUDAAPI cuDeviceGetCount(int* count) {
    Call call(Entry::cuDeviceGetCount);
    if (const auto early = call.Enter(Precheck))
        return R(*early);
    const GpuSim::Fault* fault = call.Injected();
    if (!count)
        return R(call.Return(kInvalidValue));
    *count = static_cast<int>(GpuSim::CudaInit(false).visible.size());
    if (fault && fault->kind == GpuSim::FaultKind::Count)
        *count = static_cast<int>(fault->value);
    call.Arg("count", *count);
    return R(call.Return(kSuccess));
}
SAME_TYPE(cuDeviceGetCount, tcuDeviceGetCount);

FAKE_EXPORT CUresult CUDAAPI cuDeviceGet(CUdevice* device, int ordinal) {
    Call call(Entry::cuDeviceGet);
    call.Arg("ordinal", ordinal);
    if (const auto early = call.Enter(Precheck))
        return R(*early);
    if (!device)
        return R(call.Return(kInvalidValue));
    if (GpuOf(ordinal) < 0)
        return R(call.Return(kInvalidDevice));
    *device = ordinal;
    call.Arg("device", *device);
    return R(call.Return(kSuccess));
}
SAME_TYPE(cuDeviceGet, tcuDeviceGet);

FAKE_EXPORT CUresult CUDAAPI cuDeviceGetName(char* name, int len, CUdevice device) {
    Call call(Entry::cuDeviceGetName);
    call.Arg("device", device).Arg("len", len);
    if (const auto early = call.Enter(Precheck))
        return R(*early);
    const GpuSim::Fault* fault = call.Injected();
    const int gpu = GpuOf(device);
    if (gpu < 0)
        return R(call.Return(kInvalidDevice));
    if (!name || len <= 0)
        return R(call.Return(kInvalidValue));
    const std::string& text = Profile()->gpus[static_cast<size_t>(gpu)].name;
    WriteName(name, len, text, fault && fault->kind == GpuSim::FaultKind::Unterminated);
    call.Arg("name", text);
    return R(call.Return(kSuccess));
}
SAME_TYPE(cuDeviceGetName, tcuDeviceGetName);

FAKE_EXPORT CUresult CUDAAPI cuDeviceGetAttribute(int* value, CUdevice_attribute attribute,
                                                  CUdevice device) {
    Call call(Entry::cuDeviceGetAttribute);
    call.Arg("attribute", static_cast<int>(attribute)).Arg("device", device);
    if (const auto early = call.Enter(Precheck))
        return R(*early);
    const int gpu = GpuOf(device);
    if (gpu < 0)
        return R(call.Return(kInvalidDevice));
    if (!value)
        return R(call.Return(kInvalidValue));
    const GpuSim::Gpu& g = Profile()->gpus[static_cast<size_t>(gpu)];
    int answer = 0;
    auto it = g.attributes.find(static_cast<int>(attribute));
    if (it != g.attributes.end()) {
        answer = it->second;
    } else if (!DefaultAttribute(g, static_cast<int>(attribute), answer)) {
        return R(call.Return(kInvalidValue));
    }
    *value = answer;
    call.Arg("value", answer);
    return R(call.Return(kSuccess));
}
SAME_TYPE(cuDeviceGetAttribute, tcuDeviceGetAttribute);

FAKE_EXPORT CUresult CUDAAPI cuDeviceComputeCapability(int* major, int* minor, CUdevice device) {
    Call call(Entry::cuDeviceComputeCapability);
    call.Arg("device", device);
    if (const auto early = call.Enter(Precheck))
        return R(*early);
    const int gpu = GpuOf(device);
    if (gpu < 0)
        return R(call.Return(kInvalidDevice));
    if (!major || !minor)
        return R(call.Return(kInvalidValue));
    // Attributes 75 and 76 answer through the same lookup, so the two can never disagree.
    const GpuSim::Gpu& g = Profile()->gpus[static_cast<size_t>(gpu)];
    int ma = 0, mi = 0;
    auto a = g.attributes.find(CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR);
    auto b = g.attributes.find(CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR);
    ma = a != g.attributes.end() ? a->second : g.ccMajor;
    mi = b != g.attributes.end() ? b->second : g.ccMinor;
    *major = ma;
    *minor = mi;
    call.Arg("major", ma).Arg("minor", mi);
    return R(call.Return(kSuccess));
}
SAME_TYPE(cuDeviceComputeCapability, tcuDeviceComputeCapability);

FAKE_EXPORT CUresult CUDAAPI cuDeviceTotalMem_v2(size_t* bytes, CUdevice device) {
    Call call(Entry::cuDeviceTotalMem_v2);
    call.Arg("device", device);
    if (const auto early = call.Enter(Precheck))
        return R(*early);
    const int gpu = GpuOf(device);
    if (gpu < 0)
        return R(call.Return(kInvalidDevice));
    if (!bytes)
        return R(call.Return(kInvalidValue));
    *bytes = static_cast<size_t>(Profile()->gpus[static_cast<size_t>(gpu)].memoryMib) << 20;
    call.Arg("bytes", static_cast<unsigned long long>(*bytes));
    return R(call.Return(kSuccess));
}

static CUresult DeviceUuid(Entry entry, CUuuid* uuid, CUdevice device) {
    Call call(entry);
    call.Arg("device", device);
    if (const auto early = call.Enter(Precheck))
        return R(*early);
    const int gpu = GpuOf(device);
    if (gpu < 0)
        return R(call.Return(kInvalidDevice));
    if (!uuid)
        return R(call.Return(kInvalidValue));
    // The bytes of the UUID NVML writes for the same GPU.
    unsigned char bytes[16] = {};
    GpuSim::UuidBytes(Profile()->gpus[static_cast<size_t>(gpu)].uuid, bytes);
    std::memcpy(uuid->bytes, bytes, sizeof uuid->bytes);
    return R(call.Return(kSuccess));
}

FAKE_EXPORT CUresult CUDAAPI cuDeviceGetUuid(CUuuid* uuid, CUdevice device) {
    return DeviceUuid(Entry::cuDeviceGetUuid, uuid, device);
}
SAME_TYPE(cuDeviceGetUuid, tcuDeviceGetUuid);

FAKE_EXPORT CUresult CUDAAPI cuDeviceGetUuid_v2(CUuuid* uuid, CUdevice device) {
    return DeviceUuid(Entry::cuDeviceGetUuid_v2, uuid, device);
}
SAME_TYPE(cuDeviceGetUuid_v2, tcuDeviceGetUuid_v2);

FAKE_EXPORT CUresult CUDAAPI cuDeviceGetPCIBusId(char* busId, int len, CUdevice device) {
    Call call(Entry::cuDeviceGetPCIBusId);
    call.Arg("device", device);
    if (const auto early = call.Enter(Precheck))
        return R(*early);
    const int gpu = GpuOf(device);
    if (gpu < 0)
        return R(call.Return(kInvalidDevice));
    if (!busId || len < 13)
        return R(call.Return(kInvalidValue));
    const std::string& address = Profile()->gpus[static_cast<size_t>(gpu)].pciAddress;
    // The driver writes upper-case hex with a domain of four digits.
    char text[32];
    std::snprintf(text, sizeof text, "%04X:%02X:%02X.0", PciField(address, 0), PciField(address, 1),
                  PciField(address, 2));
    WriteName(busId, len, text, false);
    call.Arg("bus_id", text);
    return R(call.Return(kSuccess));
}
SAME_TYPE(cuDeviceGetPCIBusId, tcuDeviceGetPCIBusId);

FAKE_EXPORT CUresult CUDAAPI cuDeviceGetByPCIBusId(CUdevice* device, const char* busId) {
    Call call(Entry::cuDeviceGetByPCIBusId);
    call.Arg("bus_id", busId ? busId : "<null>");
    if (const auto early = call.Enter(Precheck))
        return R(*early);
    if (!device || !busId)
        return R(call.Return(kInvalidValue));
    const auto visible = GpuSim::CudaInit(false).visible;
    for (size_t i = 0; i < visible.size(); ++i) {
        const std::string& address = Profile()->gpus[static_cast<size_t>(visible[i])].pciAddress;
        if (!address.empty() && strcasecmp(address.c_str(), busId) == 0) {
            *device = static_cast<CUdevice>(i);
            call.Arg("device", *device);
            return R(call.Return(kSuccess));
        }
    }
    return R(call.Return(kInvalidDevice));
}
SAME_TYPE(cuDeviceGetByPCIBusId, tcuDeviceGetByPCIBusId);

FAKE_EXPORT CUresult CUDAAPI cuDeviceCanAccessPeer(int* canAccess, CUdevice device, CUdevice peer) {
    Call call(Entry::cuDeviceCanAccessPeer);
    call.Arg("device", device).Arg("peer", peer);
    if (const auto early = call.Enter(Precheck))
        return R(*early);
    if (GpuOf(device) < 0 || GpuOf(peer) < 0)
        return R(call.Return(kInvalidDevice));
    if (!canAccess)
        return R(call.Return(kInvalidValue));
    *canAccess = 0;
    return R(call.Return(kSuccess));
}

// --- contexts -----------------------------------------------------------------------------

FAKE_EXPORT CUresult CUDAAPI cuCtxCreate_v2(CUcontext* context, unsigned int flags,
                                            CUdevice device) {
    Call call(Entry::cuCtxCreate_v2);
    call.Arg("device", device).Arg("flags", flags);
    if (const auto early = call.Enter(Precheck))
        return R(*early);
    if (!context)
        return R(call.Return(kInvalidValue));
    const int gpu = GpuOf(device);
    if (gpu < 0)
        return R(call.Return(kInvalidDevice));
    if (const int rc = Profile()->gpus[static_cast<size_t>(gpu)].contextCreate) {
        return R(call.Return(rc));
    }
    GpuSim::ContextInfo info;
    info.gpu = gpu;
    info.ordinal = device;
    const std::uint64_t id = GpuSim::NewContext(info);
    GpuSim::ContextStack().push_back(id);
    *context = AsContext(id);
    call.Arg("ctx", static_cast<unsigned long long>(id));
    return R(call.Return(kSuccess));
}
SAME_TYPE(cuCtxCreate_v2, tcuCtxCreate_v2);

FAKE_EXPORT CUresult CUDAAPI cuCtxDestroy_v2(CUcontext context) {
    Call call(Entry::cuCtxDestroy_v2);
    const std::uint64_t id = AsId(context);
    call.Arg("ctx", static_cast<unsigned long long>(id));
    if (const auto early = call.Enter(Precheck))
        return R(*early);
    GpuSim::ContextInfo info;
    if (!context || !GpuSim::FindContext(id, &info) || info.primary) {
        return R(call.Return(kInvalidContext));
    }
    GpuSim::DestroyContext(id);
    // Destroying a context current to the calling thread pops it.
    auto& stack = GpuSim::ContextStack();
    if (!stack.empty() && stack.back() == id)
        stack.pop_back();
    return R(call.Return(kSuccess));
}
SAME_TYPE(cuCtxDestroy_v2, tcuCtxDestroy_v2);

FAKE_EXPORT CUresult CUDAAPI cuCtxPushCurrent_v2(CUcontext context) {
    Call call(Entry::cuCtxPushCurrent_v2);
    const std::uint64_t id = AsId(context);
    call.Arg("ctx", static_cast<unsigned long long>(id));
    if (const auto early = call.Enter(Precheck))
        return R(*early);
    if (!context || !GpuSim::FindContext(id, nullptr))
        return R(call.Return(kInvalidContext));
    GpuSim::ContextStack().push_back(id);
    call.Arg("depth", static_cast<unsigned long>(GpuSim::ContextStack().size()));
    return R(call.Return(kSuccess));
}
SAME_TYPE(cuCtxPushCurrent_v2, tcuCtxPushCurrent_v2);

FAKE_EXPORT CUresult CUDAAPI cuCtxPopCurrent_v2(CUcontext* context) {
    Call call(Entry::cuCtxPopCurrent_v2);
    if (const auto early = call.Enter(Precheck))
        return R(*early);
    auto& stack = GpuSim::ContextStack();
    if (stack.empty())
        return R(call.Return(kInvalidContext));
    const std::uint64_t id = stack.back();
    stack.pop_back();
    if (context)
        *context = AsContext(id);
    call.Arg("ctx", static_cast<unsigned long long>(id))
        .Arg("depth", static_cast<unsigned long>(stack.size()));
    return R(call.Return(kSuccess));
}
SAME_TYPE(cuCtxPopCurrent_v2, tcuCtxPopCurrent_v2);

FAKE_EXPORT CUresult CUDAAPI cuCtxGetCurrent(CUcontext* context) {
    Call call(Entry::cuCtxGetCurrent);
    if (const auto early = call.Enter(Precheck))
        return R(*early);
    if (!context)
        return R(call.Return(kInvalidValue));
    const auto& stack = GpuSim::ContextStack();
    *context = stack.empty() ? nullptr : AsContext(stack.back());
    call.Arg("ctx", static_cast<unsigned long long>(stack.empty() ? 0 : stack.back()));
    return R(call.Return(kSuccess));
}
SAME_TYPE(cuCtxGetCurrent, tcuCtxGetCurrent);

FAKE_EXPORT CUresult CUDAAPI cuCtxSetCurrent(CUcontext context) {
    Call call(Entry::cuCtxSetCurrent);
    const std::uint64_t id = AsId(context);
    call.Arg("ctx", static_cast<unsigned long long>(id));
    if (const auto early = call.Enter(Precheck))
        return R(*early);
    auto& stack = GpuSim::ContextStack();
    if (!context) {
        if (!stack.empty())
            stack.pop_back();
        return R(call.Return(kSuccess));
    }
    if (!GpuSim::FindContext(id, nullptr))
        return R(call.Return(kInvalidContext));
    if (stack.empty()) {
        stack.push_back(id);
    } else {
        stack.back() = id;
    }
    return R(call.Return(kSuccess));
}

FAKE_EXPORT CUresult CUDAAPI cuCtxGetDevice(CUdevice* device) {
    Call call(Entry::cuCtxGetDevice);
    if (const auto early = call.Enter(Precheck))
        return R(*early);
    if (!device)
        return R(call.Return(kInvalidValue));
    GpuSim::ContextInfo info;
    if (!Current(nullptr, &info))
        return R(call.Return(kInvalidContext));
    *device = info.ordinal;
    call.Arg("device", info.ordinal);
    return R(call.Return(kSuccess));
}
SAME_TYPE(cuCtxGetDevice, tcuCtxGetDevice);

FAKE_EXPORT CUresult CUDAAPI cuCtxSynchronize(void) {
    Call call(Entry::cuCtxSynchronize);
    if (const auto early = call.Enter(Precheck))
        return R(*early);
    return R(call.Return(Current(nullptr, nullptr) ? kSuccess : kInvalidContext));
}

FAKE_EXPORT CUresult CUDAAPI cuCtxSetLimit(CUlimit limit, size_t value) {
    Call call(Entry::cuCtxSetLimit);
    call.Arg("limit", static_cast<int>(limit)).Arg("value", static_cast<unsigned long long>(value));
    if (const auto early = call.Enter(Precheck))
        return R(*early);
    return R(call.Return(Current(nullptr, nullptr) ? kSuccess : kInvalidContext));
}
SAME_TYPE(cuCtxSetLimit, tcuCtxSetLimit);

FAKE_EXPORT CUresult CUDAAPI cuCtxGetApiVersion(CUcontext context, unsigned int* version) {
    Call call(Entry::cuCtxGetApiVersion);
    if (const auto early = call.Enter(Precheck))
        return R(*early);
    std::uint64_t id = AsId(context);
    if (!context && !Current(&id, nullptr))
        return R(call.Return(kInvalidContext));
    if (!GpuSim::FindContext(id, nullptr))
        return R(call.Return(kInvalidContext));
    if (!version)
        return R(call.Return(kInvalidValue));
    *version = 3020;  // what every context of a current driver reports
    return R(call.Return(kSuccess));
}

FAKE_EXPORT CUresult CUDAAPI cuDevicePrimaryCtxRetain(CUcontext* context, CUdevice device) {
    Call call(Entry::cuDevicePrimaryCtxRetain);
    call.Arg("device", device);
    if (const auto early = call.Enter(Precheck))
        return R(*early);
    const int gpu = GpuOf(device);
    if (gpu < 0)
        return R(call.Return(kInvalidDevice));
    if (!context)
        return R(call.Return(kInvalidValue));
    if (const int rc = Profile()->gpus[static_cast<size_t>(gpu)].contextCreate) {
        return R(call.Return(rc));
    }
    const std::uint64_t id = GpuSim::RetainPrimary(gpu, device);
    *context = AsContext(id);
    call.Arg("ctx", static_cast<unsigned long long>(id));
    return R(call.Return(kSuccess));
}
SAME_TYPE(cuDevicePrimaryCtxRetain, tcuDevicePrimaryCtxRetain);

static CUresult PrimaryRelease(Entry entry, CUdevice device) {
    Call call(entry);
    call.Arg("device", device);
    if (const auto early = call.Enter(Precheck))
        return R(*early);
    const int gpu = GpuOf(device);
    if (gpu < 0)
        return R(call.Return(kInvalidDevice));
    return R(call.Return(GpuSim::ReleasePrimary(gpu) ? kSuccess : kInvalidContext));
}

FAKE_EXPORT CUresult CUDAAPI cuDevicePrimaryCtxRelease(CUdevice device) {
    return PrimaryRelease(Entry::cuDevicePrimaryCtxRelease, device);
}
SAME_TYPE(cuDevicePrimaryCtxRelease, tcuDevicePrimaryCtxRelease);

FAKE_EXPORT CUresult CUDAAPI cuDevicePrimaryCtxRelease_v2(CUdevice device) {
    return PrimaryRelease(Entry::cuDevicePrimaryCtxRelease_v2, device);
}

static CUresult PrimarySetFlags(Entry entry, CUdevice device, unsigned int flags) {
    Call call(entry);
    call.Arg("device", device).Arg("flags", flags);
    if (const auto early = call.Enter(Precheck))
        return R(*early);
    return R(call.Return(GpuOf(device) < 0 ? kInvalidDevice : kSuccess));
}

FAKE_EXPORT CUresult CUDAAPI cuDevicePrimaryCtxSetFlags(CUdevice device, unsigned int flags) {
    return PrimarySetFlags(Entry::cuDevicePrimaryCtxSetFlags, device, flags);
}
SAME_TYPE(cuDevicePrimaryCtxSetFlags, tcuDevicePrimaryCtxSetFlags);

FAKE_EXPORT CUresult CUDAAPI cuDevicePrimaryCtxSetFlags_v2(CUdevice device, unsigned int flags) {
    return PrimarySetFlags(Entry::cuDevicePrimaryCtxSetFlags_v2, device, flags);
}

FAKE_EXPORT CUresult CUDAAPI cuDevicePrimaryCtxGetState(CUdevice device, unsigned int* flags,
                                                        int* active) {
    Call call(Entry::cuDevicePrimaryCtxGetState);
    call.Arg("device", device);
    if (const auto early = call.Enter(Precheck))
        return R(*early);
    const int gpu = GpuOf(device);
    if (gpu < 0)
        return R(call.Return(kInvalidDevice));
    if (!flags || !active)
        return R(call.Return(kInvalidValue));
    unsigned refs = 0;
    GpuSim::PrimaryOf(gpu, &refs);
    *flags = 0;
    *active = refs > 0 ? 1 : 0;
    call.Arg("active", *active);
    return R(call.Return(kSuccess));
}
SAME_TYPE(cuDevicePrimaryCtxGetState, tcuDevicePrimaryCtxGetState);

FAKE_EXPORT CUresult CUDAAPI cuDevicePrimaryCtxReset(CUdevice device) {
    Call call(Entry::cuDevicePrimaryCtxReset);
    call.Arg("device", device);
    if (const auto early = call.Enter(Precheck))
        return R(*early);
    return R(call.Return(GpuOf(device) < 0 ? kInvalidDevice : kSuccess));
}
SAME_TYPE(cuDevicePrimaryCtxReset, tcuDevicePrimaryCtxReset);

FAKE_EXPORT CUresult CUDAAPI cuDevicePrimaryCtxReset_v2(CUdevice device) {
    return cuDevicePrimaryCtxReset(device);
}

// --- error texts, answered without cuInit as the real driver does ---------------------------
// Plain table lookups: journaled, but no fault or latency applies to them.

FAKE_EXPORT CUresult CUDAAPI cuGetErrorName(CUresult error, const char** text) {
    Call call(Api::Cuda, "cuGetErrorName");
    call.Arg("error", static_cast<int>(error));
    if (!text)
        return R(call.Return(kInvalidValue));
    *text = GpuSim::CudaErrorName(static_cast<int>(error));
    return R(call.Return(*text ? kSuccess : kInvalidValue));
}
SAME_TYPE(cuGetErrorName, tcuGetErrorName);

FAKE_EXPORT CUresult CUDAAPI cuGetErrorString(CUresult error, const char** text) {
    Call call(Api::Cuda, "cuGetErrorString");
    call.Arg("error", static_cast<int>(error));
    if (!text)
        return R(call.Return(kInvalidValue));
    *text = GpuSim::CudaErrorString(static_cast<int>(error));
    return R(call.Return(*text ? kSuccess : kInvalidValue));
}
SAME_TYPE(cuGetErrorString, tcuGetErrorString);
