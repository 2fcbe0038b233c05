// nvprobe as its users meet it: the JSON answers against what the simulated machine
// offers, the text report, and the command line's errors and exit codes.

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/Machines.h"
#include "support/SimRunner.h"

namespace Zentho::Test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

const std::vector<std::string> kAllCodecs = {"h264",       "hevc",       "av1",   "vp8",   "vp9",
                                             "mpeg1video", "mpeg2video", "mpeg4", "mjpeg", "vc1"};

// Built-in limits the manager reports for a codec NVDEC was not asked about.
json DefaultDecoderLimits(const std::string& codec) {
    static const std::map<std::string, std::array<unsigned, 4>> defaults = {
        {"h264", {48, 4096, 16, 4096}},       {"hevc", {144, 4096, 144, 2304}},
        {"mjpeg", {64, 32768, 64, 16384}},    {"mpeg1video", {48, 4080, 16, 4080}},
        {"mpeg2video", {48, 4080, 16, 4080}}, {"mpeg4", {48, 2032, 16, 2032}},
        {"vp8", {144, 8192, 144, 8192}},      {"vp9", {144, 8192, 144, 8192}},
        {"vc1", {48, 2032, 16, 2032}},        {"av1", {128, 8192, 128, 8192}}};
    const auto& d = defaults.at(codec);
    return {{"min_width", d[0]},
            {"max_width", d[1]},
            {"min_height", d[2]},
            {"max_height", d[3]},
            {"source", "default"}};
}

// What nvprobe must report for a one-GPU profile: its golden answers (tests/golden), which
// GoldenTest keeps in step with the simulated machine.
struct Expected {
    std::set<std::string> encoderCodecs;
    std::map<std::string, bool> encoder10Bit;
    std::set<std::string> decoderCodecs;
    std::map<std::string, json> decoderLimits;
    bool laptop;
};

Expected FromGolden(const std::string& profile) {
    std::ifstream in(std::string(ZENTHO_SOURCE_DIR) + "/tests/golden/" + profile + ".json");
    const json golden = json::parse(in);
    Expected e;
    e.encoderCodecs = golden.at("encoder_codecs").get<std::set<std::string>>();
    for (const auto& [codec, tenBit] : golden.at("encoder_10bit").items())
        e.encoder10Bit[codec] = tenBit.get<bool>();
    for (const auto& [codec, formats] : golden.at("decoder_codecs").items())
        e.decoderCodecs.insert(codec);
    for (const auto& [codec, limits] : golden.at("decoder_restrictions").items())
        e.decoderLimits[codec] = limits;
    e.laptop = golden.at("laptop");
    return e;
}

