// The out-of-process probe as a host meets it: the answers of the in-process manager on
// simulated machines, a driver that crashes or hangs, an nvprobe that is missing or misbehaves,
// and many calls at once, with nothing left behind.

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Proc/Codecs/NvidiaProbeClient/ProbeClient.h"
#include "Proc/Codecs/NvidiaProbeClient/ProbeDocument.h"
#include "support/Machines.h"
#include "support/ScopedEnv.h"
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
echo "host $PPID" >> "$notes"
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
    while (in >> key && std::getline(in, value))
        notes[key] = value.empty() ? value : value.substr(1);
    return notes;
}

// A process's stat line, or empty once it is gone: read with read(2), since a stream throws
// when the process ends between its open and its read (ESRCH).
std::string ProcStat(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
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
        const std::string stat = ProcStat(std::string("/proc/") + entry->d_name + "/stat");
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

// Log records without the call stack of a fault, whose addresses differ between processes.
json WithoutCallStacks(json log) {
    for (json& record : log) {
        std::string text = record[1];
        record[1] = text.substr(0, text.find(" Call stack:"));
    }
    return log;
}

// The document's reasons as the client carries their details: text, null left out.
json ReasonsAsText(json reasons) {
    for (auto& [capability, reason] : reasons.items()) {
        json text = json::object();
        for (const auto& [key, value] : reason.items())
            if (!value.is_null())
                text[key] = value.is_string() ? value : json(value.dump());
        reason = text;
    }
    return reasons;
}

// Every bundled machine: the client's answers are the in-process manager's, and what it
// carries beyond them is what nvprobe's document says.
TEST(ProbeClientTest, AnswersAsTheInProcessManagerAndTheDocumentOnEveryBundledMachine) {
    const std::vector<std::string> profiles = BundledProfileNames();
    ASSERT_FALSE(profiles.empty());
    for (const std::string& profile : profiles) {
        SCOPED_TRACE(profile);
        const json out = RunHost(profile, {"compare", std::to_string(kGenerousTimeoutMs)});
        ASSERT_TRUE(out.is_object());
        const json& client = out["client"];
        const json& inProcess = out["in_process"];
        ASSERT_EQ(client["status"], "Answered") << client["message"];
        EXPECT_EQ(client["message"], "");
        EXPECT_EQ(client["exit_code"], 0);
        for (const auto& [key, value] : inProcess.items()) {
            if (key != "log") {
                EXPECT_EQ(client[key], value) << key;
            }
        }
        EXPECT_EQ(WithoutCallStacks(client["log"]), WithoutCallStacks(inProcess["log"]));
        EXPECT_FALSE(client["log"].empty());
        EXPECT_TRUE(out["environment_unchanged"]);

        const SimResult run = RunUnderSim(profile, {ToolPath("nvprobe"), "--json"});
        const json document = json::parse(run.out, nullptr, false);
        ASSERT_TRUE(document.is_object()) << run.err;
        EXPECT_EQ(client["nvprobe_version"], document["version"]);
        // Read and written back, every key is the document's (the log and the files of the
        // simulated machine are another run's).
        const json& carried = client["document"];
        for (const auto& [key, value] : document.items()) {
            if (key != "log" && key != "loaded_libraries") {
                EXPECT_EQ(carried[key], value) << key;
            }
        }
        EXPECT_EQ(carried.size(), document.size());
        EXPECT_EQ(client["reasons"], ReasonsAsText(document["reasons"]));
    }
}

TEST(ProbeClientTest, TheVisibleDevicesTheProbeLeftAreCarried) {
    const struct {
        const char* profile;
        const char* visibleDevices;  // what the probe leaves set; null for nothing
    } cases[] = {
        {"ampere-ga102", nullptr},
        {"fail-cuinit-only-visible-1", "1"},
        {"fail-cuda-missing", "0,1,2"},  // no CUDA driver: the last value tried stays
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        const json out = RunHost(c.profile, {"compare", std::to_string(kGenerousTimeoutMs)});
        ASSERT_TRUE(out.is_object());
        EXPECT_EQ(out["client"]["cuda_visible_devices"],
                  c.visibleDevices ? json(c.visibleDevices) : json(nullptr));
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
    EXPECT_EQ(result["signal"], SIGSEGV);
    // The records streamed before the crash: the probe got as far as the device choice.
    ASSERT_FALSE(result["log"].empty());
    EXPECT_EQ(result["log"][0], json({"INFO", "Successfully initialize NVAPI"}));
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
    EXPECT_THAT(result["message"].get<std::string>(),
                HasSubstr("gave no answer within 3000 ms and was killed with its process group"));
    // What it logged before it hung in cuInit.
    EXPECT_THAT(result["log"].dump(), HasSubstr("Successfully initialize NVAPI"));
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
    const std::string name = ZENTHO_PROBE_CLIENT_SONAME;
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

// A real document from nvprobe under the simulator, as a file a stand-in can print.
std::string RealDocument(const TempDir& dir) {
    return dir.File("real.json", RunUnderSim("ampere-ga102", {ToolPath("nvprobe"), "--json"}).out);
}

bool IsAlive(int pid) {
    const std::string stat = ProcStat("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = stat.rfind(')');
    return end != std::string::npos && stat.size() > end + 2 && stat[end + 2] != 'Z';
}

bool GoneWithin(int pid, std::chrono::seconds limit) {
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (IsAlive(pid)) {
        if (std::chrono::steady_clock::now() > giveUp)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

int WaitForPidIn(const std::string& path, std::chrono::seconds limit) {
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    int pid = 0;
    while (!(std::ifstream(path) >> pid) && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return pid;
}

TEST(ProbeClientTest, AChildThatWritesWithoutEndIsEndedAsFailed) {
    TempDir dir;
    const struct {
        const char* name;
        const char* script;
        const char* stream;
    } cases[] = {
        {"stdout", "exec cat /dev/zero\n", "stdout"},
        {"stderr", "exec cat /dev/zero >&2\n", "stderr"},
        {"log", "exec cat /dev/zero >&3\n", "its log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const OutOfProcessProbe probe = Proc::ProbeOutOfProcess(
            std::chrono::milliseconds(kGenerousTimeoutMs), dir.Script(c.name, c.script));
        EXPECT_EQ(probe.status, Status::Failed) << probe.message;
        EXPECT_THAT(probe.message,
                    HasSubstr(std::string("output too large (more than 4 MiB on ") + c.stream));
        EXPECT_EQ(probe.signal, SIGKILL);
        EXPECT_LE(probe.stderrTail.size(), 4096u);
    }
}

// A child that writes its log in more lines than a probe ever logs, each short enough to
// stay within the log's size, then hangs: the call still ends by its deadline, and what it
// carries ends with the record written last, the step that hung.
TEST(ProbeClientTest, ALogOfCountlessLinesDoesNotHoldTheCallPastItsDeadline) {
    TempDir dir;
    const std::string path =
        dir.Script("chatty",
                   "head -c 3000000 /dev/zero | tr '\\000' '\\n' >&3\n"
                   "echo '{\"severity\":\"INFO\",\"text\":\"Calling cuInit\"}' >&3\n"
                   "exec sleep 300\n");
    const auto timeout = std::chrono::seconds(3);
    const auto start = std::chrono::steady_clock::now();
    const OutOfProcessProbe probe = Proc::ProbeOutOfProcess(timeout, path);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(probe.status, Status::TimedOut) << probe.message;
    ASSERT_FALSE(probe.log.empty());
    EXPECT_EQ(probe.log.back(), OutOfProcessProbe::LogRecord("INFO", "Calling cuInit"));
    // Loose on purpose: the point is that the call came back, not how fast.
    EXPECT_LT(elapsed, timeout + std::chrono::seconds(10));
}

// A host thread that forks long-lived children while the calls run: a fork between the
// pipes' creation and the child's start holds their ends for its whole life.
TEST(ProbeClientTest, AHostThreadThatForksDoesNotHoldTheCallsUp) {
    TempDir dir;
    const std::string path = dir.Script("answers", "cat '" + RealDocument(dir) + "'\n");
    std::atomic<bool> stop{false};
    std::vector<pid_t> forked;
    std::thread forker([&] {
        while (!stop.load() && forked.size() < 1000) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::sleep(300);
                ::_exit(0);
            }
            if (pid > 0)
                forked.push_back(pid);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        const OutOfProcessProbe probe = Proc::ProbeOutOfProcess(std::chrono::seconds(20), path);
        EXPECT_EQ(probe.status, Status::Answered) << probe.message;
    }
    stop = true;
    forker.join();
    EXPECT_FALSE(forked.empty());
    for (pid_t pid : forked) ::kill(pid, SIGKILL);
    for (pid_t pid : forked) ::waitpid(pid, nullptr, 0);
}

TEST(ProbeClientTest, ADocumentIsTakenOnceItsWriterEndedWhateverStillHoldsThePipe) {
    TempDir dir;
    const std::string notes = dir.Path() + "/grandchild";
    // The document follows once the grandchild is in a session of its own.
    const std::string path =
        dir.Script("leaves", "setsid sh -c 'echo $$ > \"$0\"; exec sleep 300' '" + notes +
                                 "' &\nwhile [ ! -s '" + notes + "' ]; do sleep 0.01; done\ncat '" +
                                 RealDocument(dir) + "'\n");
    const auto start = std::chrono::steady_clock::now();
    const OutOfProcessProbe probe = Proc::ProbeOutOfProcess(std::chrono::seconds(30), path);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(probe.status, Status::Answered) << probe.message;
    // Loose on purpose: the point is that the call did not wait for the deadline.
    EXPECT_LT(elapsed, std::chrono::seconds(15));
    const int grandchild = WaitForPidIn(notes, std::chrono::seconds(5));
    ASSERT_GT(grandchild, 0);
    // What the client cannot do on Linux: a process that left the group lives on.
    EXPECT_TRUE(IsAlive(grandchild));
    ::kill(grandchild, SIGKILL);
}

// A child that moves itself out of its own process group, into the host's, and hangs: the
// group kill misses it, so it is killed by its own id.
TEST(ProbeClientTest, AChildThatLeavesItsGroupIsKilledAllTheSame) {
    TempDir dir;
    const std::string notes = dir.Path() + "/child";
    const std::string path = dir.Script(
        "leaves-group", "echo $$ > '" + notes +
                            "'\nexec perl -e 'setpgrp(0, getpgrp(getppid())) or die; sleep 300'\n");
    const OutOfProcessProbe probe = Proc::ProbeOutOfProcess(std::chrono::seconds(3), path);
    EXPECT_EQ(probe.status, Status::TimedOut) << probe.message;
    EXPECT_EQ(probe.signal, SIGKILL);
    const int child = WaitForPidIn(notes, std::chrono::seconds(1));
    ASSERT_GT(child, 0);
    EXPECT_FALSE(IsAlive(child));
    EXPECT_EQ(probe.stderrTail, "");
}

// The name of the program `pid` runs, or empty once it is gone.
std::string ProgramOf(int pid) {
    char target[4096];
    const ssize_t n =
        ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target - 1);
    const std::string path = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
    return path.substr(path.rfind('/') + 1);
}

// The program `pid` runs once it runs `name`, or whatever it runs when `limit` has passed.
std::string WaitForProgram(int pid, const std::string& name, std::chrono::seconds limit) {
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    std::string program = ProgramOf(pid);
    while (program != name && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        program = ProgramOf(pid);
    }
    return program;
}

// A host killed outright while its probe hangs: the child dies of its parent-death signal,
// and nothing of its process group runs on. The child is a stand-in that sleeps, then
// nvprobe itself, hung inside the simulated driver's cuInit.
TEST(ProbeClientTest, AHungChildAndItsGroupDieWithItsKilledHost) {
    TempDir dir;
    json profile = BundledProfile("slow-cuinit");
    profile["latency_ms"]["cuInit"] = 300000;
    const std::string hung = WriteTempProfile(profile);
    const struct Case {
        const char* name;
        std::string becomes;  // what the noting stand-in execs
    } cases[] = {
        {"sleep", dir.Script("sleeps", "exec sleep 300\n")},
        {"nvprobe", ToolPath("nvprobe")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string notes = dir.Path() + "/notes-" + c.name;
        const std::string standIn = dir.Script(std::string("nvprobe-") + c.name, kNotingNvprobe);
        auto host = std::async(std::launch::async, [&] {
            return RunUnderSim(
                hung, {HostPath(), "client", "1", "120000", standIn},
                {{"PROBE_CLIENT_NOTES", notes}, {"PROBE_CLIENT_NVPROBE", c.becomes}});
        });
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        auto seen = ReadNotes(notes);
        while (!seen.count("marker") && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            seen = ReadNotes(notes);
        }
        ASSERT_TRUE(seen.count("host") && seen.count("pgid")) << "the stand-in never ran";
        const int group = std::stoi(seen.at("pgid"));
        EXPECT_EQ(WaitForProgram(group, c.name, std::chrono::seconds(20)), c.name);
        ::kill(std::stoi(seen.at("host")), SIGKILL);
        EXPECT_EQ(host.get().exitCode, 128 + SIGKILL);
        // Only what still runs is killed: a gone process's id is soon another's here.
        const bool gone = GroupGoneWithin(group, std::chrono::seconds(10));
        EXPECT_TRUE(gone) << "outlived their host: "
                          << ::testing::PrintToString(LiveMembers(group));
        if (!gone)
            ::kill(-group, SIGKILL);
    }
}

// At the deadline the child's own children go with it, those it set apart in a session of
// their own included, and so do the processes nvprobe adopted as their subreaper: a
// driver's daemon, whose parent has gone.
TEST(ProbeClientTest, WhatAHungChildSetApartIsKilledWithItAtTheDeadline) {
    TempDir dir;
    json profile = BundledProfile("slow-cuinit");
    profile["latency_ms"]["cuInit"] = 300000;
    const std::string hung = WriteTempProfile(profile);
    const char* asan = std::getenv("ASAN_OPTIONS");
    const struct Case {
        const char* name;
        // Runs a probe that times out while the process whose id it writes to `notes` runs.
        std::function<std::string(const std::string& notes)> probe;
    } cases[] = {
        {"a stand-in's setsid child",
         [&](const std::string& notes) {
             const std::string path =
                 dir.Script("sets-apart", "setsid sh -c 'echo $$ > \"$0\"; exec sleep 300' '" +
                                              notes + "' &\nwhile [ ! -s '" + notes +
                                              "' ]; do sleep 0.01; done\nexec sleep 300\n");
             return std::string(
                 Proc::ToString(Proc::ProbeOutOfProcess(std::chrono::seconds(3), path).status));
         }},
        {"nvprobe's adopted daemon",
         [&](const std::string& notes) {
             // An uninstrumented preload goes before a sanitizer's runtime.
             const json out = RunHost(
                 hung, {"client", "1", "3000", ToolPath("nvprobe")},
                 {{"LD_PRELOAD", ZENTHO_DAEMON_PRELOAD},
                  {"PROBE_DAEMON_NOTES", notes},
                  {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}});
             return out.is_object() ? out["results"][0]["status"].get<std::string>() : "no answer";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string notes = dir.Path() + "/apart-" + std::to_string(&c - cases);
        EXPECT_EQ(c.probe(notes), "TimedOut");
        const int apart = WaitForPidIn(notes, std::chrono::seconds(5));
        ASSERT_GT(apart, 0) << "nothing was set apart";
        const bool gone = GoneWithin(apart, std::chrono::seconds(5));
        EXPECT_TRUE(gone) << "it outlived the probe";
        if (!gone)
            ::kill(apart, SIGKILL);
    }
}

// A host that blocked or ignored signals and closed its stdin: the child starts clean.
TEST(ProbeClientTest, TheChildGetsDefaultSignalsAndAnEmptyStdin) {
    TempDir dir;
    const std::string notes = dir.Path() + "/notes";
    // Read by a program the shell execs: the shell blocks signals around its own forks.
    const std::string path = dir.Script(
        "notes", "echo \"stdin $(readlink /proc/$$/fd/0)\" >> '" + notes +
                     "'\nexec grep -E '^Sig(Blk|Ign)' /proc/self/status >> '" + notes + "'\n");
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGSEGV);
    sigaddset(&blocked, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    const auto ignored = ::signal(SIGUSR2, SIG_IGN);
    const int savedStdin = ::dup(0);
    ::close(0);
    const OutOfProcessProbe probe =
        Proc::ProbeOutOfProcess(std::chrono::milliseconds(kGenerousTimeoutMs), path);
    ::dup2(savedStdin, 0);
    ::close(savedStdin);
    ::signal(SIGUSR2, ignored);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    EXPECT_EQ(probe.exitCode, 0) << probe.message;  // grep's status; no document
    const auto seen = ReadNotes(notes);
    EXPECT_EQ(seen.count("SigBlk:"), 1u);
    for (const char* key : {"SigBlk:", "SigIgn:"})
        EXPECT_EQ(seen.count(key) ? seen.at(key).find_first_not_of("0\t ") : 0, std::string::npos)
            << key << " " << (seen.count(key) ? seen.at(key) : "");
    EXPECT_EQ(seen.count("stdin") ? seen.at("stdin") : "", "/dev/null");
}

void ReapEveryChild(int) {
    const int saved = errno;
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
}

// A host may ignore SIGCHLD, ask for no zombies, or reap every child from a handler, as
// daemons and simple servers do, and so take the child's status: a document still answers,
// and the rest fails saying so, never claiming a status it did not see.
TEST(ProbeClientTest, HowTheChildEndedIsCarriedAsNumbers) {
    TempDir dir;
    const struct {
        const char* name;
        std::string script;
        Status status;
        std::optional<int> exitCode, signal;
    } cases[] = {
        {"answers", "cat '" + RealDocument(dir) + "'\n", Status::Answered, 0, {}},
        {"probe-failed", "echo 'nvprobe: the probe failed' >&2\nexit 3\n", Status::Failed, 3, {}},
        {"abort", "kill -ABRT $$\n", Status::Crashed, {}, SIGABRT},
        {"segfault", "kill -SEGV $$\n", Status::Crashed, {}, SIGSEGV},
    };
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    struct sigaction noZombies {};
    noZombies.sa_handler = SIG_DFL;
    noZombies.sa_flags = SA_NOCLDWAIT;
    struct sigaction reaper {};
    reaper.sa_handler = ReapEveryChild;
    reaper.sa_flags = SA_RESTART;
    const std::pair<const char*, struct sigaction> hosts[] = {{"default", byDefault},
                                                              {"ignored", ignored},
                                                              {"no-zombies", noZombies},
                                                              {"reaper", reaper}};
    for (const auto& [host, disposition] : hosts) {
        struct sigaction previous {};
        ASSERT_EQ(::sigaction(SIGCHLD, &disposition, &previous), 0);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(host) + " " + c.name);
            const OutOfProcessProbe probe = Proc::ProbeOutOfProcess(
                std::chrono::milliseconds(kGenerousTimeoutMs), dir.Script(c.name, c.script));
            EXPECT_FALSE(probe.exceptionCode);
            const bool statusSeen = probe.exitCode || probe.signal;
            if (std::string(host) == "default" || statusSeen) {
                EXPECT_EQ(probe.status, c.status) << probe.message;
                EXPECT_EQ(probe.exitCode, c.exitCode);
                EXPECT_EQ(probe.signal, c.signal);
            } else if (c.status == Status::Answered) {
                EXPECT_EQ(probe.status, Status::Answered) << probe.message;
            } else {
                EXPECT_EQ(probe.status, Status::Failed);
                EXPECT_THAT(probe.message, HasSubstr("exited with a status the host took (it "
                                                     "ignores SIGCHLD or reaps every child"));
            }
        }
        ::sigaction(SIGCHLD, &previous, nullptr);
    }
    const OutOfProcessProbe failed = Proc::ProbeOutOfProcess(
        std::chrono::milliseconds(kGenerousTimeoutMs),
        dir.Script(
            "tail",
            "i=0\nwhile [ $i -lt 2000 ]; do echo \"line $i\" >&2; i=$((i+1)); done\nexit 5\n"));
    EXPECT_THAT(failed.message, HasSubstr("exited with status 5: line 0"));
    EXPECT_THAT(failed.stderrTail, ::testing::EndsWith("line 1999\n"));
    EXPECT_THAT(failed.stderrTail, ::testing::StartsWith("line "));
    EXPECT_LE(failed.stderrTail.size(), 4096u);
}

// What a host that logs a text meets: as JSON (which must be UTF-8) and as a C string.
::testing::AssertionResult Loggable(const std::string& text) {
    if (text.find('\0') != std::string::npos)
        return ::testing::AssertionFailure() << "a NUL byte in " << ::testing::PrintToString(text);
    try {
        (void)json(text).dump();
    } catch (const json::exception& e) {
        return ::testing::AssertionFailure() << e.what();
    }
    return ::testing::AssertionSuccess();
}

std::string Repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// Bytes a child writes that are no text, text cut where the client keeps only a part, and
// megabytes the message would quote: every string of the result is UTF-8 without NUL, the
// message a line of a few KB at most, and what was text stays as it was.
TEST(ProbeClientTest, WhatTheChildWritesReachesTheHostAsText) {
    TempDir dir;
    const std::string euro = "\xE2\x82\xAC";  // three bytes, so that no cut lands between two
    const std::string replacement = "\xEF\xBF\xBD";
    const std::string longLine = "ab" + Repeated(euro, 2000);  // past both kept ends
    const struct {
        const char* name;
        std::string script;
        std::string message;  // a part of the message
        std::string text;     // a part of the message or of the stderr tail that must stay
    } cases[] = {
        {"invalid-byte",
         "printf 'bad \\377 byte\\n' >&2\nprintf '{\"severity\":\"INFO\",\"text\":\"\\377\"}\\n' "
         ">&3\nexit 3\n",
         "exited with status 3: bad " + replacement + " byte", ""},
        {"nul-byte", "printf 'a\\000b\\n' >&2\nexit 3\n",
         "exited with status 3: a" + replacement + "b", ""},
        {"cut-characters", "printf '%s' '" + longLine + "' >&2\nexit 3\n",
         "exited with status 3: ab", "ab" + Repeated(euro, 340)},
        // A surrogate's first two bytes where the head ends: no more bytes could have made
        // them a character, so they are the child's and show as such.
        {"malformed-at-the-cut",
         "printf '" + std::string(1022, 'a') + "\\355\\240" + std::string(100, 'b') +
             "' >&2\nexit 3\n",
         "exited with status 3: " + std::string(1022, 'a') + replacement + replacement, ""},
        {"invalid-in-document", "printf '{\"schema_version\": 1, \"version\": \"\\377\"}'\n",
         "printed no valid document", ""},
        {"garbage-after-document", "cat '" + RealDocument(dir) + "'\nprintf '\\377\\000'\n",
         "printed no valid document", ""},
        // The parser quotes what it read last, the schema check a key: each a few bytes here.
        {"unterminated-string",
         "printf '{\"version\": \"'\nhead -c 1000000 /dev/zero | tr '\\000' a\n",
         "printed no valid document", ""},
        {"cut-in-a-value",
         "printf '{\"schema_version\": 1, \"version\": \"a" + Repeated(euro, 20) + "\"}'\n",
         "version is \"a" + Repeated(euro, 11) + "..., expected", ""},
        {"long-key-twice",
         "k=$(head -c 500000 /dev/zero | tr '\\000' k)\nprintf '{\"%s\": 1, \"%s\": 2}' \"$k\" "
         "\"$k\"\n",
         "appears twice in one object", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const OutOfProcessProbe probe = Proc::ProbeOutOfProcess(
            std::chrono::milliseconds(kGenerousTimeoutMs), dir.Script(c.name, c.script));
        EXPECT_EQ(probe.status, Status::Failed);
        EXPECT_THAT(probe.message, HasSubstr(c.message));
        EXPECT_TRUE(Loggable(probe.message));
        EXPECT_LT(probe.message.size(), 4096u);
        EXPECT_TRUE(Loggable(probe.stderrTail));
        for (const auto& [severity, text] : probe.log) EXPECT_TRUE(Loggable(text));
        if (!c.text.empty()) {
            EXPECT_THAT(probe.message, HasSubstr(c.text));
            EXPECT_THAT(probe.message + probe.stderrTail, Not(HasSubstr(replacement)));
            EXPECT_THAT(longLine, ::testing::EndsWith(probe.stderrTail));
            EXPECT_GT(probe.stderrTail.size(), 4000u);
        }
    }
}

// `{},` repeated to about `bytes`, without its last comma: what made a reader with a parse
// callback scan its container at every close, in time in the square of its length.
std::string EmptyObjects(size_t bytes) {
    std::string objects;
    while (objects.size() < bytes) objects += "{},";
    objects.pop_back();
    return objects;
}

// A log line shaped to hold the reader (the documents' shapes are ProbeClientDocumentTest's),
// written before a crash: the call ends within its deadline, the line no record.
TEST(ProbeClientTest, ALogLineShapedForTheReaderEndsWithinTheDeadline) {
    TempDir dir;
    const std::string record =
        "{\"severity\":\"INFO\",\"text\":\"x\",\"p\":[" + EmptyObjects(1000000) + "]}\n";
    const std::string path = dir.Script(
        "padded-log-line", "cat '" + dir.File("line.json", record) + "' >&3\nkill -SEGV $$\n");
    const auto timeout = std::chrono::seconds(2);
    const auto start = std::chrono::steady_clock::now();
    const OutOfProcessProbe probe = Proc::ProbeOutOfProcess(timeout, path);
    EXPECT_EQ(probe.status, Status::Crashed) << probe.message;
    EXPECT_THAT(probe.message, HasSubstr("SIGSEGV"));
    EXPECT_TRUE(probe.log.empty()) << "a line past a record's size is none";
    // Loose on purpose (sanitizers): the point is that the deadline holds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, timeout + std::chrono::seconds(1));
}

// Leaves the process exactly `spare` free descriptors under its limit, whatever it inherited
// (a shell or a test runner often leaves holes below its highest descriptor).
class DescriptorsLeft {
public:
    explicit DescriptorsLeft(int spare) {
        ::getrlimit(RLIMIT_NOFILE, &m_original);
        int highest = -1;
        for (int fd = 0; fd < 4096; ++fd) highest = ::fcntl(fd, F_GETFD) != -1 ? fd : highest;
        rlimit low = m_original;
        low.rlim_cur = static_cast<rlim_t>(highest + 1 + spare);
        m_lowered = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
        for (int fd; m_lowered && (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) != -1;)
            m_held.push_back(fd);
        for (int i = 0; i < spare && !m_held.empty(); ++i) {
            ::close(m_held.back());
            m_held.pop_back();
        }
    }
    ~DescriptorsLeft() {
        for (int fd : m_held) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &m_original);
    }
    DescriptorsLeft(const DescriptorsLeft&) = delete;
    DescriptorsLeft& operator=(const DescriptorsLeft&) = delete;

    bool Lowered() const { return m_lowered; }
    int Free() const {
        std::vector<int> opened;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) != -1;) opened.push_back(fd);
        for (int fd : opened) ::close(fd);
        return static_cast<int>(opened.size());
    }

private:
    rlimit m_original{};
    bool m_lowered = false;
    std::vector<int> m_held;
};

// With few descriptors left every call says which step failed, and leaks none.
TEST(ProbeClientTest, RunningOutOfDescriptorsSaysWhatFailed) {
    TempDir dir;
    const std::string path = dir.Script("answers", "cat '" + RealDocument(dir) + "'\n");
    // UBSan's type check opens a pipe of its own the first time it meets a type: one call at
    // the normal limit lets it meet those of a call before the descriptors run out.
    ASSERT_EQ(Proc::ProbeOutOfProcess(std::chrono::milliseconds(kGenerousTimeoutMs), path).status,
              Status::Answered);
    for (int spare = 0; spare < 10; ++spare) {
        SCOPED_TRACE(spare);
        // Nothing but the call runs short of descriptors; the checks come after.
        OutOfProcessProbe probe;
        int freeBefore = -1;
        int freeAfter = -1;
        {
            DescriptorsLeft left(spare);
            ASSERT_TRUE(left.Lowered());
            freeBefore = left.Free();
            probe = Proc::ProbeOutOfProcess(std::chrono::milliseconds(kGenerousTimeoutMs), path);
            freeAfter = left.Free();
        }
        ASSERT_EQ(freeBefore, spare);
        EXPECT_EQ(freeAfter, spare);
        if (spare == 0) {  // not even the first pipe can be made
            EXPECT_EQ(probe.status, Status::Failed);
        }
        EXPECT_THAT(probe.message, Not(HasSubstr("Success")));
        if (probe.status != Status::Answered) {
            EXPECT_EQ(probe.status, Status::Failed);
            EXPECT_THAT(probe.message, HasSubstr("Too many open files"));
        }
    }
}

TEST(ProbeClientTest, ACancelledProbeEndsAtOnceAndTakesItsChild) {
    TempDir dir;
    const std::string notes = dir.Path() + "/child";
    const std::string path = dir.Script("hangs", "echo $$ > '" + notes + "'\nexec sleep 300\n");
    auto handle = Proc::ProbeOutOfProcessAsync(std::chrono::milliseconds(kGenerousTimeoutMs), path);
    const int child = WaitForPidIn(notes, std::chrono::seconds(20));
    ASSERT_GT(child, 0);
    EXPECT_EQ(handle.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    handle.cancel();
    const OutOfProcessProbe probe = handle.get();
    EXPECT_EQ(probe.status, Status::Failed);
    EXPECT_THAT(probe.message, HasSubstr("was cancelled"));
    EXPECT_FALSE(handle.valid());
    EXPECT_FALSE(IsAlive(child));

    // A handle dropped unread cancels its probe too.
    const std::string again = dir.Path() + "/again";
    {
        auto dropped = Proc::ProbeOutOfProcessAsync(
            std::chrono::milliseconds(kGenerousTimeoutMs),
            dir.Script("hangs-again", "echo $$ > '" + again + "'\nexec sleep 300\n"));
        ASSERT_GT(WaitForPidIn(again, std::chrono::seconds(20)), 0);
    }
    EXPECT_FALSE(IsAlive(WaitForPidIn(again, std::chrono::seconds(1))));
    EXPECT_STREQ(Proc::ToString(Status::TimedOut), "TimedOut");
}

// The child between clone and exec runs in the host's memory: nothing may be bound lazily
// there (the dynamic linker, an LD_AUDIT auditor would run inside it).
TEST(ProbeClientTest, TheLibraryBindsEverySymbolWhenItIsLoaded) {
    struct Found {
        bool library = false, now = false;
    } found;
    (void)Proc::ToString(Status::Answered);  // the library is loaded
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto& found = *static_cast<Found*>(data);
            if (!info->dlpi_name || !std::strstr(info->dlpi_name, ZENTHO_PROBE_CLIENT_SONAME))
                return 0;
            found.library = true;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                if (info->dlpi_phdr[i].p_type != PT_DYNAMIC)
                    continue;
                for (auto* d = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr +
                                                                  info->dlpi_phdr[i].p_vaddr);
                     d->d_tag != DT_NULL; ++d) {
                    if ((d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_BIND_NOW)) ||
                        (d->d_tag == DT_FLAGS_1 && (d->d_un.d_val & DF_1_NOW)))
                        found.now = true;
                }
            }
            return 1;
        },
        &found);
    ASSERT_TRUE(found.library);
    EXPECT_TRUE(found.now);
}

// A container's seccomp filter may refuse clone with CLONE_PIDFD, pidfd_open or
// pidfd_send_signal: the child starts all the same, and a child that left its group is
// still killed at the deadline.
TEST(ProbeClientTest, ASandboxThatRefusesPidfdsStillStartsAndKillsTheChild) {
    TempDir dir;
    const std::string answers = dir.Script("answers", "cat '" + RealDocument(dir) + "'\n");
    for (const char* refused : {"clone-pidfd", "clone-pidfd,pidfd-open", "pidfd-signal",
                                "clone-pidfd,pidfd-open,pidfd-signal"}) {
        SCOPED_TRACE(refused);
        SimResult run = RunCommand({ToolPath("probe_seccomp_host"), refused, "60000", answers});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        json result = json::parse(run.out, nullptr, false);
        EXPECT_EQ(result["status"], "Answered") << result["message"];

        const std::string notes = dir.Path() + "/leaves-" + refused;
        const std::string leaves =
            dir.Script(std::string("leaves-") + refused,
                       "echo $$ > '" + notes +
                           "'\nexec perl -e 'setpgrp(0, getpgrp(getppid())) or die; sleep 300'\n");
        run = RunCommand({ToolPath("probe_seccomp_host"), refused, "1000", leaves});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        result = json::parse(run.out, nullptr, false);
        EXPECT_EQ(result["status"], "TimedOut") << result["message"];
        EXPECT_EQ(result["signal"], SIGKILL);
        const int child = WaitForPidIn(notes, std::chrono::seconds(1));
        ASSERT_GT(child, 0);
        EXPECT_TRUE(GoneWithin(child, std::chrono::seconds(5)));
    }
}

// A driver that leaves a daemon (a double fork and a session of its own, out of the probe's
// process group) leaves nothing: nvprobe is the daemon's subreaper and ends it.
TEST(ProbeClientTest, ADaemonThatTheProbeLeavesIsGoneAfterIt) {
    TempDir dir;
    const char* asan = std::getenv("ASAN_OPTIONS");
    // An uninstrumented preload goes before a sanitizer's runtime.
    ScopedEnv sanitizer("ASAN_OPTIONS",
                        std::string(asan ? asan : "") + ":verify_asan_link_order=0");
    ScopedEnv preload("LD_PRELOAD", ZENTHO_DAEMON_PRELOAD);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const std::string notes = dir.Path() + "/daemon-" + std::to_string(i);
        ScopedEnv where("PROBE_DAEMON_NOTES", notes);
        const OutOfProcessProbe probe = Proc::ProbeOutOfProcess(
            std::chrono::milliseconds(kGenerousTimeoutMs), ToolPath("nvprobe"));
        EXPECT_EQ(probe.status, Status::Answered) << probe.message;
        const int daemon = WaitForPidIn(notes, std::chrono::seconds(5));
        ASSERT_GT(daemon, 0) << "the preload left no daemon";
        EXPECT_TRUE(GoneWithin(daemon, std::chrono::seconds(5)));
    }
}

}  // namespace
}  // namespace Zentho::Test
