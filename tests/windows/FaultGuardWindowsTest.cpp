// The Windows fault guard's own side: exceptions on other threads are not the guard's,
// and after a stack overflow, and only then, the thread's guard page is put back. The
// contract both platforms share is FaultGuardTest's.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Faults.h"
#include "Proc/Codecs/NvidiaManager/FaultGuard.h"
#include "Proc/Codecs/NvidiaManager/FaultGuardSehWindows.h"

namespace {

using Zentho::Proc::RunGuarded;

constexpr int kUnhandledExit = 42;

LONG WINAPI ExitUnhandled(EXCEPTION_POINTERS* exception) {
    std::fprintf(stderr, "unhandled exception 0x%08lx\n",
                 static_cast<unsigned long>(exception->ExceptionRecord->ExceptionCode));
    std::fflush(stderr);
    ExitProcess(kUnhandledExit);
}

TEST(FaultGuardWindowsDeathTest, ExceptionsOnOtherThreadsAreNotTheGuards) {
    struct Case {
        const char* name;
        void (*fault)();
        const char* stderrPattern;
    };
    const Case cases[] = {
        {"access violation", Zentho::Test::AccessFault, "unhandled exception 0xc0000005"},
        {"RaiseException", Zentho::Test::PlatformFaults()[2].raise,
         "unhandled exception 0xe0005a4e"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                SetUnhandledExceptionFilter(ExitUnhandled);
                RunGuarded([&] { std::thread(c.fault).join(); });
                std::exit(0);
            },
            testing::ExitedWithCode(kUnhandledExit), c.stderrPattern);
    }
}

int g_resets = 0;
int g_resetResult = 1;

int CountingReset() {
    ++g_resets;
    return g_resetResult;
}

// A real overflow cannot be shown under Wine (docs/windows.md): what the guard decides
// after each exception is.
TEST(FaultGuardWindowsTest, TheGuardPageIsPutBackAfterAStackOverflowAndOnlyThen) {
    const struct {
        const char* name;
        unsigned long code;
        int resetResult;
        int resets;
        int recovered;
    } cases[] = {
        {"stack overflow", EXCEPTION_STACK_OVERFLOW, 1, 1, 1},
        {"stack overflow, reset fails", EXCEPTION_STACK_OVERFLOW, 0, 1, 0},
        {"access violation", EXCEPTION_ACCESS_VIOLATION, 1, 0, 1},
        {"stack buffer overrun", 0xC0000409, 1, 0, 1},
        {"raised", 0xE0005A4E, 1, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_resets = 0;
        g_resetResult = c.resetResult;
        EXPECT_EQ(ZenthoRecoverAfter(c.code, CountingReset), c.recovered);
        EXPECT_EQ(g_resets, c.resets);
    }
}

}  // namespace
