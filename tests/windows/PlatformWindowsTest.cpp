// The smaller Windows twins: the environment, the call stack, the driver libraries'
// loading from System32 only (that the ones there are used, the simulator's tests show),
// and the version resources.

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CoreUtils/Environment.h"
#include "Foundation/CallStack.h"
#include "Foundation/Exception.h"
#include "Proc/Codecs/NvidiaManager/DriverTables.h"
#include "WindowsDriverFolders.h"

namespace {

using Zentho::Test::PlacedLibrary;
using Zentho::Test::ProgramFolder;
using Zentho::Test::SystemFolder;

std::string ProcessBlockValue(const char* name) {
    char value[256] = {};
    const DWORD length = GetEnvironmentVariableA(name, value, sizeof(value));
    return length == 0 || length >= sizeof(value) ? "<unset>" : std::string(value, length);
}

TEST(EnvironmentWindowsTest, SetsTheRuntimesCopyAndTheProcessBlock) {
    using Zentho::Core::Utils::SetEnvVariable;
    ASSERT_TRUE(SetEnvVariable("ZENTHO_TEST_VARIABLE", "0,1"));
    const char* runtime = std::getenv("ZENTHO_TEST_VARIABLE");
    ASSERT_NE(runtime, nullptr);
    EXPECT_STREQ(runtime, "0,1");
    EXPECT_EQ(ProcessBlockValue("ZENTHO_TEST_VARIABLE"), "0,1");

    ASSERT_TRUE(SetEnvVariable("ZENTHO_TEST_VARIABLE", "2"));
    EXPECT_STREQ(std::getenv("ZENTHO_TEST_VARIABLE"), "2");
    EXPECT_EQ(ProcessBlockValue("ZENTHO_TEST_VARIABLE"), "2");

    const struct {
        const char* name;
        std::string variable;
        std::string value;
    } refused[] = {
        {"empty name", "", "1"},
        {"'=' in the name", "A=B", "1"},
        {"NUL in the name", std::string("A\0B", 3), "1"},
        {"NUL in the value", "ZENTHO_TEST_VARIABLE", std::string("1\0002", 3)},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(SetEnvVariable(c.variable, c.value));
    }
    EXPECT_EQ(ProcessBlockValue("ZENTHO_TEST_VARIABLE"), "2");
}

// What the driver reads is the process block, whatever this library's C runtime holds: a
// host on another runtime sets only the block.
TEST(EnvironmentWindowsTest, ReadsTheProcessBlock) {
    using Zentho::Core::Utils::GetEnvVariable;
    const struct {
        const char* name;
        const char* block;  // null: unset
        std::optional<std::string> read;
    } cases[] = {
        {"set in the block only", "7", "7"},
        {"empty in the block", "", ""},
        {"unset", nullptr, std::nullopt},
        {"longer than a first guess", "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22",
         "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(_putenv_s("ZENTHO_TEST_VARIABLE", ""), 0);
        ASSERT_TRUE(SetEnvironmentVariableA("ZENTHO_TEST_VARIABLE", c.block));
        EXPECT_EQ(std::getenv("ZENTHO_TEST_VARIABLE"), nullptr);
        EXPECT_EQ(GetEnvVariable("ZENTHO_TEST_VARIABLE"), c.read);
    }
    SetEnvironmentVariableA("ZENTHO_TEST_VARIABLE", nullptr);
}

#if defined(_MSC_VER)
__declspec(noinline)
#else
__attribute__((noinline))
#endif
    std::string StackOfACaller() {
    return Zentho::GetCallStack();
}

TEST(CallStackWindowsTest, OneLineWithTheModuleOfEveryFrame) {
    const std::string stack = StackOfACaller();
    EXPECT_THAT(stack, testing::StartsWith("#0 0x"));
    EXPECT_THAT(stack, testing::HasSubstr("; #1 "));
    // The innermost frame is the caller's, and it says so without symbols: its module and
    // the offset there.
    EXPECT_THAT(stack.substr(0, stack.find("; #1 ")),
                testing::HasSubstr(" PlatformWindowsTest.exe+0x"));
    EXPECT_EQ(stack.find('\n'), std::string::npos);
}

// A host that never writes a stack never loads the debugger engine: the naming module
// that imports it is loaded with the first stack written.
TEST(CallStackWindowsDeathTest, TheDebuggerEngineIsLoadedWhenTheFirstStackIsWritten) {
    EXPECT_EXIT(
        {
            if (GetModuleHandleA("zentho_callstack_names.dll") != nullptr ||
                GetModuleHandleA("dbgeng.dll") != nullptr) {
                std::exit(1);
            }
            if (StackOfACaller().find(" PlatformWindowsTest.exe+0x") == std::string::npos)
                std::exit(2);
            std::exit(GetModuleHandleA("zentho_callstack_names.dll") != nullptr ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
}

#if defined(_MSC_VER)
__declspec(noinline)
#else
__attribute__((noinline))
#endif
    std::string StackAtDepth(int depth) {
    // The addition after the call keeps it from becoming a jump.
    return depth == 0 ? Zentho::GetCallStack() : StackAtDepth(depth - 1) + "";
}

TEST(CallStackWindowsTest, ADeepStackIsCutToTheCap) {
    const std::string stack = StackAtDepth(100);
    const std::string last = "; #" + std::to_string(Zentho::kMaxCallStackFrames - 1) + " ";
    const std::string beyond = "; #" + std::to_string(Zentho::kMaxCallStackFrames) + " ";
    EXPECT_THAT(stack, testing::HasSubstr(last));
    EXPECT_THAT(stack, testing::Not(testing::HasSubstr(beyond)));
    EXPECT_EQ(Zentho::ModuleAndOffset(nullptr), "");
}

// A path of the build tree as Windows opens it (under Wine, a Unix path on drive Z:).
std::string BuiltFile(const std::string& name) {
    const std::string folder = ZENTHO_BIN_DIR;
    return (folder[0] == '/' ? "Z:" : "") + folder + "/" + name;
}

std::string VersionValue(const std::string& file, const char* key) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(file.c_str(), &ignored);
    if (size == 0)
        return "<no version resource>";
    std::string data(size, '\0');
    if (!GetFileVersionInfoA(file.c_str(), 0, size, &data[0]))
        return "<unreadable>";
    char* value = nullptr;
    UINT length = 0;
    const std::string path = std::string("\\StringFileInfo\\040904B0\\") + key;
    if (!VerQueryValueA(data.data(), path.c_str(), reinterpret_cast<void**>(&value), &length) ||
        length == 0) {
        return "<no " + std::string(key) + ">";
    }
    return std::string(value, strnlen(value, length));
}

TEST(VersionResourceTest, TheDllAndNvprobeSayTheProductAndItsVersion) {
    for (const char* name : {"ZenthoNvidiaManager.dll", "nvprobe.exe"}) {
        SCOPED_TRACE(name);
        const std::string file = BuiltFile(name);
        EXPECT_EQ(VersionValue(file, "ProductName"), "Zentho NVIDIA Manager");
        EXPECT_EQ(VersionValue(file, "ProductVersion"), ZENTHO_VERSION);
        EXPECT_EQ(VersionValue(file, "FileVersion"), ZENTHO_VERSION);
        EXPECT_EQ(VersionValue(file, "OriginalFilename"), name);
    }
}

// Each library alone beside the program, as anyone could drop it there: the default
// search would take it, the manager's loaders must not.
TEST(DriverLoadingWindowsTest, ALibraryBesideTheProgramIsNeverLoaded) {
    using namespace Zentho::Proc;
    // Any DLL does as the stand-in: it is refused before its entry points matter.
    const std::string standIn = ProgramFolder() + "\\TestNvApiAppFolder.dll";
    const struct {
        const char* library;  // as nv-codec-headers' loaders ask for it on 64-bit Windows
        std::function<bool()> load;
    } cases[] = {
        {"nvcuda.dll",
         [] {
             CudaFunctions* table = nullptr;
             return LoadCudaFunctions(table);
         }},
        {"nvcuvid.dll",
         [] {
             CuvidFunctions* table = nullptr;
             return LoadCuvidFunctions(table);
         }},
        {"nvEncodeAPI64.dll",
         [] {
             NvencFunctions* table = nullptr;
             return LoadNvencFunctions(table);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.library);
        const PlacedLibrary beside(standIn, ProgramFolder(), c.library);
        const HMODULE found = LoadLibraryA(c.library);
        ASSERT_NE(found, nullptr) << "the default search finds the one beside the program";
        FreeLibrary(found);

        EXPECT_FALSE(c.load());
        EXPECT_EQ(GetModuleHandleA(c.library), nullptr) << "nothing of that name was loaded";
    }
}

}  // namespace
