// The probe client's child on Windows, at the platform's seam and through the client: the
// child inherits its three ends of the pipes and its stdin (the NUL device), and no other
// handle of the host; a process that
// holds a copy of one (a grandchild, or a process a sibling thread started with inheritance)
// does not hold a call up once the child has ended; the job takes along whatever the child
// started; and no call leaves a handle behind. And nvprobe.exe's stderr, as read here.

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Proc/Codecs/NvidiaProbeClient/ChildProcess.h"
#include "Proc/Codecs/NvidiaProbeClient/ProbeClient.h"
#include "WindowsDriverFolders.h"

namespace {

using ::testing::Contains;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using Zentho::Proc::Child::Outcome;
using Zentho::Proc::Child::Request;
using Zentho::Test::ProgramFolder;
using namespace std::chrono_literals;

constexpr auto kGenerousTimeout = 60s;

std::string StandIn() {
    return ProgramFolder() + "\\child_standin.exe";
}

Outcome RunStandIn(std::vector<std::string> args, std::chrono::milliseconds timeout,
                   const Zentho::Proc::Child::Stop* stop = nullptr) {
    Request request;
    request.program = StandIn();
    request.args = std::move(args);
    request.deadline = Zentho::Proc::Child::DeadlineAfter(timeout);
    request.stop = stop;
    return Zentho::Proc::Child::Run(request);
}

// The stand-in's "name value" lines: every value of each name.
std::multimap<std::string, unsigned long long> Values(const std::string& out) {
    std::multimap<std::string, unsigned long long> values;
    std::istringstream lines(out);
    std::string name;
    unsigned long long value = 0;
    while (lines >> name >> value) values.emplace(name, value);
    return values;
}

std::vector<unsigned long long> All(const std::multimap<std::string, unsigned long long>& values,
                                    const std::string& name) {
    std::vector<unsigned long long> all;
    const auto [first, last] = values.equal_range(name);
    for (auto it = first; it != last; ++it) all.push_back(it->second);
    return all;
}

unsigned long long One(const std::multimap<std::string, unsigned long long>& values,
                       const std::string& name) {
    const auto all = All(values, name);
    return all.size() == 1 ? all[0] : 0;
}

unsigned long long ValueOf(HANDLE handle) {
    return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(handle));
}

// Waits up to `wait` for process `id` to be gone; true when it is (or never was).
bool GoneWithin(unsigned long long id, DWORD wait) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
    if (process == nullptr)
        return true;
    const bool gone = WaitForSingleObject(process, wait) == WAIT_OBJECT_0;
    CloseHandle(process);
    return gone;
}

// Every handle this process holds, by value (values are multiples of four, and a test
// process holds far fewer than the range looked at).
std::set<unsigned long long> OwnHandles() {
    std::set<unsigned long long> handles;
    for (uintptr_t value = 4; value < 0x40000; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags))
            handles.insert(value);
    }
    return handles;
}

TEST(ChildProcessWindowsTest, TheChildInheritsItsPipesAndAnEmptyStdinAndNoOtherHandle) {
    // A handle the host made inheritable for a child of its own.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE marker = CreateEventW(&inherit, TRUE, FALSE, nullptr);
    ASSERT_NE(marker, nullptr);
    const unsigned long long markerValue = ValueOf(marker);
    // Short: a stdin that is no NUL device (its console's input) would never answer a read.
    const Outcome outcome = RunStandIn({"handles"}, 20s);
    CloseHandle(marker);
    ASSERT_EQ(outcome.end, Outcome::End::Exited) << outcome.cause;
    EXPECT_EQ(outcome.exitStatus, 0);
    const auto values = Values(outcome.out);
    const unsigned long long in = One(values, "stdin"), out = One(values, "stdout"),
                             err = One(values, "stderr"), log = One(values, "log");
    EXPECT_THAT(All(values, "inheritable"), UnorderedElementsAre(in, out, err, log)) << outcome.out;
    EXPECT_THAT(All(values, "inheritable"), Not(Contains(markerValue)));
    // Each is what it is meant to be: stdin at its end at once.
    EXPECT_EQ(One(values, "stdin-read"), 1u) << outcome.out;
    EXPECT_EQ(All(values, "stdin-bytes"), std::vector<unsigned long long>{0}) << outcome.out;
    EXPECT_EQ(outcome.errHead, "stderr works\n");
    EXPECT_THAT(outcome.logLines, Contains(R"({"severity":"INFO","text":"the log works"})"));
}

