// The fault guard and SafeCall with real faults: a protected page read, a read past the
// end of a mapped file, a trap instruction, an integer division by zero, abort().

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Proc/Codecs/NvidiaManager/FaultGuard.h"
#include "Proc/Codecs/NvidiaManager/LogRecord.h"
#include "Proc/Codecs/NvidiaManager/NvApiWrapper.h"
#include "support/LogCapture.h"

namespace {

using Zentho::Proc::RunGuarded;
using Zentho::Proc::SafeCall;
using Zentho::Test::LogCapture;

constexpr int kGuardedSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr char kSehPrefix[] = "SEH exception occurred. Call stack: ";

__attribute__((noinline)) void ReadProtectedPage() {
    static void* const page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    (void)*static_cast<volatile int*>(page);
}

__attribute__((noinline)) void ReadPastEndOfFile() {
    // A shared mapping of an empty file: its first page lies wholly past the end.
    static void* const page = [] {
        FILE* file = std::tmpfile();
        return mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fileno(file), 0);
    }();
    (void)*static_cast<volatile int*>(page);
}

__attribute__((noinline)) void ExecuteTrap() {
    __builtin_trap();
}

// The sanitizer would report the division itself instead of letting the CPU fault.
__attribute__((noinline, no_sanitize("undefined"))) void DivideByZero() {
    // Both volatile: a constant dividend of 1 lets the compiler avoid the division.
    volatile int dividend = 7;
    volatile int zero = 0;
    volatile int quotient = dividend / zero;
    (void)quotient;
}

__attribute__((noinline)) void Abort() {
    std::abort();
}

struct Fault {
    const char* name;
    void (*raise)();
};

const Fault kFaults[] = {
    {"segmentation fault", ReadProtectedPage},
    {"bus error", ReadPastEndOfFile},
    {"illegal instruction", ExecuteTrap},
    {"arithmetic fault", DivideByZero},
    {"abort", Abort},
};

TEST(FaultGuardTest, EveryFaultBecomesFalseAndTheGuardCanBeUsedAgain) {
    for (const Fault& fault : kFaults) {
        SCOPED_TRACE(fault.name);
        for (int round = 0; round < 2; ++round) {
            EXPECT_FALSE(RunGuarded(fault.raise));
            int calls = 0;
            EXPECT_TRUE(RunGuarded([&] { ++calls; }));
            EXPECT_EQ(calls, 1);
        }
    }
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

TEST(FaultGuardTest, PreviousHandlersAreBackAfterEveryKindOfEnd) {
    const WithMarkerHandlers markers;
    std::vector<int> markedDuringCall;
    EXPECT_TRUE(RunGuarded([&] { markedDuringCall = WithMarkerHandlers::SignalsNotMarked(); }));
    EXPECT_THAT(markedDuringCall, testing::ElementsAreArray(kGuardedSignals))
        << "the guard's own handlers are in place during the call";
    EXPECT_THAT(WithMarkerHandlers::SignalsNotMarked(), testing::IsEmpty()) << "after a return";

    EXPECT_FALSE(RunGuarded(ReadProtectedPage));
    EXPECT_THAT(WithMarkerHandlers::SignalsNotMarked(), testing::IsEmpty()) << "after a fault";

    EXPECT_THROW(RunGuarded([] { throw std::runtime_error("thrown"); }), std::runtime_error);
    EXPECT_THAT(WithMarkerHandlers::SignalsNotMarked(), testing::IsEmpty()) << "after a throw";
}

TEST(FaultGuardTest, NestedGuardsRecoverToTheInnermostCall) {
    bool inner = true;
    bool outerContinued = false;
    EXPECT_TRUE(RunGuarded([&] {
        inner = RunGuarded(ReadProtectedPage);
        outerContinued = true;
    }));
    EXPECT_FALSE(inner);
    EXPECT_TRUE(outerContinued);
    EXPECT_FALSE(RunGuarded([] {
        RunGuarded([] {});
        ReadProtectedPage();
    }));
}

TEST(FaultGuardTest, ThreadsFaultingAtOnceEachRecoverToTheirOwnCall) {
    const WithMarkerHandlers markers;
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::atomic<int> recovered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                if (!RunGuarded(ReadProtectedPage))
                    ++recovered;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(recovered.load(), kThreads * kRounds);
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
             RunGuarded(ReadProtectedPage);
             RunGuarded([] {});
             ReadProtectedPage();
         },
         testing::ExitedWithCode(kPreviousHandlerExit), "previous handler got signal 11"},
        {"fault on another thread during a guarded call", InstallExitingHandler,
         [] { RunGuarded([] { OnOtherThread(ReadProtectedPage); }); },
         testing::ExitedWithCode(kPreviousHandlerExit), "previous handler got signal 11"},
        {"abort on another thread during a guarded call", InstallExitingHandler,
         [] { RunGuarded([] { OnOtherThread(Abort); }); },
         testing::ExitedWithCode(kPreviousHandlerExit), "previous handler got signal 06"},
        // No handler before: the default action ends the process, as without the guard.
        {"fault on another thread, default action", InstallDefaultActions,
         [] { RunGuarded([] { OnOtherThread(ReadProtectedPage); }); },
         testing::KilledBySignal(SIGSEGV), ""},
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

