// NVAPI over NVML. Without a driver: the error texts, argument checks and calls before
// NvAPI_Initialize. With a driver: this test program runs itself under the driver
// simulator with ZENTHO_NVAPI_DUMP set, and that run prints one line per NVAPI call
// (see DumpNvApi) instead of running the tests.

#include <limits.h>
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
#include "support/Machines.h"
#include "support/SimRunner.h"

namespace {

// --- the child: every NVAPI call of the wrapper's sequence, one line each -----------------

int DumpNvApi() {
    std::printf("Initialize %d\n", NvAPI_Initialize());

    // Zeroed because `handles[0]` is passed on below even when no GPU was found; it is then a null
    // handle.
    NvPhysicalGpuHandle handles[NVAPI_MAX_PHYSICAL_GPUS] = {};
    NvU32 count = 0;
    const NvAPI_Status gpus =
        NvAPI_GetPhysicalGPUsFromDisplay(NVAPI_DEFAULT_HANDLE, handles, &count);
    std::printf("GPUs %d %u\n", gpus, count);
    // Bounded by the array as well as by the count, so a count that is too large cannot lead the
    // loop past the handles.
    for (NvU32 i = 0; i < count && i < NVAPI_MAX_PHYSICAL_GPUS; ++i) {
        // Filled with a marker so that a missing terminator would show as a longer text.
        NvAPI_ShortString name;
        std::memset(name, 'X', sizeof(name));
        const NvAPI_Status status = NvAPI_GPU_GetFullName(handles[i], name);
        // The precision limits the output to the buffer, so a name without a terminator prints as
        // 64 characters instead of running on.
        std::printf("Name %u %d [%.*s]\n", i, status, static_cast<int>(strnlen(name, sizeof(name))),
                    name);
    }

    NV_DISPLAY_DRIVER_VERSION version = {};
    // The caller states which layout it passes; without this the call is refused as an
    // incompatible structure.
    version.version = NV_DISPLAY_DRIVER_VERSION_VER;
    const NvAPI_Status driver = NvAPI_GetDisplayDriverVersion(NVAPI_DEFAULT_HANDLE, &version);
    std::printf("Version %d %u [%s]\n", driver, version.drvVersion, version.szBuildBranchString);

    NV_SYSTEM_TYPE type = NV_SYSTEM_TYPE_UNKNOWN;
    const NvAPI_Status system = NvAPI_GPU_GetSystemType(handles[0], &type);
    std::printf("SystemType %d %d\n", system, type);
    std::printf("Unload %d\n", NvAPI_Unload());
    // The second call shows that the first one really ended the session: it must report -4, not
    // initialized.
    std::printf("Unload %d\n", NvAPI_Unload());
    // _Exit does not flush stdio, so without this the lines could be lost when the output goes to
    // a pipe.
    std::fflush(stdout);
    return 0;
}

// Its return value only serves to initialize `g_dumped`; what matters is that the call happens
// during static initialization, before main.
int DumpIfAsked() {
    if (std::getenv("ZENTHO_NVAPI_DUMP") == nullptr)
        return 0;
    // Leaves at once, without atexit handlers or static destructors, since the program's static
    // initialization is not finished at this point.
    std::_Exit(DumpNvApi());
}

// Runs before the test framework, and in the child instead of it.
const int g_dumped = DumpIfAsked();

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

// The buffer is filled with a marker first, so a text that was not terminated has no NUL within
// the array and fails the length check. The string is built with the same bound and never reads
// past it.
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
        // The separator ": " takes two characters, so exceeding the name by more than 6 leaves a
        // meaning of at least five.
        EXPECT_GT(text.size(), std::strlen(s.name) + 6) << "more than the name";
    }
    // -1 is also what a guarded call returns for a fault, so its text says so.
    EXPECT_EQ(ErrorMessage(-1), "NVAPI_ERROR: generic error, or a fault inside the driver");
    // A status outside the table still gives a text with its number, and the call itself succeeds.
    EXPECT_EQ(ErrorMessage(-9999), "unknown NVAPI status -9999");
    // The smallest int has no positive counterpart, so formatting that negates the value would
    // break here.
    EXPECT_EQ(ErrorMessage(INT_MIN), "unknown NVAPI status -2147483648");
    EXPECT_EQ(NvAPI_GetErrorMessage(NVAPI_ERROR, nullptr), NVAPI_INVALID_ARGUMENT);
}

