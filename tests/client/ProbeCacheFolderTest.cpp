// The cache folder's entries as the client stores and reads them, the same on both platforms
// (this source is built for Linux and for Windows, where it runs under Wine): what is stored
// comes back under the same fingerprint only, bytes of any kind included, readers never see a
// half-written entry, and an entry broken in one place is no entry. Who may read an entry is
// each platform's own test (ProbeCacheTest.cpp, ProbeCacheWindowsTest.cpp).

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CacheEntryText.h"
#include "Proc/Codecs/NvidiaProbeClient/ProbeCache.h"
#include "Proc/Codecs/NvidiaProbeClient/ProbeDocument.h"

namespace {

namespace fs = std::filesystem;
namespace Proc = Zentho::Proc;
namespace Fingerprint = Zentho::Proc::Fingerprint;
namespace ProbeCache = Zentho::Proc::ProbeCache;
namespace CacheEntry = Zentho::Test::CacheEntry;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Drives ProbeCache through its Store and Load calls and through the raw bytes of the file between
// them. A test stores an entry in the fixture's own temporary folder, then changes the fingerprint
// parts, the file or the timing, and loads again. A hit is judged by its fields, and a miss by the
// reason in `why`, which tells a changed fingerprint from an entry that cannot be read. The
// fixture holds the folder, name and parts that the calls share, and removes the folder
// afterwards.
class CacheFolder : public ::testing::Test {
protected:
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    // Builds a new entry on each call, so a test may alter its copy, as the one with the large log
    // does. Message, log and failure details keep their defaults.
    static ProbeCache::Entry Answered() {
        ProbeCache::Entry entry;
        entry.status = "Answered";
        entry.answers = Proc::ProbeDocument::Baseline();
        entry.answers.gpuIndex = 1;
        entry.answers.encoderCodecs = {"h264"};
        return entry;
    }
    std::string EntryPath() const { return (fs::path(m_folder) / m_name).string(); }
    // Lists whatever is in the folder, so comparing with m_name alone also shows a leftover file.
    // The folder must exist by then, because directory_iterator throws otherwise: call it after a
    // Store.
    std::vector<std::string> FolderFiles() const {
        std::vector<std::string> names;
        for (const auto& file : fs::directory_iterator(m_folder))
            names.push_back(file.path().filename().string());
        return names;
    }

