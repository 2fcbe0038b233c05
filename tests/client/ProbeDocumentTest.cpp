// nvprobe's document as the module writes and reads it: the layout of its text, what a
// reading keeps and refuses, shapes made to slow a reader down, and the schema it answers to.

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Conf/IFormatCodecVideo.h"
#include "Proc/Codecs/NvidiaProbeClient/ProbeDocument.h"

namespace Zentho::Test {
namespace {

namespace ProbeDocument = Proc::ProbeDocument;
using Outcome = ProbeDocument::ReadResult::Outcome;
using Proc::ProbeAnswers;
using ::testing::HasSubstr;

// Answers with something in every field, text that needs escaping, and details of each kind.
ProbeAnswers Rich() {
    // Everything not set below keeps Baseline's value, so a field added to ProbeAnswers reaches
    // these tests with a value of its own only once it is set here too.
    ProbeAnswers a = ProbeDocument::Baseline();
    a.initialized = a.accelerationAvailable = a.encoderAvailable = a.decoderAvailable = true;
    a.gpuIndex = 1;
    a.encoderCodecs = {"h264", "hevc"};
    // The same three codecs as possibleEncoderCodecs below, in another order: the document follows
    // the order of that list, not the order given here.
    a.encoder10Bit = {{"hevc", true}, {"h264", false}, {"av1", false}};
    a.decoderCodecs = {{"vp9", {"yuv420p", "p010le"}}, {"h264", {"nv12"}}};
    a.decoderRestrictions = {{"h264", {48, 4096, 16, 4096}}, {"vc1", {1, 2, 3, 4}}};
    a.decoderRestrictionSources = {{"h264", "probed"}, {"vc1", "default"}};
    a.possibleDecoderCodecs = {"h264", "vp9"};
    a.possibleEncoderCodecs = {"h264", "hevc", "av1"};
    a.cudaVisibleDevices = "1";
    a.cudaVisibleDevicesTried = {"1", "0,1"};
    a.driverVersion = "535.104.05";
    a.cudaDriverApiVersion = 12020;
    a.cudaVersion = "12.2";
    a.kernelModuleApplies = true;
    a.kernelModuleVersionLine = "NVRM version: \"quoted\"\ttab \x01";
    a.nvmlInitResult = -3;
    // The last two bytes are one UTF-8 character. Dumped leaves non-ASCII text as it is, so Write
    // has to pass these bytes through unescaped as well.
    a.gpus = {"NVIDIA GeForce RTX 3080", "caf\xc3\xa9"};
    ProbeAnswers::CudaDevice device;
    device.ordinal = 1;
    device.name = "NVIDIA GeForce RTX 3080";
    device.chosen = true;
    device.encoderCodecs = {"h264"};
    device.score.encodesH264 = true;
    device.score.decodableCodecs = 7;
    // The default device comes first so that the filled one sits at index 1, which paths such as
    // /cuda_devices/1/ordinal in the broken-rule cases count on.
    a.cudaDevices = {ProbeAnswers::CudaDevice(), device};
    ProbeAnswers::Reason reason;
    reason.code = "cuda_init_failed";
    reason.text = "cuInit failed";
    // Each value is a piece of JSON, not plain text: a string carries its own quotes, while 100,
    // null and false go bare. Reading turns them into plain text in details, where
    // CUDA_ERROR_NO_DEVICE has no quotes.
    reason.detailsJson = {{"cuda_result", "\"CUDA_ERROR_NO_DEVICE\""},
                          {"cuda_result_code", "100"},
                          {"visible_devices_at_start", "null"},
                          {"hidden_gpus", "[\"a\",{\"b\":[1,2,{}],\"c\":[]}]"},
                          {"driver_update_helps", "false"}};
    a.reasons["cuda"] = reason;
    a.reasons["acceleration"] = {"no_driver", "no driver", {}, {}};
    a.log = {{"INFO", "Successfully initialize NVAPI"}, {"ERROR", "line\nbreak \\ slash"}};
    ProbeAnswers::GpuOffer offer;
    offer.ordinal = 1;
    offer.encoderAnswer = "answered";
    offer.decoderAnswer = "answered";
    offer.encoders["hevc"] = {8192, 8192, true};
    // A key in GUID form beside a codec's name: keys of encoders need not be names from
    // CodecOrder, and the round trip must bring this one back unchanged.
    offer.encoders["{12345678-9ABC-4DEF-8123-456789ABCDEF}"] = {4096, 2304, false};
    // Decoder offers are keyed by codec and then by chroma format. The two hevc sizes differ so
    // that the requirement test can tell which of them its message names.
    offer.decoders["hevc"]["420"] = {8192, 8192, {8, 10, 12}};
    offer.decoders["hevc"]["444"] = {4096, 4096, {8}};
    offer.decoders["vc1"]["420"] = {2032, 2032, {8}};
    // The second offer's ordinal equals gpuIndex, 1, which makes it the chosen GPU's offer.
    // UnmetRequirement draws on it for codecs outside the library's answers.
    a.gpuOffers = {ProbeAnswers::GpuOffer(), offer};
    return a;
}

// Parses the text and lets nlohmann write it again. ordered_json keeps the keys in the order they
// were read, so a difference from the input is one of layout, escaping or number format, not of
// sorting. Text that is not JSON throws and fails the test.
std::string Dumped(const std::string& text, int indent) {
    return nlohmann::ordered_json::parse(text).dump(
        indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

TEST(ProbeDocumentTest, TheTextIsLaidOutAsNlohmannLaysItOut) {
    const std::string compact = ProbeDocument::Write(Rich());
    // An indent of -1 is nlohmann's compact form, with no spaces or line breaks.
    EXPECT_EQ(compact, Dumped(compact, -1));
    EXPECT_EQ(ProbeDocument::Write(Rich(), 2), Dumped(compact, 2));
    // The third argument adds a top-level key whose value is ready JSON text. That text has to be
    // laid out at the document's indent too, so the expected form is made from the compact one
    // instead of being pasted in as given.
    EXPECT_EQ(
        ProbeDocument::Write(Rich(), 4, {{"cache", "{\"cached\":true,\"age_ms\":3}"}}),
        Dumped(ProbeDocument::Write(Rich(), -1, {{"cache", "{\"cached\":true,\"age_ms\":3}"}}), 4));
    EXPECT_EQ(ProbeDocument::Write(ProbeDocument::Baseline(), 2),
              Dumped(ProbeDocument::Write(ProbeDocument::Baseline()), 2));
}

TEST(ProbeDocumentTest, WhatIsWrittenIsReadBackWhole) {
    const std::string written = ProbeDocument::Write(Rich());
    ProbeAnswers read;
    const ProbeDocument::ReadResult result = ProbeDocument::Read(written, read);
    ASSERT_TRUE(result.ok()) << result.why;
    // Comparing the two texts covers each field that Write puts out without needing an equality
    // operator. A field lost on both sides would not show here, so single values are checked
    // below.
    EXPECT_EQ(ProbeDocument::Write(read), written);
    const ProbeAnswers::Reason& cuda = read.reasons.at("cuda");
    EXPECT_EQ(cuda.details.at("cuda_result"), "CUDA_ERROR_NO_DEVICE");
    EXPECT_EQ(cuda.details.at("cuda_result_code"), "100");
    EXPECT_EQ(cuda.details.at("hidden_gpus"), "[\"a\",{\"b\":[1,2,{}],\"c\":[]}]");
    EXPECT_EQ(cuda.details.count("visible_devices_at_start"), 0u) << "null says nothing";
    // Rich gives vc1 the limits 1, 2, 3, 4, all different, so a reader that swapped two of them
    // would be caught.
    EXPECT_EQ(read.decoderRestrictions.at("vc1").maxHeight, 4u);
    EXPECT_EQ(read.nvmlInitResult, -3);
    EXPECT_EQ(read.cudaDevices.size(), 2u);
    // An ASSERT, because the next line indexes element 1 and must not run on a shorter list.
    ASSERT_EQ(read.gpuOffers.size(), 2u);
    const ProbeAnswers::GpuOffer& offer = read.gpuOffers[1];
    EXPECT_EQ(offer.decoders.at("hevc").at("444").bitDepths, std::vector<int>{8});
    EXPECT_EQ(offer.decoders.at("hevc").at("420").maxWidth, 8192u);
    EXPECT_EQ(offer.encoders.at("{12345678-9ABC-4DEF-8123-456789ABCDEF}").maxHeight, 2304u);
}

// The orders nvprobe has always written its objects in: the text stays as it was.
TEST(ProbeDocumentTest, ObjectsKeepTheOrdersNvprobeWrites) {
    using Conf::IFormatCodecVideo;
    // The parentheses around the expected vector keep the commas inside its braces from being
    // taken as separators of the macro's arguments.
    EXPECT_EQ(ProbeDocument::CodecOrder(),
              (std::vector<std::string>{
                  IFormatCodecVideo::CODEC_ID_H264, IFormatCodecVideo::CODEC_ID_H265,
                  IFormatCodecVideo::CODEC_ID_AV1, IFormatCodecVideo::CODEC_ID_VP8,
                  IFormatCodecVideo::CODEC_ID_VP9, IFormatCodecVideo::CODEC_ID_MPEG1VIDEO,
                  IFormatCodecVideo::CODEC_ID_MPEG2VIDEO, IFormatCodecVideo::CODEC_ID_MPEG4,
                  IFormatCodecVideo::CODEC_ID_MJPEG, IFormatCodecVideo::CODEC_ID_VC1}));
    ProbeAnswers a = Rich();
    // This order is neither alphabetical (av1, h264, hevc) nor CodecOrder's (h264, hevc, av1), so
    // only a writer that follows possibleEncoderCodecs gives hevc, av1, h264.
    a.possibleEncoderCodecs = {"hevc", "av1", "h264"};
    // Plain nlohmann::json would sort the keys by name and hide the order under test.
    const auto document = nlohmann::ordered_json::parse(ProbeDocument::Write(a));
    // The document is const, and nlohmann does not allow looking up an absent key in a const
    // object, so the names passed here must be in the document.
    const auto keys = [&document](const char* object) {
        std::vector<std::string> order;
        for (const auto& item : document[object].items()) order.push_back(item.key());
        return order;
    };
    EXPECT_THAT(keys("encoder_10bit"), ::testing::ElementsAre("hevc", "av1", "h264"))
        << "the possible encoders' order";
    // Rich lists vp9 first, so h264 coming out first shows that the order is not the one of
    // insertion.
    EXPECT_THAT(keys("decoder_codecs"), ::testing::ElementsAre("h264", "vp9")) << "by name";
    EXPECT_THAT(keys("decoder_restrictions"), ::testing::ElementsAre("h264", "vc1"))
        << "the codecs' order";
    EXPECT_THAT(keys("reasons"), ::testing::ElementsAre("acceleration", "cuda"))
        << "the capabilities' order";
}

// A document that differs from a valid one in one place.
std::string Changed(const std::string& at, const nlohmann::ordered_json& value) {
    // The place is a JSON pointer: /cuda_devices/1/ordinal is the ordinal of the second device. A
    // misspelt last key would be added as a new one instead of failing, and Read skips unknown
    // keys, so the path must match the document exactly.
    auto document = nlohmann::ordered_json::parse(ProbeDocument::Write(Rich()));
    document[nlohmann::ordered_json::json_pointer(at)] = value;
    return document.dump();
}

TEST(ProbeDocumentTest, EachBrokenRuleIsNamedByItsField) {
    // Several cases break more than one rule and so fix which is reported. A bare schema version 2
    // is named as newer although the other keys are absent, a doubled key is named although
    // schema_version is absent, and forty nested lists are named for their depth, not for being a
    // list.
    const struct {
        const char* name;
        // The too-large text holds kMaxDocumentBytes letters plus eight bytes of JSON around them,
        // so it is over the limit by eight.
        std::string text;
        Outcome outcome;
        // Only a part of the message: gpu_index, for one, leaves out how 1e300 is spelled.
        const char* why;
    } cases[] = {
        {"schema-float", Changed("/schema_version", 1.0), Outcome::Unreadable,
         "schema_version is 1.0, expected an integer"},
        {"newer-schema", Changed("/schema_version", 2), Outcome::Unreadable,
         "schema version 2, this client reads 1"},
        {"newer-schema-other-keys", "{\"schema_version\":2}", Outcome::Unreadable,
         "schema version 2"},
        {"missing", "{\"schema_version\":1}", Outcome::Unreadable, "version is missing"},
        {"size-float", Changed("/decoder_restrictions/h264/min_width", 48.0), Outcome::Unreadable,
         "decoder_restrictions.h264.min_width is 48.0"},
        {"count-float-huge", Changed("/gpu_index", 1e300), Outcome::Unreadable, "gpu_index is"},
        {"unsigned-past-int", Changed("/cuda_devices/1/ordinal", 18446744073709551615ull),
         Outcome::Unreadable, "cuda_devices[1].ordinal is 18446744073709551615"},
        {"nested-missing", Changed("/cuda_devices/1/score", nlohmann::ordered_json::object()),
         Outcome::Unreadable, "cuda_devices[1].score.encodes_hevc is missing"},
        {"empty-formats", Changed("/decoder_codecs/h264", nlohmann::ordered_json::array()),
         Outcome::Unreadable, "decoder_codecs.h264 is an empty list"},
        {"reason-code-empty", Changed("/reasons/cuda/code", ""), Outcome::Unreadable,
         "reasons.cuda.code is \"\", expected a non-empty string"},
        {"container-for-flag", Changed("/laptop", {1, 2}), Outcome::Unreadable,
         "laptop is a list, expected true or false"},
        {"not-an-object", "[{},{}]", Outcome::Unreadable, "the document is a list"},
        {"twice-in-unknown", "{\"x\":{\"a\":1,\"a\":2}}", Outcome::Unreadable,
         "the key \"a\" appears twice in one object"},
        {"deep", std::string(40, '[') + std::string(40, ']'), Outcome::Unreadable,
         "nested deeper than 32 levels"},
        {"not-json", "{\"schema_version\": 1,", Outcome::NotJson, "syntax error"},
        {"too-large", "{\"x\":\"" + std::string(ProbeDocument::kMaxDocumentBytes, 'a') + "\"}",
         Outcome::Unreadable, "more than the 1 MiB a document may take"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeAnswers read;
        const ProbeDocument::ReadResult result = ProbeDocument::Read(c.text, read);
        // The reason is printed on a mismatch, since the outcome alone does not tell which rule
        // fired.
        EXPECT_EQ(result.outcome, c.outcome) << result.why;
        EXPECT_THAT(result.why, HasSubstr(c.why));
    }
}

TEST(ProbeDocumentTest, KeysItDoesNotKnowAreSkippedWhereverTheyAre) {
    auto document = nlohmann::ordered_json::parse(ProbeDocument::Write(Rich()));
    // Unknown keys go in at the top level, in a device of a list, in a known nested object and in
    // a log record. The first has nested content, so skipping it means passing over a whole value
    // and not a single token.
    document["added_later"] = {{"deep", {1, 2, {{"x", nullptr}}}}};
    document["cuda_devices"][1]["vram_mib"] = 10240;
    document["kernel_module"]["loaded_files"] = {"a", "b"};
    document["log"][0]["thread"] = 7;
    ProbeAnswers read;
    const ProbeDocument::ReadResult result = ProbeDocument::Read(document.dump(), read);
    ASSERT_TRUE(result.ok()) << result.why;
    // Equal to the text without the additions: the unknown keys are dropped and the fields next to
    // them are undisturbed.
    EXPECT_EQ(ProbeDocument::Write(read), ProbeDocument::Write(Rich()));
}

// A budget spent after a number of looks: the reading stops there.
class CountedBudget : public ProbeDocument::Budget {
public:
    explicit CountedBudget(int looks) : m_left(looks) {}
    // Each call uses up a look. With 5 looks the first five calls answer false and the sixth
    // answers true, as does each later one.
    bool Spent() const override { return --m_left < 0; }

private:
    // Mutable because Spent is const in the interface, yet has to count.
    mutable int m_left;
};

// Shapes that held a reader with a parse callback for minutes: each is read in one pass, and
// a reading whose budget runs out stops.
TEST(ProbeDocumentTest, ShapesMadeToSlowAReaderAreReadInOnePassOrStoppedByTheBudget) {
    // Adds three bytes at a time until at most 16 remain below the limit. The last step overshoots
    // by two bytes at most, so the text stays within the size allowed and is not refused for being
    // too large.
    std::string objects = "[";
    while (objects.size() < ProbeDocument::kMaxDocumentBytes - 16) objects += "{},";
    // The last comma becomes the closing bracket, since JSON allows no trailing comma.
    objects.back() = ']';
    auto padded = nlohmann::ordered_json::parse(ProbeDocument::Write(Rich()));
    // An empty list marks the place for the padding, which is put into the text further down.
    padded["padding"] = nlohmann::ordered_json::array();
    std::string text = padded.dump();
    std::string pad;
    while (pad.size() + text.size() < ProbeDocument::kMaxDocumentBytes - 16) pad += "{},";
    pad.pop_back();
    // 11 is the length of "padding":[ with its quotes, colon and bracket, so the objects land just
    // inside the list.
    text.insert(text.find("\"padding\":[") + 11, pad);
    const struct {
        const char* name;
        std::string text;
        Outcome outcome;
    } cases[] = {
        {"array-of-objects", objects, Outcome::Unreadable},
        {"padded-unknown-key", text, Outcome::Read},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeAnswers read;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ProbeDocument::Read(c.text, read).outcome, c.outcome);
        // Loose on purpose, sanitizers included: minutes before, a few ms now.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        // Made anew for each case because it counts down, and only after the timed reading, which
        // runs without a budget.
        const CountedBudget budget(5);
        const ProbeDocument::ReadResult stopped = ProbeDocument::Read(c.text, read, &budget);
        // Spent wins over what the whole text would have given: the list ends as Spent here, not
        // as Unreadable.
        EXPECT_EQ(stopped.outcome, Outcome::Spent) << stopped.why;
    }
}

TEST(ProbeDocumentTest, ALogLineIsOneRecordWithinItsSize) {
    const struct {
        const char* name;
        std::string line;
        // Whether the line is accepted. The too-long line has kMaxLogLineBytes letters in its text
        // alone, so the JSON around them takes it past the limit.
        bool read;
    } cases[] = {
        {"record", "{\"severity\":\"WARNING\",\"text\":\"Calling cuInit\"}", true},
        {"extra-key", "{\"severity\":\"INFO\",\"text\":\"a\",\"thread\":3}", true},
        {"debug", "{\"severity\":\"DEBUG\",\"text\":\"a\"}", false},
        {"no-text", "{\"severity\":\"INFO\"}", false},
        {"two", "{\"severity\":\"INFO\",\"text\":\"a\"}{}", false},
        {"list", "[]", false},
        {"too-long",
         "{\"severity\":\"INFO\",\"text\":\"" + std::string(ProbeDocument::kMaxLogLineBytes, 'a') +
             "\"}",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeAnswers::LogRecord record;
        EXPECT_EQ(ProbeDocument::ReadLogRecord(c.line, record).ok(), c.read);
    }
}

TEST(ProbeDocumentTest, ARequirementIsJudgedByTheReasonsAndTheCodecsOffered) {
    ProbeAnswers a = Rich();
    EXPECT_EQ(ProbeDocument::UnmetRequirement(a, "cuda", ""), "cuInit failed");
    // An empty answer means the requirement is met. Rich gives reasons for cuda and acceleration
    // only, so nothing stands against the encoder.
    EXPECT_EQ(ProbeDocument::UnmetRequirement(a, "encoder", ""), "");
    EXPECT_EQ(ProbeDocument::UnmetRequirement(a, "encoder", "hevc"), "");
    // av1 is among the possible encoder codecs but not among encoderCodecs, so it was asked about
    // and not offered. The message lists encoderCodecs.
    EXPECT_EQ(ProbeDocument::UnmetRequirement(a, "encoder", "av1"),
              "NVENC does not offer av1 on the chosen GPU (it offers h264, hevc)");
    // Outside the library's answers, with what the chosen GPU (device 1) answered nvprobe.
    EXPECT_EQ(ProbeDocument::UnmetRequirement(a, "decoder", "vc1"),
              "the library does not ask NVDEC about vc1, so it never offers it; the chosen GPU "
              "offers it outside the library's answers (NVDEC decodes vc1 4:2:0 up to 2032x2032)");
    // The chroma formats are named together with the larger size: 8192x8192 comes from 4:2:0,
    // while 4:4:4 reaches only 4096x4096.
    EXPECT_EQ(ProbeDocument::UnmetRequirement(a, "decoder", "hevc"),
              "the library does not ask NVDEC about hevc, so it never offers it; the chosen GPU "
              "offers it outside the library's answers (NVDEC decodes hevc 4:2:0 and 4:4:4 up to "
              "8192x8192)");
    // No GPU offer in Rich has mpeg4, so the message ends without the part about the chosen GPU.
    EXPECT_EQ(ProbeDocument::UnmetRequirement(a, "decoder", "mpeg4"),
              "the library does not ask NVDEC about mpeg4, so it never offers it");
    // Once vc1 counts as asked about, the same question gets the plain refusal, and device 1's own
    // offer is no longer mentioned.
    a.possibleDecoderCodecs.push_back("vc1");
    EXPECT_EQ(ProbeDocument::UnmetRequirement(a, "decoder", "vc1"),
              "NVDEC does not offer vc1 on the chosen GPU (it offers h264, vp9)");
    // h264 is among the decoder codecs offered, yet the reason recorded for the capability decides
    // before the codec is looked at.
    a.reasons["decoder"] = {"nvdec_missing", "no NVDEC", {}, {}};
    EXPECT_EQ(ProbeDocument::UnmetRequirement(a, "decoder", "h264"), "no NVDEC");
}

// The installed schema describes the document this module writes, key for key.
TEST(ProbeDocumentTest, TheSchemaHoldsTheModulesKeys) {
    std::ifstream in(std::string(ZENTHO_SOURCE_DIR) + "/tools/nvprobe/nvprobe.schema.json");
    // An ASSERT, because parsing a stream that did not open would throw and hide the cause.
    ASSERT_TRUE(in) << "the schema is in the source tree";
    const nlohmann::json schema = nlohmann::json::parse(in);
    std::set<std::string> properties, required;
    for (const auto& item : schema["properties"].items()) properties.insert(item.key());
    for (const auto& key : schema["required"]) required.insert(key.get<std::string>());
    std::set<std::string> keys = {"cache"}, requiredKeys;  // "cache": nvprobe --cache's own
    for (const ProbeDocument::Key& key : ProbeDocument::Keys()) {
        keys.insert(key.name);
        if (key.required)
            requiredKeys.insert(key.name);
    }
    // Equal sets work both ways: a key added to the module but not to the schema fails, and so
    // does one left in the schema after the module dropped it.
    EXPECT_EQ(properties, keys);
    EXPECT_EQ(required, requiredKeys);
    EXPECT_EQ(schema["properties"]["schema_version"]["const"], ProbeDocument::kSchemaVersion);
    // The schema is stricter than Read, which skips unknown keys, so a new key has to be entered
    // in the schema as well.
    EXPECT_EQ(schema["additionalProperties"], false);
}

}  // namespace
}  // namespace Zentho::Test
