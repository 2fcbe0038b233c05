// A capture over NVIDIA's own libraries (ctest puts them first on LD_LIBRARY_PATH): what
// they answer without a GPU replays, over the simulator's libraries, to the same answers.

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/SimRunner.h"

namespace Zentho::Test {
namespace {

using nlohmann::json;

TEST(RealDriverCapture, WhatTheRealLibrariesAnswerReplaysToTheSameAnswers) {
    const json real = {
        {"description", "RTX 3080 with NVIDIA's own libraries"},
        {"base", "ampere-ga102"},
        {"libraries",
         {{"cuda", "system"}, {"nvml", "system"}, {"nvcuvid", "system"}, {"nvenc", "system"}}}};
    const std::string machine = WriteTempProfile(real);
    const std::string captured = ::testing::TempDir() + "real-driver-capture.json";
    const std::vector<std::string> nvprobe = {"env", "-u", "CUDA_VISIBLE_DEVICES",
                                              ToolPath("nvprobe")};
    auto with = [&](const std::vector<std::string>& args) {
        std::vector<std::string> command = nvprobe;
        command.insert(command.end(), args.begin(), args.end());
        return command;
    };
    const SimResult original = RunUnderSim(machine, with({"--json"}));
    ASSERT_EQ(original.exitCode, 0) << original.err;
    const SimResult capture = RunUnderSim(machine, with({"--capture", captured}));
    ASSERT_EQ(capture.exitCode, 0) << capture.err;
    std::ifstream in(captured);
    const json profile = json::parse(in, nullptr, false);
    ASSERT_TRUE(profile.is_object());
    // The answers docs/simulator.md gives for the real libraries without a GPU.
    EXPECT_EQ(profile["cuda"]["init"], 100);
    EXPECT_EQ(profile["cuda"]["driver_api_version"], 12020);
    EXPECT_EQ(profile["cuda"]["init_succeeds_when_visible"], json::array());
    EXPECT_EQ(profile["nvml"]["init"], 9);
    EXPECT_EQ(profile["nvenc"]["max_api_version"], "12.1");
    EXPECT_EQ(profile["libraries"]["cuda"], "present");
    const SimResult check = RunCommand({ToolPath("gpusim"), "check", captured});
    ASSERT_EQ(check.exitCode, 0) << check.err;

    // The replay is the simulator's libraries only: the capture leaves none to the system.
    const SimResult replay = RunUnderSim(captured, with({"--json"}));
    ASSERT_EQ(replay.exitCode, 0) << replay.err;
    EXPECT_EQ(NormalisedProbeAnswers(json::parse(replay.out)),
              NormalisedProbeAnswers(json::parse(original.out)));
    std::remove(captured.c_str());
}

}  // namespace
}  // namespace Zentho::Test
