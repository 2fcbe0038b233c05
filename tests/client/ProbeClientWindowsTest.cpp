// The probe client's Windows twin under a stand-in nvprobe: a document read, a crash and
// the log streamed before it, a breakpoint, a failure, an exit status that reads as "still
// running", bytes that are no text, a flood, a document of
// many keys and a log of many lines, a missing program and a missing DLL, a host thread
// starting processes meanwhile, a cancel, and a hung child whose job takes its grandchild
// along.

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Proc/Codecs/NvidiaProbeClient/ProbeClient.h"
#include "Proc/Codecs/NvidiaProbeClient/ProbeDocument.h"
#include "WindowsDriverFolders.h"
#include "support/ProbeAnswersBaseline.h"
#include "support/ScopedEnv.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace Proc = Zentho::Proc;
using Zentho::Proc::OutOfProcessProbe;
using Zentho::Test::ScopedEnv;
using Status = OutOfProcessProbe::Status;

constexpr std::chrono::milliseconds kGenerousTimeout{60000};

std::string StandIn() {
    return Zentho::Test::ProgramFolder() + "\\probe_client_standin.exe";
}

std::string TempFile(const char* name) {
    char folder[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, folder);
    return std::string(folder) + "zentho-probe-client-" + std::to_string(GetCurrentProcessId()) +
           "-" + name;
}

// A stand-in's document: the baseline with what these tests look for, and a key added by a
// later nvprobe.
std::string Document() {
    Proc::ProbeAnswers a = Zentho::Test::ClientTestAnswers();
    a.cudaVisibleDevicesTried = {"1"};
    a.cudaVersion = "12.2";
    a.nvencApiVersion = "12.1";
    return Proc::ProbeDocument::Write(a, -1, {{"added_later", "[1,2]"}});
}

TEST(ProbeClientWindowsTest, WhatTheChildDoesDecidesTheStatus) {
    const std::string document = TempFile("document.json");
    std::ofstream(document) << Document();
    const ScopedEnv documentVariable("PROBE_CLIENT_DOCUMENT", document);
    const struct {
        const char* standIn;  // what the stand-in does; null: no program at that path
        Status status;
        const char* message;
    } cases[] = {
        {"answer", Status::Answered, ""},
        {"crash", Status::Crashed, "was killed by exception 0xC0000005 (access violation)"},
        {"flood", Status::Failed, "output too large (more than 4 MiB on stdout)"},
        {"fail", Status::Failed, "exited with status 3: nvprobe: the probe failed: out of memory"},
        // What is no text reaches the host as U+FFFD, so that it can log the message.
        {"garble", Status::Failed, "exited with status 3: bad \xEF\xBF\xBD byte"},
        {"answer-259", Status::Failed, "exited with status 259"},
        {"breakpoint", Status::Crashed, "was killed by exception 0x80000003 (breakpoint)"},
        {nullptr, Status::Failed, "no executable file there"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.standIn ? c.standIn : "missing");
        const std::string path =
            c.standIn ? StandIn() : Zentho::Test::ProgramFolder() + "\\absent\\nvprobe.exe";
        const ScopedEnv standIn("PROBE_CLIENT_STANDIN", c.standIn ? c.standIn : "");
        const OutOfProcessProbe probe = Zentho::Proc::ProbeOutOfProcess(kGenerousTimeout, path);
        EXPECT_EQ(probe.status, c.status) << probe.message;
        EXPECT_THAT(probe.message, HasSubstr(c.message));
        EXPECT_THAT(probe.message, Not(HasSubstr("second")));
        if (c.status == Status::Answered) {
            EXPECT_EQ(probe.gpuIndex, 1);
            EXPECT_EQ(probe.decoderCodecs.at("h264"),
                      (std::vector<std::string>{"yuv420p", "nv12"}));
            EXPECT_EQ(probe.decoderRestrictions.at("h264").maxWidth, 4096u);
            EXPECT_EQ(probe.cudaVisibleDevices, std::optional<std::string>("1"));
            EXPECT_EQ(probe.cudaDriverApiVersion, std::optional<int>(12020));
            EXPECT_EQ(probe.gpus, std::vector<std::string>{"NVIDIA GeForce RTX 3080"});
            EXPECT_EQ(probe.exitCode, 0);
        } else {
            EXPECT_FALSE(probe.initialized);
        }
        EXPECT_NO_THROW((void)nlohmann::json(probe.message).dump());
        EXPECT_NO_THROW((void)nlohmann::json(probe.stderrTail).dump());
        EXPECT_EQ(probe.stderrTail.find('\0'), std::string::npos);
    }
    std::remove(document.c_str());
}

// Millions of lines on the log, within its size, then a hang: the call ends by its deadline
// and carries the record written last.
TEST(ProbeClientWindowsTest, ALogOfCountlessLinesDoesNotHoldTheCallPastItsDeadline) {
    const ScopedEnv standIn("PROBE_CLIENT_STANDIN", "chatty");
    const auto timeout = std::chrono::seconds(3);
    const auto start = std::chrono::steady_clock::now();
    const OutOfProcessProbe probe = Zentho::Proc::ProbeOutOfProcess(timeout, StandIn());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(probe.status, Status::TimedOut) << probe.message;
    ASSERT_FALSE(probe.log.empty());
    EXPECT_EQ(probe.log.back(), OutOfProcessProbe::LogRecord("INFO", "Calling cuInit"));
    // Loose on purpose: the point is that the call came back, not how fast.
    EXPECT_LT(elapsed, timeout + std::chrono::seconds(10));
}

