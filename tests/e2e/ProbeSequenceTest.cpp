// The whole probe in real processes under the driver simulator: which libraries the
// catalogue lets load, the best-device choice, the status report, and first use racing
// on many threads.

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ProbeRun.h"

namespace Zentho::Test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;

using Probe = ProbeRun;

Probe RunNvprobe(const std::string& profile) {
    return RunProbe(profile);
}

Probe RunNvprobe(const nlohmann::json& profile) {
    return RunProbe(profile);
}

// The lines of the report, from its header to the end of the log.
std::vector<std::string> Report(const std::vector<std::string>& log) {
    auto it = std::find(log.begin(), log.end(), "I Status of NVidia GPU Acceleration:");
    return {it, log.end()};
}

nlohmann::json Gpu(const std::string& name, bool encodesH264,
                   const std::vector<std::string>& decodes) {
    nlohmann::json gpu = {{"name", name}, {"compute_capability", "8.6"}};
    if (encodesH264) {
        gpu["nvenc"] = {
            {"codecs",
             {{{"codec", "h264"}, {"caps", {{"WIDTH_MAX", 4096}, {"HEIGHT_MAX", 4096}}}}}}};
    }
    gpu["nvdec"] = nlohmann::json::array();
    for (const auto& codec : decodes) {
        gpu["nvdec"].push_back({{"codec", codec},
                                {"chroma", "420"},
                                {"bit_depths", {8}},
                                {"min_width", 48},
                                {"min_height", 16},
                                {"max_width", 4096},
                                {"max_height", 4096},
                                {"output_formats", {"nv12"}}});
    }
    return gpu;
}

nlohmann::json Machine(const std::vector<nlohmann::json>& gpus) {
    nlohmann::json profile = BundledProfile("ampere-ga102");
    profile["description"] = "test machine";
    profile["gpus"] = gpus;
    profile["pci"] = nlohmann::json::array();
    for (size_t i = 0; i < gpus.size(); ++i) {
        const std::string address = "0000:0" + std::to_string(i + 1) + ":00.0";
        profile["pci"].push_back({{"address", address},
                                  {"vendor", "0x10de"},
                                  {"device", "0x2206"},
                                  {"class", "0x030000"}});
    }
    return profile;
}

TEST(ProbeSequence, CatalogueDecidesWhichVideoLibrariesLoad) {
    struct Case {
        const char* gpu;
        const char* line;  // what the probe says about the catalogue's decision
        bool decoderLoaded;
        bool encoderLoaded;
    };
    const Case cases[] = {
        {"NVIDIA GeForce GT 1030", "I NVENC not supported by GPU(s): NVIDIA GeForce GT 1030", true,
         false},
        {"NVIDIA GeForce MX450", "I NVDEC not supported by GPU(s): NVIDIA GeForce MX450", false,
         true},
        {"NVIDIA GeForce MX150", "I NVENC and NVDEC not supported by GPU(s): NVIDIA GeForce MX150",
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gpu);
        const Probe p = RunNvprobe(Machine({Gpu(c.gpu, true, {"h264"})}));
        EXPECT_THAT(p.log, Contains(c.line));
        EXPECT_EQ(Loaded(p.run, "libnvcuvid.so.1"), c.decoderLoaded);
        EXPECT_EQ(Loaded(p.run, "libnvidia-encode.so.1"), c.encoderLoaded);
        EXPECT_EQ(p.answers["encoder_available"], c.encoderLoaded);
        EXPECT_EQ(p.answers["decoder_available"], c.decoderLoaded);
        EXPECT_EQ(p.answers["initialized"], true);
        ExpectScopedContextsAndSessions(p.run);
    }
}