    // Must stay declared before m_folder, which is computed from it, as members are initialised in
    // declaration order. GoogleTest makes a new fixture for each test, so the random name also
    // separates tests that run at the same time.
    const std::string m_root = [] {
        std::random_device random;
        return (fs::temp_directory_path() /
                ("probe-cache-folder-" + std::to_string(random()) + std::to_string(random())))
            .string();
    }();
    // Two levels below m_root and not created here, so the first Store of a test has to make the
    // folders itself. This is also why TearDown removes m_root rather than m_folder.
    const std::string m_folder = (fs::path(m_root) / "cache" / "probe").string();
    const std::string m_name = "nvprobe-test.json";
    const Fingerprint::Parts m_parts = {{"boot", "1"}, {"nvprobe", "0.1 /bin/nvprobe"}};
};

TEST_F(CacheFolder, GivesBackWhatWasStoredUnderTheSameFingerprintOnly) {
    const auto before = std::chrono::system_clock::now();
    ASSERT_EQ(ProbeCache::Store(m_folder, m_name, m_parts, Answered()), "");
    const ProbeCache::Lookup hit = ProbeCache::Load(m_folder, m_name, m_parts);
    ASSERT_TRUE(hit.entry) << hit.why;
    EXPECT_EQ(hit.entry->status, "Answered");
    EXPECT_EQ(Proc::ProbeDocument::Write(hit.entry->answers),
              Proc::ProbeDocument::Write(Answered().answers));
    // The entry keeps its time in whole milliseconds, so it may read slightly earlier than the
    // clock did: a store at 10.7 ms comes back as 10, before a `before` of 10.6. One millisecond
    // of slack covers that.
    EXPECT_GE(hit.entry->storedAt, before - std::chrono::milliseconds(1));
    EXPECT_LE(hit.entry->storedAt, std::chrono::system_clock::now());
    EXPECT_THAT(FolderFiles(), ElementsAre(m_name)) << "no temporary file is left";

    Fingerprint::Parts rebooted = m_parts;
    // Index 0 is the boot part. The nvprobe part stays equal, so the reason has to name boot as
    // the part that differs.
    rebooted[0].second = "2";
    const ProbeCache::Lookup miss = ProbeCache::Load(m_folder, m_name, rebooted);
    EXPECT_FALSE(miss.entry);
    EXPECT_THAT(miss.why, HasSubstr("changed: boot"));

    ProbeCache::Entry timedOut;
    timedOut.status = "TimedOut";
    // The bytes ff and fe occur in no UTF-8 text. The check further down looks for the words after
    // them, so a message cut off at the first bad byte would fail.
    timedOut.message = std::string("no answer \xff\xfe in time");
    timedOut.timeoutMs = 300;
    timedOut.log = {{"INFO", "Calling cuInit"}};
    // Stores under the name that the answered entry still holds, so the lookup below also shows
    // that the new entry replaces the old one whole, answers included.
    ASSERT_EQ(ProbeCache::Store(m_folder, m_name, m_parts, timedOut), "");
    const ProbeCache::Lookup failure = ProbeCache::Load(m_folder, m_name, m_parts);
    ASSERT_TRUE(failure.entry) << failure.why;
    EXPECT_EQ(failure.entry->status, "TimedOut");
    EXPECT_EQ(failure.entry->timeoutMs, 300);
    EXPECT_EQ(failure.entry->log, timedOut.log);
    EXPECT_EQ(failure.entry->answers.schemaVersion, 0) << "a timeout holds no answers";
    EXPECT_THAT(failure.entry->message, HasSubstr("in time")) << "bytes that are no UTF-8 survive";
}

// Paths are bytes: an nvprobe or a library in a folder named in Latin-1 is no UTF-8.
TEST_F(CacheFolder, AFingerprintOfAnyBytesHitsWhileTheBytesAreTheSame) {
    // In Latin-1 e9 is an accented e. In UTF-8 it would open a three-byte sequence, which the
    // slash after it breaks, so the path is invalid as UTF-8.
    const Fingerprint::Parts latin1 = {{"boot", "1"}, {"nvprobe", "0.1 /opt/caf\xe9/nvprobe"}};
    ASSERT_EQ(ProbeCache::Store(m_folder, m_name, latin1, Answered()), "");
    const ProbeCache::Lookup hit = ProbeCache::Load(m_folder, m_name, latin1);
    EXPECT_TRUE(hit.entry) << hit.why;

    // Near misses that a store converting the bytes could confuse with the original: the
    // neighbouring byte e8, the UTF-8 replacement character (ef bf bd), and 233, which is e9 in
    // decimal. Boot is equal in all three, so the reason must name nvprobe.
    const struct {
        const char* other;
        Fingerprint::Parts parts;
    } misses[] = {
        {"another byte", {{"boot", "1"}, {"nvprobe", "0.1 /opt/caf\xe8/nvprobe"}}},
        {"what a lossy store would have made of it",
         {{"boot", "1"}, {"nvprobe", "0.1 /opt/caf\xef\xbf\xbd/nvprobe"}}},
        {"the bytes' numbers as text", {{"boot", "1"}, {"nvprobe", "0.1 /opt/caf233/nvprobe"}}},
    };
    for (const auto& miss : misses) {
        SCOPED_TRACE(miss.other);
        const ProbeCache::Lookup lookup = ProbeCache::Load(m_folder, m_name, miss.parts);
        EXPECT_FALSE(lookup.entry);
        EXPECT_THAT(lookup.why, HasSubstr("changed: nvprobe"));
    }
}

TEST_F(CacheFolder, ReadersNeverSeeAHalfWrittenEntry) {
    ASSERT_EQ(ProbeCache::Store(m_folder, m_name, m_parts, Answered()), "");
    ProbeCache::Entry large = Answered();
    // Half a mebibyte makes a write take longer and gives the two alternating entries very
    // different lengths, so a reader has a real chance to meet a partial or mixed file if Store
    // wrote in place.
    large.answers.log = {{"INFO", std::string(512 * 1024, 'x')}};
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int i = 0; i < 2; ++i) {
        // Writer 0 stores the small entry and writer 1 the large one, both under the same name.
        // Don't put an ASSERT between here and the joins: it would return from the test, and
        // destroying a thread that is still joinable ends the process.
        writers.emplace_back([&, i] {
            while (!stop) ProbeCache::Store(m_folder, m_name, m_parts, i ? large : Answered());
        });
    }
    int invalid = 0;
    for (int i = 0; i < 200; ++i) {
        const ProbeCache::Lookup lookup = ProbeCache::Load(m_folder, m_name, m_parts);
        // Counts just the misses that found a malformed entry. A miss for another reason is let
        // through, since this test is about torn content.
        if (!lookup.entry && lookup.why.find("no valid entry") != std::string::npos)
            ++invalid;
    }
    // Must come before the joins, as the writers loop until they see it. The folder is listed
    // after the joins because a store still under way could have its temporary file there.
    stop = true;
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(invalid, 0);
    EXPECT_THAT(FolderFiles(), ElementsAre(m_name));
}

