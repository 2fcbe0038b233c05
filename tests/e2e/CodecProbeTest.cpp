// NVENC and NVDEC probing in real nvprobe processes under the driver simulator: the log
// records, the answers, and the contexts and encoder sessions the journal shows.

#include <algorithm>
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

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const char kRtx3080[] = "NVIDIA GeForce RTX 3080";

// The NVENC caps queries of a run, as "codec cap".
std::vector<std::string> CapsQueries(const ProbeRun& probe) {
    std::vector<std::string> queries;
    for (const auto& e : probe.ProbeCalls("nvEncGetEncodeCaps"))
        queries.push_back(e.args.at("codec") + " " + e.args.at("cap"));
    return queries;
}

// The decoder limits the manager starts from, as the host sees them (nvprobe says "default").
const json kDefaultDecoderRestrictions = [] {
    json limits = {
        {"h264",
         {{"min_width", 48}, {"max_width", 4096}, {"min_height", 16}, {"max_height", 4096}}},
        {"hevc",
         {{"min_width", 144}, {"max_width", 4096}, {"min_height", 144}, {"max_height", 2304}}},
        {"mjpeg",
         {{"min_width", 64}, {"max_width", 32768}, {"min_height", 64}, {"max_height", 16384}}},
        {"mpeg1video",
         {{"min_width", 48}, {"max_width", 4080}, {"min_height", 16}, {"max_height", 4080}}},
        {"mpeg2video",
         {{"min_width", 48}, {"max_width", 4080}, {"min_height", 16}, {"max_height", 4080}}},
        {"mpeg4",
         {{"min_width", 48}, {"max_width", 2032}, {"min_height", 16}, {"max_height", 2032}}},
        {"vp8",
         {{"min_width", 144}, {"max_width", 8192}, {"min_height", 144}, {"max_height", 8192}}},
        {"vp9",
         {{"min_width", 144}, {"max_width", 8192}, {"min_height", 144}, {"max_height", 8192}}},
        {"vc1", {{"min_width", 48}, {"max_width", 2032}, {"min_height", 16}, {"max_height", 2032}}},
        {"av1",
         {{"min_width", 128}, {"max_width", 8192}, {"min_height", 128}, {"max_height", 8192}}},
    };
    for (auto& [codec, limit] : limits.items()) limit["source"] = "default";
    return limits;
}();

const json kNothingIn10Bit = {{"h264", false}, {"av1", false}};

TEST(CodecProbe, NvencMaximum120IsRefusedButItsTableStaysForTheQueries) {
    const ProbeRun probe = RunProbe("fail-nvenc-12-0");

    EXPECT_TRUE(InOrder(
        probe.log,
        {"I Loaded NVENC version 12.0", "E Driver does not support the required NVENC API version",
         "I Cannot load nvEncodeAPI.dll", "E Failed to create NVENC instance"}));
    // One refused instance per query: the scored device, the codec set, the capabilities.
    EXPECT_THAT(probe.Problems(), ElementsAre("E Driver does not support the required NVENC API "
                                              "version",
                                              "E Failed to create NVENC instance",
                                              "E Failed to create NVENC instance",
                                              "E Failed to create NVENC instance"));
    EXPECT_FALSE(probe.Answer("encoder_available"));
    EXPECT_THAT(probe.Answer("encoder_codecs"), IsEmpty());
    EXPECT_EQ(probe.Answer("encoder_10bit"), kNothingIn10Bit);
    EXPECT_TRUE(probe.Answer("decoder_available")) << "NVDEC does not depend on NVENC";

    // The version refusal keeps the library: the queries still reach its entry points.
    EXPECT_EQ(probe.ProbeCalls("NvEncodeAPIGetMaxSupportedVersion").size(), 1u);
    EXPECT_EQ(probe.ProbeCalls("NvEncodeAPICreateInstance").size(), 3u);
    EXPECT_FALSE(probe.run.Called("nvEncOpenEncodeSessionEx"));
    ExpectScopedContextsAndSessions(probe.run);
}

