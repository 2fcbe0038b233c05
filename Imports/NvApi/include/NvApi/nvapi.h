#pragma once
// The NVAPI operations the manager uses, with NVAPI's names, types and status values.
// On Linux they are implemented over NVML (libnvidia-ml.so.1, loaded at run time by
// NvAPI_Initialize and released by the last NvAPI_Unload); every NVIDIA GPU counts as
// driving the default display, since Linux GPU machines are often headless.
//
// Every operation returns an NvAPI_Status: NVAPI_OK (0) on success, a negative value
// otherwise. Every text an operation writes is NUL-terminated within its buffer, also
// when the driver's own text was longer or unterminated.

#include <cstdint>

typedef uint32_t NvU32;
typedef int32_t NvAPI_Status;
typedef struct NvPhysicalGpuHandle__* NvPhysicalGpuHandle;
typedef struct NvDisplayHandle__* NvDisplayHandle;

// Status values, as NVIDIA's NVAPI defines them; these are the ones this layer returns.
#define NVAPI_OK 0
#define NVAPI_ERROR (-1)
#define NVAPI_LIBRARY_NOT_FOUND (-2)
#define NVAPI_NO_IMPLEMENTATION (-3)
#define NVAPI_API_NOT_INITIALIZED (-4)
#define NVAPI_INVALID_ARGUMENT (-5)
#define NVAPI_NVIDIA_DEVICE_NOT_FOUND (-6)
#define NVAPI_INVALID_HANDLE (-8)
#define NVAPI_INCOMPATIBLE_STRUCT_VERSION (-9)
#define NVAPI_HANDLE_INVALIDATED (-10)
#define NVAPI_EXPECTED_PHYSICAL_GPU_HANDLE (-101)
#define NVAPI_EXPECTED_DISPLAY_HANDLE (-102)
#define NVAPI_NOT_SUPPORTED (-104)
#define NVAPI_DEVICE_BUSY (-108)
#define NVAPI_REQUIRES_REBOOT (-124)
#define NVAPI_OUT_OF_MEMORY (-130)
#define NVAPI_FUNCTION_NOT_FOUND (-136)
#define NVAPI_INVALID_USER_PRIVILEGE (-137)

// The default display: the only display handle this layer knows.
#define NVAPI_DEFAULT_HANDLE 0

#define NVAPI_MAX_PHYSICAL_GPUS 64
#define NVAPI_SHORT_STRING_MAX 64
typedef char NvAPI_ShortString[NVAPI_SHORT_STRING_MAX];

#define MAKE_NVAPI_VERSION(type, ver) (NvU32)(sizeof(type) | ((ver) << 16))

typedef struct {
    NvU32 version;                          // NV_DISPLAY_DRIVER_VERSION_VER
    NvU32 drvVersion;                       // major * 100 + minor: 461.09 gives 46109
    NvU32 bldChangeListNum;                 // 0 on Linux
    NvAPI_ShortString szBuildBranchString;  // the driver's own version text
    NvAPI_ShortString szAdapterString;      // empty on Linux
} NV_DISPLAY_DRIVER_VERSION;
#define NV_DISPLAY_DRIVER_VERSION_VER MAKE_NVAPI_VERSION(NV_DISPLAY_DRIVER_VERSION, 1)

typedef enum {
    NV_SYSTEM_TYPE_UNKNOWN = 0,
    NV_SYSTEM_TYPE_LAPTOP = 1,
    NV_SYSTEM_TYPE_DESKTOP = 2,
} NV_SYSTEM_TYPE;

// Loads the driver library and initialises it; calls are counted, so each successful
// NvAPI_Initialize needs one NvAPI_Unload. NVAPI_LIBRARY_NOT_FOUND when the library
// cannot be loaded, NVAPI_FUNCTION_NOT_FOUND when it lacks an entry point this layer
// needs, otherwise the driver's own failure.
NvAPI_Status NvAPI_Initialize();
// Releases one NvAPI_Initialize; the last one shuts the driver library down and unloads
// it. NVAPI_API_NOT_INITIALIZED when there is nothing to release.
NvAPI_Status NvAPI_Unload();
// The handles of all NVIDIA GPUs, in the driver's order, at most NVAPI_MAX_PHYSICAL_GPUS.
// A GPU the driver will not hand out (no permission, lost) is left out.
// NVAPI_NVIDIA_DEVICE_NOT_FOUND when there is none. `display` must be NVAPI_DEFAULT_HANDLE.
NvAPI_Status NvAPI_GetPhysicalGPUsFromDisplay(NvDisplayHandle display,
                                              NvPhysicalGpuHandle handles[NVAPI_MAX_PHYSICAL_GPUS],
                                              NvU32* count);
// The GPU's full name, cut to NVAPI_SHORT_STRING_MAX - 1 characters.
NvAPI_Status NvAPI_GPU_GetFullName(NvPhysicalGpuHandle gpu, NvAPI_ShortString name);
// The display driver's version. The structure's version word must be
// NV_DISPLAY_DRIVER_VERSION_VER (NVAPI_INCOMPATIBLE_STRUCT_VERSION otherwise); a version
// text the driver gives in another form than "major.minor[.patch]" is NVAPI_ERROR.
NvAPI_Status NvAPI_GetDisplayDriverVersion(NvDisplayHandle display,
                                           NV_DISPLAY_DRIVER_VERSION* version);
// Laptop or desktop, from the machine's chassis type (DMI); NV_SYSTEM_TYPE_UNKNOWN when
// the machine does not say. The same answer for every GPU of the machine.
NvAPI_Status NvAPI_GPU_GetSystemType(NvPhysicalGpuHandle gpu, NV_SYSTEM_TYPE* type);
// A text for any status, "NVAPI_NAME: what it means"; works without NvAPI_Initialize.
NvAPI_Status NvAPI_GetErrorMessage(NvAPI_Status status, NvAPI_ShortString text);
