#pragma once
// The allocator of the allocation-failure host programs: while it counts, the N-th call and
// every one after it, or the N-th only, fails as when the process runs out of memory.
//
// FailingAllocator.cpp, a source of each such program, replaces malloc, calloc and realloc
// (NULL, ENOMEM), so that C code (the dynamic loader, the C library) fails as C++ code does,
// whose operator new then throws; or, built with ZENTHO_FAIL_OPERATOR_NEW=1, operator new
// alone (std::bad_alloc): for C++ code alone, and in sanitized builds, whose own allocator
// cannot be replaced.

namespace Zentho::Test::FailingAllocator {

enum class Fail {
    From,  // the N-th call and every one after it
    Only,  // the N-th call only
};

enum class Count {
    Every,
    // Calls made inside the simulator's fake drivers are neither counted nor failed: a real
    // driver is C code that never throws, where the fakes are C++. For a host that loads the
    // drivers into itself: the stack of every call is looked at.
    OutsideSimulatedDrivers,
};

// Counts the calls from now on; `n` 0 fails none.
void Start(long n, Fail how, Count count);

// Stops counting and failing; how many calls were counted since Start.
long Stop();

}  // namespace Zentho::Test::FailingAllocator