json ProbeJson(const std::string& profile) {
    const SimResult run = RunUnderSim(profile, {ToolPath("nvprobe"), "--json"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    return json::parse(run.out);
}

TEST(Nvprobe, JsonHasTheStableKeysAndTheAnswersOfAMachineWithoutNvidia) {
    const json j = ProbeJson("no-nvidia");
    std::vector<std::string> keys;
    for (const auto& [key, value] : j.items()) keys.push_back(key);
    EXPECT_THAT(keys, ::testing::UnorderedElementsAreArray({"schema_version",
                                                            "version",
                                                            "initialized",
                                                            "acceleration_available",
                                                            "acceleration_disabled_by_driver",
                                                            "support_can_be_improved",
                                                            "encoder_available",
                                                            "decoder_available",
                                                            "gpu_index",
                                                            "laptop",
                                                            "need_to_update",
                                                            "encoder_codecs",
                                                            "encoder_10bit",
                                                            "decoder_codecs",
                                                            "decoder_restrictions",
                                                            "possible_decoder_codecs",
                                                            "possible_encoder_codecs",
                                                            "cuda_visible_devices",
                                                            "cuda_visible_devices_at_start",
                                                            "cuda_visible_devices_tried",
                                                            "driver_version",
                                                            "cuda_driver_api_version",
                                                            "cuda_version",
                                                            "nvenc_api_version",
                                                            "kernel_module",
                                                            "gpus",
                                                            "display_functions",
                                                            "gpu_offers",
                                                            "cuda_devices",
                                                            "reasons",
                                                            "log",
                                                            "loaded_libraries"}));
    EXPECT_EQ(j["schema_version"], 1);
    EXPECT_EQ(j["cuda_visible_devices"], nullptr);
    EXPECT_EQ(j["driver_version"], nullptr);
    EXPECT_EQ(j["gpus"], json::array());
    EXPECT_EQ(j["cuda_devices"], json::array());
    const json noAdapter = {{"code", "no_nvidia_adapter"},
                            {"text", "no NVIDIA display adapter found"}};
    EXPECT_EQ(j["reasons"], json({{"acceleration", noAdapter},
                                  {"cuda", noAdapter},
                                  {"encoder", noAdapter},
                                  {"decoder", noAdapter}}));
    for (const char* unknown : {"cuda_driver_api_version", "cuda_version", "nvenc_api_version"})
        EXPECT_EQ(j[unknown], nullptr) << unknown;
    EXPECT_EQ(j["kernel_module"], json({{"version_line", nullptr}, {"nvml_init_result", nullptr}}));
    for (const char* flag : {"initialized", "acceleration_available",
                             "acceleration_disabled_by_driver", "support_can_be_improved",
                             "encoder_available", "decoder_available", "laptop", "need_to_update"})
        EXPECT_EQ(j[flag], false) << flag;
    EXPECT_EQ(j["gpu_index"], 0);
    EXPECT_EQ(j["encoder_codecs"], json::array());
    EXPECT_EQ(j["encoder_10bit"], json({{"h264", false}, {"av1", false}}));
    EXPECT_EQ(j["decoder_codecs"], json::object());
    for (const auto& codec : kAllCodecs)
        EXPECT_EQ(j["decoder_restrictions"][codec], DefaultDecoderLimits(codec)) << codec;
    EXPECT_EQ(j["possible_decoder_codecs"],
              json({"h264", "mjpeg", "mpeg1video", "mpeg2video", "vp8", "vp9", "av1"}));
    EXPECT_EQ(j["possible_encoder_codecs"], json({"h264", "av1"}));
    EXPECT_EQ(j["log"], json({{{"severity", "INFO"}, {"text", "No Nvidia video cards found"}}}));
    EXPECT_TRUE(std::regex_match(j["version"].get<std::string>(), std::regex(R"(\d+\.\d+\.\d+)")));
}

TEST(Nvprobe, JsonAnswersAgreeWithTheSimulatedMachine) {
    const char* const profiles[] = {
        "ampere-ga102",
        "pascal-gp104",
        "ada-ad102",
        "turing-tu117-laptop",
        "maxwell-gm107",
        "pascal-gp108",             // GeForce GT 1030: GP108 has no NVENC
        "ampere-ga100-datacenter",  // A100: GA100 has no NVENC
    };
    for (const char* profile : profiles) {
        SCOPED_TRACE(profile);
        const Expected e = FromGolden(profile);
        const json j = ProbeJson(profile);
        EXPECT_EQ(j["initialized"], true);
        EXPECT_EQ(j["acceleration_available"], true);
        EXPECT_EQ(j["gpu_index"], 0);
        EXPECT_EQ(j["laptop"], e.laptop);
        EXPECT_EQ(j["encoder_codecs"].get<std::set<std::string>>(), e.encoderCodecs);
        EXPECT_EQ(j["encoder_available"], !e.encoderCodecs.empty());
        for (const auto& [codec, tenBit] : e.encoder10Bit)
            EXPECT_EQ(j["encoder_10bit"][codec], tenBit) << codec;
        std::set<std::string> decoders;
        for (const auto& [codec, formats] : j["decoder_codecs"].items()) {
            decoders.insert(codec);
            EXPECT_FALSE(formats.empty()) << codec;
        }
        EXPECT_EQ(decoders, e.decoderCodecs);
        EXPECT_EQ(j["decoder_available"], !e.decoderCodecs.empty());
        for (const auto& codec : kAllCodecs)
            EXPECT_EQ(j["decoder_restrictions"][codec], e.decoderLimits.at(codec)) << codec;
    }
}

// The default view is the summary; --verbose puts the log records and every answer first.
TEST(Nvprobe, TextReportIsTheSummaryAndVerboseAddsTheRecordsAndAnswers) {
    const SimResult gpu = RunUnderSim("ampere-ga102", {ToolPath("nvprobe")});
    EXPECT_EQ(gpu.exitCode, 0);
    EXPECT_THAT(gpu.out, ::testing::StartsWith("\nSummary\n  Works:"));
    EXPECT_THAT(gpu.out, Not(HasSubstr("I Status of NVidia GPU Acceleration:")));
    EXPECT_THAT(gpu.out, Not(HasSubstr("\nAnswers\n")));

    for (const char* verbose : {"-v", "--verbose"}) {
        SCOPED_TRACE(verbose);
        const SimResult all = RunUnderSim("ampere-ga102", {ToolPath("nvprobe"), verbose});
        EXPECT_EQ(all.exitCode, 0);
        const size_t records = all.out.find("\nI Status of NVidia GPU Acceleration:\n");
        const size_t answers = all.out.find("\nAnswers\n");
        const size_t summary = all.out.find("\nSummary\n");
        ASSERT_NE(records, std::string::npos) << all.out;
        ASSERT_NE(answers, std::string::npos) << all.out;
        EXPECT_LT(records, answers);
        EXPECT_LT(answers, summary);
        EXPECT_EQ(all.out.substr(summary), gpu.out);
    }

    const SimResult none = RunUnderSim("no-nvidia", {ToolPath("nvprobe"), "-v"});
    EXPECT_EQ(none.exitCode, 0);
    EXPECT_THAT(none.out, HasSubstr("I No Nvidia video cards found\n"));
    EXPECT_THAT(none.out, HasSubstr("not available: no NVIDIA display adapter"));
}

TEST(Nvprobe, RequireMakesAMissingCapabilityTheExitStatus) {
    struct Case {
        const char* profile;
        const char* what;
        int exitCode;
    };
    const Case cases[] = {
        {"ampere-ga102", "encoder", 0}, {"ampere-ga102", "decoder", 0}, {"ampere-ga102", "cuda", 0},
        {"pascal-gp108", "encoder", 1}, {"pascal-gp108", "decoder", 0}, {"no-nvidia", "cuda", 1},
        {"no-nvidia", "decoder", 1},    {"fail-cuinit", "cuda", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.profile) + " --require " + c.what);
        const SimResult run =
            RunUnderSim(c.profile, {ToolPath("nvprobe"), "--json", "--require", c.what});
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_FALSE(json::parse(run.out, nullptr, false).is_discarded());
    }
}

TEST(Nvprobe, UsageErrorsExitWithTwoAndOneLine) {
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"}, {"--require"}, {"--require", "gpu"}, {"--require=nothing"}, {"json"}};
    for (const auto& args : cases) {
        std::vector<std::string> command = {ToolPath("nvprobe")};
        command.insert(command.end(), args.begin(), args.end());
        SCOPED_TRACE(args.front());
        const SimResult run = RunCommand(command);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_THAT(run.err, ::testing::StartsWith("nvprobe: "));
    }
}

TEST(Nvprobe, HelpAndVersion) {
    const SimResult help = RunCommand({ToolPath("nvprobe"), "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_THAT(help.out, ::testing::StartsWith("Usage: nvprobe"));
    const SimResult version = RunCommand({ToolPath("nvprobe"), "--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_TRUE(std::regex_match(version.out, std::regex(R"(nvprobe \d+\.\d+\.\d+\n)")))
        << version.out;
}

TEST(Nvprobe, JsonSaysWhichDevicesTheProbeLeftVisible) {
    EXPECT_EQ(ProbeJson("ampere-ga102")["cuda_visible_devices"], nullptr);
    // cuInit works only once the fallback has set the list to "1".
    EXPECT_EQ(ProbeJson("fail-cuinit-only-visible-1")["cuda_visible_devices"], "1");
}

// Bytes that are not UTF-8 reach the log and the answers from the driver and the
// environment; the document stays valid JSON with U+FFFD in their place.
TEST(Nvprobe, JsonStaysValidWhateverBytesTheTextsHold) {
    const std::string kReplacement = "\xEF\xBF\xBD";
    // 62 ASCII bytes and a two-byte character: the driver's 63-byte name buffer keeps only
    // the character's first byte.
    const std::string longName = std::string(62, 'A') + "\xC3\xA9";
    json cutName = BundledProfile("ampere-ga102");
    cutName["gpus"][0]["name"] = longName;
    struct Case {
        const char* name;
        std::string profile;
        std::map<std::string, std::string> env;
        std::string replacedText;  // a log text that must hold the replacement
    };
    const Case cases[] = {
        {"visible devices not UTF-8", "fail-cuinit", {{"CUDA_VISIBLE_DEVICES", "\xff"}}, ""},
        {"name cut inside a character",
         WriteTempProfile(cutName),
         {},
         "Found Nvidia GPU(s): " + std::string(62, 'A') + kReplacement},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SimResult run = RunUnderSim(c.profile, {ToolPath("nvprobe"), "--json"}, c.env);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err, "");
        const json j = json::parse(run.out, nullptr, false);  // strict: rejects bad UTF-8 too
        ASSERT_FALSE(j.is_discarded()) << run.out;
        std::vector<std::string> replaced;
        for (const auto& record : j["log"]) {
            const std::string text = record["text"];
            if (text.find(kReplacement) != std::string::npos)
                replaced.push_back(text);
        }
        EXPECT_FALSE(replaced.empty()) << run.out;
        if (!c.replacedText.empty()) {
            EXPECT_THAT(replaced, ::testing::Contains(c.replacedText));
        }
    }
}

// A report nobody can read is a failure of its own: one line on stderr and status 4.
TEST(Nvprobe, OutputThatCannotBeWrittenIsOneLineAndStatusFour) {
    struct Case {
        const char* redirection;
        const char* mode;
        const char* reason;
    };
    const Case cases[] = {
        {">&-", "--json", "standard output is closed"},
        {">&-", "--version", "standard output is closed"},
        {">/dev/full", "--json", "No space left on device"},
        {">/dev/full", "--help", "No space left on device"},
    };
    for (const Case& c : cases) {
        for (const char* profile : {"ampere-ga102", "no-nvidia"}) {
            SCOPED_TRACE(std::string(profile) + " nvprobe " + c.mode + " " + c.redirection);
            const SimResult run = RunUnderSim(
                profile, {"/bin/sh", "-c", std::string("exec \"$0\" \"$1\" ") + c.redirection,
                          ToolPath("nvprobe"), c.mode});
            EXPECT_EQ(run.exitCode, 4);
            EXPECT_EQ(run.err, std::string("nvprobe: cannot write the output: ") + c.reason + "\n");
        }
    }
    // The text report writes each record as it comes; the first failed write is the reason.
    const SimResult text = RunUnderSim(
        "ampere-ga102", {"/bin/sh", "-c", "exec \"$0\" >/dev/full", ToolPath("nvprobe")});
    EXPECT_EQ(text.exitCode, 4);
    EXPECT_EQ(text.err, "nvprobe: cannot write the output: No space left on device\n");
}

// What the probe recorded, as the document shows it: the driver's version text, the GPUs,
// the scored CUDA devices and, for each missing capability, its reason.
TEST(Nvprobe, JsonHasTheFactsAndReasonsOfSimulatedMachines) {
    struct Case {
        const char* profile;
        json driverVersion;
        std::vector<std::string> gpus;
        std::vector<std::pair<int, bool>> cudaDevices;  // ordinal, chosen
        std::map<std::string, std::string> reasons;     // capability -> code
    };
    const Case cases[] = {
        {"ampere-ga102", "535.104.05", {"NVIDIA GeForce RTX 3080"}, {{0, true}}, {}},
        {"multi-2gpu",
         "535.104.05",
         {"NVIDIA GeForce GT 1030", "NVIDIA GeForce RTX 3080"},
         {{0, false}, {1, true}},
         {}},
        {"pascal-gp108",
         "535.104.05",
         {"NVIDIA GeForce GT 1030"},
         {{0, true}},
         {{"encoder", "excluded_by_gpu_model"}}},
        // An adapter whose NVML says the kernel module is not loaded.
        {"fail-nvml",
         nullptr,
         {},
         {},
         {{"acceleration", "kernel_driver_not_loaded"},
          {"cuda", "kernel_driver_not_loaded"},
          {"encoder", "kernel_driver_not_loaded"},
          {"decoder", "kernel_driver_not_loaded"}}},
        {"fail-cuda-missing",
         "535.104.05",
         {"NVIDIA GeForce RTX 3080"},
         {},
         {{"acceleration", "cuda_library_missing"},
          {"cuda", "cuda_library_missing"},
          {"encoder", "cuda_library_missing"},
          {"decoder", "cuda_library_missing"}}},
        // The driver API is new enough, so acceleration counts as available; CUDA is not.
        {"fail-cuinit",
         "535.104.05",
         {"NVIDIA GeForce RTX 3080"},
         {},
         {{"cuda", "cuda_init_failed"},
          {"encoder", "cuda_init_failed"},
          {"decoder", "cuda_init_failed"}}},
        {"fail-context",
         "535.104.05",
         {"NVIDIA GeForce RTX 3080"},
         {{0, true}},
         {{"cuda", "no_cuda_context"},
          {"encoder", "no_cuda_context"},
          {"decoder", "no_cuda_context"}}},
        {"fail-nvenc-12-0",
         "525.60.11",
         {"NVIDIA GeForce RTX 3080"},
         {{0, true}},
         {{"encoder", "nvenc_api_too_old"}}},
        {"fail-nvenc-session",
         "535.104.05",
         {"NVIDIA GeForce RTX 3080"},
         {{0, true}},
         {{"encoder", "nvenc_session_failed"}}},
        {"fail-nvdec-no-caps",
         "535.104.05",
         {"NVIDIA GeForce RTX 3080"},
         {{0, true}},
         {{"decoder", "nvdec_library_stale"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        const json j = ProbeJson(c.profile);
        EXPECT_EQ(j["driver_version"], c.driverVersion);
        std::vector<std::string> gpus;
        for (const auto& gpu : j["gpus"]) gpus.push_back(gpu["name"]);
        EXPECT_EQ(gpus, c.gpus);
        std::vector<std::pair<int, bool>> devices;
        for (const auto& d : j["cuda_devices"]) devices.emplace_back(d["ordinal"], d["chosen"]);
        EXPECT_EQ(devices, c.cudaDevices);
        std::map<std::string, std::string> reasons;
        for (const auto& [capability, reason] : j["reasons"].items())
            reasons[capability] = reason["code"];
        EXPECT_EQ(reasons, c.reasons);
    }
}

TEST(Nvprobe, JsonDetailsOfDevicesAndReasons) {
    // Every device is named, with its PCI bus id; the score is what won.
    const json two = ProbeJson("multi-2gpu");
    EXPECT_EQ(two["cuda_devices"][0]["name"], "NVIDIA GeForce GT 1030");
    EXPECT_EQ(two["cuda_devices"][0]["pci_bus_id"], "0000:01:00.0");
    EXPECT_EQ(two["cuda_devices"][1]["name"], "NVIDIA GeForce RTX 3080");
    EXPECT_EQ(two["cuda_devices"][1]["pci_bus_id"], "0000:02:00.0");
    EXPECT_EQ(two["cuda_devices"][1]["compute_capability"], "8.6");
    EXPECT_EQ(two["cuda_driver_api_version"], 12020);
    EXPECT_EQ(two["cuda_version"], "12.2");
    EXPECT_EQ(two["nvenc_api_version"], "12.1");
    EXPECT_EQ(two["cuda_devices"][1]["encoder_codecs"], json({"h264"}));
    EXPECT_EQ(two["cuda_devices"][0]["encoder_codecs"], json::array());
    EXPECT_EQ(two["cuda_devices"][1]["score"], json({{"encodes_hevc", false},
                                                     {"encodes_h264", true},
                                                     {"decodes_hevc", false},
                                                     {"decodes_h264", true},
                                                     {"decodable_codecs", 7}}));
    EXPECT_EQ(two["gpu_index"], 1);

    const json cuinit = ProbeJson("fail-cuinit")["reasons"]["cuda"];
    EXPECT_EQ(cuinit["cuda_result"], "CUDA_ERROR_NO_DEVICE");
    EXPECT_EQ(cuinit["cuda_result_code"], 100);
    EXPECT_THAT(cuinit["text"].get<std::string>(), HasSubstr("cuInit: CUDA_ERROR_NO_DEVICE, 100"));
    // A result without a public name is given by its number alone.
    json unnamed = BundledProfile("ampere-ga102");
    unnamed["cuda"]["init"] = 12345;
    const json odd = ProbeJson(WriteTempProfile(unnamed))["reasons"]["cuda"];
    EXPECT_FALSE(odd.contains("cuda_result")) << odd;
    EXPECT_EQ(odd["cuda_result_code"], 12345);
    EXPECT_THAT(odd["text"].get<std::string>(), HasSubstr("(cuInit: result 12345)"));

    for (const auto& [profile, offered] :
         {std::pair{"fail-nvenc-12-0", "12.0"}, std::pair{"driver-461-09", "11.0"}}) {
        SCOPED_TRACE(profile);
        const json reason = ProbeJson(profile)["reasons"]["encoder"];
        EXPECT_EQ(reason["code"], "nvenc_api_too_old");
        EXPECT_EQ(reason["driver_max_version"], offered);
        EXPECT_EQ(reason["required_version"], "12.1");
    }

    // Limits the GPU answered against the built-in ones NVDEC was not asked about.
    const json limits = ProbeJson("ampere-ga102")["decoder_restrictions"];
    EXPECT_EQ(limits["h264"]["source"], "probed");
    EXPECT_EQ(limits["av1"]["source"], "probed");
    EXPECT_EQ(limits["hevc"]["source"], "default");
    EXPECT_EQ(limits["vc1"]["source"], "default");
    const json noContext = ProbeJson("fail-context");
    for (const auto& [codec, limit] : noContext["decoder_restrictions"].items())
        EXPECT_EQ(limit["source"], "default") << codec;
}

// The installed schema describes every document nvprobe writes: one per bundled machine.
TEST(Nvprobe, JsonOfEveryBundledProfileValidatesAgainstTheSchema) {
    const std::filesystem::path source = ZENTHO_SOURCE_DIR;
    const std::string schema = (source / "tools/nvprobe/nvprobe.schema.json").string();
    const std::string validator = (source / "tests/e2e/validate_against_schema.py").string();
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("nvprobe-schema-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::vector<std::string> command = {"python3", validator, schema};
    for (const std::string& name : BundledProfileNames()) {
        const SimResult run = RunUnderSim(name, {ToolPath("nvprobe"), "--json"});
        EXPECT_EQ(run.exitCode, 0) << name << ": " << run.err;
        const std::string out = (dir / (name + ".json")).string();
        std::ofstream(out) << run.out;
        command.push_back(out);
    }
    // And a host's CUDA_VISIBLE_DEVICES that leaves CUDA only the GPU without NVENC.
    const SimResult hidden = RunUnderSim("multi-2gpu", {ToolPath("nvprobe"), "--json"},
                                         {{"CUDA_VISIBLE_DEVICES", "-1"}});
    ASSERT_THAT(hidden.out, HasSubstr("gpu_hidden_from_cuda"));
    std::ofstream(dir / "hidden.json") << hidden.out;
    command.push_back((dir / "hidden.json").string());
    ASSERT_GT(command.size(), 20u);
    const SimResult valid = RunCommand(command);
    EXPECT_EQ(valid.exitCode, 0) << valid.out << valid.err;

    // The schema is strict enough to tell: a document without its reasons, and one with a
    // reason code nobody documented, are refused.
    json document = json::parse(std::ifstream(dir / "fail-cuinit.json"));
    json withoutReasons = document;
    withoutReasons.erase("reasons");
    document["reasons"]["encoder"]["code"] = "something_else";
    std::ofstream(dir / "bad-1.json") << withoutReasons.dump();
    std::ofstream(dir / "bad-2.json") << document.dump();
    const SimResult invalid =
        RunCommand({"python3", validator, schema, (dir / "bad-1.json").string(),
                    (dir / "bad-2.json").string()});
    EXPECT_EQ(invalid.exitCode, 1) << invalid.out << invalid.err;
    EXPECT_THAT(invalid.out, HasSubstr("bad-1.json: (top): 'reasons' is a required property"));
    EXPECT_THAT(invalid.out, HasSubstr("bad-2.json: reasons/encoder/code: "));
    std::filesystem::remove_all(dir);
}

// The summary a support person reads: what works, what does not and why, then the machine.
TEST(Nvprobe, SummaryNamesTheMachineAndTheRightDiagnosis) {
    struct Case {
        const char* profile;
        std::vector<std::string> lines;  // each a whole line of the summary
    };
    const Case cases[] = {
        {"ampere-ga102",
         {"  Works:            CUDA; NVENC encodes h264; NVDEC decodes av1, h264, mjpeg, "
          "mpeg1video, mpeg2video, vp8, vp9",
          "    GPU 0: NVIDIA GeForce RTX 3080 (UUID: GPU-67707573-696d-0000-0100-000000000000) "
          "(PCI 0000:01:00.0, CUDA device 0, compute capability 8.6, chosen)",
          "  Display driver:   535.104.05",
          "  Driver offers:    CUDA 12.2 (driver API 12020), NVENC API 12.1",
          "  Known-bad driver: no",
          "  Acceleration:     available (the CUDA driver is loaded, its API above 8.1)",
          "  Chosen GPU:       CUDA device 0, NVIDIA GeForce RTX 3080 (the only CUDA device)",
          "    0  NVIDIA GeForce RTX 3080: encodes h264; decodes av1, h264, mjpeg, mpeg1video, "
          "mpeg2video, vp8, vp9 (chosen)",
          "  H.265/HEVC:       outside the library's answers (NVENC is asked about h264, av1 "
          "only, NVDEC about h264, mjpeg, mpeg1video, mpeg2video, vp8, vp9, av1); the chosen "
          "GPU's own answer: NVENC encodes hevc up to 8192x8192 (10-bit), NVDEC decodes hevc "
          "4:2:0 8/10/12-bit up to 8192x8192 and hevc 4:4:4 8/10/12-bit up to 8192x8192",
          "  GPU offers:       the GPUs' own answers to nvprobe, beyond the library's",
          "    CUDA device 0: NVENC encodes h264 up to 4096x4096, hevc up to 8192x8192 (10-bit); "
          "NVDEC, asked about hevc, mpeg4, vc1, h264_svc, h264_mvc, decodes hevc 4:2:0 "
          "8/10/12-bit up to 8192x8192, hevc 4:4:4 8/10/12-bit up to 8192x8192, mpeg4 4:2:0 "
          "8-bit up to 2032x2032, vc1 4:2:0 8-bit up to 2032x2032"}},
        {"multi-2gpu",
         {"  Chosen GPU:       CUDA device 1, NVIDIA GeForce RTX 3080 (it encodes H.264 and "
          "device 0 does not)",
          "    0  NVIDIA GeForce GT 1030: encodes nothing (the library's model list excludes it "
          "from NVENC); decodes h264, mjpeg, mpeg1video, mpeg2video, vp8, vp9"}},
        {"no-nvidia",
         {"  Works:            nothing",
          "  Does not work:    CUDA: no NVIDIA display adapter found",
          "                    NVENC: not without CUDA (above)", "  NVIDIA GPUs:      none",
          "  Known-bad driver: not checked: no NVIDIA display driver answers",
          "  NVENC encodes:    nothing (see above)"}},
        // On the known-bad list as well as too old for NVENC: two lines, two causes.
        {"driver-461-09",
         {"  Display driver:   461.09",
          "  Does not work:    NVENC: the display driver offers NVENC API 11.0, 12.1 is needed: "
          "install an NVIDIA display driver from 531.61 on Windows, 530.41.03 on "
          "Linux, or newer",
          "  Known-bad driver: yes: this driver version is known to be bad for video; update it"}},
        {"pascal-gp108",
         {"  Does not work:    NVENC: the library's model list excludes NVIDIA GeForce GT 1030 "
          "from NVENC: it decides by the GPU's name, before asking the driver, so no driver "
          "changes that"}},
        // The adapter is there; the driver that would name it is not, nor its version.
        {"fail-nvml",
         {"  NVIDIA GPUs:      none named: an NVIDIA display adapter is present, but no driver "
          "answers for it",
          "  Known-bad driver: not checked: no NVIDIA display driver answers"}},
        // Without the library no value could make CUDA initialise.
        {"fail-cuda-missing",
         {"  CUDA_VISIBLE_DEVICES: 0,1,2, set by the probe (it was unset; it tried 0; 1; 0,1; 2; "
          "0,1,2): the CUDA driver library loaded with none"}},
        {"laptop-driver-version-fails",
         {"  Display driver:   version unknown",
          "  Known-bad driver: not checked: the display driver's version could not be read"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        const SimResult run =
            RunUnderSim(c.profile, {"env", "-u", "CUDA_VISIBLE_DEVICES", ToolPath("nvprobe")});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        const std::string summary = run.out.substr(run.out.find("\nSummary\n"));
        for (const auto& line : c.lines) EXPECT_THAT(summary, HasSubstr("\n" + line + "\n"));
    }
}

// For scripts: an unmet --require says which and why on stderr; --quiet leaves stdout empty.
TEST(Nvprobe, RequireNamesWhatIsMissingAndQuietPrintsOnlyErrors) {
    struct Case {
        const char* profile;
        std::vector<std::string> args;
        int exitCode;
        std::string err;
    };
    const Case cases[] = {
        {"pascal-gp108",
         {"--json", "--require", "encoder"},
         1,
         "nvprobe: requirement not met: encoder: the library's model list excludes NVIDIA GeForce "
         "GT 1030 from NVENC: it decides by the GPU's name, before asking the driver, so no "
         "driver changes that\n"},
        {"ampere-ga102", {"-q", "--require", "encoder", "--require", "decoder"}, 0, ""},
        {"no-nvidia",
         {"--quiet", "--require=decoder", "--require=cuda"},
         1,
         "nvprobe: requirement not met: decoder: no NVIDIA display adapter found\n"
         "nvprobe: requirement not met: cuda: no NVIDIA display adapter found\n"},
        // CUDA that loads but gives no context is not usable.
        {"fail-context",
         {"-q", "--require", "cuda"},
         1,
         "nvprobe: requirement not met: cuda: the CUDA driver created no context on the GPU "
         "(cuCtxCreate: CUDA_ERROR_OUT_OF_MEMORY, 2): its memory is taken, by other programs "
         "(nvidia-smi lists them) or this one: end some of them, then try again\n"},
        {"ampere-ga102", {"-q"}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.profile) + " " + c.args.front());
        std::vector<std::string> command = {ToolPath("nvprobe")};
        command.insert(command.end(), c.args.begin(), c.args.end());
        const SimResult run = RunUnderSim(c.profile, command);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(run.err, c.err);
        if (c.args.front() != "--json") {
            EXPECT_EQ(run.out, "");
        }
    }
    // Quiet writes nothing, so a closed stdout is no failure.
    const SimResult closed =
        RunUnderSim("ampere-ga102",
                    {"/bin/sh", "-c", "exec \"$0\" -q --require encoder >&-", ToolPath("nvprobe")});
    EXPECT_EQ(closed.exitCode, 0) << closed.err;
    EXPECT_EQ(closed.err, "");

    const SimResult shortVersion = RunCommand({ToolPath("nvprobe"), "-V"});
    EXPECT_EQ(shortVersion.exitCode, 0);
    EXPECT_EQ(shortVersion.out, RunCommand({ToolPath("nvprobe"), "--version"}).out);
}

// The simulator that comes with nvprobe answers the same way: its version, and its usage
// where a command lacks its argument.
TEST(Nvprobe, GpusimShowsItsVersionAndTheUsageOfAnIncompleteCheck) {
    const std::string nvprobeVersion = RunCommand({ToolPath("nvprobe"), "--version"}).out;
    for (const char* flag : {"--version", "-V"}) {
        SCOPED_TRACE(flag);
        const SimResult version = RunCommand({ToolPath("gpusim"), flag});
        EXPECT_EQ(version.exitCode, 0);
        EXPECT_EQ(version.out, "gpusim " + nvprobeVersion.substr(std::strlen("nvprobe ")));
    }
    const SimResult check = RunCommand({ToolPath("gpusim"), "check"});
    EXPECT_EQ(check.exitCode, 2);
    EXPECT_EQ(check.out, "");
    EXPECT_THAT(check.err,
                ::testing::StartsWith("gpusim: check needs a PROFILE\nusage: gpusim run"));
    EXPECT_THAT(check.err, HasSubstr("\n       gpusim check PROFILE...\n"));
}

}  // namespace
}  // namespace Zentho::Test
