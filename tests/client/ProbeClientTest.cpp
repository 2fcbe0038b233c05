// The out-of-process probe as a host meets it: the answers of the in-process manager on
// simulated machines, a driver that crashes or hangs, an nvprobe that is missing or misbehaves,
// and many calls at once, with nothing left behind.

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Proc/Codecs/NvidiaProbeClient/ProbeClient.h"
#include "support/SimRunner.h"

namespace Zentho::Test {
namespace {

using nlohmann::json;
using Proc::OutOfProcessProbe;
using ::testing::HasSubstr;
using ::testing::Not;
using Status = OutOfProcessProbe::Status;

// Far longer than any probe takes, sanitizers included: only the hung driver reaches it.
constexpr int kGenerousTimeoutMs = 60000;

std::string HostPath() {
    return ToolPath("probe_client_host");
}

json RunHost(const std::string& profile, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> command = {HostPath()};
    command.insert(command.end(), args.begin(), args.end());
    const SimResult run = RunUnderSim(profile, command, env);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return json::parse(run.out, nullptr, false);
}

// A folder of its own for the scripts a test writes, removed with the test.
class TempDir {
public:
    TempDir() {
        std::string pattern = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                              "/probe-client.XXXXXX";
        m_path = ::mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~TempDir() { (void)!std::system(("rm -rf '" + m_path + "'").c_str()); }

    std::string Script(const std::string& name, const std::string& body) const {
        const std::string path = m_path + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        ::chmod(path.c_str(), 0755);
        return path;
    }
    std::string File(const std::string& name, const std::string& text) const {
        const std::string path = m_path + "/" + name;
        std::ofstream(path) << text;
        return path;
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// Stands in for nvprobe: writes down what the child was given, optionally starts a
// grandchild, then becomes the real nvprobe.
const char kNotingNvprobe[] = R"sh(notes=$PROBE_CLIENT_NOTES
echo "pgid $(cut -d' ' -f5 /proc/$$/stat)" >> "$notes"
echo "fds $(ls /proc/$$/fd | tr '\n' ' ')" >> "$notes"
echo "marker ${PROBE_CLIENT_MARKER:-unset}" >> "$notes"
if [ -n "$PROBE_CLIENT_GRANDCHILD" ]; then
  sleep 300 &
  echo "grandchild $!" >> "$notes"
fi
exec "$PROBE_CLIENT_NVPROBE" "$@"
)sh";

std::map<std::string, std::string> ReadNotes(const std::string& path) {
    std::map<std::string, std::string> notes;
    std::ifstream in(path);
    std::string key, value;
    while (in >> key && std::getline(in, value)) notes[key] = value.substr(1);
    return notes;
}

// Processes of a process group that are still alive (zombies awaiting their reaper do not
// count: they run nothing).
std::vector<int> LiveMembers(int group) {
    std::vector<int> members;
    DIR* proc = ::opendir("/proc");
    while (const dirent* entry = proc ? ::readdir(proc) : nullptr) {
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0)
            continue;
        std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t end = stat.rfind(')');
        if (end == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(end + 2));
        char state = 0;
        int parent = 0, pgrp = 0;
        fields >> state >> parent >> pgrp;
        if (pgrp == group && state != 'Z')
            members.push_back(pid);
    }
    if (proc)
        ::closedir(proc);
    return members;
}

bool GroupGoneWithin(int group, std::chrono::seconds limit) {
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (!LiveMembers(group).empty()) {
        if (std::chrono::steady_clock::now() > giveUp)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A sanitized nvprobe would otherwise report a segfault and exit instead of dying of it.
std::map<std::string, std::string> SegfaultsKill() {
    std::map<std::string, std::string> env;
    for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
        const char* options = std::getenv(name);
        env[name] = std::string(options ? options : "") + ":handle_segv=0";
    }
    return env;
}

json WithFault(const std::string& base, const json& fault) {
    json profile = BundledProfile(base);
    profile["faults"] = json::array({fault});
    return profile;
}

TEST(ProbeClientTest, AnswersAsTheInProcessManagerOnSimulatedMachines) {
    struct Case {
        const char* profile;
        bool initialized;
        const char* visibleDevices;  // what the probe leaves set; null for nothing
    };
    const Case cases[] = {
        {"ampere-ga102", true, nullptr},
        {"turing-tu117-laptop", true, nullptr},
        {"multi-2gpu", true, nullptr},
        {"pascal-gp108", true, nullptr},   // decoder only
        {"driver-461-09", true, nullptr},  // a driver known to be bad
        {"fail-cuinit-only-visible-1", true, "1"},
        {"fail-cuda-missing", true, "0,1,2"},  // no CUDA driver: the last value tried stays
        {"no-nvidia", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        const json out = RunHost(c.profile, {"compare", std::to_string(kGenerousTimeoutMs)});
        ASSERT_TRUE(out.is_object());
        const json& client = out["client"];
        const json& inProcess = out["in_process"];
        ASSERT_EQ(client["status"], "Answered") << client["message"];
        EXPECT_EQ(client["message"], "");
        for (const auto& [key, value] : inProcess.items()) EXPECT_EQ(client[key], value) << key;
        EXPECT_EQ(client["initialized"], c.initialized);
        EXPECT_EQ(client["cuda_visible_devices"],
                  c.visibleDevices ? json(c.visibleDevices) : json(nullptr));
        EXPECT_FALSE(client["log"].empty());
        EXPECT_TRUE(out["environment_unchanged"]);
    }
}

TEST(ProbeClientTest, ADriverCrashIsCrashedAndTheHostGoesOn) {
    const std::string profile = WriteTempProfile(
        WithFault("ampere-ga102", {{"call", "cuCtxCreate_v2"}, {"kind", "segfault"}}));
    const json out =
        RunHost(profile, {"client", "1", std::to_string(kGenerousTimeoutMs)}, SegfaultsKill());
    ASSERT_TRUE(out.is_object());
    const json& result = out["results"][0];
    EXPECT_EQ(result["status"], "Crashed");
    EXPECT_THAT(result["message"].get<std::string>(),
                HasSubstr("nvprobe was killed by signal 11 (SIGSEGV)"));
    EXPECT_EQ(result["initialized"], false);  // no answers from a crashed probe
    EXPECT_EQ(out["child_left"], false);
}

TEST(ProbeClientTest, AHungDriverIsTimedOutAndItsWholeGroupIsKilled) {
    TempDir dir;
    json profile = BundledProfile("slow-cuinit");
    profile["latency_ms"]["cuInit"] = 300000;
    const std::string notes = dir.Path() + "/notes";
    // Long enough for the stand-in to write its notes on a loaded machine before the kill.
    const int timeoutMs = 3000;
    const json out =
        RunHost(WriteTempProfile(profile),
                {"client", "1", std::to_string(timeoutMs), dir.Script("nvprobe", kNotingNvprobe)},
                {{"PROBE_CLIENT_NOTES", notes},
                 {"PROBE_CLIENT_NVPROBE", ToolPath("nvprobe")},
                 {"PROBE_CLIENT_GRANDCHILD", "1"},
                 {"PROBE_CLIENT_MARKER", "inherited"}});
    ASSERT_TRUE(out.is_object());
    const json& result = out["results"][0];
    EXPECT_EQ(result["status"], "TimedOut");
    EXPECT_THAT(result["message"].get<std::string>(), HasSubstr("gave no answer within 3000 ms"));
    // Loose on purpose: the point is that the call came back, not how fast.
    EXPECT_GE(out["elapsed_ms"].get<int>(), timeoutMs);
    EXPECT_LT(out["elapsed_ms"].get<int>(), timeoutMs + 5000);
    EXPECT_EQ(out["child_left"], false);
    EXPECT_EQ(out["descriptors_leaked"], 0);

    const auto seen = ReadNotes(notes);
    ASSERT_TRUE(seen.count("pgid") && seen.count("grandchild")) << "no notes from the child";
    const int group = std::stoi(seen.at("pgid"));
    EXPECT_TRUE(GroupGoneWithin(group, std::chrono::seconds(5)))
        << "still alive in the child's group: " << ::testing::PrintToString(LiveMembers(group));
    EXPECT_NE(group, ::getpgrp());
    // What the child was given: the host's environment, none of its descriptors.
    EXPECT_EQ(seen.at("marker"), "inherited");
    EXPECT_THAT(" " + seen.at("fds"), Not(HasSubstr(" 77 ")));
}

TEST(ProbeClientTest, CallsFromManyThreadsAtOnceEachGetTheAnswers) {
    const json out = RunHost("ampere-ga102", {"client", "8", std::to_string(kGenerousTimeoutMs)});
    ASSERT_TRUE(out.is_object());
    ASSERT_EQ(out["results"].size(), 8u);
    for (const auto& result : out["results"]) {
        EXPECT_EQ(result["status"], "Answered") << result["message"];
        EXPECT_EQ(result, out["results"][0]);
    }
    EXPECT_EQ(out["results"][0]["encoder_available"], true);
    EXPECT_EQ(out["child_left"], false);
    EXPECT_EQ(out["descriptors_leaked"], 0);
    EXPECT_EQ(out["environment_unchanged"], true);
}

// A real nvprobe document with a key this client does not know, as a newer nvprobe writes.
std::string DocumentWithNewKey() {
    const SimResult run = RunUnderSim("ampere-ga102", {ToolPath("nvprobe"), "--json"});
    json document = json::parse(run.out);
    document["added_later"] = {{"anything", 1}};
    return document.dump();
}

TEST(ProbeClientTest, WhatNvprobeDoesDecidesTheStatus) {
    TempDir dir;
    const std::string document = dir.File("document.json", DocumentWithNewKey());
    struct Case {
        const char* name;
        std::string script;  // the body of a stand-in nvprobe; empty: no file at all
        Status status;
        std::string message;  // a part of the message
    };
    const Case cases[] = {
        {"missing", "", Status::Failed, "no executable file there"},
        {"exits-3",
         "echo 'nvprobe: the probe failed: out of memory' >&2\necho second >&2\nexit 3\n",
         Status::Failed, "exited with status 3: nvprobe: the probe failed: out of memory"},
        {"exits-1-silently", "exit 1\n", Status::Failed,
         "exited with status 1 and wrote nothing to stderr"},
        // Status 0 is not enough: the answers are in the document.
        {"not-json", "echo 'no document'\necho 'why' >&2\n", Status::Failed,
         "exited with status 0 but printed no valid document"},
        {"keys-missing", "echo '{\"schema_version\": 1}'\n", Status::Failed, "version is missing"},
        {"newer-schema", "echo '{\"schema_version\": 2}'\n", Status::Failed,
         "schema version 2, this client reads 1"},
        {"aborts", "kill -ABRT $$\n", Status::Crashed, "was killed by signal 6 (SIGABRT)"},
        {"unknown-key", "cat '" + document + "'\n", Status::Answered, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path =
            c.script.empty() ? dir.Path() + "/absent/nvprobe" : dir.Script(c.name, c.script);
        const OutOfProcessProbe probe =
            Proc::ProbeOutOfProcess(std::chrono::milliseconds(kGenerousTimeoutMs), path);
        EXPECT_EQ(probe.status, c.status) << probe.message;
        EXPECT_THAT(probe.message, HasSubstr(c.message));
        if (c.status != Status::Answered)
            EXPECT_THAT(probe.message, HasSubstr(path));
        else
            EXPECT_TRUE(probe.encoderAvailable);
        EXPECT_THAT(probe.message, Not(HasSubstr("second")));
    }
}

TEST(ProbeClientTest, WithoutAnNvprobeBesideTheLibraryItIsFailed) {
    // The library alone in a folder of its own, found there before the build tree's.
    TempDir dir;
    const std::string lib = dir.Path() + "/lib";
    ::mkdir(lib.c_str(), 0755);
    const std::string name = "libZenthoNvidiaProbeClient.so.1";
    std::ifstream in(std::string(ZENTHO_LIB_DIR) + "/" + name, std::ios::binary);
    std::ofstream(lib + "/" + name, std::ios::binary) << in.rdbuf();
    const SimResult run =
        RunCommand({HostPath(), "client", "1", "5000"}, {{"LD_LIBRARY_PATH", lib}});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const json result = json::parse(run.out)["results"][0];
    EXPECT_EQ(result["status"], "Failed");
    char* real = ::realpath(lib.c_str(), nullptr);  // as the library finds its own place
    const std::string folder = real ? real : lib;
    std::free(real);
    EXPECT_EQ(result["message"], "nvprobe is not installed beside this library (looked for " +
                                     folder + "/../bin/nvprobe)");
}

TEST(ProbeClientTest, AChildThatFloodsStderrIsReadToItsEnd) {
    // Far more than a pipe holds: a client that read stdout to its end before stderr would
    // wait for the child while the child waits for it.
    TempDir dir;
    const std::string path = dir.Script("flood", "yes flood | head -c 4000000 >&2\nexit 4\n");
    const OutOfProcessProbe probe =
        Proc::ProbeOutOfProcess(std::chrono::milliseconds(kGenerousTimeoutMs), path);
    EXPECT_EQ(probe.status, Status::Failed);
    EXPECT_THAT(probe.message, HasSubstr("exited with status 4: flood"));
}

}  // namespace
}  // namespace Zentho::Test
