// What both NVAPI layers share: the bounded text copy and the checks and copies of the
// answers the drivers give.

#include "NvApiShared.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace Zentho::NvApi {
namespace {

static_assert(sizeof(NV_DISPLAY_DRIVER_VERSION) == 140, "NVAPI's layout of version 1");
static_assert(NV_DISPLAY_DRIVER_VERSION_VER == 0x1008C, "NVAPI's version word");

}  // namespace

// Copies at most `capacity - 1` characters of `text` (itself read no further than
// `textCapacity`) and always terminates.
void CopyText(char* to, std::size_t capacity, const char* text, std::size_t textCapacity) {
    const std::size_t length = std::min(strnlen(text, textCapacity), capacity - 1);
    std::memcpy(to, text, length);
    to[length] = '\0';
}

NvU32 ClampGpuCount(unsigned long long found) {
    return found > NVAPI_MAX_PHYSICAL_GPUS ? NVAPI_MAX_PHYSICAL_GPUS : static_cast<NvU32>(found);
}

NvAPI_Status CheckDriverVersionRequest(const NV_DISPLAY_DRIVER_VERSION* version) {
    if (version == nullptr)
        return NVAPI_INVALID_ARGUMENT;
    if (version->version != NV_DISPLAY_DRIVER_VERSION_VER)
        return NVAPI_INCOMPATIBLE_STRUCT_VERSION;
    return NVAPI_OK;
}

void FillDriverVersion(NV_DISPLAY_DRIVER_VERSION* version, NvU32 number, NvU32 changeList,
                       const char* branch, std::size_t branchCapacity, const char* adapter,
                       std::size_t adapterCapacity) {
    version->drvVersion = number;
    version->bldChangeListNum = changeList;
    CopyText(version->szBuildBranchString, NVAPI_SHORT_STRING_MAX, branch, branchCapacity);
    CopyText(version->szAdapterString, NVAPI_SHORT_STRING_MAX, adapter, adapterCapacity);
}

}  // namespace Zentho::NvApi