TEST(ProbeClientWindowsTest, ACrashCarriesItsCodeAndTheLogStreamedBeforeIt) {
    const ScopedEnv standIn("PROBE_CLIENT_STANDIN", "crash");
    const OutOfProcessProbe probe = Zentho::Proc::ProbeOutOfProcess(kGenerousTimeout, StandIn());
    EXPECT_EQ(probe.status, Status::Crashed) << probe.message;
    EXPECT_EQ(probe.exceptionCode, std::optional<uint32_t>(0xC0000005u));
    EXPECT_FALSE(probe.exitCode);
    ASSERT_EQ(probe.log.size(), 1u);
    EXPECT_EQ(probe.log[0], OutOfProcessProbe::LogRecord("INFO", "Calling cuCtxCreate_v2"));
}

TEST(ProbeClientWindowsTest, AProgramTheLoaderRefusesIsFailedNotCrashed) {
    const OutOfProcessProbe probe = Zentho::Proc::ProbeOutOfProcess(
        kGenerousTimeout, Zentho::Test::ProgramFolder() + "\\probe_client_needs_dll.exe");
    EXPECT_EQ(probe.status, Status::Failed) << probe.message;
    EXPECT_THAT(probe.message,
                HasSubstr("could not start: a DLL it needs is missing (0xC0000135)"));
    EXPECT_EQ(probe.exceptionCode, std::optional<uint32_t>(0xC0000135u));
}

// Another host thread starts processes with system() (which inherits every inheritable
// handle) while the calls run: none of them may get a child's pipe and hold a call up.
TEST(ProbeClientWindowsTest, ProcessesAnotherThreadStartsDoNotHoldTheCallsUp) {
    const std::string document = TempFile("sibling.json");
    std::ofstream(document) << Document();
    const ScopedEnv documentVariable("PROBE_CLIENT_DOCUMENT", document);
    const ScopedEnv standIn("PROBE_CLIENT_STANDIN", "answer");
    std::atomic<bool> stop{false};
    const std::string sleeper = "\"\"" + StandIn() + "\" sleep\"";
    std::thread sibling([&] {
        while (!stop.load()) std::system(sleeper.c_str());
    });
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        const auto start = std::chrono::steady_clock::now();
        const OutOfProcessProbe probe =
            Zentho::Proc::ProbeOutOfProcess(kGenerousTimeout, StandIn());
        EXPECT_EQ(probe.status, Status::Answered) << probe.message;
        // Loose on purpose: a call held by the sibling takes its four seconds.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    }
    stop = true;
    sibling.join();
    std::remove(document.c_str());
}

TEST(ProbeClientWindowsTest, ACancelledProbeEndsAtOnce) {
    const ScopedEnv notesVariable("PROBE_CLIENT_NOTES", TempFile("cancel-notes"));
    const ScopedEnv standIn("PROBE_CLIENT_STANDIN", "hang");
    auto handle = Zentho::Proc::ProbeOutOfProcessAsync(kGenerousTimeout, StandIn());
    EXPECT_EQ(handle.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    handle.cancel();
    const OutOfProcessProbe probe = handle.get();
    EXPECT_EQ(probe.status, Status::Failed);
    EXPECT_THAT(probe.message, HasSubstr("was cancelled"));
    std::remove(TempFile("cancel-notes").c_str());
}

TEST(ProbeClientWindowsTest, AHungChildIsTimedOutWithWhatItStarted) {
    const std::string notes = TempFile("notes");
    const ScopedEnv notesVariable("PROBE_CLIENT_NOTES", notes);
    const ScopedEnv standIn("PROBE_CLIENT_STANDIN", "hang");
    const auto timeout = std::chrono::milliseconds(1000);
    const auto start = std::chrono::steady_clock::now();
    const OutOfProcessProbe probe = Zentho::Proc::ProbeOutOfProcess(timeout, StandIn());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(probe.status, Status::TimedOut) << probe.message;
    EXPECT_THAT(
        probe.message,
        HasSubstr("gave no answer within 1000 ms and was killed with everything it started"));
    // Loose on purpose: the point is that the call came back, not how fast.
    EXPECT_GE(elapsed, timeout);
    EXPECT_LT(elapsed, timeout + std::chrono::seconds(5));

    unsigned long grandchild = 0;
    ASSERT_TRUE(std::ifstream(notes) >> grandchild) << "the stand-in started no grandchild";
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(grandchild));
    if (process) {
        EXPECT_EQ(WaitForSingleObject(process, 5000), WAIT_OBJECT_0) << "the grandchild still runs";
        CloseHandle(process);
    }
    std::remove(notes.c_str());
}

}  // namespace