// An entry broken in one place, as a disk, another program or an older version leaves it:
// no entry, every length checked against what is left, every number refused as a float or
// out of range before it is converted.
TEST_F(CacheFolder, AnEntryBrokenInOnePlaceIsNoEntry) {
    // Fills in the failure details so that the edits below find a record to change; WithLine and
    // WithBefore report a test failure when the record is absent.
    ProbeCache::Entry crashed;
    crashed.status = "Crashed";
    crashed.message = "nvprobe crashed";
    crashed.timeoutMs = 30000;
    crashed.exitCode = 1;
    crashed.signal = 11;
    crashed.exceptionCode = 5;
    crashed.failuresInARow = 2;
    crashed.retryAtMs = 1000;
    crashed.log = {{"INFO", "Calling cuInit"}};
    using Json = nlohmann::ordered_json;
    using Edit = std::function<std::string(const std::string&)>;
    // The returned edit runs later, in the loop over the cases, so it captures by value. `word` is
    // copied as a pointer, which is sound for the string literals passed here.
    const auto line = [](const char* word, const std::string& replaced) -> Edit {
        return [=](const std::string& e) { return CacheEntry::WithLine(e, word, replaced); };
    };
    const auto before = [](const char* word, const std::string& text) -> Edit {
        return [=](const std::string& e) { return CacheEntry::WithBefore(e, word, text); };
    };
    // Sets one value by JSON pointer and writes the document back with its correct length. The
    // record itself stays well formed, so the refusal must come from the document's content.
    const auto document = [](const char* at, Json value) -> Edit {
        return [=](const std::string& e) {
            Json stored = Json::parse(CacheEntry::Document(e));
            stored[Json::json_pointer(at)] = value;
            return CacheEntry::WithDocument(e, stored.dump());
        };
    };
    // Each edit breaks one thing. 9223372036854775808 is one past the largest int64, and
    // 4294967296 is 2^32, which would turn into signal 0 if cut to 32 bits. The log record holds 4
    // and 14 bytes, so 200 runs past its end; "message 3" stops inside the 15 bytes of "nvprobe
    // crashed"; "part 3 1" cuts "boot" to "boo". The fingerprint has two parts, so counts of 3 and
    // 1 are both wrong.
    const struct {
        const char* name;
        const ProbeCache::Entry entry;
        Edit edit;
    } cases[] = {
        {"stored-at-float", Answered(), line("stored_at_ms", "stored_at_ms 1e300")},
        {"stored-at-negative", Answered(), line("stored_at_ms", "stored_at_ms -5")},
        {"stored-at-fraction", Answered(), line("stored_at_ms", "stored_at_ms 1.5")},
        {"stored-at-past-int64", Answered(),
         line("stored_at_ms", "stored_at_ms 9223372036854775808")},
        {"stored-at-leading-zero", Answered(), line("stored_at_ms", "stored_at_ms 01")},
        {"stored-at-plus", Answered(), line("stored_at_ms", "stored_at_ms +1")},
        {"exit-code-float", crashed, line("exit_code", "exit_code 1.5")},
        {"signal-float", crashed, line("signal", "signal 9.0")},
        {"signal-past-int", crashed, line("signal", "signal 4294967296")},
        {"timeout-float", crashed, line("timeout_ms", "timeout_ms 1e300")},
        {"exception-code-negative", crashed, line("exception_code", "exception_code -1")},
        {"failures-in-a-row-none", crashed, line("failures_in_a_row", "failures_in_a_row 0")},
        {"log-record-short", crashed, line("log", "log 4")},
        {"log-record-longer-than-it-is", crashed, line("log", "log 4 200")},
        {"message-shorter-than-it-is", crashed, line("message", "message 3")},
        {"length-past-int64", Answered(), line("message", "message 99999999999999999999")},
        {"length-negative", Answered(), line("message", "message -1")},
        {"a-record-twice", Answered(), before("message", "status 8\nAnswered\n")},
        {"an-unknown-record", Answered(), before("part", "colour 3\nred\n")},
        {"failure-details-on-an-answer", Answered(), before("part", "timeout_ms 5\n")},
        {"a-document-on-a-crash", crashed,
         [](const std::string& e) { return e + "document 2\n{}"; }},
        {"more-parts-than-there-are", Answered(), line("parts", "parts 3")},
        {"fewer-parts-than-there-are", crashed, line("parts", "parts 1")},
        {"part-name-cut-short", Answered(), line("part", "part 3 1")},
        {"part-value-longer-than-it-is", Answered(), line("part", "part 4 9")},
        {"document-cut-short", Answered(),
         [](const std::string& e) { return e.substr(0, e.size() - 1); }},
        {"more-after-the-document", Answered(), [](const std::string& e) { return e + "}"; }},
        {"schema-nonsense", Answered(), document("/schema_version", "nonsense")},
        {"codecs-a-number", Answered(), document("/encoder_codecs", 5)},
        {"document-a-list", Answered(),
         [](const std::string& e) { return CacheEntry::WithDocument(e, "[]"); }},
        {"answer-without-document", Answered(), CacheEntry::WithoutDocument},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stores afresh for each case, because the previous round left a broken file. The load
        // that follows shows the entry is valid before the edit, so the later miss can be put down
        // to the edit.
        ASSERT_EQ(ProbeCache::Store(m_folder, m_name, m_parts, c.entry), "");
        ASSERT_TRUE(ProbeCache::Load(m_folder, m_name, m_parts).entry) << "valid as stored";
        // The read and the edit are arguments, so they finish before Write opens the same file and
        // truncates it.
        CacheEntry::Write(EntryPath(), c.edit(CacheEntry::Read(EntryPath())));
        const ProbeCache::Lookup lookup = ProbeCache::Load(m_folder, m_name, m_parts);
        EXPECT_FALSE(lookup.entry);
        // The fingerprint is unchanged, so a miss that named a changed part would be the wrong
        // reason, and a missing entry alone would not show it.
        EXPECT_THAT(lookup.why, HasSubstr("no valid entry")) << lookup.why;
    }
}

