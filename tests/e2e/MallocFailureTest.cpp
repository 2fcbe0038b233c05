// Memory exhaustion as C code meets it: in malloc_client's children, under the driver
// simulator, malloc, calloc and realloc fail from the N-th call of a probe on, for a spread
// of N. No run may crash or hang. A probe whose exception reached the caller is asked again,
// without failures. The answers in the end are those without failures, or differ only by a
// driver library that did not load, which the log then says: the dynamic loader's own
// allocations fail too, and a failed open can leave a library unloadable for the rest of
// the process.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/SimRunner.h"

namespace Zentho::Test {
namespace {

using nlohmann::json;
using ::testing::Contains;

// What the probe logs when a library does not load, by the fact that records the load, in
// the order the probe loads them: one that fails ends the attempts of those after it.
const std::vector<std::pair<std::string, std::string>> kLogWhenNotLoaded = {
    {"nvapi_initialized", "I Can't initialize NVAPI"},
    {"cuda_library_loaded", "I Nothing helps to load Cuda DLL."},
    {"nvdec_library_loaded", "I Cannot load nvcuvid.dll"},
    {"nvenc_library_loaded", "I Cannot load nvEncodeAPI.dll"},
};

TEST(MallocFailureTest, NoRunCrashesOrHangsAndAnyLostLibraryIsLogged) {
#if ZENTHO_SANITIZED
    GTEST_SKIP() << "the sanitizers' own allocator cannot be replaced by the test's";
#endif
    for (const char* profile : {"ada-ad102", "fail-cuinit"}) {
        SCOPED_TRACE(profile);
        const SimResult sim = RunUnderSim(profile, {ToolPath("malloc_client"), "8"});
        ASSERT_EQ(sim.exitCode, 0) << sim.out << sim.err;
        const json result = json::parse(sim.out, nullptr, false);
        ASSERT_TRUE(result.is_object()) << sim.out;
        ASSERT_GT(result["calls"].get<long>(), 0);
        const json& reference = result["reference"];
        ASSERT_FALSE(result["runs"].empty());
        for (const json& run : result["runs"]) {
            SCOPED_TRACE("failing from call " + run["n"].dump());
            ASSERT_EQ(run["status"], "exit 0") << run.dump(2);
            if (run["same_answers"].get<bool>())
                continue;
            const auto lost = std::find_if(kLogWhenNotLoaded.begin(), kLogWhenNotLoaded.end(),
                                           [&](const auto& library) {
                                               return reference["facts"][library.first] == true &&
                                                      run["facts"][library.first] == false;
                                           });
            ASSERT_NE(lost, kLogWhenNotLoaded.end())
                << "other answers without a library lost: " << run.dump(2);
            EXPECT_THAT(run["log"].get<std::vector<std::string>>(), Contains(lost->second));
        }
    }
}

}  // namespace
}  // namespace Zentho::Test