TEST(CodecProbe, RefusedInstanceOrSessionLeavesNvencWithoutCodecs) {
    struct Case {
        const char* profile;
        const char* error;
        bool sessionsTried;
    };
    const Case cases[] = {
        {"fail-nvenc-instance", "E Failed to create NVENC instance", false},
        {"fail-nvenc-session", "E Failed to open NVENC session", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        const ProbeRun probe = RunProbe(c.profile);

        EXPECT_TRUE(InOrder(probe.log, {"I Loaded NVENC version 12.1", c.error}));
        EXPECT_THAT(probe.Problems(), ElementsAre(c.error, c.error, c.error));
        EXPECT_THAT(probe.Starting("I Cannot load nvEncodeAPI.dll"), IsEmpty());
        EXPECT_FALSE(probe.Answer("encoder_available"));
        EXPECT_THAT(probe.Answer("encoder_codecs"), IsEmpty());
        EXPECT_EQ(probe.Answer("encoder_10bit"), kNothingIn10Bit);
        EXPECT_EQ(probe.ProbeCalls("nvEncOpenEncodeSessionEx").size(), c.sessionsTried ? 3u : 0u);
        EXPECT_FALSE(probe.run.Called("nvEncDestroyEncoder")) << "no session was open";
        EXPECT_FALSE(probe.run.Called("nvEncGetEncodeGUIDCount"));
        ExpectScopedContextsAndSessions(probe.run);
    }
}

TEST(CodecProbe, FailingVersionQueryRefusesNvencButKeepsItsTable) {
    json profile = BundledProfile("ada-ad102");
    profile["faults"] = {{{"call", "NvEncodeAPIGetMaxSupportedVersion"},
                          {"kind", "error"},
                          {"result", "NV_ENC_ERR_GENERIC"}}};
    const ProbeRun probe = RunProbe(WriteTempProfile(profile));

    // glog hands the text to its sinks without the line feed it ends in.
    EXPECT_THAT(probe.Problems(), ElementsAre("E Failed to get max API version"));
    EXPECT_TRUE(
        InOrder(probe.log, {"E Failed to get max API version", "I Cannot load nvEncodeAPI.dll"}));
    EXPECT_THAT(probe.Starting("I Loaded NVENC version "), IsEmpty());
    // The queries run on whatever table is loaded, and this driver answers them.
    EXPECT_EQ(probe.Answer("encoder_codecs"), json({"av1", "h264"}));
    ExpectScopedContextsAndSessions(probe.run);
}

// The set and the 10-bit answers come from two sessions; when only the first of the
// chosen device's fails, 10-bit encoding is never claimed for a codec the set lacks.
TEST(CodecProbe, TenBitOnlyForOfferedCodecsWhenOneSessionFails) {
    json profile = BundledProfile("ada-ad102");
    // Session 1 scores the device, 2 lists its codecs, 3 reads their capabilities.
    profile["faults"] = {{{"call", "nvEncOpenEncodeSessionEx"},
                          {"kind", "error"},
                          {"result", "NV_ENC_ERR_OUT_OF_MEMORY"},
                          {"nth", 2}}};
    const ProbeRun probe = RunProbe(WriteTempProfile(profile));

    EXPECT_THAT(probe.Problems(), ElementsAre("E Failed to open NVENC session"));
    EXPECT_EQ(probe.ProbeCalls("nvEncOpenEncodeSessionEx").size(), 3u);
    // The third session did ask about 10 bits, and AV1 has them on this GPU.
    EXPECT_THAT(CapsQueries(probe), testing::Contains("av1 SUPPORT_10BIT_ENCODE"));
    EXPECT_THAT(probe.Answer("encoder_codecs"), IsEmpty());
    EXPECT_FALSE(probe.Answer("encoder_available").get<bool>());
    EXPECT_EQ(probe.Answer("encoder_10bit"), kNothingIn10Bit);
    ExpectScopedContextsAndSessions(probe.run);
}

TEST(CodecProbe, NvencWithoutVersionEntryOrCodecGuidsEncodesNothing) {
    struct Case {
        const char* profile;
        std::vector<std::string> problems;
        size_t instances;  // NvEncodeAPICreateInstance calls
        size_t sessions;   // sessions opened, and destroyed
    };
    const Case cases[] = {
        // The loader gives the library back: no table, so no query asks NVENC anything.
        {"fail-nvenc-no-max-version", {}, 0, 0},
        // One line per query that reached the GUID list.
        {"fail-no-encoder-guids",
         {"E No encoder GUIDs found", "E No encoder GUIDs found", "E No encoder GUIDs found"},
         3,
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        const ProbeRun probe = RunProbe(c.profile);

        EXPECT_EQ(probe.Problems(), c.problems);
        EXPECT_THAT(probe.Starting("I Loaded NVENC version "),
                    ::testing::SizeIs(c.instances ? 1 : 0));
        EXPECT_THAT(probe.Starting("I Cannot load nvEncodeAPI.dll"),
                    ::testing::SizeIs(c.instances ? 0 : 1));
        EXPECT_FALSE(probe.Answer("encoder_available"));
        EXPECT_THAT(probe.Answer("encoder_codecs"), IsEmpty());
        EXPECT_EQ(probe.Answer("encoder_10bit"), kNothingIn10Bit);
        EXPECT_EQ(probe.ProbeCalls("NvEncodeAPICreateInstance").size(), c.instances);
        EXPECT_EQ(probe.ProbeCalls("nvEncDestroyEncoder").size(), c.sessions);
        EXPECT_FALSE(probe.run.Called("nvEncGetEncodeCaps"));
        ExpectScopedContextsAndSessions(probe.run);
    }
}

TEST(CodecProbe, DriverListingH264HevcAndAv1EncodesTheTwoWithRows) {
    const ProbeRun probe = RunProbe("ada-ad102");

    EXPECT_EQ(probe.Answer("encoder_codecs"), json({"av1", "h264"}));
    EXPECT_TRUE(probe.Answer("encoder_available"));
    EXPECT_EQ(probe.Answer("encoder_10bit"), json({{"h264", false}, {"av1", true}}));
    EXPECT_TRUE(InOrder(
        probe.log,
        {"I     NVENC supports: av1", "I     NVENC supports: h264", "I   NVENC capabilities:",
         "I     av1: min width: 0, max width: 8192, min height: 0, max height: 8192",
         "I     h264: min width: 0, max width: 4096, min height: 0, max height: "
         "4096",
         "I   Nvidia decoder: available"}));
    // HEVC, although listed, matches no row: never asked about, so its encoder limits are
    // still the defaults and it has no 10-bit entry.
    EXPECT_THAT(CapsQueries(probe),
                ElementsAre("h264 WIDTH_MAX", "h264 HEIGHT_MAX", "h264 SUPPORT_10BIT_ENCODE",
                            "av1 WIDTH_MAX", "av1 HEIGHT_MAX", "av1 SUPPORT_10BIT_ENCODE"));
    EXPECT_THAT(probe.Starting("I     hevc:"), IsEmpty());
    EXPECT_THAT(probe.Problems(), IsEmpty());
    ExpectScopedContextsAndSessions(probe.run);
}

TEST(CodecProbe, FailingWidthQueryKeepsTheDefaultLimitButStores10Bit) {
    // H.264 limits that differ from the default {0, 4096, 0, 4096}, and 10-bit support.
    json machine = BundledProfile("ada-ad102");
    json& h264 = machine["gpus"][0]["nvenc"]["codecs"][0];
    ASSERT_EQ(h264["codec"], "h264");
    h264["caps"]["WIDTH_MAX"] = 3840;
    h264["caps"]["HEIGHT_MAX"] = 2160;
    h264["caps"]["SUPPORT_10BIT_ENCODE"] = 1;

    struct Case {
        const char* name;
        bool widthFails;
        const char* h264Line;
        std::vector<std::string> h264Queries;
    };
    const Case cases[] = {
        {"answered",
         false,
         "I     h264: min width: 0, max width: 3840, min height: 0, max height: 2160",
         {"h264 WIDTH_MAX NV_ENC_SUCCESS", "h264 HEIGHT_MAX NV_ENC_SUCCESS",
          "h264 SUPPORT_10BIT_ENCODE NV_ENC_SUCCESS"}},
        {"width fails",
         true,
         "I     h264: min width: 0, max width: 4096, min height: 0, max height: 4096",
         {"h264 WIDTH_MAX NV_ENC_ERR_INVALID_PARAM", "h264 SUPPORT_10BIT_ENCODE NV_ENC_SUCCESS"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json profile = machine;
        // Only the capabilities query asks for caps, and width first: the first H.264 caps
        // call is the width query.
        if (c.widthFails)
            profile["faults"] = {{{"call", "nvEncGetEncodeCaps"},
                                  {"kind", "error"},
                                  {"result", "NV_ENC_ERR_INVALID_PARAM"},
                                  {"match", {{"codec", "h264"}}},
                                  {"nth", 1}}};
        const ProbeRun probe = RunProbe(WriteTempProfile(profile));

        EXPECT_THAT(probe.Starting("I     h264: min width: 0,"), ElementsAre(c.h264Line));
        EXPECT_THAT(probe.Starting("I     av1: min width: 0,"),
                    ElementsAre("I     av1: min width: 0, max width: 8192, min height: 0, max "
                                "height: 8192"));
        EXPECT_EQ(probe.Answer("encoder_10bit"), json({{"h264", true}, {"av1", true}}));
        EXPECT_EQ(probe.Answer("encoder_codecs"), json({"av1", "h264"}));
        std::vector<std::string> h264Queries;
        for (const auto& e : probe.ProbeCalls("nvEncGetEncodeCaps"))
            if (e.args.at("codec") == "h264")
                h264Queries.push_back("h264 " + e.args.at("cap") + " " + e.result);
        EXPECT_EQ(h264Queries, c.h264Queries);
        EXPECT_THAT(probe.Problems(), IsEmpty());
        ExpectScopedContextsAndSessions(probe.run);
    }
}

TEST(CodecProbe, GuidCountsFromTheDriverBoundTheListButNeverOverrunIt) {
    struct Case {
        const char* name;
        const char* call;
        long long count;
        json codecs;
        const char* capacity;  // the size every list call is given
    };
    const Case cases[] = {
        // The driver offers three codecs but counted two: only the two that fit are read.
        {"count below the list", "nvEncGetEncodeGUIDCount", 2, {"h264"}, "2"},
        // A count no driver has: the list is sized at the bound, not at four billion.
        {"absurd count", "nvEncGetEncodeGUIDCount", 2147483647, {"av1", "h264"}, "64"},
        // The list call claims more than the list holds: only what fits is read.
        {"list count above the list", "nvEncGetEncodeGUIDs", 1000, {"av1", "h264"}, "3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json profile = BundledProfile("ada-ad102");
        profile["faults"] = {{{"call", c.call}, {"kind", "count"}, {"value", c.count}}};
        const ProbeRun probe = RunProbe(WriteTempProfile(profile));

        EXPECT_EQ(probe.Answer("encoder_codecs"), c.codecs);
        const auto lists = probe.ProbeCalls("nvEncGetEncodeGUIDs");
        EXPECT_EQ(lists.size(), 3u);
        for (const auto& e : lists) EXPECT_EQ(e.args.at("size"), c.capacity) << e.raw;
        EXPECT_THAT(probe.Problems(), IsEmpty());
        ExpectScopedContextsAndSessions(probe.run);
    }
}

TEST(CodecProbe, NvdecWithoutCapsQueryIsTooOldAndNeverProbed) {
    const ProbeRun probe = RunProbe("fail-nvdec-no-caps");

    EXPECT_TRUE(InOrder(probe.log, {"E Nvidia driver is too old to perform a capability check. "
                                    "Minimum required version is 37866",
                                    "I Cannot load nvcuvid.dll", "I Loaded NVENC version 12.1"}));
    EXPECT_THAT(probe.Problems(), ElementsAre("E Nvidia driver is too old to perform a capability "
                                              "check. Minimum required version is 37866"));
    EXPECT_FALSE(probe.Answer("decoder_available"));
    EXPECT_THAT(probe.Answer("decoder_codecs"), IsEmpty());
    EXPECT_EQ(probe.Answer("decoder_restrictions"), kDefaultDecoderRestrictions);
    EXPECT_TRUE(probe.Answer("encoder_available")) << "NVENC does not depend on NVDEC";

    // Every context belongs to an encoder query: the decoder queries made none.
    std::set<std::string> contexts, withSession;
    for (const auto& e : probe.ProbeCalls("cuCtxCreate_v2")) contexts.insert(e.args.at("ctx"));
    for (const auto& e : probe.ProbeCalls("nvEncOpenEncodeSessionEx"))
        withSession.insert(e.args.at("ctx"));
    EXPECT_EQ(contexts, withSession);
    EXPECT_FALSE(probe.run.Called("cuvidGetDecoderCaps"));
    ExpectScopedContextsAndSessions(probe.run);
}

TEST(CodecProbe, ContextThatCannotBeCreatedWarnsOncePerQuery) {
    // The same failure on two GPUs: the device scoring warns once per device and query.
    json twoGpus = BundledProfile("fail-context");
    json second = twoGpus["gpus"][0];
    second["pci_address"] = "0000:02:00.0";
    twoGpus["gpus"].push_back(second);
    json pci = twoGpus["pci"].back();
    pci["address"] = "0000:02:00.0";
    twoGpus["pci"].push_back(pci);

    const std::string decoder = "W Creating of cuda context failed. NVDEC is unavailable.";
    const std::string encoder = "W Creating of cuda context failed. NVENC is unavailable.";
    const std::string encoderCaps =
        "W Creating of cuda context failed during NVENC capabilities query.";
    struct Case {
        const char* name;
        std::string profile;
        std::vector<std::string> problems;
    };
    const Case cases[] = {
        {"one GPU", "fail-context", {decoder, encoder, encoder, decoder, decoder, encoderCaps}},
        {"two GPUs",
         WriteTempProfile(twoGpus),
         {decoder, encoder, decoder, encoder, encoder, decoder, decoder, encoderCaps}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProbeRun probe = RunProbe(c.profile);

        EXPECT_EQ(probe.Problems(), c.problems);
        EXPECT_FALSE(probe.Answer("encoder_available"));
        EXPECT_FALSE(probe.Answer("decoder_available"));
        EXPECT_THAT(probe.Answer("decoder_codecs"), IsEmpty());
        EXPECT_EQ(probe.Answer("decoder_restrictions"), kDefaultDecoderRestrictions);
        EXPECT_EQ(probe.Answer("encoder_10bit"), kNothingIn10Bit);
        EXPECT_EQ(probe.ProbeCalls("cuCtxCreate_v2").size(), c.problems.size());
        EXPECT_FALSE(probe.run.Called("NvEncodeAPICreateInstance")) << "no session without context";
        EXPECT_FALSE(probe.run.Called("cuvidGetDecoderCaps"));
        ExpectScopedContextsAndSessions(probe.run);
    }
}

TEST(CodecProbe, CodecSupportedOnlyAt8Bit420DecodesToThePlanar420SoftwareFormats) {
    json machine = BundledProfile("ada-ad102");
    machine["gpus"][0]["nvdec"] = {{{"codec", "h264"},
                                    {"chroma", "420"},
                                    {"bit_depths", {8}},
                                    {"min_width", 64},
                                    {"min_height", 32},
                                    {"max_width", 4096},
                                    {"max_height", 2304},
                                    {"output_formats", {"nv12"}}}};
    const ProbeRun probe = RunProbe(WriteTempProfile(machine));

    EXPECT_EQ(probe.Answer("decoder_codecs"), json({{"h264", {"yuv420p", "nv12", "nv21"}}}));
    EXPECT_TRUE(probe.Answer("decoder_available"));
    json restrictions = kDefaultDecoderRestrictions;
    restrictions["h264"] = {{"min_width", 64},
                            {"max_width", 4096},
                            {"min_height", 32},
                            {"max_height", 2304},
                            {"source", "probed"}};
    EXPECT_EQ(probe.Answer("decoder_restrictions"), restrictions);

    // Each codec is asked once per chroma format and depth that has a known software
    // format (4:2:0 at 8, 9, 10, 12, 16; 4:2:2 at 8, 10, 16; 4:4:4 at 8, 10, 12, 16), by
    // the device scoring and by the codec probe; the limits probe asks 4:2:0 8-bit once.
    const std::vector<std::string> groups = {"1/8",  "1/9",  "1/10", "1/12", "1/16", "2/8",
                                             "2/10", "2/16", "3/8",  "3/10", "3/12", "3/16"};
    std::vector<std::string> expected = groups;
    expected.insert(expected.end(), groups.begin(), groups.end());
    expected.push_back("1/8");
    std::map<std::string, std::vector<std::string>> asked;  // cudaVideoCodec → chroma/depth
    for (const auto& e : probe.ProbeCalls("cuvidGetDecoderCaps"))
        asked[e.args.at("codec")].push_back(e.args.at("chroma") + "/" + e.args.at("depth"));
    // H.264, JPEG, MPEG-1, MPEG-2, VP8, VP9, AV1: the seven codecs NVDEC is asked about.
    EXPECT_THAT(asked, ::testing::SizeIs(7));
    for (const auto& [codec, queries] : asked) {
        SCOPED_TRACE("cudaVideoCodec " + codec);
        EXPECT_EQ(queries, expected);
    }
    EXPECT_THAT(probe.Problems(), IsEmpty());
    ExpectScopedContextsAndSessions(probe.run);
}

}  // namespace
}  // namespace Zentho::Test
