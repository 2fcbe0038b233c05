// The CUDA driver's result names, from the one table of its result codes, and NVML's, as
// nvml.h declares them (nvmlReturn_t).

#include "CudaResultNames.h"

#include <algorithm>
#include <iterator>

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
    {999, "NVML_ERROR_UNKNOWN"},
};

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

}  // namespace Zentho::Nvprobe
