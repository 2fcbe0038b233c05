#pragma once
// The part of NVIDIA's management library (NVML) that the NVAPI layer calls, declared
// here with NVML's names and values so that nothing of the driver is needed to build.

namespace Zentho::NvApi::Nvml {

typedef int Return;  // nvmlReturn_t

constexpr Return kSuccess = 0;
constexpr Return kErrorUninitialized = 1;
constexpr Return kErrorInvalidArgument = 2;
constexpr Return kErrorNotSupported = 3;
constexpr Return kErrorNoPermission = 4;
constexpr Return kErrorNotFound = 6;
constexpr Return kErrorDriverNotLoaded = 9;
constexpr Return kErrorTimeout = 10;
constexpr Return kErrorLibraryNotFound = 12;
constexpr Return kErrorFunctionNotFound = 13;
constexpr Return kErrorGpuIsLost = 15;
constexpr Return kErrorLibRmVersionMismatch = 18;
constexpr Return kErrorInUse = 19;
constexpr Return kErrorMemory = 20;

typedef struct nvmlDevice_st* Device;  // nvmlDevice_t

// Buffer sizes NVML documents as always large enough.
constexpr unsigned kDeviceNameBufferSize = 96;           // NVML_DEVICE_NAME_V2_BUFFER_SIZE
constexpr unsigned kSystemDriverVersionBufferSize = 80;  // NVML_SYSTEM_DRIVER_VERSION_BUFFER_SIZE

typedef Return (*InitFn)();
typedef Return (*ShutdownFn)();
typedef Return (*DeviceGetCountFn)(unsigned int* count);
typedef Return (*DeviceGetHandleByIndexFn)(unsigned int index, Device* device);
typedef Return (*DeviceGetNameFn)(Device device, char* name, unsigned int length);
typedef Return (*SystemGetDriverVersionFn)(char* version, unsigned int length);

constexpr char kLibraryName[] = "libnvidia-ml.so.1";

}  // namespace Zentho::NvApi::Nvml
