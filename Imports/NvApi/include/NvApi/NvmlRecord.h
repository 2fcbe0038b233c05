#pragma once
// What the NVAPI layer over NVML (Linux) heard from NVML, for tools that explain why NVAPI
// did not initialise: NVML tells a kernel module that is not loaded
// (NVML_ERROR_DRIVER_NOT_LOADED) from other failures, which NVAPI's statuses merge.

#include <optional>

namespace Zentho::NvApi {

// What the last nvmlInit_v2 that NvAPI_Initialize made returned (an nvmlReturn_t); nothing
// when none was made (no NVML library, or one without the entry points this layer needs).
std::optional<int> LastNvmlInitResult();

}  // namespace Zentho::NvApi
