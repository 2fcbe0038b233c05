// The Windows fault guard's own side: exceptions on other threads are not the guard's, and
// a real stack overflow is contained, twice on one thread. The contract both platforms
// share is FaultGuardTest's.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Faults.h"
#include "Proc/Codecs/NvidiaManager/FaultGuard.h"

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

// Always 0; volatile, so that the compiler cannot tell that the recursion has no end.
volatile unsigned g_recursionEnd = 0;

// A recursion without end, each frame holding a buffer it uses after the call.
#if defined(_MSC_VER)
__declspec(noinline)
#else
__attribute__((noinline))
#endif
    int Recurse(volatile char* caller, unsigned depth) {
    volatile char frame[256];
    if (g_recursionEnd != 0 && depth == g_recursionEnd)
        return 0;
    frame[0] = caller[0];
    return Recurse(frame, depth + 1) + frame[0];
}

// Whether some page of this thread's stack below the current frame is a guard page.
bool HasGuardPage() {
    volatile char here = 0;
    MEMORY_BASIC_INFORMATION region{};
    if (VirtualQuery(const_cast<char*>(&here), &region, sizeof region) == 0)
        return false;
    const char* at = static_cast<const char*>(region.AllocationBase);
    while (at < &here && VirtualQuery(at, &region, sizeof region) != 0) {
        if (region.State == MEM_COMMIT && (region.Protect & PAGE_GUARD))
            return true;
        at = static_cast<const char*>(region.BaseAddress) + region.RegionSize;
    }
    return false;
}

// A real overflow inside the guard, twice on one thread: contained each time, and the thread
// has its guard page back after each (without it the second would end the process, or under
// Wine the thread, without an exception).
TEST(FaultGuardWindowsTest, AStackOverflowIsContainedTwiceOnOneThread) {
    struct Overflow {
        bool returned = true;
        std::string kind;
        bool guardPageAfter = false;
    };
    Overflow overflows[2];
    bool finished = false;
    std::thread([&] {
        for (Overflow& overflow : overflows) {
            Zentho::Proc::FaultReport report;
            overflow.returned = RunGuarded(
                [] {
                    volatile char start = 1;
                    Recurse(&start, 0);
                },
                &report);
            overflow.kind = report.kind;
            overflow.guardPageAfter = HasGuardPage();
        }
        finished = true;
    }).join();
    ASSERT_TRUE(finished) << "the thread ended at an overflow";
    for (const Overflow& overflow : overflows) {
        EXPECT_FALSE(overflow.returned);
        EXPECT_EQ(overflow.kind, "0xC00000FD stack overflow");
        EXPECT_TRUE(overflow.guardPageAfter);
    }
}

}  // namespace