TEST(NvApiTest, CallsBeforeInitializeFailWithTerminatedTexts) {
    NvPhysicalGpuHandle handles[NVAPI_MAX_PHYSICAL_GPUS] = {};
    // Starts at a nonzero value, so the 0 expected below shows that the failing call cleared it.
    NvU32 count = 7;
    EXPECT_EQ(NvAPI_GetPhysicalGPUsFromDisplay(NVAPI_DEFAULT_HANDLE, handles, &count),
              NVAPI_API_NOT_INITIALIZED);
    EXPECT_EQ(count, 0u);

    NvAPI_ShortString name;
    std::memset(name, 'X', sizeof(name));
    EXPECT_EQ(NvAPI_GPU_GetFullName(handles[0], name), NVAPI_API_NOT_INITIALIZED);
    // A failing call must still replace the marker with an empty, terminated text.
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

// Nothing here calls NvAPI_Initialize, so getting these statuses instead of
// NVAPI_API_NOT_INITIALIZED shows that the arguments are checked first.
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
    // The size is right and only the version number differs, so a check of the size alone would
    // let it through.
    version.version = MAKE_NVAPI_VERSION(NV_DISPLAY_DRIVER_VERSION, 2);
    EXPECT_EQ(NvAPI_GetDisplayDriverVersion(NVAPI_DEFAULT_HANDLE, &version),
              NVAPI_INCOMPATIBLE_STRUCT_VERSION);
    // A value that was not built by the version macro must be refused too.
    version.version = 140;
    EXPECT_EQ(NvAPI_GetDisplayDriverVersion(NVAPI_DEFAULT_HANDLE, &version),
              NVAPI_INCOMPATIBLE_STRUCT_VERSION);
}

// --- over the simulator's NVML -------------------------------------------------------------

using Json = nlohmann::json;
using Zentho::Test::Machine;