TEST(ProbeSequence, BestDeviceEncodingH264BeatsMoreDecoders) {
    const Probe p =
        RunNvprobe(Machine({Gpu("NVIDIA GeForce RTX 3080", true, {"h264", "vp9"}),
                            Gpu("NVIDIA GeForce RTX 3090", false,
                                {"h264", "jpeg", "mpeg1", "mpeg2", "vp8", "vp9", "av1"})}));
    EXPECT_EQ(p.answers["gpu_index"], 0);
    EXPECT_THAT(p.log, Contains("I   Device: NVIDIA GeForce RTX 3080"));
    EXPECT_EQ(p.answers["encoder_codecs"], nlohmann::json({"h264"}));
    EXPECT_EQ(p.answers["decoder_codecs"].size(), 2u);
    ExpectScopedContextsAndSessions(p.run);
}

TEST(ProbeSequence, BestDeviceTieGoesToTheHigherOrdinal) {
    const Probe p = RunNvprobe(Machine({Gpu("NVIDIA GeForce RTX 3080", true, {"h264"}),
                                        Gpu("NVIDIA GeForce RTX 3090", true, {"h264"})}));
    EXPECT_EQ(p.answers["gpu_index"], 1);
    EXPECT_THAT(p.log, Contains("I   Device: NVIDIA GeForce RTX 3090"));
    ExpectScopedContextsAndSessions(p.run);
}

TEST(ProbeSequence, DeviceThatCannotBeOpenedWhileScoringLeavesNoChoice) {
    nlohmann::json profile = Machine({Gpu("NVIDIA GeForce RTX 3080", true, {"h264"}),
                                      Gpu("NVIDIA GeForce RTX 3090", true, {"h264"}),
                                      Gpu("NVIDIA GeForce RTX 3070", true, {"h264"})});
    profile["faults"] = {{{"call", "cuDeviceGet"},
                          {"kind", "error"},
                          {"result", "CUDA_ERROR_INVALID_DEVICE"},
                          {"match", {{"ordinal", "1"}}}}};
    const Probe p = RunNvprobe(profile);
    EXPECT_THAT(p.log, Contains("I No suitable Cuda device found"));
    EXPECT_EQ(p.answers["gpu_index"], 0);
    EXPECT_THAT(p.log, Contains("I   Device: No device"));
    // Ordinal 2 was never scored: the choice gave up at the first device it could not open,
    // so no query of the probe opened a context on it (nvprobe's own questions afterwards,
    // which name every device and ask what each offers, are not the probe's).
    for (const auto& e : p.ProbeCalls("cuCtxCreate_v2"))
        EXPECT_NE(e.args.at("device"), "2") << e.raw;
    ExpectScopedContextsAndSessions(p.run);
}

TEST(ProbeSequence, NoGpuNamesFromTheDriverStillFinishesTheProbe) {
    nlohmann::json profile = Machine({Gpu("NVIDIA GeForce RTX 3080", true, {"h264"})});
    profile["faults"] = {{{"call", "nvmlDeviceGetCount_v2"}, {"kind", "count"}, {"value", 0}}};
    const Probe p = RunNvprobe(profile);
    EXPECT_THAT(p.log, Contains("I Found Nvidia GPU(s): not found"));
    EXPECT_THAT(p.log, Contains("I NVENC and NVDEC not supported by GPU(s): not found"));
    EXPECT_FALSE(Loaded(p.run, "libnvcuvid.so.1"));
    EXPECT_FALSE(Loaded(p.run, "libnvidia-encode.so.1"));
    EXPECT_EQ(p.answers["initialized"], true);
    EXPECT_THAT(Report(p.log), Not(IsEmpty()));
}

