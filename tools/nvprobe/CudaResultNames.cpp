// The CUDA driver's, NVML's and NVENC's result names, from their one table each, which the
// simulator answers from too.

#include "CudaResultNames.h"

#include <algorithm>
#include <iterator>

#include <ffnvcodec/nvEncodeAPI.h>

#include "DriverResults/DriverResults.h"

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

constexpr ResultName kNvmlResultNames[] = {
#define NVPROBE_NVML_NAME(constant, name, value, text) {value, #name},
    ZENTHO_NVML_RESULTS(NVPROBE_NVML_NAME)
#undef NVPROBE_NVML_NAME
};

constexpr ResultName kNvencStatusNames[] = {
#define NVPROBE_NVENC_NAME(status) {status, #status},
    ZENTHO_NVENC_STATUSES(NVPROBE_NVENC_NAME)
#undef NVPROBE_NVENC_NAME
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

const char* NvencStatusName(int status) {
    return Find(kNvencStatusNames, status);
}

}  // namespace Zentho::Nvprobe
