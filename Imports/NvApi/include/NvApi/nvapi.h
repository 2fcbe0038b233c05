#pragma once
// The NVAPI operations the manager uses, with NVAPI's names, types and status values.
// (Placeholder declarations; the NVML-backed layer replaces them.)

#include <cstdint>

typedef uint32_t NvU32;
typedef int32_t NvAPI_Status;
typedef struct NvPhysicalGpuHandle__* NvPhysicalGpuHandle;
typedef struct NvDisplayHandle__* NvDisplayHandle;

#define NVAPI_OK 0
#define NVAPI_ERROR (-1)
#define NVAPI_MAX_PHYSICAL_GPUS 64
#define NVAPI_SHORT_STRING_MAX 64
typedef char NvAPI_ShortString[NVAPI_SHORT_STRING_MAX];

typedef struct {
    NvU32 version;
    NvU32 drvVersion;
    NvU32 bldChangeListNum;
    NvAPI_ShortString szBuildBranchString;
    NvAPI_ShortString szAdapterString;
} NV_DISPLAY_DRIVER_VERSION;
#define NV_DISPLAY_DRIVER_VERSION_VER (NvU32)(sizeof(NV_DISPLAY_DRIVER_VERSION) | (1 << 16))

typedef enum {
    NV_SYSTEM_TYPE_UNKNOWN = 0,
    NV_SYSTEM_TYPE_LAPTOP = 1,
    NV_SYSTEM_TYPE_DESKTOP = 2,
} NV_SYSTEM_TYPE;

NvAPI_Status NvAPI_Initialize();
NvAPI_Status NvAPI_Unload();
NvAPI_Status NvAPI_GetPhysicalGPUsFromDisplay(NvDisplayHandle display,
                                              NvPhysicalGpuHandle handles[NVAPI_MAX_PHYSICAL_GPUS],
                                              NvU32* count);
NvAPI_Status NvAPI_GPU_GetFullName(NvPhysicalGpuHandle gpu, NvAPI_ShortString name);
NvAPI_Status NvAPI_GetDisplayDriverVersion(NvDisplayHandle display,
                                           NV_DISPLAY_DRIVER_VERSION* version);
NvAPI_Status NvAPI_GPU_GetSystemType(NvPhysicalGpuHandle gpu, NV_SYSTEM_TYPE* type);
NvAPI_Status NvAPI_GetErrorMessage(NvAPI_Status status, NvAPI_ShortString text);