TEST(ProbeSequence, WholeLogOfADesktopGpu) {
    const Probe p = RunNvprobe(std::string("pascal-gp104"));
    // GP104 encodes H.264 and HEVC (the manager asks only for H.264 and AV1) and decodes
    // VP9 up to 12 bits and JPEG in every chroma format, but H.264 only at 8-bit 4:2:0.
    EXPECT_THAT(
        p.log,
        ElementsAreArray({
            "I Successfully initialize NVAPI",
            "I Found Nvidia GPU(s): NVIDIA GeForce GTX 1080",
            "I Loaded NVENC version 12.1",
            "I Status of NVidia GPU Acceleration:",
            "I   Display driver version: 53604",
            "I   Driver API version: available, driver API version 12020",
            "I   GPU Acceleration is enabled in driver options",
            "I   Device: NVIDIA GeForce GTX 1080",
            "I   Nvidia encoder: available",
            "I     NVENC supports: h264",
            "I   NVENC capabilities:",
            "I     h264: min width: 0, max width: 4096, min height: 0, max height: 4096",
            "I   Nvidia decoder: available",
            "I     NVDEC supports: h264 with pixfmts yuv420p, nv12, nv21",
            "I     NVDEC supports: mjpeg with pixfmts yuv420p, nv12, nv21, yuv422p, nv16, yuv444p, "
            "nv24",
            "I     NVDEC supports: mpeg1video with pixfmts yuv420p, nv12, nv21",
            "I     NVDEC supports: mpeg2video with pixfmts yuv420p, nv12, nv21",
            "I     NVDEC supports: vp8 with pixfmts yuv420p, nv12, nv21",
            "I     NVDEC supports: vp9 with pixfmts yuv420p, nv12, nv21, yuv420p10le, p010le, "
            "yuv420p12le, p012le",
            "I   NVDEC capabilities:",
            "I     h264: min width: 48, max width: 4096, min height: 16, max height: 4096",
            "I     mjpeg: min width: 64, max width: 32768, min height: 64, max height: 16384",
            "I     mpeg1video: min width: 48, max width: 4080, min height: 16, max height: 4080",
            "I     mpeg2video: min width: 48, max width: 4080, min height: 16, max height: 4080",
            "I     vp8: min width: 48, max width: 4096, min height: 16, max height: 4096",
            "I     vp9: min width: 128, max width: 8192, min height: 128, max height: 8192",
        }));
    EXPECT_EQ(p.answers["need_to_update"], false);
    ExpectScopedContextsAndSessions(p.run);
}

TEST(ProbeSequence, AccelerationSwitchedOffInTheDriver) {
    const Probe p = RunNvprobe(std::string("fail-cuinit"));
    EXPECT_EQ(p.answers["acceleration_disabled_by_driver"], true);
    // NVDEC still loads; NVENC is refused before its library is touched.
    EXPECT_TRUE(Loaded(p.run, "libnvcuvid.so.1"));
    EXPECT_FALSE(Loaded(p.run, "libnvidia-encode.so.1"));
    const std::vector<std::string> afterCuda(
        std::find(p.log.begin(), p.log.end(), "I Nothing helps to load Cuda DLL.") + 1,
        std::find(p.log.begin(), p.log.end(), "I Status of NVidia GPU Acceleration:"));
    // No device is chosen; the decoder queries then ask the uninitialised driver for a
    // context, once for the codecs and once for the limits, and get none.
    EXPECT_THAT(afterCuda, ElementsAre("W CUDA is not supported, NVENC encoder check impossible.",
                                       "I Cannot load nvEncodeAPI.dll",
                                       "W Creating of cuda context failed. NVDEC is unavailable.",
                                       "W Creating of cuda context failed. NVDEC is unavailable."));
    EXPECT_EQ(p.answers["decoder_codecs"], nlohmann::json::object());
    EXPECT_EQ(p.answers["encoder_codecs"], nlohmann::json::array());
    EXPECT_THAT(p.log, Contains("I   GPU Acceleration is disabled in driver options"));
    ExpectScopedContextsAndSessions(p.run);
}

