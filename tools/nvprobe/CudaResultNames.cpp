// The CUDA driver's result names, from the one table of its result codes.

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

}  // namespace

const char* CudaResultName(int result) {
    const auto it =
        std::lower_bound(std::begin(kResultNames), std::end(kResultNames), result,
                         [](const ResultName& entry, int code) { return entry.code < code; });
    if (it != std::end(kResultNames) && it->code == result)
        return it->name;
    return nullptr;
}

}  // namespace Zentho::Nvprobe
