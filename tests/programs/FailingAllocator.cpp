// The failing allocator's rule, and the replacement functions that ask it.

#include "FailingAllocator.h"

#include <execinfo.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "ChildProbes.h"

#if !ZENTHO_FAIL_OPERATOR_NEW
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_calloc(std::size_t count, std::size_t size);
extern "C" void* __libc_realloc(void* pointer, std::size_t size);
#endif

namespace Zentho::Test::FailingAllocator {
namespace {

std::atomic<bool> g_counting{false};
std::atomic<long> g_calls{0};
long g_failAt = 0;  // 0: never
Fail g_how = Fail::From;
Count g_count = Count::Every;
// Set while the rule itself runs: what looking at the stack allocates is the rule's own.
thread_local bool t_inRule = false;

}  // namespace

void Start(long n, Fail how, Count count) {
    if (count == Count::OutsideSimulatedDrivers) {
        // backtrace loads its unwinder on first use: not inside a failing allocation.
        void* frame[1];
        backtrace(frame, 1);
    }
    g_failAt = n;
    g_how = how;
    g_count = count;
    g_calls = 0;
    g_counting = true;
}

long Stop() {
    g_counting = false;
    return g_calls.load();
}

namespace {

bool ShouldFail() {
    if (!g_counting.load(std::memory_order_relaxed) || t_inRule)
        return false;
    if (g_count == Count::OutsideSimulatedDrivers) {
        t_inRule = true;
        const bool fromDriver = FromSimulatedDriver();
        t_inRule = false;
        if (fromDriver)
            return false;
    }
    const long call = ++g_calls;
    return g_failAt > 0 && (g_how == Fail::Only ? call == g_failAt : call >= g_failAt);
}

}  // namespace
}  // namespace Zentho::Test::FailingAllocator

using Zentho::Test::FailingAllocator::ShouldFail;

#if ZENTHO_FAIL_OPERATOR_NEW

// GCC sees the malloc inside operator new and the free inside operator delete, and takes
// the pair for a mismatch; it is the replacement itself.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
    if (ShouldFail())
        throw std::bad_alloc();
    if (void* p = std::malloc(size != 0 ? size : 1))
        return p;
    throw std::bad_alloc();
}

void* operator new[](std::size_t size) {
    return ::operator new(size);
}

void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

#else

extern "C" __attribute__((visibility("default"))) void* malloc(std::size_t size) {
    if (ShouldFail()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}

extern "C" __attribute__((visibility("default"))) void* calloc(std::size_t count,
                                                               std::size_t size) {
    if (ShouldFail()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_calloc(count, size);
}

extern "C" __attribute__((visibility("default"))) void* realloc(void* pointer, std::size_t size) {
    if (ShouldFail()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_realloc(pointer, size);
}

#endif
