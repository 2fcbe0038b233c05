// The fault guard's contract, the same on every platform, against the platform's real
// faults (Faults.h): each becomes false and a report that names where it happened, nested
// guards and threads each recover to their own call, C++ exceptions pass through, and
// SafeCall turns all of it into -1 and one record.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Faults.h"
#include "Foundation/CallStack.h"
#include "Proc/Codecs/NvidiaManager/FaultGuard.h"
#include "Proc/Codecs/NvidiaManager/LogRecord.h"
#include "Proc/Codecs/NvidiaManager/NvApiWrapper.h"
#include "support/LogCapture.h"

namespace {

using testing::HasSubstr;
using testing::StartsWith;
using Zentho::ModuleAndOffset;
using Zentho::Proc::FaultReport;
using Zentho::Proc::RunGuarded;
using Zentho::Proc::SafeCall;
using Zentho::Test::AccessFault;
using Zentho::Test::Fault;
using Zentho::Test::LogCapture;
using Zentho::Test::PlatformFaults;
using Zentho::Test::ProgramModule;

// SafeCall's log record opens with this text for a fault and for a C++ exception alike; only what
// follows it tells the two apart.
constexpr char kSehPrefix[] = "SEH exception occurred. Call stack: ";
// Farther than any of the faulting functions is long, even instrumented by a sanitizer.
constexpr std::uintptr_t kFunctionReach = 4096;

// The ASSERT on empty frames returns from this helper alone, before `frames[0]` is read; the
// calling test goes on with its next step.
void ExpectReportNamesTheFault(const FaultReport& report, const Fault& fault) {
    EXPECT_THAT(report.kind, StartsWith(fault.kind));
    ASSERT_FALSE(report.frames.empty());
    EXPECT_LE(report.frames.size(), Zentho::kMaxCallStackFrames);
    EXPECT_EQ(report.frames[0], report.address) << "the faulting frame first";
    if (fault.inThisProgram) {
        // Taken before the frames were abandoned: the faulting instruction itself.
        const auto address = reinterpret_cast<std::uintptr_t>(report.address);
        // `raise` points at the start of the faulting function, so an address taken anywhere in
        // its body lies at or a little above this value. An address in the guard or in a signal
        // handler would normally fall outside the range.
        const auto function = reinterpret_cast<std::uintptr_t>(fault.raise);
        EXPECT_GE(address, function);
        EXPECT_LT(address, function + kFunctionReach);
        EXPECT_THAT(ModuleAndOffset(report.address), StartsWith(ProgramModule() + "+0x"));
    }
    // Above it, the guarded call's callers in this program.
    int inProgram = 0;
    // Frame 0 is the fault itself, so the count starts at 1. `rfind(prefix, 0) == 0` is true only
    // when the text starts with the prefix, and it adds 0 or 1 to the sum.
    for (std::size_t i = 1; i < report.frames.size(); ++i)
        inProgram += ModuleAndOffset(report.frames[i]).rfind(ProgramModule() + "+0x", 0) == 0;
    // This holds even for a fault raised inside a system library, because the test that called
    // RunGuarded is itself in this program.
    EXPECT_GT(inProgram, 0);
    // For a read fault on Linux the text starts like "FaultGuardTest+0x1a2b, SIGSEGV...; #0
    // 0x...": place, kind, then the stack.
    EXPECT_THAT(DescribeFault(report),
                StartsWith(ModuleAndOffset(report.address) + ", " + report.kind + "; #0 0x"));
}

TEST(FaultGuardTest, EveryFaultBecomesFalseWithAReportAndTheGuardCanBeUsedAgain) {
    for (const Fault& fault : PlatformFaults()) {
        SCOPED_TRACE(fault.name);
        // The second round matters: on Linux a recovery that left the signal blocked would pass
        // the first time, and the next fault of that kind would then kill the process.
        for (int round = 0; round < 2; ++round) {
            FaultReport report;
            EXPECT_FALSE(RunGuarded(fault.raise, &report));
            ExpectReportNamesTheFault(report, fault);
            int calls = 0;
            // The same report object is passed to a call that succeeds, and the callable must run
            // exactly once, not be retried.
            EXPECT_TRUE(RunGuarded([&] { ++calls; }, &report));
            EXPECT_EQ(calls, 1);
        }
    }
}

TEST(FaultGuardTest, CppExceptionsPassThroughAndThoseCaughtInsideStayThere) {
    // The report argument is left out here: a guard can be used without one.
    EXPECT_THROW(RunGuarded([] { throw std::runtime_error("thrown"); }), std::runtime_error);
    bool caught = false;
    // An exception that is caught before it leaves the callable is an ordinary completion, so the
    // guard answers true.
    EXPECT_TRUE(RunGuarded([&] {
        try {
            throw 7;
        } catch (int) {
            caught = true;
        }
    }));
    EXPECT_TRUE(caught);
}

TEST(FaultGuardTest, NestedGuardsRecoverToTheInnermostCall) {
    // Starts as true so that only the inner guard's own false can satisfy the check below.
    bool inner = true;
    bool outerContinued = false;
    EXPECT_TRUE(RunGuarded([&] {
        inner = RunGuarded(AccessFault);
        outerContinued = true;
    }));
    EXPECT_FALSE(inner);
    EXPECT_TRUE(outerContinued);
    // The reverse order: an inner guard that has already finished must leave the outer one in
    // force. If leaving it cleared the recovery point instead of restoring the outer one, this
    // fault would have nowhere to return to.
    EXPECT_FALSE(RunGuarded([] {
        RunGuarded([] {});
        AccessFault();
    }));
}

TEST(FaultGuardTest, ThreadsFaultingAtOnceEachRecoverToTheirOwnCall) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 100;
    std::atomic<int> recovered{0};
    std::atomic<int> reported{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop changes it while the threads run. The rest is
        // captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            // Threads 0 and 2 raise the first fault, 1 and 3 the second. Two different kinds are
            // in flight at once, so a report shared between threads would show up as the wrong
            // kind.
            const Fault& fault = PlatformFaults()[t % 2];
            for (int round = 0; round < kRounds; ++round) {
                FaultReport report;
                if (!RunGuarded(fault.raise, &report))
                    ++recovered;
                // The comparison adds 1 when this thread's report names its own fault, else 0; all
                // 4 * 100 = 400 rounds must count.
                reported += report.kind.rfind(fault.kind, 0) == 0;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(recovered.load(), kThreads * kRounds);
    EXPECT_EQ(reported.load(), kThreads * kRounds) << "each thread's report is its own fault's";
}

// SafeCall: the guard as NVAPI's callers see it.

NvAPI_Status FaultingEntry(NvU32* value) {
    // Faults before the write below, so the caller's value must still be 0 after SafeCall returns.
    AccessFault();
    *value = 1;
    return NVAPI_OK;
}

NvAPI_Status ThrowingEntry(NvU32*) {
    throw std::runtime_error("thrown inside the driver");
}

NvAPI_Status FillingEntry(NvDisplayHandle display,
                          NvPhysicalGpuHandle handles[NVAPI_MAX_PHYSICAL_GPUS], NvU32* count,
                          NvAPI_ShortString text) {
    // A handle that did not arrive intact changes the returned status, which the test would
    // notice.
    if (display != NVAPI_DEFAULT_HANDLE)
        return NVAPI_INVALID_ARGUMENT;
    // Writes the last element, so the test sees that the caller's own array was passed and can be
    // filled to its end.
    handles[NVAPI_MAX_PHYSICAL_GPUS - 1] = reinterpret_cast<NvPhysicalGpuHandle>(0x1234);
    *count = 3;
    std::snprintf(text, NVAPI_SHORT_STRING_MAX, "filled");
    // Neither success nor -1, so the test can tell a forwarded status from one that SafeCall made
    // up.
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
    // An entry point that returns a failure status has not faulted, so nothing may be logged.
    EXPECT_THAT(log.Records(), testing::IsEmpty());
}

TEST(SafeCallTest, AFaultOrAnExceptionGivesMinusOneAfterOneRecordThatSaysWhere) {
    struct Case {
        const char* name;
        NvAPI_Status (*entry)(NvU32*);
        std::string start;  // what follows the record's prefix
    };
    const Case cases[] = {
        // Where it faulted first, then what.
        {"fault", FaultingEntry, ProgramModule() + "+0x"},
        // No fault to describe: the stack where it was caught.
        {"C++ exception", ThrowingEntry, "#0 0x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 2; ++round) {
            // A new capture for each round, so that the single record expected below belongs to
            // this call.
            LogCapture log;
            NvU32 value = 0;
            EXPECT_EQ(SafeCall(c.entry, &value), -1);
            EXPECT_EQ(value, 0u);
            const auto records = log.Records();
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].severity, google::GLOG_ERROR);
            EXPECT_EQ(records[0].file, Zentho::Proc::kLogSourceFile);
            // For a fault the module and offset follow the prefix directly; for an exception the
            // stack's "#0 0x" does.
            EXPECT_THAT(records[0].text, StartsWith(kSehPrefix + c.start));
            EXPECT_EQ(records[0].text.find('\n'), std::string::npos);
        }
    }
    LogCapture log;
    NvU32 value = 0;
    SafeCall(FaultingEntry, &value);
    ASSERT_EQ(log.Records().size(), 1u);
    // PlatformFaults()[0] is AccessFault, the fault that FaultingEntry raises, so its kind must
    // follow the address after a comma.
    EXPECT_THAT(log.Records()[0].text, HasSubstr(std::string(", ") + PlatformFaults()[0].kind));
}

}  // namespace