// A grandchild that inherited the child's pipes and lives on: what the child wrote is read
// once it has ended, without waiting for the pipes to close, and the grandchild goes with
// the job.
TEST(ChildProcessWindowsTest, AProcessHoldingItsPipesDoesNotHoldTheCallUpOnceTheChildEnded) {
    const auto start = std::chrono::steady_clock::now();
    const Outcome outcome = RunStandIn({"leave"}, kGenerousTimeout);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(outcome.end, Outcome::End::Exited) << outcome.cause;
    EXPECT_EQ(outcome.exitStatus, 0);
    // Loose on purpose: a call held by the grandchild would last until the deadline.
    EXPECT_LT(elapsed, 20s);
    const auto values = Values(outcome.out);
    ASSERT_NE(One(values, "grandchild"), 0u) << outcome.out;
    EXPECT_TRUE(GoneWithin(One(values, "grandchild"), 5000)) << "the grandchild still runs";
}

TEST(ChildProcessWindowsTest, TheJobEndsTheChildWithEverythingItStarted) {
    // Long enough for the child to have started its grandchild and said so, under load too.
    const struct {
        const char* what;
        std::chrono::milliseconds timeout;
        bool stop;  // raised three seconds after the start
        Outcome::End end;
    } cases[] = {
        {"hang", 5000ms, false, Outcome::End::TimedOut},
        {"hang", kGenerousTimeout, true, Outcome::End::Cancelled},
        {"leave", kGenerousTimeout, false, Outcome::End::Exited},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (c.stop ? ", stopped" : ""));
        Zentho::Proc::Child::Stop stop;
        std::thread stopper;
        if (c.stop)
            stopper = std::thread([&stop] {
                std::this_thread::sleep_for(3s);
                stop.Raise();
            });
        const Outcome outcome = RunStandIn({c.what}, c.timeout, &stop);
        if (stopper.joinable())
            stopper.join();
        EXPECT_EQ(outcome.end, c.end) << outcome.cause;
        const auto values = Values(outcome.out);
        ASSERT_NE(One(values, "child"), 0u) << outcome.out;
        ASSERT_NE(One(values, "grandchild"), 0u) << outcome.out;
        EXPECT_TRUE(GoneWithin(One(values, "child"), 0)) << "the child still runs";
        EXPECT_TRUE(GoneWithin(One(values, "grandchild"), 5000)) << "the grandchild still runs";
    }
}

// Another thread of the host starts processes that inherit every inheritable handle, all
// the time: one started while a child is created may hold a copy of its pipes for as long
// as it lives, which must not make the call last longer than the child.
TEST(ChildProcessWindowsTest, ProcessesASiblingThreadStartsWithInheritanceDoNotHoldTheCallsUp) {
    constexpr auto kSiblingLife = 8s;
    constexpr size_t kMostAlive = 12;
    // The sibling's processes go with this job at the end of the test.
    HANDLE siblings = CreateJobObjectW(nullptr, nullptr);
    ASSERT_NE(siblings, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ASSERT_TRUE(SetInformationJobObject(siblings, JobObjectExtendedLimitInformation, &limits,
                                        sizeof limits));
    std::atomic<bool> done{false};
    std::atomic<int> started{0};
    std::thread sibling([&] {
        const std::string path = StandIn();
        const std::wstring program(path.begin(), path.end());
        std::deque<HANDLE> alive;
        while (!done.load()) {
            while (!alive.empty() && WaitForSingleObject(alive.front(), 0) == WAIT_OBJECT_0) {
                CloseHandle(alive.front());
                alive.pop_front();
            }
            if (alive.size() < kMostAlive) {
                std::wstring line =
                    L"\"" + program + L"\" sleep " +
                    std::to_wstring(std::chrono::milliseconds(kSiblingLife).count());
                STARTUPINFOW startup{};
                startup.cb = sizeof startup;
                PROCESS_INFORMATION process{};
                if (CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                   CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process)) {
                    AssignProcessToJobObject(siblings, process.hProcess);
                    CloseHandle(process.hThread);
                    alive.push_back(process.hProcess);
                    ++started;
                }
            }
            std::this_thread::sleep_for(20ms);
        }
        for (HANDLE process : alive) CloseHandle(process);
    });
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        const auto start = std::chrono::steady_clock::now();
        const Outcome outcome = RunStandIn({"exit"}, kGenerousTimeout);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(outcome.end, Outcome::End::Exited) << outcome.cause;
        EXPECT_EQ(outcome.out, "done\n");
        // Loose on purpose, and short of a sibling's life: a call held by one lasts that long.
        EXPECT_LT(elapsed, kSiblingLife / 2);
    }
    done = true;
    sibling.join();
    CloseHandle(siblings);
    EXPECT_GT(started.load(), 0) << "the sibling started no process";
}

