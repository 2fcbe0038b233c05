// nvprobe.exe --capture under Wine: a Windows machine captured by the Windows nvprobe and
// replayed under the Windows fakes answers as it did, on every bundled machine whose faults
// the Windows probe can see: NVAPI tells a crash inside it, but not an NVML refusal or an
// unterminated NVML text behind its answer.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/Machines.h"
#include "support/SimRunner.h"

namespace Zentho::Test {
namespace {

using nlohmann::json;

std::string WindowsNvprobe() {
    return std::string(ZENTHO_WINDOWS_BUILD_DIR) + "/bin/nvprobe.exe";
}

bool HaveWine() {
    for (const char* wine : {"/usr/bin/wine64", "/usr/bin/wine", "/usr/lib/wine/wine64"}) {
        if (::access(wine, X_OK) == 0)
            return true;
    }
    return false;
}

class WindowsCapture : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (::access(WindowsNvprobe().c_str(), R_OK) != 0)
            GTEST_SKIP() << "no nvprobe.exe in " << ZENTHO_WINDOWS_BUILD_DIR;
        if (!HaveWine())
            GTEST_SKIP() << "Wine is not installed";
        for (const json& fault : BundledProfile(GetParam()).value("faults", json::array())) {
            const std::string call = fault.value("call", "");
            if (call.rfind("nvml", 0) == 0 && fault.value("kind", "") != "segfault")
                GTEST_SKIP() << call << " answers behind NVAPI, which does not tell";
        }
        // The machine as the golden answers have it, on both sides.
        ::unsetenv("CUDA_VISIBLE_DEVICES");
    }
};

TEST_P(WindowsCapture, TheCapturedMachineAnswersAsTheMachineDid) {
    const std::string& machine = GetParam();
    const SimResult original = RunUnderSim(machine, {WindowsNvprobe(), "--json"});
    ASSERT_EQ(original.exitCode, 0) << original.err;
    // To stdout: a Windows path would name the file as the program sees it.
    const SimResult capture = RunUnderSim(machine, {WindowsNvprobe(), "--capture"});
    ASSERT_EQ(capture.exitCode, 0) << capture.err;
    EXPECT_EQ(capture.out.find('\r'), std::string::npos) << "lines end in LF, as on Linux";
    const std::string file = WriteTempProfile(json::parse(capture.out));
    const SimResult check = RunCommand({ToolPath("gpusim"), "check", file});
    ASSERT_EQ(check.exitCode, 0) << check.err << capture.out;
    const SimResult replay = RunUnderSim(file, {WindowsNvprobe(), "--json"});
    ASSERT_EQ(replay.exitCode, 0) << replay.err;
    EXPECT_EQ(NormalisedProbeAnswers(json::parse(replay.out)),
              NormalisedProbeAnswers(json::parse(original.out)))
        << "the capture:\n"
        << capture.out;
}

INSTANTIATE_TEST_SUITE_P(BundledMachines, WindowsCapture,
                         ::testing::ValuesIn(BundledProfileNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return TestNameOf(info.param);
                         });

}  // namespace
}  // namespace Zentho::Test
