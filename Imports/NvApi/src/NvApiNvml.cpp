// NVAPI over NVML. (Placeholder: NVAPI never initialises until the NVML layer lands.)

#include <cstring>

#include "NvApi/nvapi.h"

NvAPI_Status NvAPI_Initialize() { return NVAPI_ERROR; }
NvAPI_Status NvAPI_Unload() { return NVAPI_OK; }
NvAPI_Status NvAPI_GetPhysicalGPUsFromDisplay(NvDisplayHandle, NvPhysicalGpuHandle*, NvU32* count) {
    *count = 0;
    return NVAPI_ERROR;
}
NvAPI_Status NvAPI_GPU_GetFullName(NvPhysicalGpuHandle, NvAPI_ShortString) { return NVAPI_ERROR; }
NvAPI_Status NvAPI_GetDisplayDriverVersion(NvDisplayHandle, NV_DISPLAY_DRIVER_VERSION*) {
    return NVAPI_ERROR;
}
NvAPI_Status NvAPI_GPU_GetSystemType(NvPhysicalGpuHandle, NV_SYSTEM_TYPE*) { return NVAPI_ERROR; }
NvAPI_Status NvAPI_GetErrorMessage(NvAPI_Status, NvAPI_ShortString text) {
    std::strncpy(text, "NVAPI error", NVAPI_SHORT_STRING_MAX - 1);
    text[NVAPI_SHORT_STRING_MAX - 1] = '\0';
    return NVAPI_OK;
}