// nvprobe.exe's stderr, as the client reads it: lines end in LF, as on stdout and on Linux.
TEST(ChildProcessWindowsTest, NvprobesStderrEndsItsLinesWithLf) {
    // The build tree's, as Windows opens it (under Wine, a Unix path on drive Z:).
    const std::string bin = ZENTHO_BIN_DIR;
    Request request;
    request.program = (bin[0] == '/' ? "Z:" : "") + bin + "/nvprobe.exe";
    request.args = {"--no-such-option"};
    request.deadline = Zentho::Proc::Child::DeadlineAfter(kGenerousTimeout);
    const Outcome outcome = Zentho::Proc::Child::Run(request);
    ASSERT_EQ(outcome.end, Outcome::End::Exited) << outcome.cause;
    EXPECT_EQ(outcome.exitStatus, 2);
    EXPECT_EQ(outcome.errHead, "nvprobe: unknown argument '--no-such-option' (try --help)\n");
}

// The threads runtime (winpthreads) makes a few handles of its own, for good, the first time
// a lock is contended and a condition waited on, which a call may be the first to do at any
// time: done here first, a few times over.
void ContendALockAndWait() {
    for (int i = 0; i < 3; ++i) {
        std::mutex mutex;
        std::condition_variable changed;
        bool locked = false, woken = false;
        std::unique_lock<std::mutex> lock(mutex);
        std::thread other([&] {
            {
                const std::lock_guard<std::mutex> held(mutex);
                locked = true;
                changed.notify_all();
            }
            std::this_thread::sleep_for(50ms);
            const std::lock_guard<std::mutex> held(mutex);
            woken = true;
            changed.notify_all();
        });
        // Held meanwhile: the other thread waits for the lock, then this one for it, with a
        // timeout and without.
        std::this_thread::sleep_for(50ms);
        changed.wait_for(lock, 10ms);
        changed.wait(lock, [&] { return locked; });
        changed.wait(lock, [&] { return woken; });
        lock.unlock();
        other.join();
    }
}

TEST(ChildProcessWindowsTest, TwoHundredCallsLeaveTheHostsHandlesAsTheyWere) {
    using Zentho::Proc::OutOfProcessProbe;
    const auto call = [] {
        const OutOfProcessProbe probe =
            Zentho::Proc::ProbeOutOfProcess(kGenerousTimeout, StandIn());
        EXPECT_EQ(probe.status, OutOfProcessProbe::Status::Failed) << probe.message;
        EXPECT_THAT(probe.message, ::testing::HasSubstr("the stand-in probes nothing"));
    };
    // What the first calls set up for good (the runtime's, the system's) is not a leak.
    ContendALockAndWait();
    for (int i = 0; i < 3; ++i) call();
    const std::set<unsigned long long> before = OwnHandles();
    for (int i = 0; i < 200 && !HasFailure(); ++i) call();
    EXPECT_EQ(OwnHandles(), before);
}

}  // namespace
