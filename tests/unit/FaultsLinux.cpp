// The faults of Linux: a protected page read, a read past the end of a mapped file, a trap
// instruction, an integer division by zero, abort().

#include <errno.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>

#include "Faults.h"

namespace Zentho::Test {
namespace {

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

}  // namespace

__attribute__((noinline)) void AccessFault() {
    static void* const page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    (void)*static_cast<volatile int*>(page);
}

const std::vector<Fault>& PlatformFaults() {
    static const std::vector<Fault> faults = {
        {"segmentation fault", AccessFault, "SIGSEGV", true},
        {"bus error", ReadPastEndOfFile, "SIGBUS", true},
        {"illegal instruction", ExecuteTrap, "SIGILL", true},
        {"arithmetic fault", DivideByZero, "SIGFPE", true},
        // Raised inside the C library.
        {"abort", Abort, "SIGABRT", false},
    };
    return faults;
}

std::string ProgramModule() {
    return program_invocation_short_name;
}

}  // namespace Zentho::Test
