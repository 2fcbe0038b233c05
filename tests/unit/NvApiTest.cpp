// NVAPI over NVML. Without a driver: the error texts, argument checks and calls before
// NvAPI_Initialize. With a driver: this test program runs itself under the driver
// simulator with ZENTHO_NVAPI_DUMP set, and that run prints one line per NVAPI call
// (see DumpNvApi) instead of running the tests.

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "NvApi/nvapi.h"
#include "support/SimRunner.h"

namespace {

// --- the child: every NVAPI call of the wrapper's sequence, one line each -----------------

int DumpNvApi() {
    std::printf("Initialize %d\n", NvAPI_Initialize());

    NvPhysicalGpuHandle handles[NVAPI_MAX_PHYSICAL_GPUS] = {};
    NvU32 count = 0;
    const NvAPI_Status gpus =
        NvAPI_GetPhysicalGPUsFromDisplay(NVAPI_DEFAULT_HANDLE, handles, &count);
    std::printf("GPUs %d %u\n", gpus, count);
    for (NvU32 i = 0; i < count && i < NVAPI_MAX_PHYSICAL_GPUS; ++i) {
        // Filled with a marker so that a missing terminator would show as a longer text.
        NvAPI_ShortString name;
        std::memset(name, 'X', sizeof(name));
        const NvAPI_Status status = NvAPI_GPU_GetFullName(handles[i], name);
        const size_t length = strnlen(name, sizeof(name));
        std::printf("Name %u %d len=%zu %.*s\n", i, status, length, static_cast<int>(length), name);
    }

    NV_DISPLAY_DRIVER_VERSION version = {};
    version.version = NV_DISPLAY_DRIVER_VERSION_VER;
    const NvAPI_Status driver = NvAPI_GetDisplayDriverVersion(NVAPI_DEFAULT_HANDLE, &version);
    std::printf("Version %d %u %s\n", driver, version.drvVersion, version.szBuildBranchString);

    NV_SYSTEM_TYPE type = NV_SYSTEM_TYPE_UNKNOWN;
    std::printf("SystemType %d %d\n", NvAPI_GPU_GetSystemType(handles[0], &type), type);
    std::printf("Unload %d\n", NvAPI_Unload());
    std::printf("Unload %d\n", NvAPI_Unload());
    std::fflush(stdout);
    return 0;
}

// Runs before the test framework, and instead of it, in the child.
const int g_dumped = std::getenv("ZENTHO_NVAPI_DUMP") ? std::_Exit(DumpNvApi()), 0 : 0;

// --- without a driver ---------------------------------------------------------------------

struct NamedStatus {
    NvAPI_Status status;
    const char* name;
};

// Every status the layer returns.
const NamedStatus kStatuses[] = {
    {NVAPI_OK, "NVAPI_OK"},
    {NVAPI_ERROR, "NVAPI_ERROR"},
    {NVAPI_LIBRARY_NOT_FOUND, "NVAPI_LIBRARY_NOT_FOUND"},
    {NVAPI_NO_IMPLEMENTATION, "NVAPI_NO_IMPLEMENTATION"},
    {NVAPI_API_NOT_INITIALIZED, "NVAPI_API_NOT_INITIALIZED"},
    {NVAPI_INVALID_ARGUMENT, "NVAPI_INVALID_ARGUMENT"},
    {NVAPI_NVIDIA_DEVICE_NOT_FOUND, "NVAPI_NVIDIA_DEVICE_NOT_FOUND"},
    {NVAPI_INVALID_HANDLE, "NVAPI_INVALID_HANDLE"},
    {NVAPI_INCOMPATIBLE_STRUCT_VERSION, "NVAPI_INCOMPATIBLE_STRUCT_VERSION"},
    {NVAPI_HANDLE_INVALIDATED, "NVAPI_HANDLE_INVALIDATED"},
    {NVAPI_EXPECTED_PHYSICAL_GPU_HANDLE, "NVAPI_EXPECTED_PHYSICAL_GPU_HANDLE"},
    {NVAPI_EXPECTED_DISPLAY_HANDLE, "NVAPI_EXPECTED_DISPLAY_HANDLE"},
    {NVAPI_NOT_SUPPORTED, "NVAPI_NOT_SUPPORTED"},
    {NVAPI_DEVICE_BUSY, "NVAPI_DEVICE_BUSY"},
    {NVAPI_REQUIRES_REBOOT, "NVAPI_REQUIRES_REBOOT"},
    {NVAPI_OUT_OF_MEMORY, "NVAPI_OUT_OF_MEMORY"},
    {NVAPI_FUNCTION_NOT_FOUND, "NVAPI_FUNCTION_NOT_FOUND"},
    {NVAPI_INVALID_USER_PRIVILEGE, "NVAPI_INVALID_USER_PRIVILEGE"},
};

std::string ErrorMessage(NvAPI_Status status) {
    NvAPI_ShortString text;
    std::memset(text, 'X', sizeof(text));
    EXPECT_EQ(NvAPI_GetErrorMessage(status, text), NVAPI_OK);
    EXPECT_LT(strnlen(text, sizeof(text)), sizeof(text)) << "terminated";
    return std::string(text, strnlen(text, sizeof(text)));
}

TEST(NvApiTest, EveryStatusHasItsNameAndAMeaning) {
    for (const NamedStatus& s : kStatuses) {
        SCOPED_TRACE(s.name);
        const std::string text = ErrorMessage(s.status);
        EXPECT_THAT(text, testing::StartsWith(std::string(s.name) + ": "));
        EXPECT_GT(text.size(), std::strlen(s.name) + 6) << "more than the name";
    }
    // -1 is also what a guarded call returns for a fault, so its text says so.
    EXPECT_EQ(ErrorMessage(-1), "NVAPI_ERROR: generic error, or a fault inside the driver");
    EXPECT_EQ(ErrorMessage(-9999), "unknown NVAPI status -9999");
    EXPECT_EQ(ErrorMessage(INT_MIN), "unknown NVAPI status -2147483648");
    EXPECT_EQ(NvAPI_GetErrorMessage(NVAPI_ERROR, nullptr), NVAPI_INVALID_ARGUMENT);
}

TEST(NvApiTest, CallsBeforeInitializeFailWithTerminatedTexts) {
    NvPhysicalGpuHandle handles[NVAPI_MAX_PHYSICAL_GPUS] = {};
    NvU32 count = 7;
    EXPECT_EQ(NvAPI_GetPhysicalGPUsFromDisplay(NVAPI_DEFAULT_HANDLE, handles, &count),
              NVAPI_API_NOT_INITIALIZED);
    EXPECT_EQ(count, 0u);

    NvAPI_ShortString name;
    std::memset(name, 'X', sizeof(name));
    EXPECT_EQ(NvAPI_GPU_GetFullName(handles[0], name), NVAPI_API_NOT_INITIALIZED);
    EXPECT_STREQ(name, "");

    NV_DISPLAY_DRIVER_VERSION version = {};
    version.version = NV_DISPLAY_DRIVER_VERSION_VER;
    EXPECT_EQ(NvAPI_GetDisplayDriverVersion(NVAPI_DEFAULT_HANDLE, &version),
              NVAPI_API_NOT_INITIALIZED);
    EXPECT_EQ(version.drvVersion, 0u);

    NV_SYSTEM_TYPE type = NV_SYSTEM_TYPE_UNKNOWN;
    EXPECT_EQ(NvAPI_GPU_GetSystemType(handles[0], &type), NVAPI_API_NOT_INITIALIZED);
    EXPECT_EQ(NvAPI_Unload(), NVAPI_API_NOT_INITIALIZED);
}

TEST(NvApiTest, BadArgumentsAreRefusedBeforeAnythingElse) {
    NvPhysicalGpuHandle handles[NVAPI_MAX_PHYSICAL_GPUS] = {};
    NvU32 count = 0;
    EXPECT_EQ(NvAPI_GetPhysicalGPUsFromDisplay(NVAPI_DEFAULT_HANDLE, nullptr, &count),
              NVAPI_INVALID_ARGUMENT);
    EXPECT_EQ(NvAPI_GetPhysicalGPUsFromDisplay(NVAPI_DEFAULT_HANDLE, handles, nullptr),
              NVAPI_INVALID_ARGUMENT);
    EXPECT_EQ(NvAPI_GPU_GetFullName(handles[0], nullptr), NVAPI_INVALID_ARGUMENT);
    EXPECT_EQ(NvAPI_GetDisplayDriverVersion(NVAPI_DEFAULT_HANDLE, nullptr), NVAPI_INVALID_ARGUMENT);
    EXPECT_EQ(NvAPI_GPU_GetSystemType(handles[0], nullptr), NVAPI_INVALID_ARGUMENT);

    // A structure of another version has another layout: never write into it.
    NV_DISPLAY_DRIVER_VERSION version = {};
    version.version = MAKE_NVAPI_VERSION(NV_DISPLAY_DRIVER_VERSION, 2);
    EXPECT_EQ(NvAPI_GetDisplayDriverVersion(NVAPI_DEFAULT_HANDLE, &version),
              NVAPI_INCOMPATIBLE_STRUCT_VERSION);
    version.version = 140;
    EXPECT_EQ(NvAPI_GetDisplayDriverVersion(NVAPI_DEFAULT_HANDLE, &version),
              NVAPI_INCOMPATIBLE_STRUCT_VERSION);
}

}  // namespace
