#pragma once
// What each NVAPI status means, in the words NvAPI_GetErrorMessage gives: the NVAPI layers'
// own texts, and the simulator's nvapi64.dll's, so that one machine logs one text on both
// systems.

#include <cstdio>

#include "NvApi/nvapi.h"

namespace Zentho::NvApi {

// "NVAPI_NAME: what it means" for a status, "unknown NVAPI status N" for any other, into a
// NVAPI_SHORT_STRING_MAX buffer. NVAPI_INVALID_ARGUMENT for a null buffer, else NVAPI_OK.
inline NvAPI_Status StatusMessage(NvAPI_Status status, char* text) {
#if defined(_WIN32)
    constexpr const char* kLibraryNotFoundText = "NVAPI_LIBRARY_NOT_FOUND: cannot load nvapi64.dll";
#else
    constexpr const char* kLibraryNotFoundText =
        "NVAPI_LIBRARY_NOT_FOUND: cannot load libnvidia-ml.so.1";
#endif
    struct StatusText {
        NvAPI_Status status;
        const char* text;  // at most NVAPI_SHORT_STRING_MAX - 1 characters
    };
    // Every status the layers return, and -1 also for a fault that a caller's guard caught.
    constexpr StatusText kStatusTexts[] = {
        {NVAPI_OK, "NVAPI_OK: success"},
        {NVAPI_ERROR, "NVAPI_ERROR: generic error, or a fault inside the driver"},
        {NVAPI_LIBRARY_NOT_FOUND, kLibraryNotFoundText},
        {NVAPI_NO_IMPLEMENTATION, "NVAPI_NO_IMPLEMENTATION: not implemented by the driver"},
        {NVAPI_API_NOT_INITIALIZED, "NVAPI_API_NOT_INITIALIZED: NvAPI_Initialize not done"},
        {NVAPI_INVALID_ARGUMENT, "NVAPI_INVALID_ARGUMENT: invalid or null argument"},
        {NVAPI_NVIDIA_DEVICE_NOT_FOUND, "NVAPI_NVIDIA_DEVICE_NOT_FOUND: no NVIDIA driver or GPU"},
        {NVAPI_INVALID_HANDLE, "NVAPI_INVALID_HANDLE: invalid handle"},
        {NVAPI_INCOMPATIBLE_STRUCT_VERSION, "NVAPI_INCOMPATIBLE_STRUCT_VERSION: unknown version"},
        {NVAPI_HANDLE_INVALIDATED, "NVAPI_HANDLE_INVALIDATED: the GPU was lost"},
        {NVAPI_EXPECTED_PHYSICAL_GPU_HANDLE, "NVAPI_EXPECTED_PHYSICAL_GPU_HANDLE: not a GPU"},
        {NVAPI_EXPECTED_DISPLAY_HANDLE, "NVAPI_EXPECTED_DISPLAY_HANDLE: not a display"},
        {NVAPI_NOT_SUPPORTED, "NVAPI_NOT_SUPPORTED: not supported by the GPU or driver"},
        {NVAPI_DEVICE_BUSY, "NVAPI_DEVICE_BUSY: the GPU is busy or timed out"},
        {NVAPI_REQUIRES_REBOOT, "NVAPI_REQUIRES_REBOOT: driver and kernel module differ"},
        {NVAPI_OUT_OF_MEMORY, "NVAPI_OUT_OF_MEMORY: out of memory"},
        {NVAPI_FUNCTION_NOT_FOUND, "NVAPI_FUNCTION_NOT_FOUND: entry point missing in driver"},
        {NVAPI_INVALID_USER_PRIVILEGE, "NVAPI_INVALID_USER_PRIVILEGE: no permission for the GPU"},
    };
    if (text == nullptr)
        return NVAPI_INVALID_ARGUMENT;
    for (const StatusText& entry : kStatusTexts) {
        if (entry.status == status) {
            std::snprintf(text, NVAPI_SHORT_STRING_MAX, "%s", entry.text);
            return NVAPI_OK;
        }
    }
    std::snprintf(text, NVAPI_SHORT_STRING_MAX, "unknown NVAPI status %d",
                  static_cast<int>(status));
    return NVAPI_OK;
}

}  // namespace Zentho::NvApi
