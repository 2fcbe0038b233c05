// The NVAPI wrapper's own logic: the GPU-names text, the bad-driver table, and the
// wrapper built on a machine without an NVIDIA adapter. What the wrapper reads from a
// driver is tested end to end under the driver simulator (tests/e2e/DriverInfoTest.cpp).

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Proc/Codecs/NvidiaManager/NvApiWrapper.h"
#include "Proc/Codecs/NvidiaManager/NvidiaManager.h"
#include "support/LogCapture.h"
#include "support/NamesOnlyNvApi.h"
#include "support/SysfsTree.h"

namespace {

using Zentho::Proc::GetGPUNamesString;
using Zentho::Proc::GetNVAPIWrapper;
using Zentho::Proc::INVAPIWrapper;
using Zentho::Proc::IsBadDriverVersion;
using Zentho::Proc::NvidiaManager;

TEST(NvApiWrapperTest, GpuNamesTextJoinsTheNamesInOrder) {
    struct Case {
        std::vector<std::string> names;
        std::string expected;
    };
    const Case cases[] = {
        {{}, "not found"},
        {{"NVIDIA GeForce GTX 1650"}, "NVIDIA GeForce GTX 1650"},
        {{"NVIDIA RTX A6000", "NVIDIA GeForce GT 1030"},
         "NVIDIA RTX A6000, NVIDIA GeForce GT 1030"},
        {{"Quadro P5000", "Quadro P5000", "Tesla T4"}, "Quadro P5000, Quadro P5000, Tesla T4"},
        // A driver that reports an empty name still has a GPU: not "not found".
        {{""}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.names));
        EXPECT_EQ(GetGPUNamesString(::Zentho::Test::NamesOnlyNvApi(c.names)), c.expected);
    }
}

TEST(NvApiWrapperTest, BadDriverVersionsAreExactlyTheTable) {
    EXPECT_THAT(Zentho::Proc::g_badDriverVersions,
                testing::ElementsAre(36822u, 36839u, 46109u, 45167u, 45671u, 41634u));
    struct Case {
        NvU32 version;
        bool bad;
    };
    const Case cases[] = {
        {36822, true},  {36839, true},  {46109, true},  {45167, true},    {45671, true},
        {41634, true},  {0, false},     {36823, false}, {46110, false},   {45670, false},
        {46108, false}, {53604, false}, {461, false},   {4610900, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        EXPECT_EQ(IsBadDriverVersion(c.version), c.bad);
    }
}

// One process builds the wrapper once, so this is the only test of this file that does.
TEST(NvApiWrapperTest, WithoutNvidiaAdapterNvapiIsNeverAskedAndEveryAnswerIsNo) {
    Zentho::Test::SysfsTree tree;
    // An Intel laptop: the chassis alone must not make it an NVIDIA laptop.
    tree.AddPciDevice("0000:00:02.0", 0x8086, 0x9a49, 0x030000).SetChassisType(10);
    const Zentho::Test::ScopedEnv root("ZENTHO_FSROOT", tree.Root());
    const Zentho::Test::LogCapture log;

    const INVAPIWrapper& wrapper = GetNVAPIWrapper();
    EXPECT_FALSE(wrapper.IsAvailable());
    EXPECT_EQ(wrapper.GetDriverVersion(), 0u);
    EXPECT_EQ(wrapper.GetSystemType(), 0u);
    EXPECT_EQ(GetGPUNamesString(wrapper), "not found");

    const NvidiaManager& manager = NvidiaManager::Instance();
    EXPECT_EQ(&GetNVAPIWrapper(), &wrapper) << "the manager reuses the wrapper";
    EXPECT_FALSE(manager.isInitialized());
    EXPECT_FALSE(manager.isLaptopDevice());
    EXPECT_FALSE(manager.NeedToUpdate());
    EXPECT_THAT(log.Lines(), testing::ElementsAre("I No Nvidia video cards found"));
}

}  // namespace
