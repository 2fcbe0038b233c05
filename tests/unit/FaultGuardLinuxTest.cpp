// The Linux fault guard's own side: signal handlers. The guard's handlers are in place
// only during a guarded call and the previous ones are back after every kind of end, and
// a fault the guard does not own (outside the call, on another thread) reaches the handler
// that was there before. The contract both platforms share is FaultGuardTest's.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Faults.h"
#include "Proc/Codecs/NvidiaManager/FaultGuard.h"

namespace {

using Zentho::Proc::RunGuarded;
using Zentho::Test::AccessFault;

constexpr int kGuardedSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

__attribute__((noinline)) void Abort() {
    std::abort();
}

void MarkerHandler(int, siginfo_t*, void*) {}

// Installs MarkerHandler for the guarded signals for the test's life.
class WithMarkerHandlers {
public:
    WithMarkerHandlers() {
        struct sigaction action = {};
        action.sa_sigaction = MarkerHandler;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < std::size(kGuardedSignals); ++i) {
            sigaction(kGuardedSignals[i], &action, &m_saved[i]);
        }
    }
    ~WithMarkerHandlers() {
        for (size_t i = 0; i < std::size(kGuardedSignals); ++i) {
            sigaction(kGuardedSignals[i], &m_saved[i], nullptr);
        }
    }

    // The signals whose handler is not MarkerHandler now.
    static std::vector<int> SignalsNotMarked() {
        std::vector<int> others;
        for (const int signal : kGuardedSignals) {
            struct sigaction current = {};
            sigaction(signal, nullptr, &current);
            if (!(current.sa_flags & SA_SIGINFO) || current.sa_sigaction != MarkerHandler) {
                others.push_back(signal);
            }
        }
        return others;
    }

private:
    struct sigaction m_saved[std::size(kGuardedSignals)];
};

TEST(FaultGuardLinuxTest, PreviousHandlersAreBackAfterEveryKindOfEnd) {
    const WithMarkerHandlers markers;
    std::vector<int> markedDuringCall;
    EXPECT_TRUE(RunGuarded([&] { markedDuringCall = WithMarkerHandlers::SignalsNotMarked(); }));
    EXPECT_THAT(markedDuringCall, testing::ElementsAreArray(kGuardedSignals))
        << "the guard's own handlers are in place during the call";
    EXPECT_THAT(WithMarkerHandlers::SignalsNotMarked(), testing::IsEmpty()) << "after a return";

    EXPECT_FALSE(RunGuarded(AccessFault));
    EXPECT_THAT(WithMarkerHandlers::SignalsNotMarked(), testing::IsEmpty()) << "after a fault";

    EXPECT_THROW(RunGuarded([] { throw std::runtime_error("thrown"); }), std::runtime_error);
    EXPECT_THAT(WithMarkerHandlers::SignalsNotMarked(), testing::IsEmpty()) << "after a throw";
}

TEST(FaultGuardLinuxTest, ThreadsFaultingAtOnceLeaveThePreviousHandlersInPlace) {
    const WithMarkerHandlers markers;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int round = 0; round < 50; ++round) RunGuarded(AccessFault);
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_THAT(WithMarkerHandlers::SignalsNotMarked(), testing::IsEmpty());
}

// Death tests: what the guard does not own must reach the handler that was there before.

constexpr int kPreviousHandlerExit = 42;

void ExitingHandler(int signal, siginfo_t*, void*) {
    char message[] = "previous handler got signal 00\n";
    message[sizeof(message) - 4] = static_cast<char>('0' + signal / 10 % 10);
    message[sizeof(message) - 3] = static_cast<char>('0' + signal % 10);
    (void)!write(STDERR_FILENO, message, sizeof(message) - 1);
    _exit(kPreviousHandlerExit);
}

void InstallExitingHandler() {
    struct sigaction action = {};
    action.sa_sigaction = ExitingHandler;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    for (const int signal : kGuardedSignals) sigaction(signal, &action, nullptr);
}

void InstallDefaultActions() {
    for (const int signal : kGuardedSignals) ::signal(signal, SIG_DFL);
}

void OnOtherThread(void (*fault)()) {
    std::thread thread(fault);
    thread.join();
}

struct ForeignFault {
    const char* name;
    void (*install)();
    void (*run)();
    std::function<bool(int)> endsAs;
    const char* stderrPattern;
};

TEST(FaultGuardDeathTest, FaultsOutsideTheGuardedCallReachThePreviousHandler) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const ForeignFault cases[] = {
        {"fault after guarded calls", InstallExitingHandler,
         [] {
             RunGuarded(AccessFault);
             RunGuarded([] {});
             AccessFault();
         },
         testing::ExitedWithCode(kPreviousHandlerExit), "previous handler got signal 11"},
        {"fault on another thread during a guarded call", InstallExitingHandler,
         [] { RunGuarded([] { OnOtherThread(AccessFault); }); },
         testing::ExitedWithCode(kPreviousHandlerExit), "previous handler got signal 11"},
        {"abort on another thread during a guarded call", InstallExitingHandler,
         [] { RunGuarded([] { OnOtherThread(Abort); }); },
         testing::ExitedWithCode(kPreviousHandlerExit), "previous handler got signal 06"},
        // No handler before: the default action ends the process, as without the guard.
        {"fault on another thread, default action", InstallDefaultActions,
         [] { RunGuarded([] { OnOtherThread(AccessFault); }); }, testing::KilledBySignal(SIGSEGV),
         ""},
        {"abort on another thread, default action", InstallDefaultActions,
         [] { RunGuarded([] { OnOtherThread(Abort); }); }, testing::KilledBySignal(SIGABRT), ""},
    };
    for (const ForeignFault& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                c.install();
                c.run();
                std::exit(0);
            },
            c.endsAs, c.stderrPattern);
    }
}

}  // namespace
