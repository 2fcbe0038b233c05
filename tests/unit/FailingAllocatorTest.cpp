// The allocation-failure hosts' allocator: which calls fail, and that each function it
// replaces fails (a host out of memory gets nothing from any of them).

#include "FailingAllocator.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

namespace Zentho::Test {
namespace {

using FailingAllocator::Count;
using FailingAllocator::Fail;

constexpr int kTurns = 6;

#if ZENTHO_FAIL_OPERATOR_NEW
// An operator new of a few bytes; false when it threw.
bool Allocates(int) {
    try {
        ::operator delete(::operator new(16));
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}
#else
// Called through volatile pointers, so that the compiler cannot take an allocation for one
// that succeeds.
void* (*volatile g_malloc)(std::size_t) = std::malloc;
void* (*volatile g_calloc)(std::size_t, std::size_t) = std::calloc;
void* (*volatile g_realloc)(void*, std::size_t) = std::realloc;

// malloc, calloc and realloc by turns; false when the call failed with ENOMEM.
bool Allocates(int turn) {
    errno = 0;
    void* p = turn % 3 == 0   ? g_malloc(16)
              : turn % 3 == 1 ? g_calloc(2, 8)
                              : g_realloc(nullptr, 16);
    std::free(p);
    return p != nullptr || errno != ENOMEM;
}
#endif

TEST(FailingAllocatorTest, FailsTheCallsItsRuleNames) {
    const struct {
        const char* name;
        long n;
        Fail how;
        Count count;
        bool fails[kTurns];
    } cases[] = {
        {"none", 0, Fail::From, Count::Every, {false, false, false, false, false, false}},
        {"from-the-third", 3, Fail::From, Count::Every, {false, false, true, true, true, true}},
        {"the-third-only", 3, Fail::Only, Count::Every, {false, false, true, false, false, false}},
        {"outside-drivers",
         2,
         Fail::Only,
         Count::OutsideSimulatedDrivers,
         {false, true, false, false, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Nothing else may allocate while it counts: the outcomes are kept in place.
        bool allocated[kTurns];
        FailingAllocator::Start(c.n, c.how, c.count);
        for (int turn = 0; turn < kTurns; ++turn) allocated[turn] = Allocates(turn);
        const long calls = FailingAllocator::Stop();
        EXPECT_EQ(calls, kTurns);
        for (int turn = 0; turn < kTurns; ++turn)
            EXPECT_EQ(!allocated[turn], c.fails[turn]) << "call " << turn + 1;
        EXPECT_TRUE(Allocates(0)) << "failing after Stop";
    }
}

}  // namespace
}  // namespace Zentho::Test
