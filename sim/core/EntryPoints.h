#pragma once
// The driver entry points the simulator models: one list that the fakes name their calls by
// and the profile reader checks faults and latencies against, so the two cannot drift apart.

#include <cstddef>
#include <string>

#include "core/Vocabulary.h"

namespace GpuSim {

// What a fault can change in a call's answer besides its result.
enum class Shape {
    Plain,          // nothing but the result
    IntCount,       // reports a count through an int*
    UnsignedCount,  // through an unsigned int*
    Uint32Count,    // through a uint32_t*
    Text,           // fills a caller's text buffer
};

// X(entry point, API, shape), in the order of the drivers' own headers.
#define GPUSIM_ENTRY_POINTS(X)                            \
    X(cuInit, Cuda, Plain)                                \
    X(cuDriverGetVersion, Cuda, Plain)                    \
    X(cuDeviceGetCount, Cuda, IntCount)                   \
    X(cuDeviceGet, Cuda, Plain)                           \
    X(cuDeviceGetName, Cuda, Text)                        \
    X(cuDeviceGetAttribute, Cuda, Plain)                  \
    X(cuDeviceComputeCapability, Cuda, Plain)             \
    X(cuDeviceTotalMem_v2, Cuda, Plain)                   \
    X(cuDeviceGetUuid, Cuda, Plain)                       \
    X(cuDeviceGetUuid_v2, Cuda, Plain)                    \
    X(cuDeviceGetPCIBusId, Cuda, Plain)                   \
    X(cuDeviceGetByPCIBusId, Cuda, Plain)                 \
    X(cuDeviceCanAccessPeer, Cuda, Plain)                 \
    X(cuCtxCreate_v2, Cuda, Plain)                        \
    X(cuCtxDestroy_v2, Cuda, Plain)                       \
    X(cuCtxPushCurrent_v2, Cuda, Plain)                   \
    X(cuCtxPopCurrent_v2, Cuda, Plain)                    \
    X(cuCtxGetCurrent, Cuda, Plain)                       \
    X(cuCtxSetCurrent, Cuda, Plain)                       \
    X(cuCtxGetDevice, Cuda, Plain)                        \
    X(cuCtxSynchronize, Cuda, Plain)                      \
    X(cuCtxSetLimit, Cuda, Plain)                         \
    X(cuCtxGetApiVersion, Cuda, Plain)                    \
    X(cuDevicePrimaryCtxRetain, Cuda, Plain)              \
    X(cuDevicePrimaryCtxRelease, Cuda, Plain)             \
    X(cuDevicePrimaryCtxRelease_v2, Cuda, Plain)          \
    X(cuDevicePrimaryCtxSetFlags, Cuda, Plain)            \
    X(cuDevicePrimaryCtxSetFlags_v2, Cuda, Plain)         \
    X(cuDevicePrimaryCtxGetState, Cuda, Plain)            \
    X(cuDevicePrimaryCtxReset, Cuda, Plain)               \
    X(cuvidGetDecoderCaps, Cuda, Plain)                   \
    X(cuvidCreateDecoder, Cuda, Plain)                    \
    X(cuvidDestroyDecoder, Cuda, Plain)                   \
    X(NvEncodeAPICreateInstance, Nvenc, Plain)            \
    X(NvEncodeAPIGetMaxSupportedVersion, Nvenc, Plain)    \
    X(nvEncOpenEncodeSessionEx, Nvenc, Plain)             \
    X(nvEncDestroyEncoder, Nvenc, Plain)                  \
    X(nvEncGetEncodeGUIDCount, Nvenc, Uint32Count)        \
    X(nvEncGetEncodeGUIDs, Nvenc, Uint32Count)            \
    X(nvEncGetEncodeProfileGUIDCount, Nvenc, Uint32Count) \
    X(nvEncGetEncodeProfileGUIDs, Nvenc, Uint32Count)     \
    X(nvEncGetInputFormatCount, Nvenc, Uint32Count)       \
    X(nvEncGetInputFormats, Nvenc, Uint32Count)           \
    X(nvEncGetEncodeCaps, Nvenc, Plain)                   \
    X(nvEncGetEncodePresetCount, Nvenc, Uint32Count)      \
    X(nvEncGetEncodePresetGUIDs, Nvenc, Uint32Count)      \
    X(nvEncGetEncodePresetConfig, Nvenc, Plain)           \
    X(nvEncGetEncodePresetConfigEx, Nvenc, Plain)         \
    X(nvmlInit_v2, Nvml, Plain)                           \
    X(nvmlInit, Nvml, Plain)                              \
    X(nvmlInitWithFlags, Nvml, Plain)                     \
    X(nvmlShutdown, Nvml, Plain)                          \
    X(nvmlDeviceGetCount_v2, Nvml, UnsignedCount)         \
    X(nvmlDeviceGetCount, Nvml, UnsignedCount)            \
    X(nvmlDeviceGetHandleByIndex_v2, Nvml, Plain)         \
    X(nvmlDeviceGetHandleByIndex, Nvml, Plain)            \
    X(nvmlDeviceGetName, Nvml, Text)                      \
    X(nvmlSystemGetDriverVersion, Nvml, Text)             \
    X(nvmlSystemGetNVMLVersion, Nvml, Text)               \
    X(nvmlSystemGetCudaDriverVersion, Nvml, Plain)        \
    X(nvmlSystemGetCudaDriverVersion_v2, Nvml, Plain)     \
    X(nvmlDeviceGetCudaComputeCapability, Nvml, Plain)    \
    X(nvmlDeviceGetUUID, Nvml, Text)                      \
    X(nvmlDeviceGetEncoderStats, Nvml, Plain)

enum class Entry {
#define GPUSIM_ENTRY_ENUM(name, api, shape) name,
    GPUSIM_ENTRY_POINTS(GPUSIM_ENTRY_ENUM)
#undef GPUSIM_ENTRY_ENUM
};

struct EntryPoint {
    Entry entry;
    const char* name;  // the exported name, as the journal writes it
    Api api;
    Shape shape;
};

// Every modelled entry point, in list order.
GPUSIM_PROFILE_API const EntryPoint* EntryPoints(std::size_t* count);
GPUSIM_PROFILE_API const EntryPoint& Describe(Entry entry);
// False when the simulator models no entry point of that name.
GPUSIM_PROFILE_API bool EntryFromName(const std::string& name, Entry& entry);

}  // namespace GpuSim