// An entry cut short anywhere, as a full disk leaves a file written in place, is no entry.
TEST_F(CacheFolder, AnEntryCutShortAnywhereIsNoEntry) {
    ProbeCache::Entry crashed;
    crashed.status = "Crashed";
    crashed.timeoutMs = 30000;
    crashed.signal = 11;
    crashed.failuresInARow = 2;
    crashed.log = {{"INFO", "Calling cuInit"}};
    // The two kinds end differently: an answered entry closes with its document, a crashed one
    // with its last record, so both endings get cut.
    for (const ProbeCache::Entry& entry : {Answered(), crashed}) {
        SCOPED_TRACE(entry.status);
        ASSERT_EQ(ProbeCache::Store(m_folder, m_name, m_parts, entry), "");
        const std::string whole = CacheEntry::Read(EntryPath());
        // Runs from the empty file to one byte short of the whole: a 100-byte entry is tried at
        // sizes 0 to 99. The full size is left out because that entry is valid. Cuts that fall
        // exactly between two records are included, where what remains looks well formed line by
        // line.
        for (size_t size = 0; size < whole.size(); ++size) {
            CacheEntry::Write(EntryPath(), whole.substr(0, size));
            const ProbeCache::Lookup lookup = ProbeCache::Load(m_folder, m_name, m_parts);
            EXPECT_FALSE(lookup.entry) << "cut at " << size;
            EXPECT_THAT(lookup.why, HasSubstr("no valid entry")) << "cut at " << size;
        }
    }
}

}  // namespace
