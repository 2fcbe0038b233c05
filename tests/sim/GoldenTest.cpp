// The answers of `nvprobe --json` on every bundled machine, against the expected answers kept
// beside the profiles in tests/golden/PROFILE.json. A change to the simulator, a profile or
// the probe that changes an answer shows here as a difference; when the change is intended,
// ZENTHO_UPDATE_GOLDEN=1 rewrites the files (docs/simulator.md, "Golden answers").

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/Machines.h"
#include "support/SimRunner.h"

namespace Zentho::Test {
namespace {

using nlohmann::json;

const std::string kGoldenDir = std::string(ZENTHO_SOURCE_DIR) + "/tests/golden";

bool Updating() {
    const char* update = std::getenv("ZENTHO_UPDATE_GOLDEN");
    return update && std::string(update) == "1";
}

class Golden : public ::testing::TestWithParam<std::string> {};

TEST_P(Golden, NvprobeAnswersAreTheExpectedOnes) {
    const std::string& profile = GetParam();
    const SimResult run =
        RunUnderSim(profile, {"env", "-u", "CUDA_VISIBLE_DEVICES", ToolPath("nvprobe"), "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const json answers = NormalisedProbeAnswers(json::parse(run.out));
    const std::string path = kGoldenDir + "/" + profile + ".json";
    if (Updating()) {
        std::ofstream(path) << answers.dump(2) << "\n";
        std::cout << "rewrote " << path << "\n";
        return;
    }
    std::ifstream in(path);
    ASSERT_TRUE(in) << "no golden answers " << path
                    << " (ZENTHO_UPDATE_GOLDEN=1 ctest -L golden writes them)";
    const json expected = json::parse(in);
    EXPECT_EQ(answers, expected) << "nvprobe --json answers on " << profile << ":\n"
                                 << answers.dump(2)
                                 << "\nIf the change is intended: ZENTHO_UPDATE_GOLDEN=1 ctest -L "
                                    "golden, then review the difference.";
}

INSTANTIATE_TEST_SUITE_P(BundledProfiles, Golden, ::testing::ValuesIn(BundledProfileNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return TestNameOf(info.param);
                         });

TEST(GoldenFiles, EachBelongsToABundledProfile) {
    const std::vector<std::string> profiles = BundledProfileNames();
    for (const auto& golden : GoldenProfileNames()) {
        EXPECT_TRUE(std::binary_search(profiles.begin(), profiles.end(), golden))
            << kGoldenDir << "/" << golden << ".json has no bundled profile";
    }
}

}  // namespace
}  // namespace Zentho::Test
