// What the probe records on its way, read back by a host program (facts_client) that
// probes simulated machines in a process of its own.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/SimRunner.h"

namespace Zentho::Test {
namespace {

using nlohmann::json;

json FactsOn(const std::string& profile) {
    const SimResult run = RunUnderSim(profile, {ToolPath("facts_client")});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    json facts = json::parse(run.out, nullptr, false);
    EXPECT_TRUE(facts.is_object()) << run.out;
    return facts;
}

// A scored device: ordinal, name, chosen, encoder codecs, decoder codecs, score.
json Device(int ordinal, const char* name, bool chosen, std::vector<std::string> encoders,
            std::vector<std::string> decoders, json score) {
    return {{"ordinal", ordinal},         {"name", name},
            {"chosen", chosen},           {"encoder_codecs", encoders},
            {"decoder_codecs", decoders}, {"score", score}};
}

const std::vector<std::string> kSixDecoders = {"h264",       "mjpeg", "mpeg1video",
                                               "mpeg2video", "vp8",   "vp9"};
const std::vector<std::string> kSevenDecoders = {"av1",        "h264", "mjpeg", "mpeg1video",
                                                 "mpeg2video", "vp8",  "vp9"};

TEST(ProbeFactsTest, RecordedOnSimulatedMachines) {
    struct Case {
        const char* profile;
        json expected;  // the facts that tell this machine apart; the rest is checked below
    };
    const Case cases[] = {
        {"multi-2gpu",
         {{"driver_version_text", "535.104.05"},
          {"gpu_names", {"NVIDIA GeForce GT 1030", "NVIDIA GeForce RTX 3080"}},
          {"cu_init_result", 0},
          {"driver_api_version", 12020},
          {"nvenc_library_loaded", true},
          {"nvenc_max_version", 0xC1},
          // The GT 1030 has no NVENC: its session is refused while it is scored.
          {"nvenc_session_failed", true},
          {"nvenc_session_status", 2},  // NV_ENC_ERR_UNSUPPORTED_DEVICE
          {"context_failed", false},
          // Only the winner's name is read.
          {"cuda_devices",
           {Device(0, "", false, {}, kSixDecoders, {false, false, false, true, 6}),
            Device(1, "NVIDIA GeForce RTX 3080", true, {"h264"}, kSevenDecoders,
                   {false, true, false, true, 7})}}}},
        {"fail-cuinit",
         {{"driver_version_text", "535.104.05"},
          {"gpu_names", {"NVIDIA GeForce RTX 3080"}},
          {"cu_init_result", 100},  // CUDA_ERROR_NO_DEVICE, from the last attempt
          {"driver_api_version", 12020},
          // Refused before it is loaded, since CUDA did not initialise.
          {"nvenc_library_loaded", false},
          {"nvenc_max_version", nullptr},
          {"nvenc_session_failed", false},
          {"nvenc_session_status", nullptr},
          // The decoder queries ask the uninitialised driver for a context.
          {"context_failed", true},
          {"cuda_devices", json::array()}}},
        {"fail-nvenc-12-0",
         {{"driver_version_text", "525.60.11"},
          {"gpu_names", {"NVIDIA GeForce RTX 3080"}},
          {"cu_init_result", 0},
          {"driver_api_version", 12000},
          // Refused for its version, the table stays and the sessions fail.
          {"nvenc_library_loaded", true},
          {"nvenc_max_version", 0xC0},
          {"nvenc_session_failed", true},
          // The instance is refused, so no session is ever asked for.
          {"nvenc_session_status", nullptr},
          {"context_failed", false},
          {"cuda_devices",
           {Device(0, "NVIDIA GeForce RTX 3080", true, {}, kSevenDecoders,
                   {false, false, false, true, 7})}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        const json facts = FactsOn(c.profile);
        if (!facts.is_object())
            continue;
        for (const auto& [key, value] : c.expected.items()) {
            SCOPED_TRACE(key);
            EXPECT_EQ(facts.value(key, json()), value);
        }
        // Every one of these machines has an NVIDIA adapter with a working NVAPI, a CUDA
        // library and GPUs the catalogue allows both libraries for.
        for (const char* key : {"nvidia_adapter_found", "nvapi_initialized", "cuda_library_loaded",
                                "decoder_allowed_by_catalogue", "encoder_allowed_by_catalogue",
                                "nvdec_library_loaded"}) {
            SCOPED_TRACE(key);
            EXPECT_EQ(facts.value(key, json()), true);
        }
    }
}

// Without an NVIDIA adapter the probe stops before NVAPI, and the facts say so.
TEST(ProbeFactsTest, MachineWithoutNvidia) {
    const json facts = FactsOn("no-nvidia");
    ASSERT_TRUE(facts.is_object());
    EXPECT_FALSE(facts["nvidia_adapter_found"].get<bool>());
    EXPECT_FALSE(facts["nvapi_initialized"].get<bool>());
    EXPECT_EQ(facts["driver_version_text"], "");
    EXPECT_EQ(facts["gpu_names"], json::array());
    EXPECT_FALSE(facts["cuda_library_loaded"].get<bool>());
    EXPECT_EQ(facts["cu_init_result"], nullptr);
    EXPECT_EQ(facts["cuda_devices"], json::array());
}

}  // namespace
}  // namespace Zentho::Test
