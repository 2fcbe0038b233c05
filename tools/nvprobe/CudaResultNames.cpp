// The CUDA driver's result names, from the one table of its result codes, NVML's, as
// nvml.h declares them (nvmlReturn_t), and NVENC's, as nvEncodeAPI.h declares them
// (NVENCSTATUS).

#include "CudaResultNames.h"

#include <algorithm>
#include <iterator>

#include <ffnvcodec/nvEncodeAPI.h>

#include "CudaResults/CudaResults.h"

namespace Zentho::Nvprobe {
namespace {

struct ResultName {
    int code;
    const char* name;
};

// Sorted by code (the lookup relies on it). The probe meets few of them, but a broken
// driver may answer anything, and a name is what a person searches for.
constexpr ResultName kResultNames[] = {
#define NVPROBE_RESULT_NAME(constant, name, value, text) {value, #name},
    ZENTHO_CUDA_RESULTS(NVPROBE_RESULT_NAME)
#undef NVPROBE_RESULT_NAME
};

// Sorted by code, like the CUDA table.
constexpr ResultName kNvmlResultNames[] = {
    {0, "NVML_SUCCESS"},
    {1, "NVML_ERROR_UNINITIALIZED"},
    {2, "NVML_ERROR_INVALID_ARGUMENT"},
    {3, "NVML_ERROR_NOT_SUPPORTED"},
    {4, "NVML_ERROR_NO_PERMISSION"},
    {5, "NVML_ERROR_ALREADY_INITIALIZED"},
    {6, "NVML_ERROR_NOT_FOUND"},
    {7, "NVML_ERROR_INSUFFICIENT_SIZE"},
    {8, "NVML_ERROR_INSUFFICIENT_POWER"},
    {9, "NVML_ERROR_DRIVER_NOT_LOADED"},
    {10, "NVML_ERROR_TIMEOUT"},
    {11, "NVML_ERROR_IRQ_ISSUE"},
    {12, "NVML_ERROR_LIBRARY_NOT_FOUND"},
    {13, "NVML_ERROR_FUNCTION_NOT_FOUND"},
    {14, "NVML_ERROR_CORRUPTED_INFOROM"},
    {15, "NVML_ERROR_GPU_IS_LOST"},
    {16, "NVML_ERROR_RESET_REQUIRED"},
    {17, "NVML_ERROR_OPERATING_SYSTEM"},
    {18, "NVML_ERROR_LIB_RM_VERSION_MISMATCH"},
    {19, "NVML_ERROR_IN_USE"},
    {20, "NVML_ERROR_MEMORY"},
    {21, "NVML_ERROR_NO_DATA"},
    {22, "NVML_ERROR_VGPU_ECC_NOT_SUPPORTED"},
    {23, "NVML_ERROR_INSUFFICIENT_RESOURCES"},
    {24, "NVML_ERROR_FREQ_NOT_SUPPORTED"},
    {25, "NVML_ERROR_ARGUMENT_VERSION_MISMATCH"},
    {26, "NVML_ERROR_DEPRECATED"},
    {27, "NVML_ERROR_NOT_READY"},
    {28, "NVML_ERROR_GPU_NOT_FOUND"},
    {29, "NVML_ERROR_INVALID_STATE"},
    {999, "NVML_ERROR_UNKNOWN"},
};

// Sorted by code; the values come from the header, so a renumbering cannot slip past.
#define NVPROBE_NVENC_STATUS(status) \
    { status, #status }
constexpr ResultName kNvencStatusNames[] = {
    NVPROBE_NVENC_STATUS(NV_ENC_SUCCESS),
    NVPROBE_NVENC_STATUS(NV_ENC_ERR_NO_ENCODE_DEVICE),
    NVPROBE_NVENC_STATUS(NV_ENC_ERR_UNSUPPORTED_DEVICE),
    NVPROBE_NVENC_STATUS(NV_ENC_ERR_INVALID_ENCODERDEVICE),
    NVPROBE_NVENC_STATUS(NV_ENC_ERR_INVALID_DEVICE),
    NVPROBE_NVENC_STATUS(NV_ENC_ERR_DEVICE_NOT_EXIST),
    NVPROBE_NVENC_STATUS(NV_ENC_ERR_INVALID_PTR),
    NVPROBE_NVENC_STATUS(NV_ENC_ERR_INVALID_EVENT),
    NVPROBE_NVENC_STATUS(NV_ENC_ERR_INVALID_PARAM),
    NVPROBE_NVENC_STATUS(NV_ENC_ERR_INVALID_CALL),
    NVPROBE_NVENC_STATUS(NV_ENC_ERR_OUT_OF_MEMORY),
    NVPROBE_NVENC_STATUS(NV_ENC_ERR_ENCODER_NOT_INITIALIZED),
    NVPROBE_NVENC_STATUS(NV_ENC_ERR_UNSUPPORTED_PARAM),
    NVPROBE_NVENC_STATUS(NV_ENC_ERR_LOCK_BUSY),
    NVPROBE_NVENC_STATUS(NV_ENC_ERR_NOT_ENOUGH_BUFFER),
    NVPROBE_NVENC_STATUS(NV_ENC_ERR_INVALID_VERSION),
    NVPROBE_NVENC_STATUS(NV_ENC_ERR_MAP_FAILED),
    NVPROBE_NVENC_STATUS(NV_ENC_ERR_NEED_MORE_INPUT),
    NVPROBE_NVENC_STATUS(NV_ENC_ERR_ENCODER_BUSY),
    NVPROBE_NVENC_STATUS(NV_ENC_ERR_EVENT_NOT_REGISTERD),
    NVPROBE_NVENC_STATUS(NV_ENC_ERR_GENERIC),
    NVPROBE_NVENC_STATUS(NV_ENC_ERR_INCOMPATIBLE_CLIENT_KEY),
    NVPROBE_NVENC_STATUS(NV_ENC_ERR_UNIMPLEMENTED),
    NVPROBE_NVENC_STATUS(NV_ENC_ERR_RESOURCE_REGISTER_FAILED),
    NVPROBE_NVENC_STATUS(NV_ENC_ERR_RESOURCE_NOT_REGISTERED),
    NVPROBE_NVENC_STATUS(NV_ENC_ERR_RESOURCE_NOT_MAPPED),
    NVPROBE_NVENC_STATUS(NV_ENC_ERR_NEED_MORE_OUTPUT),
};
#undef NVPROBE_NVENC_STATUS

template <size_t N>
const char* Find(const ResultName (&names)[N], int result) {
    const auto it =
        std::lower_bound(std::begin(names), std::end(names), result,
                         [](const ResultName& entry, int code) { return entry.code < code; });
    if (it != std::end(names) && it->code == result)
        return it->name;
    return nullptr;
}

}  // namespace

const char* CudaResultName(int result) {
    return Find(kResultNames, result);
}

const char* NvmlResultName(int result) {
    return Find(kNvmlResultNames, result);
}

const char* NvencStatusName(int status) {
    return Find(kNvencStatusNames, status);
}

}  // namespace Zentho::Nvprobe
