// Driver information end to end: `nvprobe --json` run under the driver simulator, one
// process per machine, checked through its log records, its answers and the journal of
// driver calls.

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/Machines.h"
#include "support/ProbeRun.h"

namespace {

using Json = nlohmann::json;
using testing::ElementsAre;
using testing::StartsWith;
using Zentho::Test::Machine;
using Zentho::Test::RunUnderSim;
using Zentho::Test::SimResult;

// Machine receives these names as its GPUs, and the two-GPU test expects them back unchanged in
// the log.
const char kRtx3090[] = "NVIDIA GeForce RTX 3090";
const char kT400[] = "NVIDIA T400";
// Ending of the driver version record when the query faults. A query that returns an error result
// ends in that error's own text instead, as in the laptop test with NVAPI_NOT_SUPPORTED.
const char kFaultText[] = "NVAPI_ERROR: generic error, or a fault inside the driver";

using Probe = Zentho::Test::ProbeRun;
using Zentho::Test::Loaded;
using Zentho::Test::RunProbe;

// The calls of `name` the probe made through the NVAPI layer: those before its NVML was let
// go, since nvprobe asks NVML questions of its own after the probe.
size_t ProbeNvmlCalls(const SimResult& run, const std::string& name) {
    size_t calls = 0;
    for (const auto& entry : run.journal) {
        if (entry.call == "unload" && entry.args.at("library") == "libnvidia-ml.so.1")
            break;
        calls += entry.call == name ? 1 : 0;
    }
    return calls;
}

// ElementsAre with one string also demands that the log holds nothing else, so any further record
// fails the test.
TEST(DriverInfoTest, WithoutNvidiaAdapterNoDriverLibraryIsOpened) {
    Json profile = Machine({});
    profile["chassis_type"] = 10;  // a laptop, but not an NVIDIA one
    const Probe probe = RunProbe(profile);
    EXPECT_THAT(probe.log, ElementsAre("I No Nvidia video cards found"));
    EXPECT_THAT(probe.run.Loads(), testing::IsEmpty());
    // The fallback passed to value() is the opposite of the expected answer here and in the other
    // tests. An answer missing from the output therefore fails the check instead of passing by
    // default.
    EXPECT_FALSE(probe.answers.value("initialized", true));
    EXPECT_FALSE(probe.answers.value("laptop", true));
    EXPECT_FALSE(probe.answers.value("need_to_update", true));
}

// Both ways for NVML to fail, absent or refusing to initialise, must look the same from outside:
// one log record, no CUDA load and negative answers. The chassis type is a laptop's, so "laptop"
// stays false only because the probe stopped before using it.
TEST(DriverInfoTest, NvidiaAdapterWithoutWorkingNvapiEndsTheProbe) {
    struct Case {
        const char* name;
        Json libraries;
        Json nvml;
    };
    const Case cases[] = {
        {"no NVML library", {{"nvml", "missing"}}, Json::object()},
        {"NVML fails to initialise", Json::object(), {{"init", "NVML_ERROR_DRIVER_NOT_LOADED"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json profile = Machine({kRtx3090});
        profile["chassis_type"] = 10;
        // An empty object means that the case leaves this section as Machine built it. Assigning
        // it regardless would replace the section with an empty one.
        if (!c.libraries.empty())
            profile["libraries"] = c.libraries;
        if (!c.nvml.empty())
            profile["nvml"] = c.nvml;
        const Probe probe = RunProbe(profile);
        EXPECT_THAT(probe.log, ElementsAre("I Can't initialize NVAPI"));
        EXPECT_FALSE(Loaded(probe.run, "libcuda.so.1"));
        EXPECT_FALSE(probe.run.Called("nvmlShutdown")) << "no NvAPI_Unload after a failed start";
        EXPECT_FALSE(probe.answers.value("initialized", true));
        EXPECT_FALSE(probe.answers.value("laptop", true));
    }
}

TEST(DriverInfoTest, TwoGpusAreNamedInHandleOrder) {
    const Probe probe = RunProbe(Machine({kT400, kRtx3090}));
    const auto fromStart = probe.From("I Successfully initialize NVAPI");
    ASSERT_GE(fromStart.size(), 2u) << testing::PrintToString(probe.log);
    EXPECT_EQ(fromStart[1], std::string("I Found Nvidia GPU(s): ") + kT400 + ", " + kRtx3090);
    // NVAPI is loaded only while the driver information is read: NVML is shut down and
    // unloaded before the probe goes on to CUDA.
    EXPECT_EQ(ProbeNvmlCalls(probe.run, "nvmlShutdown"), 1u);
    std::vector<std::string> libraryEvents;
    for (const auto& entry : probe.run.journal) {
        if (entry.call == "load" || entry.call == "unload") {
            libraryEvents.push_back(entry.call + " " + entry.args.at("library"));
        }
    }
    ASSERT_GE(libraryEvents.size(), 3u);
    EXPECT_THAT(
        std::vector<std::string>(libraryEvents.begin(), libraryEvents.begin() + 3),
        ElementsAre("load libnvidia-ml.so.1", "unload libnvidia-ml.so.1", "load libcuda.so.1"));
    EXPECT_TRUE(probe.answers.value("initialized", false));
}

// The two 461 versions show that the major number alone does not decide: 461.09 needs an update,
// 461.40 does not. 535.104.05 covers a version with three parts.
TEST(DriverInfoTest, KnownBadDriversNeedAnUpdate) {
    struct Case {
        const char* driver;
        bool needToUpdate;
    };
    const Case cases[] = {
        {"461.09", true}, {"456.71", true}, {"461.40", false}, {"535.104.05", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.driver);
        Json profile = Machine({kRtx3090});
        profile["nvml"] = {{"driver_version", c.driver}};
        const Probe probe = RunProbe(profile);
        EXPECT_EQ(probe.answers.value("need_to_update", !c.needToUpdate), c.needToUpdate);
    }
}

// Chassis types 10 and 31 must give a laptop and 3 a desktop. The last case fails the version
// query to show that the chassis answer does not depend on it.
TEST(DriverInfoTest, LaptopComesFromTheChassisAlsoWhenTheDriverVersionFails) {
    struct Case {
        const char* name;
        int chassis;
        bool versionFails;
        bool laptop;
    };
    const Case cases[] = {
        {"notebook", 10, false, true},
        {"desktop", 3, false, false},
        {"convertible whose driver version query fails", 31, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json profile = Machine({kRtx3090});
        profile["chassis_type"] = c.chassis;
        // A version known to be bad is set in each case, so "need_to_update" tells whether it was
        // really read: true when the query works, false when it fails.
        profile["nvml"] = {{"driver_version", "461.09"}};
        if (c.versionFails) {
            // The outer braces make a list, here with a single fault object in it.
            profile["faults"] = {{{"call", "nvmlSystemGetDriverVersion"},
                                  {"kind", "error"},
                                  {"result", "NVML_ERROR_NOT_SUPPORTED"}}};
        }
        const Probe probe = RunProbe(profile);
        EXPECT_EQ(probe.answers.value("laptop", !c.laptop), c.laptop);
        // Checks both directions: the record must be there when the query fails and absent when it
        // works. The simulated NVML_ERROR_NOT_SUPPORTED is expected under its NVAPI name.
        EXPECT_EQ(probe.Logged("E Can't get NVidia driver version, error: "
                               "NVAPI_NOT_SUPPORTED: not supported by the GPU or driver"),
                  c.versionFails);
        // 461.09 is a bad driver, but an unknown version is not.
        EXPECT_EQ(probe.answers.value("need_to_update", c.versionFails), !c.versionFails);
    }
}

TEST(DriverInfoTest, GpuListFailingIsReportedOnceByTheSystemTypeStep) {
    Json profile = Machine({kRtx3090});
    profile["chassis_type"] = 10;
    profile["faults"] = {{{"call", "nvmlDeviceGetCount_v2"},
                          {"kind", "error"},
                          {"result", "NVML_ERROR_NO_PERMISSION"}}};
    const Probe probe = RunProbe(profile);
    const auto fromStart = probe.From("I Successfully initialize NVAPI");
    ASSERT_GE(fromStart.size(), 3u) << testing::PrintToString(probe.log);
    // The names step stops quietly; the driver version still comes; the system-type step
    // asks for the GPUs again and logs why it cannot go on.
    EXPECT_EQ(fromStart[1],
              "E Can't get NVidia physical GPUs from display, error: "
              "NVAPI_INVALID_USER_PRIVILEGE: no permission for the GPU");
    EXPECT_EQ(fromStart[2], "I Found Nvidia GPU(s): not found");
    EXPECT_EQ(ProbeNvmlCalls(probe.run, "nvmlDeviceGetCount_v2"), 2u);
    EXPECT_TRUE(probe.run.Called("nvmlSystemGetDriverVersion"));
    EXPECT_FALSE(probe.answers.value("laptop", true));
    EXPECT_TRUE(probe.answers.value("initialized", false));
}

// A crash in a driver call must cost only the step that made it. Only the fault in nvmlInit_v2
// leaves the probe uninitialised, with the same record as an ordinary failed start.
TEST(DriverInfoTest, FaultInsideADriverCallIsLoggedAndTheProbeGoesOn) {
    struct Case {
        const char* call;
        std::vector<std::string> after;  // the records that follow the fault's own
        bool initialized;
    };
    const Case cases[] = {
        {"nvmlSystemGetDriverVersion",
         {std::string("E Can't get NVidia driver version, error: ") + kFaultText},
         true},
        {"nvmlInit_v2", {"I Can't initialize NVAPI"}, false},
        // The GPU whose name faulted is left out of the list.
        {"nvmlDeviceGetName", {"I Found Nvidia GPU(s): not found"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        Json profile = Machine({kRtx3090});
        profile["faults"] = {{{"call", c.call}, {"kind", "segfault"}}};
        // What the faulting driver call had allocated is abandoned with its frames; in a
        // sanitizer build that leak would fail the probe's exit status.
        const Probe probe = RunProbe(profile, {{"LSAN_OPTIONS", "detect_leaks=0"}});
        const auto fromFault = probe.From("E SEH exception occurred. Call stack: ");
        // Strictly greater, because the fault's own record comes before the expected ones: with
        // one entry in `after`, at least two records are needed. This also keeps the iterator
        // range below within bounds.
        ASSERT_GT(fromFault.size(), c.after.size()) << testing::PrintToString(probe.log);
        // Where it faulted, what, then the frames from the driver's on.
        EXPECT_THAT(fromFault[0], testing::MatchesRegex("E SEH exception occurred. Call stack: "
                                                        "libnvidia-ml\\.so\\.1\\+0x[0-9a-f]+, "
                                                        "SIGSEGV; #0 0x[0-9a-f]+ .*"));
        // Compares just the records directly behind the fault, as many as the case lists; what the
        // probe logs later is left open.
        EXPECT_EQ(
            std::vector<std::string>(fromFault.begin() + 1, fromFault.begin() + 1 + c.after.size()),
            c.after);
        EXPECT_EQ(probe.answers.value("initialized", !c.initialized), c.initialized);
    }
}

}  // namespace
