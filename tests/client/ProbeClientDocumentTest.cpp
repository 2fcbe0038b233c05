// What the probe client makes of the document a child prints, the same on both platforms
// (this source is built for Linux and for Windows, where it runs under Wine): the answers it
// carries, each broken rule of the schema named by its field, and documents shaped to hold
// the reader, which end within the deadline. The documents are written through the probe
// document's module: a baseline and its changes.

#include <chrono>
#include <future>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "DocumentStandIn.h"
#include "Proc/Codecs/NvidiaProbeClient/ProbeClient.h"
#include "Proc/Codecs/NvidiaProbeClient/ProbeDocument.h"
#include "support/ProbeAnswersBaseline.h"

namespace Zentho::Test {
namespace {

namespace ProbeDocument = Proc::ProbeDocument;
using Proc::OutOfProcessProbe;
using Proc::ProbeAnswers;
using ::testing::HasSubstr;
using Status = OutOfProcessProbe::Status;
using Json = nlohmann::ordered_json;

// Far longer than a stand-in takes, under Wine and sanitizers included.
constexpr std::chrono::seconds kGenerousTimeout(60);

// What the tests look for, with a reason the encoder is missing.
ProbeAnswers Answers() {
    ProbeAnswers a = ClientTestAnswers();
    ProbeAnswers::Reason reason;
    reason.code = "nvenc_codec_missing";
    reason.text = "NVENC offers no HEVC";
    reason.detailsJson = {{"hidden_gpus", "[\"a\",\"b\"]"}, {"driver_update_helps", "false"}};
    a.reasons["encoder"] = reason;
    return a;
}

OutOfProcessProbe ProbeWith(const std::string& document,
                            std::chrono::milliseconds timeout = kGenerousTimeout) {
    const DocumentStandIn standIn(document);
    return Proc::ProbeOutOfProcess(timeout, standIn.Path());
}

TEST(ProbeClientDocumentTest, TheAnswersOfTheDocumentAreCarried) {
    const OutOfProcessProbe probe =
        ProbeWith(ProbeDocument::Write(Answers(), 2, {{"added_later", "[1,{\"x\":null}]"}}));
    ASSERT_EQ(probe.status, Status::Answered) << probe.message;
    EXPECT_EQ(probe.gpuIndex, 1);
    EXPECT_EQ(probe.decoderCodecs.at("h264"), (std::vector<std::string>{"yuv420p", "nv12"}));
    EXPECT_EQ(probe.decoderRestrictions.at("h264").maxWidth, 4096u);
    EXPECT_EQ(probe.cudaVisibleDevices, std::optional<std::string>("1"));
    EXPECT_EQ(probe.reasons.at("encoder").details.at("hidden_gpus"), "[\"a\",\"b\"]");
    EXPECT_EQ(probe.reasons.at("encoder").details.at("driver_update_helps"), "false");
    EXPECT_EQ(probe.log, Answers().log);
    EXPECT_EQ(ProbeDocument::Write(probe), ProbeDocument::Write(Answers()))
        << "read whole, the key it does not know left out";
}

// A deadline so far off that adding it to the clock would overflow waits as long as the
// child takes, through the call and through the handle alike.
TEST(ProbeClientDocumentTest, ATimeoutTooLargeToAddIsNoTimeoutAtAll) {
    const DocumentStandIn standIn(ProbeDocument::Write(Answers()));
    const OutOfProcessProbe probe =
        Proc::ProbeOutOfProcess(std::chrono::milliseconds::max(), standIn.Path());
    EXPECT_EQ(probe.status, Status::Answered) << probe.message;
    auto handle = Proc::ProbeOutOfProcessAsync(std::chrono::milliseconds::max(), standIn.Path());
    EXPECT_EQ(handle.wait_for(std::chrono::milliseconds::max()), std::future_status::ready);
    EXPECT_EQ(handle.get().status, Status::Answered);
}

// A document that differs from a valid one in one place.
std::string Changed(const std::string& at, const Json& value) {
    Json document = Json::parse(ProbeDocument::Write(Answers()));
    document[Json::json_pointer(at)] = value;
    return document.dump();
}

// Each row breaks one rule of nvprobe's schema.
TEST(ProbeClientDocumentTest, ADocumentThatBreaksItsSchemaIsRefusedNamingTheField) {
    std::string duplicated = ProbeDocument::Write(Answers());
    duplicated.insert(1, "\"laptop\":true,");
    const struct {
        const char* name;
        std::string text;
        const char* message;
    } cases[] = {
        {"schema-true", Changed("/schema_version", true), "schema_version is true"},
        {"schema-fraction", Changed("/schema_version", 1.5), "schema_version is 1.5"},
        {"newer-schema", "{\"schema_version\": 2}", "schema version 2, this client reads 1"},
        {"keys-missing", "{\"schema_version\": 1}", "version is missing"},
        {"negative-index", Changed("/gpu_index", -1), "gpu_index is -1"},
        {"wide-size", Changed("/decoder_restrictions/h264/max_width", 4294967296LL),
         "decoder_restrictions.h264.max_width is 4294967296"},
        {"severity", Changed("/log/0/severity", "DEBUG"), "log[0].severity is \"DEBUG\""},
        {"source", Changed("/decoder_restrictions/h264/source", "guessed"),
         "decoder_restrictions.h264.source"},
        {"duplicate", duplicated, "the key \"laptop\" appears twice"},
        {"flag-as-number", Changed("/laptop", 0), "laptop is 0, expected true or false"},
        {"codec-twice", Changed("/encoder_codecs", {"h264", "h264"}), "encoder_codecs"},
        {"codecs-a-number", Changed("/encoder_codecs", 5), "encoder_codecs is 5"},
        // Nesting far deeper than a document goes is refused before it is built.
        {"deep", std::string(200000, '[') + std::string(200000, ']'), "nested deeper than"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const OutOfProcessProbe probe = ProbeWith(c.text);
        EXPECT_EQ(probe.status, Status::Failed);
        EXPECT_THAT(probe.message, HasSubstr("answered a document this client cannot read"));
        EXPECT_THAT(probe.message, HasSubstr(c.message));
    }
}

// `count` distinct keys of an object, as short as they can be, each with a value. Upper
// case, which no key of the document is.
std::string ManyKeys(int count) {
    std::string keys;
    for (int i = 0; i < count; ++i) {
        std::string key;
        for (int rest = i; key.empty() || rest > 0; rest /= 36)
            key += "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[rest % 36];
        keys += "\"" + key + "\":0,";
    }
    return keys;
}

// `{},` repeated to about `bytes`, without its last comma: what made a reader with a parse
// callback scan its container at every close, in time in the square of its length.
std::string EmptyObjects(size_t bytes) {
    std::string objects;
    while (objects.size() < bytes) objects += "{},";
    objects.pop_back();
    return objects;
}

// Documents shaped to hold the reader, each within the size a child may write: every call
// ends within its deadline (it took minutes when the reading was quadratic and outside it).
TEST(ProbeClientDocumentTest, DocumentsShapedForTheReaderEndWithinTheDeadline) {
    const std::string base = ProbeDocument::Write(Answers());
    std::string manyKeys = base;
    manyKeys.insert(1, ManyKeys(100000));
    std::string padded = base;
    padded.insert(1, "\"padding\":[" +
                         EmptyObjects(ProbeDocument::kMaxDocumentBytes - base.size() - 32) + "],");
    const struct {
        const char* name;
        std::string text;
        Status status;
        const char* message;
    } cases[] = {
        {"many-keys", manyKeys, Status::Answered, ""},
        {"padded-unknown-key", padded, Status::Answered, ""},
        {"array-of-objects", "[" + EmptyObjects(3000000) + "]", Status::Failed,
         "more than the 1 MiB a document may take"},
        {"array-within-size", "[" + EmptyObjects(ProbeDocument::kMaxDocumentBytes - 8) + "]",
         Status::Failed, "the document is a list, expected an object"},
    };
    // Generous: under Wine the stand-in's writing of 3 MB alone takes seconds. The reading
    // itself is measured in bench/document_reading.cpp.
    const auto timeout = std::chrono::seconds(30);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.status != Status::Answered ||
                    c.text.size() < ProbeDocument::kMaxDocumentBytes);
        const auto start = std::chrono::steady_clock::now();
        const OutOfProcessProbe probe = ProbeWith(c.text, timeout);
        EXPECT_EQ(probe.status, c.status) << probe.message;
        EXPECT_THAT(probe.message, HasSubstr(c.message));
        if (c.status == Status::Answered) {
            EXPECT_TRUE(probe.encoderAvailable);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, timeout);
    }
}

}  // namespace
}  // namespace Zentho::Test
