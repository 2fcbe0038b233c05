#pragma once
// NVAPI's answers read from NVML's: the status of an NVML result, the driver version
// number of NVML's version text, the system type of a DMI chassis type. The NVAPI layer
// over NVML and the simulator's nvapi64.dll (over its simulated NVML) both read them here,
// so that one machine gives one answer on both systems.

#include <cctype>

#include "NvApi/nvapi.h"
#include "NvApi/nvml.h"

namespace Zentho::NvApi {

// The NVAPI status for an NVML result; NVAPI_ERROR for one without a closer match.
inline NvAPI_Status FromNvml(Nvml::Return result) {
    struct Row {
        Nvml::Return nvml;
        NvAPI_Status nvapi;
    };
    static constexpr Row kRows[] = {
        {Nvml::kSuccess, NVAPI_OK},
        {Nvml::kErrorUninitialized, NVAPI_API_NOT_INITIALIZED},
        {Nvml::kErrorInvalidArgument, NVAPI_INVALID_ARGUMENT},
        {Nvml::kErrorNotSupported, NVAPI_NOT_SUPPORTED},
        {Nvml::kErrorNoPermission, NVAPI_INVALID_USER_PRIVILEGE},
        {Nvml::kErrorNotFound, NVAPI_NVIDIA_DEVICE_NOT_FOUND},
        {Nvml::kErrorDriverNotLoaded, NVAPI_NVIDIA_DEVICE_NOT_FOUND},
        {Nvml::kErrorTimeout, NVAPI_DEVICE_BUSY},
        {Nvml::kErrorInUse, NVAPI_DEVICE_BUSY},
        {Nvml::kErrorLibraryNotFound, NVAPI_LIBRARY_NOT_FOUND},
        {Nvml::kErrorFunctionNotFound, NVAPI_FUNCTION_NOT_FOUND},
        {Nvml::kErrorGpuIsLost, NVAPI_HANDLE_INVALIDATED},
        // The user-mode driver was updated but the old kernel module still runs.
        {Nvml::kErrorLibRmVersionMismatch, NVAPI_REQUIRES_REBOOT},
        {Nvml::kErrorMemory, NVAPI_OUT_OF_MEMORY},
    };
    for (const Row& row : kRows) {
        if (row.nvml == result)
            return row.nvapi;
    }
    return NVAPI_ERROR;
}

// "major.minor" or "major.minor.patch", decimal, as major * 100 + minor; false for any
// other text (and a part of more than nine digits, or a number beyond 32 bits).
inline bool ParseDriverVersion(const char* text, NvU32& version) {
    unsigned long long parts[3] = {0, 0, 0};
    int count = 0;
    const char* p = text;
    while (count < 3) {
        if (!std::isdigit(static_cast<unsigned char>(*p)))
            return false;
        unsigned long long value = 0;
        for (int digits = 0; std::isdigit(static_cast<unsigned char>(*p)); ++p, ++digits) {
            if (digits == 9)
                return false;
            value = value * 10 + static_cast<unsigned>(*p - '0');
        }
        parts[count++] = value;
        if (*p != '.')
            break;
        ++p;
    }
    if (*p != '\0' || count < 2)
        return false;
    const unsigned long long encoded = parts[0] * 100 + parts[1];
    if (encoded > 0xFFFFFFFFull)
        return false;
    version = static_cast<NvU32>(encoded);
    return true;
}

// SMBIOS chassis types: 8 portable, 9 laptop, 10 notebook, 14 sub-notebook, 31 convertible,
// 32 detachable are laptops; 0 (none), 1 other and 2 unknown say nothing; the rest are
// desktops.
inline NV_SYSTEM_TYPE SystemTypeOfChassis(long chassis) {
    switch (chassis) {
        case 8:
        case 9:
        case 10:
        case 14:
        case 31:
        case 32:
            return NV_SYSTEM_TYPE_LAPTOP;
        case 0:
        case 1:
        case 2:
            return NV_SYSTEM_TYPE_UNKNOWN;
        default:
            return NV_SYSTEM_TYPE_DESKTOP;
    }
}

}  // namespace Zentho::NvApi