// The child must be this same binary whatever the working directory is. readlink adds no
// terminator, so the text is built from the returned length; a failure gives an empty string,
// which the test asserts against.
std::string ThisProgram() {
    char path[PATH_MAX] = {};
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

Json WithFaults(Json profile, Json faults) {
    profile["faults"] = std::move(faults);
    return profile;
}

// Builds the same text as the "Name" printf in DumpNvApi; the two formats must change together.
std::string NameLine(unsigned index, NvAPI_Status status, const std::string& name) {
    return "Name " + std::to_string(index) + " " + std::to_string(status) + " [" + name + "]";
}

const char kRtx3090[] = "NVIDIA GeForce RTX 3090";
const char kT400[] = "NVIDIA T400";

struct DriverCase {
    const char* name;
    Json profile;
    std::vector<std::string> expected;  // the child's lines
};

// Each case pairs a simulated machine with the exact lines DumpNvApi must print for it. A line
// holds the call, its status and then its outputs, so a change to DumpNvApi's calls or formats has
// to be carried through all the cases.
std::vector<DriverCase> DriverCases() {
    std::vector<DriverCase> cases;

    Json laptop = Machine({kRtx3090, kT400});
    // The expected number is the major version times 100 plus the minor: 461 * 100 + 9 = 46109.
    laptop["nvml"] = {{"driver_version", "461.09"}};
    // Chassis type 10 must come out as system type 1, the laptop; the desktop case below maps 3 to
    // 2.
    laptop["chassis_type"] = 10;
    cases.push_back({"two GPUs in NVML's order, driver 461.09, a notebook",
                     laptop,
                     {"Initialize 0", "GPUs 0 2", NameLine(0, 0, kRtx3090), NameLine(1, 0, kT400),
                      "Version 0 46109 [461.09]", "SystemType 0 1", "Unload 0", "Unload -4"}});

    Json desktop = Machine({kT400});
    // 535 * 100 + 104 = 53604: a minor version of three digits carries into the hundreds. Only the
    // branch text keeps the patch level.
    desktop["nvml"] = {{"driver_version", "535.104.05"}};
    desktop["chassis_type"] = 3;
    cases.push_back({"a patch level is left out of the version, a desktop",
                     desktop,
                     {"Initialize 0", "GPUs 0 1", NameLine(0, 0, kT400),
                      "Version 0 53604 [535.104.05]", "SystemType 0 2", "Unload 0", "Unload -4"}});

    // More GPUs than NVAPI's array holds: the first 64 fill it, nothing is written past it.
    std::vector<std::string> many;
    // Numbered names, so the expected lines also prove that the first 64 are kept, in order.
    for (int i = 0; i < 70; ++i) many.push_back("NVIDIA A100 #" + std::to_string(i));
    Json crowded = Machine(many);
    crowded["chassis_type"] = 2;  // "unknown"
    std::vector<std::string> crowdedLines = {"Initialize 0", "GPUs 0 64"};
    for (unsigned i = 0; i < 64; ++i) crowdedLines.push_back(NameLine(i, 0, many[i]));
    // The profile sets no driver version, so the simulator's default, 535.104.05, appears here and
    // in the later cases.
    for (const char* line :
         {"Version 0 53604 [535.104.05]", "SystemType 0 0", "Unload 0", "Unload -4"}) {
        crowdedLines.push_back(line);
    }
    cases.push_back({"seventy GPUs, chassis unknown", crowded, crowdedLines});

    // After a failed NvAPI_Initialize every later call reports -4, and the count, version, text
    // and system type keep their zero or empty values. No name line appears because the count is
    // 0.
    const std::vector<std::string> notInitialized = {"GPUs -4 0", "Version -4 0 []",
                                                     "SystemType -4 0", "Unload -4", "Unload -4"};
    // Only the status of NvAPI_Initialize differs between the failures: -2 for a library not
    // found, -6 for no NVIDIA device, -124 for a reboot that is needed.
    auto failedInitialize = [&](const char* status) {
        std::vector<std::string> lines = {std::string("Initialize ") + status};
        lines.insert(lines.end(), notInitialized.begin(), notInitialized.end());
        return lines;
    };
    Json missing = Machine({kT400});
    missing["libraries"] = {{"nvml", "missing"}};
    cases.push_back({"no NVML library", missing, failedInitialize("-2")});
    Json notLoaded = Machine({kT400});
    notLoaded["nvml"] = {{"init", "NVML_ERROR_DRIVER_NOT_LOADED"}};
    cases.push_back({"NVML without its kernel driver", notLoaded, failedInitialize("-6")});
    Json mismatch = Machine({kT400});
    mismatch["nvml"] = {{"init", "NVML_ERROR_LIB_RM_VERSION_MISMATCH"}};
    cases.push_back(
        {"NVML newer than the running kernel module", mismatch, failedInitialize("-124")});

    // A broken driver fills the whole buffer without a NUL: the name is cut to 63
    // characters and terminated, and the version text is no version.
    const std::string repeated = std::string(kRtx3090) + kRtx3090 + kRtx3090;
    // The name has 23 characters, so three copies give 69, enough to cut 63 from; the 64th place
    // in the buffer goes to the terminator.
    cases.push_back(
        {"unterminated name and version",
         WithFaults(Machine({kRtx3090}),
                    {{{"call", "nvmlDeviceGetName"}, {"kind", "unterminated"}},
                     {{"call", "nvmlSystemGetDriverVersion"}, {"kind", "unterminated"}}}),
         {"Initialize 0", "GPUs 0 1", NameLine(0, 0, repeated.substr(0, 63)), "Version -1 0 []",
          "SystemType 0 2", "Unload 0", "Unload -4"}});

    // The first handle request fails, so the machine's second and third GPUs become indexes 0 and
    // 1 and the count is 2. The second name request is then the one for index 1, which reports
    // -10, an invalidated handle, and an empty name.
    cases.push_back({"a GPU NVML will not hand out is left out, a lost one has no name",
                     WithFaults(Machine({kRtx3090, kT400, kRtx3090}),
                                {{{"call", "nvmlDeviceGetHandleByIndex_v2"},
                                  {"kind", "error"},
                                  {"result", "NVML_ERROR_NO_PERMISSION"},
                                  {"nth", 1}},
                                 {{"call", "nvmlDeviceGetName"},
                                  {"kind", "error"},
                                  {"result", "NVML_ERROR_GPU_IS_LOST"},
                                  {"nth", 2}}}),
                     {"Initialize 0", "GPUs 0 2", NameLine(0, 0, kT400), NameLine(1, -10, ""),
                      "Version 0 53604 [535.104.05]", "SystemType 0 2", "Unload 0", "Unload -4"}});

    // Without a count there are no handles, so the system type is asked of a null handle and gives
    // -101. The driver version does not depend on the GPUs and still succeeds.
    cases.push_back({"the GPU count fails",
                     WithFaults(Machine({kT400}), {{{"call", "nvmlDeviceGetCount_v2"},
                                                    {"kind", "error"},
                                                    {"result", "NVML_ERROR_UNKNOWN"}}}),
                     {"Initialize 0", "GPUs -1 0", "Version 0 53604 [535.104.05]",
                      "SystemType -101 0", "Unload 0", "Unload -4"}});
    return cases;
}

// A final newline adds no empty line, while an empty line in the middle is kept: "a\n\nb\n" gives
// "a", "" and "b". Text after the last newline is a line as well, so truncated output still shows
// in the comparison.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

TEST(NvApiOverNvmlTest, AnswersFromTheDriverWithinNvapisBuffers) {
    const std::string program = ThisProgram();
    ASSERT_FALSE(program.empty());
    for (const DriverCase& c : DriverCases()) {
        SCOPED_TRACE(c.name);
        // The variable makes the child print its calls during static initialization and exit
        // before any test starts, so it does not run this test again.
        const auto result = Zentho::Test::RunUnderSim(Zentho::Test::WriteTempProfile(c.profile),
                                                      {program}, {{"ZENTHO_NVAPI_DUMP", "1"}});
        // Ends the whole test at the first child that fails, with its error output; a mismatch in
        // the lines below only marks the case and goes on.
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_THAT(SplitLines(result.out), testing::ElementsAreArray(c.expected));
        // NVML is unloaded with the last NvAPI_Unload, and only loaded when it exists.
        const bool hasNvml = !c.profile.contains("libraries");
        // Shutdown is owed only for an initialization that succeeded. The library counts as loaded
        // even when its init failed, so the expected loads depend on `hasNvml` alone.
        EXPECT_EQ(result.Called("nvmlShutdown"), hasNvml && c.expected[0] == "Initialize 0");
        EXPECT_EQ(result.Loads(), hasNvml ? std::vector<std::string>{"libnvidia-ml.so.1"}
                                          : std::vector<std::string>{});
    }
}

}  // namespace
