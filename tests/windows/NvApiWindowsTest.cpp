// The NVAPI layer on Windows against a stand-in nvapi64.dll: loaded from System32 only,
// driver texts cut to NVAPI's buffers, a missing entry point failing its own call alone,
// and faults inside a guarded call contained.

#include <windows.h>

#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "NvApi/nvapi.h"
#include "Proc/Codecs/NvidiaManager/LogRecord.h"
#include "Proc/Codecs/NvidiaManager/NvApiWrapper.h"
#include "WindowsDriverFolders.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"

namespace {

using Zentho::Proc::SafeCall;
using Zentho::Test::LogCapture;
using Zentho::Test::PlacedLibrary;
using Zentho::Test::ProgramFolder;
using Zentho::Test::ScopedEnv;
using Zentho::Test::SystemFolder;

const std::string kSehPrefix = "SEH exception occurred. Call stack: ";
const NvDisplayHandle kDefaultDisplay = NVAPI_DEFAULT_HANDLE;

std::string StandIn(const char* which) {
    return ProgramFolder() + "\\" + which;
}

std::string FirstGpuName() {
    NvPhysicalGpuHandle handles[NVAPI_MAX_PHYSICAL_GPUS] = {};
    NvU32 count = 0;
    if (NvAPI_GetPhysicalGPUsFromDisplay(kDefaultDisplay, handles, &count) != NVAPI_OK ||
        count == 0) {
        return "no GPU";
    }
    NvAPI_ShortString name = {};
    if (NvAPI_GPU_GetFullName(handles[0], name) != NVAPI_OK)
        return "no name";
    return name;
}

class NvApiWindowsTest : public testing::Test {
protected:
    // The one beside the program is there in every test, and never used.
    const PlacedLibrary m_besideProgram{StandIn("TestNvApiAppFolder.dll"), ProgramFolder(),
                                        "nvapi64.dll"};
};

TEST_F(NvApiWindowsTest, TheLibraryInSystem32IsUsedAndTheOneBesideTheProgramNever) {
    {
        const HMODULE found = LoadLibraryA("nvapi64.dll");
        ASSERT_NE(found, nullptr) << "the default search finds the one beside the program";
        FreeLibrary(found);
        EXPECT_EQ(NvAPI_Initialize(), NVAPI_LIBRARY_NOT_FOUND);
        NvAPI_ShortString text = {};
        EXPECT_EQ(NvAPI_GetErrorMessage(NVAPI_LIBRARY_NOT_FOUND, text), NVAPI_OK);
        EXPECT_STREQ(text, "NVAPI_LIBRARY_NOT_FOUND: cannot load nvapi64.dll");
    }
    const PlacedLibrary system(StandIn("TestNvApiSystem32.dll"), SystemFolder(), "nvapi64.dll");
    ASSERT_EQ(NvAPI_Initialize(), NVAPI_OK);
    EXPECT_EQ(FirstGpuName(), "System32 GPU");
    NV_SYSTEM_TYPE type = NV_SYSTEM_TYPE_UNKNOWN;
    NvPhysicalGpuHandle handles[NVAPI_MAX_PHYSICAL_GPUS] = {};
    NvU32 count = 0;
    ASSERT_EQ(NvAPI_GetPhysicalGPUsFromDisplay(kDefaultDisplay, handles, &count), NVAPI_OK);
    EXPECT_EQ(NvAPI_GPU_GetSystemType(handles[0], &type), NVAPI_OK);
    EXPECT_EQ(type, NV_SYSTEM_TYPE_LAPTOP);
    EXPECT_EQ(NvAPI_Unload(), NVAPI_OK);
    EXPECT_EQ(NvAPI_Unload(), NVAPI_API_NOT_INITIALIZED);
}

TEST_F(NvApiWindowsTest, ALookAlikeTheHostAlreadyLoadedIsNotReused) {
    const PlacedLibrary system(StandIn("TestNvApiSystem32.dll"), SystemFolder(), "nvapi64.dll");
    const HMODULE lookAlike = LoadLibraryA(m_besideProgram.Path().c_str());
    ASSERT_NE(lookAlike, nullptr);
    ASSERT_EQ(NvAPI_Initialize(), NVAPI_OK);
    EXPECT_EQ(FirstGpuName(), "System32 GPU");
    EXPECT_EQ(NvAPI_Unload(), NVAPI_OK);
    FreeLibrary(lookAlike);
}

// The stand-in's own error text for `status`, which only its GetErrorMessage gives.
std::string StandInText(NvAPI_Status status) {
    return "stand-in text for status " + std::to_string(status);
}

std::string ErrorText(NvAPI_Status status) {
    NvAPI_ShortString text = {};
    EXPECT_EQ(NvAPI_GetErrorMessage(status, text), NVAPI_OK);
    return text;
}

TEST_F(NvApiWindowsTest, AMissingEntryPointFailsItsOwnCallAndNoOther) {
    const PlacedLibrary system(StandIn("TestNvApiSystem32.dll"), SystemFolder(), "nvapi64.dll");
    // Before NVAPI is up, and after, the layer's own text.
    EXPECT_EQ(ErrorText(NVAPI_NO_IMPLEMENTATION),
              "NVAPI_NO_IMPLEMENTATION: not implemented by the driver");
    const NvPhysicalGpuHandle gpu = reinterpret_cast<NvPhysicalGpuHandle>(0x10);
    enum Call { kNone, kUnload, kGpus, kName, kVersion, kType, kText };
    const struct {
        const char* id;
        Call missing;
    } cases[] = {
        {"", kNone},         {"D22BDD7E", kUnload},  {"34EF9506", kGpus},
        {"CEEE8E9F", kName}, {"F951A4D1", kVersion}, {"BAAABFCC", kType},
        {"6C2D048C", kText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const ScopedEnv missing("ZENTHO_TEST_NVAPI_MISSING", c.id);
        const auto expected = [&c](Call call) {
            return c.missing == call ? NVAPI_NO_IMPLEMENTATION : NVAPI_OK;
        };
        ASSERT_EQ(NvAPI_Initialize(), NVAPI_OK);

        NvPhysicalGpuHandle handles[NVAPI_MAX_PHYSICAL_GPUS] = {};
        NvU32 count = 0;
        EXPECT_EQ(NvAPI_GetPhysicalGPUsFromDisplay(kDefaultDisplay, handles, &count),
                  expected(kGpus));
        EXPECT_EQ(count, c.missing == kGpus ? 0u : 1u);
        NvAPI_ShortString name = {};
        EXPECT_EQ(NvAPI_GPU_GetFullName(gpu, name), expected(kName));
        EXPECT_STREQ(name, c.missing == kName ? "" : "System32 GPU");
        NV_DISPLAY_DRIVER_VERSION version = {};
        version.version = NV_DISPLAY_DRIVER_VERSION_VER;
        EXPECT_EQ(NvAPI_GetDisplayDriverVersion(kDefaultDisplay, &version), expected(kVersion));
        EXPECT_EQ(version.drvVersion, c.missing == kVersion ? 0u : 53112u);
        NV_SYSTEM_TYPE type = NV_SYSTEM_TYPE_UNKNOWN;
        EXPECT_EQ(NvAPI_GPU_GetSystemType(gpu, &type), expected(kType));
        EXPECT_EQ(type, c.missing == kType ? NV_SYSTEM_TYPE_UNKNOWN : NV_SYSTEM_TYPE_LAPTOP);
        // The driver's text while it is up, unless it has none to give.
        EXPECT_EQ(ErrorText(NVAPI_NO_IMPLEMENTATION),
                  c.missing == kText ? "NVAPI_NO_IMPLEMENTATION: not implemented by the driver"
                                     : StandInText(NVAPI_NO_IMPLEMENTATION));

        EXPECT_EQ(NvAPI_Unload(), expected(kUnload));
        // Released even without the driver's own unload: the next test loads it afresh.
        EXPECT_EQ(NvAPI_Unload(), NVAPI_API_NOT_INITIALIZED);
        EXPECT_EQ(GetModuleHandleA(system.Path().c_str()), nullptr);
    }
}

TEST_F(NvApiWindowsTest, WithoutItsInitialisationTheDriverIsNotUsed) {
    const PlacedLibrary system(StandIn("TestNvApiSystem32.dll"), SystemFolder(), "nvapi64.dll");
    const ScopedEnv missing("ZENTHO_TEST_NVAPI_MISSING", "0150E828");
    EXPECT_EQ(NvAPI_Initialize(), NVAPI_FUNCTION_NOT_FOUND);
    EXPECT_EQ(FirstGpuName(), "no GPU");
    EXPECT_EQ(GetModuleHandleA(system.Path().c_str()), nullptr);
}

TEST_F(NvApiWindowsTest, AnUnterminatedDriverTextIsCutToTheBuffer) {
    const PlacedLibrary system(StandIn("TestNvApiSystem32.dll"), SystemFolder(), "nvapi64.dll");
    ASSERT_EQ(NvAPI_Initialize(), NVAPI_OK);
    NV_DISPLAY_DRIVER_VERSION version = {};
    version.version = NV_DISPLAY_DRIVER_VERSION_VER;
    ASSERT_EQ(NvAPI_GetDisplayDriverVersion(kDefaultDisplay, &version), NVAPI_OK);
    EXPECT_EQ(version.drvVersion, 53112u);
    EXPECT_EQ(std::string(version.szBuildBranchString),
              std::string(NVAPI_SHORT_STRING_MAX - 1, 'r'));
    EXPECT_EQ(NvAPI_Unload(), NVAPI_OK);
}

TEST_F(NvApiWindowsTest, AStructuredExceptionInsideAGuardedCallGivesMinusOneAndOneRecord) {
    const PlacedLibrary system(StandIn("TestNvApiSystem32.dll"), SystemFolder(), "nvapi64.dll");
    const struct {
        const char* fault;
        std::string start;  // of what follows the prefix: where, then what
    } faults[] = {
        {"access-violation", "nvapi64.dll+0x"},
        // Raised inside the system's RaiseException, called by the driver.
        {"raise", ""},
    };
    for (const auto& [fault, start] : faults) {
        SCOPED_TRACE(fault);
        ASSERT_EQ(SafeCall(NvAPI_Initialize), NVAPI_OK);
        ASSERT_EQ(_putenv_s("ZENTHO_TEST_NVAPI_FAULT", fault), 0);
        LogCapture log;
        NV_DISPLAY_DRIVER_VERSION version = {};
        version.version = NV_DISPLAY_DRIVER_VERSION_VER;
        EXPECT_EQ(SafeCall(NvAPI_GetDisplayDriverVersion, kDefaultDisplay, &version), -1);
        EXPECT_EQ(version.drvVersion, 0u);
        const auto records = log.Records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].severity, google::GLOG_ERROR);
        EXPECT_EQ(records[0].file, Zentho::Proc::kLogSourceFile);
        EXPECT_THAT(records[0].text, testing::StartsWith(kSehPrefix + start));
        // Then the code, then the frames from the driver's on, each with its module and
        // offset where it has no name.
        EXPECT_THAT(records[0].text,
                    testing::HasSubstr(std::string(fault) == "raise"
                                           ? ", 0xE0005A4E; #0 0x"
                                           : ", 0xC0000005 access violation reading 0x10; #0 0x"));
        EXPECT_THAT(records[0].text, testing::HasSubstr(" nvapi64.dll+0x"));
        EXPECT_THAT(records[0].text, testing::HasSubstr(" NvApiWindowsTest.exe+0x"));
        ASSERT_EQ(_putenv_s("ZENTHO_TEST_NVAPI_FAULT", ""), 0);

        // The thread goes on, and so does the driver.
        log.Clear();
        EXPECT_EQ(FirstGpuName(), "System32 GPU");
        EXPECT_EQ(SafeCall(NvAPI_GetDisplayDriverVersion, kDefaultDisplay, &version), NVAPI_OK);
        EXPECT_EQ(SafeCall(NvAPI_Unload), NVAPI_OK);
        EXPECT_THAT(log.Records(), testing::IsEmpty());
    }
}

}  // namespace
