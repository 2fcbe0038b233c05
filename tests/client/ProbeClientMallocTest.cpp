// Memory exhaustion as the out-of-process probe meets it: in malloc_probe_client's children,
// under the driver simulator, the host's allocations fail from the N-th on, or only the N-th,
// for every N of a cold probe, a warm hit and an asynchronous probe cancelled midway. No run
// may end the host: each call returns (Failed "out of memory" among its answers) or throws
// std::bad_alloc.

#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/SimRunner.h"
#include "support/SysfsTree.h"

namespace Zentho::Test {
namespace {

using nlohmann::json;

TEST(ProbeClientMallocTest, NoAllocationFailureEndsTheHost) {
    const struct {
        std::string scenario;
        const char* profile;  // cancelled midway: a probe whose cuInit takes 300 ms
    } rows[] = {{"cold", "ampere-ga102"}, {"warm", "ampere-ga102"}, {"cancel", "slow-cuinit"}};
    for (const auto& [scenario, profile] : rows) {
        SCOPED_TRACE(scenario);
        SysfsTree folder;
        const SimResult sim =
            RunUnderSim(profile, {ToolPath("malloc_probe_client"), scenario, ToolPath("nvprobe"),
                                  folder.Root() + "/cache", "8"});
        ASSERT_EQ(sim.exitCode, 0) << sim.out << sim.err;
        const json result = json::parse(sim.out, nullptr, false);
        ASSERT_TRUE(result.is_object()) << sim.out;
        const json& reference = result["reference"];
        EXPECT_EQ(reference["probe_status"],
                  std::string(scenario) == "cancel" ? "Failed" : "Answered")
            << reference.dump();
        ASSERT_GT(result["calls"].get<long>(), 0);
        ASSERT_EQ(result["runs"].size(), 2 * result["calls"].get<size_t>()) << "every N, each way";
        std::set<std::string> statuses;
        for (const json& run : result["runs"]) {
            SCOPED_TRACE(run["mode"].get<std::string>() + " call " + run["n"].dump());
            ASSERT_EQ(run["status"], "exit 0") << run.dump();
            if (run["threw"].get<bool>())
                continue;
            statuses.insert(run["probe_status"].get<std::string>());
            EXPECT_THAT(run["probe_status"].get<std::string>(),
                        ::testing::AnyOf("Answered", "Failed"))
                << run.dump();
            if (run["probe_status"] == "Failed") {
                EXPECT_FALSE(run["message"].get<std::string>().empty());
            }
        }
        EXPECT_TRUE(statuses.count("Failed")) << "some allocations failed the probe";
    }
}

}  // namespace
}  // namespace Zentho::Test
