// CUDA_VISIBLE_DEVICES as the fake cuInit reads it.

#include "core/VisibleDevices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace GpuSim {
namespace {

TEST(VisibleDevices, OrdinalsUpToTheFirstEntryThatIsNone) {
    struct Case {
        const char* name;
        std::optional<std::string> value;
        int count;
        std::vector<int> visible;
    } cases[] = {
        {"unset: every GPU", std::nullopt, 3, {0, 1, 2}},
        {"unset on a machine without GPUs", std::nullopt, 0, {}},
        {"empty: none", std::string(""), 3, {}},
        {"one", std::string("1"), 3, {1}},
        {"renumbered in the list's order", std::string("2,0"), 3, {2, 0}},
        {"spaces around entries", std::string(" 1 , 0 "), 3, {1, 0}},
        // An entry that names no GPU ends the list; the entries before it stay.
        {"beyond the last GPU", std::string("0,5,1"), 3, {0}},
        {"listed twice", std::string("1,1,0"), 3, {1}},
        {"not a number", std::string("0,x,1"), 3, {0}},
        {"a number with more after it", std::string("1.0,0"), 3, {}},
        {"negative", std::string("-1,0"), 3, {}},
        {"a trailing comma", std::string("0,"), 3, {0}},
        {"a leading comma", std::string(",0"), 3, {}},
        {"a GPU's UUID, which the simulator does not model", std::string("GPU-8f2c"), 3, {}},
        {"beyond a long", std::string("99999999999999999999999"), 3, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT(VisibleDevices(c.value, c.count), ::testing::ElementsAreArray(c.visible));
    }
}

}  // namespace
}  // namespace GpuSim
