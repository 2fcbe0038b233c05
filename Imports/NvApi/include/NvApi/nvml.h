#pragma once
// NVIDIA's management library (NVML) as far as this project calls it, declared with NVML's
// names and values so that nothing of the driver is needed to build. The NVAPI layer loads
// the library through these types, and the simulator's fake NVML defines its entry points
// with exactly these types, so the two cannot drift apart.

namespace Zentho::NvApi::Nvml {

typedef int Return;  // nvmlReturn_t

constexpr Return kSuccess = 0;
constexpr Return kErrorUninitialized = 1;
constexpr Return kErrorInvalidArgument = 2;
constexpr Return kErrorNotSupported = 3;
constexpr Return kErrorNoPermission = 4;
constexpr Return kErrorAlreadyInitialized = 5;
constexpr Return kErrorNotFound = 6;
constexpr Return kErrorInsufficientSize = 7;
constexpr Return kErrorInsufficientPower = 8;
constexpr Return kErrorDriverNotLoaded = 9;
constexpr Return kErrorTimeout = 10;
constexpr Return kErrorIrqIssue = 11;
constexpr Return kErrorLibraryNotFound = 12;
constexpr Return kErrorFunctionNotFound = 13;
constexpr Return kErrorCorruptedInforom = 14;
constexpr Return kErrorGpuIsLost = 15;
constexpr Return kErrorResetRequired = 16;
constexpr Return kErrorOperatingSystem = 17;
constexpr Return kErrorLibRmVersionMismatch = 18;
constexpr Return kErrorInUse = 19;
constexpr Return kErrorMemory = 20;
constexpr Return kErrorNoData = 21;
constexpr Return kErrorVgpuEccNotSupported = 22;
constexpr Return kErrorInsufficientResources = 23;
constexpr Return kErrorFreqNotSupported = 24;
constexpr Return kErrorArgumentVersionMismatch = 25;
constexpr Return kErrorDeprecated = 26;
constexpr Return kErrorNotReady = 27;
constexpr Return kErrorGpuNotFound = 28;
constexpr Return kErrorInvalidState = 29;
constexpr Return kErrorUnknown = 999;

typedef struct nvmlDevice_st* Device;  // nvmlDevice_t

// Buffer sizes NVML documents as always large enough.
constexpr unsigned kDeviceNameBufferSize = 96;           // NVML_DEVICE_NAME_V2_BUFFER_SIZE
constexpr unsigned kSystemDriverVersionBufferSize = 80;  // NVML_SYSTEM_DRIVER_VERSION_BUFFER_SIZE

typedef Return (*InitFn)();
typedef Return (*InitWithFlagsFn)(unsigned int flags);
typedef Return (*ShutdownFn)();
typedef Return (*DeviceGetCountFn)(unsigned int* count);
typedef Return (*DeviceGetHandleByIndexFn)(unsigned int index, Device* device);
typedef Return (*DeviceGetNameFn)(Device device, char* name, unsigned int length);
typedef Return (*SystemGetDriverVersionFn)(char* version, unsigned int length);
typedef Return (*SystemGetNvmlVersionFn)(char* version, unsigned int length);
typedef Return (*SystemGetCudaDriverVersionFn)(int* version);
typedef Return (*DeviceGetCudaComputeCapabilityFn)(Device device, int* major, int* minor);
typedef Return (*DeviceGetUuidFn)(Device device, char* uuid, unsigned int length);
typedef Return (*DeviceGetEncoderStatsFn)(Device device, unsigned int* sessionCount,
                                          unsigned int* averageFps, unsigned int* averageLatency);
typedef const char* (*ErrorStringFn)(Return result);

constexpr char kLibraryName[] = "libnvidia-ml.so.1";

}  // namespace Zentho::NvApi::Nvml
