// `nvprobe --capture` under the simulator: a machine captured and replayed answers as it did,
// and a capture survives the machine it describes.

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/Machines.h"
#include "support/SimRunner.h"

namespace Zentho::Test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

json ReadJson(const std::string& path) {
    std::ifstream in(path);
    return json::parse(in, nullptr, false);
}

std::string FreshFile(const std::string& name) {
    std::string folder = ::testing::TempDir() + "capture-XXXXXX";
    if (!::mkdtemp(folder.data()))
        return "";
    return folder + "/" + name;
}

// nvprobe as a test runs it: CUDA_VISIBLE_DEVICES unset, whatever the test's own is.
SimResult Nvprobe(const std::string& profile, const std::vector<std::string>& args) {
    std::vector<std::string> command = {"env", "-u", "CUDA_VISIBLE_DEVICES", ToolPath("nvprobe")};
    command.insert(command.end(), args.begin(), args.end());
    return RunUnderSim(profile, command);
}

json Answers(const SimResult& run) {
    return NormalisedProbeAnswers(json::parse(run.out, nullptr, false));
}

// The answers without the GPUs' UUIDs: a capture holds none unless asked to
// (--capture-ids), so the replay's are the simulator's own, made from what it knows of each GPU.
json AnswersWithoutIds(const SimResult& run) {
    json answers = Answers(run);
    for (const char* list : {"gpus", "cuda_devices"}) {
        if (!answers.contains(list) || !answers[list].is_array())
            continue;
        for (json& entry : answers[list]) {
            if (entry.is_object())
                entry.erase("uuid");
        }
    }
    return answers;
}

// Captures `profile` into a file; the file's path, or "" (with a failure) when it did not work.
// `under` runs it (a `timeout`).
std::string Capture(const std::string& profile, const std::vector<std::string>& extra = {},
                    const std::vector<std::string>& under = {}) {
    const std::string file = FreshFile("machine.json");
    std::vector<std::string> command = under;
    command.insert(command.end(),
                   {"env", "-u", "CUDA_VISIBLE_DEVICES", ToolPath("nvprobe"), "--capture", file});
    command.insert(command.end(), extra.begin(), extra.end());
    const SimResult capture = RunUnderSim(profile, command);
    EXPECT_EQ(capture.exitCode, 0) << capture.err;
    EXPECT_EQ(capture.err, "");
    const SimResult check = RunCommand({ToolPath("gpusim"), "check", file});
    EXPECT_EQ(check.exitCode, 0) << check.err;
    return capture.exitCode == 0 && check.exitCode == 0 ? file : "";
}

// Every bundled machine, also those whose driver fails on purpose: the capture records each
// failure as a fault of the call that failed, and the replay answers alike, log included
// (a contained crash's call stack aside).
class CaptureReplay : public ::testing::TestWithParam<std::string> {};

TEST_P(CaptureReplay, TheCapturedMachineAnswersAsTheMachineDid) {
    const std::string& machine = GetParam();
    const SimResult original = Nvprobe(machine, {"--json"});
    ASSERT_EQ(original.exitCode, 0) << original.err;
    const std::string captured = Capture(machine);
    ASSERT_FALSE(captured.empty());
    const SimResult replay = Nvprobe(captured, {"--json"});
    ASSERT_EQ(replay.exitCode, 0) << replay.err;
    EXPECT_EQ(AnswersWithoutIds(replay), AnswersWithoutIds(original)) << "the capture:\n"
                                                                      << ReadJson(captured).dump(1);
}

INSTANTIATE_TEST_SUITE_P(BundledMachines, CaptureReplay, ::testing::ValuesIn(BundledProfileNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return TestNameOf(info.param);
                         });

TEST(Capture, GoesToStdoutAndSaysWhereWhenAndByWhichVersion) {
    const SimResult capture = Nvprobe("ampere-ga102", {"--capture"});
    ASSERT_EQ(capture.exitCode, 0) << capture.err;
    const json profile = json::parse(capture.out, nullptr, false);
    ASSERT_TRUE(profile.is_object()) << capture.out;
    const SimResult version = RunCommand({ToolPath("nvprobe"), "--version"});
    const std::string number = version.out.substr(0, version.out.find('\n'));  // "nvprobe X.Y.Z"
    const std::string description = profile.value("description", "");
    EXPECT_THAT(description, HasSubstr("Captured on "));
    EXPECT_THAT(description, HasSubstr(" UTC by " + number));
}

TEST(Capture, HoldsTheGpusIdsOnlyWhenAskedTo) {
    // The UUIDs as NVML gives them.
    const SimResult nvml = RunUnderSim("multi-2gpu", {ToolPath("gpusim_client"), "nvml"});
    ASSERT_EQ(nvml.exitCode, 0) << nvml.err;
    const json uuids = json::parse(nvml.out).at("uuids");
    ASSERT_EQ(uuids.size(), 2u);
    for (const bool ids : {false, true}) {
        SCOPED_TRACE(ids ? "--capture-ids" : "without --capture-ids");
        const std::string file =
            Capture("multi-2gpu",
                    ids ? std::vector<std::string>{"--capture-ids"} : std::vector<std::string>{});
        ASSERT_FALSE(file.empty());
        const json captured = ReadJson(file);
        ASSERT_EQ(captured["gpus"].size(), uuids.size());
        for (size_t i = 0; i < uuids.size(); ++i) {
            if (ids) {
                EXPECT_EQ(captured["gpus"][i].value("uuid", ""), uuids[i]);
            } else {
                EXPECT_FALSE(captured["gpus"][i].contains("uuid"));
            }
        }
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(text.str().find("GPU-") != std::string::npos, ids) << "nowhere else either";
    }
}

