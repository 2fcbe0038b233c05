// The cache folder's entries as the client stores and reads them, the same on both platforms
// (this source is built for Linux and for Windows, where it runs under Wine): what is stored
// comes back under the same fingerprint only, bytes of any kind included, readers never see a
// half-written entry, and an entry broken in one place is no entry. Who may read an entry is
// each platform's own test (ProbeCacheTest.cpp, ProbeCacheWindowsTest.cpp).

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Proc/Codecs/NvidiaProbeClient/ProbeCache.h"
#include "Proc/Codecs/NvidiaProbeClient/ProbeDocument.h"

namespace {

namespace fs = std::filesystem;
namespace Proc = Zentho::Proc;
namespace Fingerprint = Zentho::Proc::Fingerprint;
namespace ProbeCache = Zentho::Proc::ProbeCache;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class CacheFolder : public ::testing::Test {
protected:
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    static ProbeCache::Entry Answered() {
        ProbeCache::Entry entry;
        entry.status = "Answered";
        entry.answers = Proc::ProbeDocument::Baseline();
        entry.answers.gpuIndex = 1;
        entry.answers.encoderCodecs = {"h264"};
        return entry;
    }
    std::string EntryPath() const { return (fs::path(m_folder) / m_name).string(); }
    std::vector<std::string> FolderFiles() const {
        std::vector<std::string> names;
        for (const auto& file : fs::directory_iterator(m_folder))
            names.push_back(file.path().filename().string());
        return names;
    }

    const std::string m_root = [] {
        std::random_device random;
        return (fs::temp_directory_path() /
                ("probe-cache-folder-" + std::to_string(random()) + std::to_string(random())))
            .string();
    }();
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
    EXPECT_GE(hit.entry->storedAt, before - std::chrono::milliseconds(1));
    EXPECT_LE(hit.entry->storedAt, std::chrono::system_clock::now());
    EXPECT_THAT(FolderFiles(), ElementsAre(m_name)) << "no temporary file is left";

    Fingerprint::Parts rebooted = m_parts;
    rebooted[0].second = "2";
    const ProbeCache::Lookup miss = ProbeCache::Load(m_folder, m_name, rebooted);
    EXPECT_FALSE(miss.entry);
    EXPECT_THAT(miss.why, HasSubstr("changed: boot"));

    ProbeCache::Entry timedOut;
    timedOut.status = "TimedOut";
    timedOut.message = std::string("no answer \xff\xfe in time");
    timedOut.timeoutMs = 300;
    timedOut.log = {{"INFO", "Calling cuInit"}};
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
    const Fingerprint::Parts latin1 = {{"boot", "1"}, {"nvprobe", "0.1 /opt/caf\xe9/nvprobe"}};
    ASSERT_EQ(ProbeCache::Store(m_folder, m_name, latin1, Answered()), "");
    const ProbeCache::Lookup hit = ProbeCache::Load(m_folder, m_name, latin1);
    EXPECT_TRUE(hit.entry) << hit.why;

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
    large.answers.log = {{"INFO", std::string(512 * 1024, 'x')}};
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int i = 0; i < 2; ++i) {
        writers.emplace_back([&, i] {
            while (!stop) ProbeCache::Store(m_folder, m_name, m_parts, i ? large : Answered());
        });
    }
    int invalid = 0;
    for (int i = 0; i < 200; ++i) {
        const ProbeCache::Lookup lookup = ProbeCache::Load(m_folder, m_name, m_parts);
        if (!lookup.entry && lookup.why.find("no valid entry") != std::string::npos)
            ++invalid;
    }
    stop = true;
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(invalid, 0);
    EXPECT_THAT(FolderFiles(), ElementsAre(m_name));
}

// An entry broken in one place, as a disk, another program or an older version leaves it:
// no entry, every number refused as a float or out of range before it is converted.
TEST_F(CacheFolder, AnEntryBrokenInOnePlaceIsNoEntry) {
    ProbeCache::Entry crashed;
    crashed.status = "Crashed";
    crashed.timeoutMs = 30000;
    crashed.signal = 11;
    crashed.log = {{"INFO", "Calling cuInit"}};
    using Json = nlohmann::ordered_json;
    const struct {
        const char* name;
        const ProbeCache::Entry entry;
        const char* at;
        Json value;
    } cases[] = {
        {"stored-at-float", Answered(), "/stored_at_ms", 1e300},
        {"stored-at-negative", Answered(), "/stored_at_ms", -5},
        {"stored-at-fraction", Answered(), "/stored_at_ms", 1.5},
        {"exit-code-float", crashed, "/details/exit_code", 1.5},
        {"signal-float", crashed, "/details/signal", 9.0},
        {"signal-past-int", crashed, "/details/signal", 4294967296LL},
        {"timeout-float", crashed, "/details/timeout_ms", 1e300},
        {"exception-code-negative", crashed, "/details/exception_code", -1},
        {"log-record-short", crashed, "/details/log/0", Json::array({"INFO"})},
        {"schema-nonsense", Answered(), "/document/schema_version", "nonsense"},
        {"codecs-a-number", Answered(), "/document/encoder_codecs", 5},
        {"document-a-list", Answered(), "/document", Json::array()},
        {"answer-without-document", Answered(), "/document", nullptr},
        {"fingerprint-byte-past-255", Answered(), "/fingerprint/0/0", Json::array({256})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(ProbeCache::Store(m_folder, m_name, m_parts, c.entry), "");
        ASSERT_TRUE(ProbeCache::Load(m_folder, m_name, m_parts).entry) << "valid as stored";
        Json stored = Json::parse(std::ifstream(EntryPath(), std::ios::binary));
        stored[Json::json_pointer(c.at)] = c.value;
        std::ofstream(EntryPath(), std::ios::binary | std::ios::trunc) << stored.dump();
        const ProbeCache::Lookup lookup = ProbeCache::Load(m_folder, m_name, m_parts);
        EXPECT_FALSE(lookup.entry);
        EXPECT_THAT(lookup.why, HasSubstr("no valid entry")) << lookup.why;
    }
}

}  // namespace