// SafeCall: the guard as NVAPI's callers see it.

NvAPI_Status SegfaultingEntry(NvU32* value) {
    ReadProtectedPage();
    *value = 1;
    return NVAPI_OK;
}

NvAPI_Status ThrowingEntry(NvU32*) {
    throw std::runtime_error("thrown inside the driver");
}

NvAPI_Status FillingEntry(NvDisplayHandle display,
                          NvPhysicalGpuHandle handles[NVAPI_MAX_PHYSICAL_GPUS], NvU32* count,
                          NvAPI_ShortString text) {
    if (display != NVAPI_DEFAULT_HANDLE)
        return NVAPI_INVALID_ARGUMENT;
    handles[NVAPI_MAX_PHYSICAL_GPUS - 1] = reinterpret_cast<NvPhysicalGpuHandle>(0x1234);
    *count = 3;
    std::snprintf(text, NVAPI_SHORT_STRING_MAX, "filled");
    return NVAPI_NOT_SUPPORTED;
}

TEST(SafeCallTest, ReturnsTheEntryPointsOwnStatusAndForwardsItsArguments) {
    const LogCapture log;
    const NvDisplayHandle display = NVAPI_DEFAULT_HANDLE;
    NvPhysicalGpuHandle handles[NVAPI_MAX_PHYSICAL_GPUS] = {};
    NvU32 count = 0;
    NvAPI_ShortString text = {};
    EXPECT_EQ(SafeCall(FillingEntry, display, handles, &count, text), NVAPI_NOT_SUPPORTED);
    EXPECT_EQ(handles[NVAPI_MAX_PHYSICAL_GPUS - 1], reinterpret_cast<NvPhysicalGpuHandle>(0x1234));
    EXPECT_EQ(count, 3u);
    EXPECT_STREQ(text, "filled");
    EXPECT_THAT(log.Records(), testing::IsEmpty());
}

TEST(SafeCallTest, HardwareFaultAndSoftwareExceptionGiveMinusOneAfterTheLogRecord) {
    struct Case {
        const char* name;
        NvAPI_Status (*entry)(NvU32*);
    };
    const Case cases[] = {
        {"segmentation fault", SegfaultingEntry},
        {"C++ exception", ThrowingEntry},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 2; ++round) {
            LogCapture log;
            NvU32 value = 0;
            EXPECT_EQ(SafeCall(c.entry, &value), -1);
            EXPECT_EQ(value, 0u);
            const auto records = log.Records();
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].severity, google::GLOG_ERROR);
            EXPECT_EQ(records[0].file, Zentho::Proc::kLogSourceFile);
            EXPECT_THAT(records[0].text, testing::StartsWith(kSehPrefix));
            EXPECT_GT(records[0].text.size(), std::string(kSehPrefix).size()) << "a call stack";
        }
    }
}

}  // namespace