// An old board on an old driver: the name as drivers of that time reported it, no NVENC
// on the chip, CUDA 8.1, and a driver version known to be bad.
TEST(ProbeSequence, WholeLogOfAnOldBoardWithManuallyDisabledDecoders) {
    nlohmann::json gpu = Gpu("GeForce GT 710", false, {"h264"});
    gpu["compute_capability"] = "3.5";
    nlohmann::json profile = Machine({gpu});
    profile["nvml"]["driver_version"] = "461.09";
    profile["cuda"]["driver_api_version"] = 8100;
    const Probe p = RunNvprobe(profile);
    EXPECT_THAT(p.log,
                ElementsAreArray({
                    "I Successfully initialize NVAPI",
                    "I Found Nvidia GPU(s): GeForce GT 710",
                    "I Loaded NVENC version 12.1",
                    // Once while scoring the device, once for its codecs, once for its limits.
                    "E Failed to open NVENC session",
                    "E Failed to open NVENC session",
                    "E Failed to open NVENC session",
                    "I Status of NVidia GPU Acceleration:",
                    "I   Display driver version: 46109",
                    "I   Driver API version: available, driver API version 8100",
                    "I   GPU Acceleration is enabled in driver options",
                    "I   Device: GeForce GT 710",
                    "I   Nvidia encoder: not found",
                    "I   NVENC capabilities:",
                    "I   Nvidia decoder: available",
                    "I     NVDEC supports: h264 with pixfmts yuv420p, nv12, nv21",
                    "I   NVDEC capabilities:",
                    "I     h264: min width: 48, max width: 4096, min height: 16, max height: 4096",
                    "I   Manually disabled NVDEC decoders: ",
                    "I     hevc",
                }));
    EXPECT_EQ(p.answers["need_to_update"], true);
    EXPECT_EQ(p.answers["acceleration_available"], false);
    EXPECT_EQ(p.answers["support_can_be_improved"], true);
    ExpectScopedContextsAndSessions(p.run);
}

// Runs probe_client under the profile and checks what every host may rely on: one
// probe for all threads, the same answers on every thread, and no driver call once every
// thread has its manager (the queries only read the record).
void ExpectOneProbeAndQuietQueries(const std::string& profile, const std::string& mode,
                                   bool reportExpected) {
    const SimResult run = RunUnderSim(profile, {ToolPath("probe_client"), "32", mode});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto out = nlohmann::json::parse(run.out);
    EXPECT_EQ(out["distinct_instances"], 1);
    EXPECT_EQ(out["distinct_answers"], 1);

    const auto log = LogLines(out["log"]);
    EXPECT_EQ(std::count(log.begin(), log.end(), "I Status of NVidia GPU Acceleration:"),
              reportExpected ? 1 : 0);
    EXPECT_LE(run.Calls("nvmlInit_v2").size(), 1u);

    auto marker = std::find_if(run.journal.begin(), run.journal.end(),
                               [](const JournalEntry& e) { return e.call == "probe-finished"; });
    ASSERT_NE(marker, run.journal.end());
    for (auto it = marker + 1; it != run.journal.end(); ++it)
        EXPECT_EQ(it->call, "unload") << it->raw;
    if (!run.aliveAtExit.empty())
        ExpectScopedContextsAndSessions(run);
}

TEST(ProbeSequence, RacingFirstUseProbesOnceAgainstASlowDriver) {
    nlohmann::json profile = BundledProfile("ampere-ga102");
    profile["latency_ms"] = {{"cuInit", 200}};
    const std::string slow = WriteTempProfile(profile);
    for (const char* mode : {"mixed", "init-one"}) {
        SCOPED_TRACE(mode);
        ExpectOneProbeAndQuietQueries(slow, mode, true);
    }
}

TEST(ProbeSequence, NoQueryCallsTheDriverAfterTheProbe) {
    struct Case {
        const char* profile;
        bool reportExpected;
    };
    const Case cases[] = {
        {"multi-4gpu", true},  {"fail-context", true},      {"fail-nvenc-12-0", true},
        {"fail-cuinit", true}, {"fail-cuda-missing", true}, {"fail-nvdec-no-caps", true},
        {"fail-nvml", false},  {"no-nvidia", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        ExpectOneProbeAndQuietQueries(c.profile, "init-one", c.reportExpected);
    }
}

}  // namespace
}  // namespace Zentho::Test