TEST(Capture, RefusesWhatItCannotDo) {
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--capture-ids"}, "--capture-ids and --capture-deadline need --capture"},
        {{"--capture-deadline", "5"}, "--capture-ids and --capture-deadline need --capture"},
        {{"--capture", "--capture-deadline", "0"}, "a number of seconds from 1 to 3600"},
        {{"--capture", "--capture-deadline", "5s"}, "a number of seconds from 1 to 3600"},
        {{"--capture", "--json"}, "--capture writes a profile instead of probing"},
        {{"--require", "cuda", "--capture"}, "--capture writes a profile instead of probing"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> command = {ToolPath("nvprobe")};
        command.insert(command.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(command.back());
        const SimResult refused = RunCommand(command);
        EXPECT_EQ(refused.exitCode, 2);
        EXPECT_THAT(refused.err, HasSubstr(c.message));
        EXPECT_EQ(refused.out, "");
    }
    // A file that cannot be written: the documented status for output.
    const SimResult unwritable =
        Nvprobe("ampere-ga102", {"--capture", "/nonexistent-folder/machine.json"});
    EXPECT_EQ(unwritable.exitCode, 4);
    EXPECT_THAT(unwritable.err, HasSubstr("cannot write /nonexistent-folder/machine.json"));
}

TEST(Capture, KeepsTheEncoderSessionsOtherProcessesHold) {
    json machine = BundledProfile("multi-2gpu");
    machine["description"] = "three sessions open on the RTX 3080";
    machine["gpus"][1]["nvenc"]["sessions_in_use"] = 3;
    const std::string file = Capture(WriteTempProfile(machine));
    ASSERT_FALSE(file.empty());
    const json captured = ReadJson(file);
    EXPECT_FALSE(captured["gpus"][0].contains("nvenc")) << "the GT 1030 has no encoder";
    EXPECT_EQ(captured["gpus"][1]["nvenc"].value("sessions_in_use", 0), 3)
        << "not counting the capture's own";
}

// A machine whose driver refuses, crashes or hangs in a call the probe makes: the capture
// records it as a fault of that call and still writes the rest, and the replay ends as the
// machine did.
TEST(Capture, ACallThatFailsCrashesOrHangsIsRecordedAsItsFault) {
    const struct {
        json fault;                        // on cuDeviceGetName of the second GPU
        std::vector<std::string> timeout;  // what the probe runs under
        bool probeEnds;                    // the probe ends normally on this machine
    } cases[] = {
        {{{"kind", "error"}, {"result", 101}}, {}, true},
        {{{"kind", "segfault"}}, {}, false},
        // The probe waits for ever, on the machine and on its replay alike.
        {{{"kind", "hang"}}, {"timeout", "2"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault.dump());
        json machine = BundledProfile("multi-2gpu");
        machine["description"] = "cuDeviceGetName fails on the second GPU";
        json fault = {{"call", "cuDeviceGetName"}, {"match", {{"device", 1}}}};
        fault.update(c.fault);
        machine["faults"] = json::array({fault});
        const std::string path = WriteTempProfile(machine);
        // A generous deadline for the hang to be given up on, and for the capture to end.
        const std::string file = Capture(path, {"--capture-deadline", "1"}, {"timeout", "60"});
        ASSERT_FALSE(file.empty());
        const json captured = ReadJson(file);
        EXPECT_EQ(captured["faults"], json::array({fault}));
        ASSERT_EQ(captured["gpus"].size(), 2u);
        EXPECT_EQ(captured["gpus"][0]["name"], machine["gpus"][0]["name"]);
        EXPECT_FALSE(captured["gpus"][0]["nvdec"].empty()) << "the GPU before is complete";
        // The name NVML gave, where CUDA's could not be read.
        EXPECT_EQ(captured["gpus"][1]["name"], machine["gpus"][1]["name"]);

        const auto probe = [&](const std::string& profile) {
            std::vector<std::string> command = c.timeout;
            command.insert(command.end(),
                           {"env", "-u", "CUDA_VISIBLE_DEVICES", ToolPath("nvprobe"), "--json"});
            return RunUnderSim(profile, command);
        };
        const SimResult original = probe(path);
        const SimResult replay = probe(file);
        EXPECT_EQ(original.exitCode == 0, c.probeEnds) << original.err;
        EXPECT_EQ(replay.exitCode, original.exitCode);
        if (c.probeEnds) {
            EXPECT_EQ(Answers(replay), Answers(original));
        } else {
            EXPECT_EQ(replay.out, original.out);
        }
    }
}

}  // namespace
}  // namespace Zentho::Test
