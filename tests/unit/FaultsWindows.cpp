// The faults of Windows, real structured exceptions: access violations, a RaiseException,
// an illegal instruction, an integer division by zero.

#include <windows.h>

#include "Faults.h"

#if defined(_MSC_VER)
#include <intrin.h>
// Keeps each faulting body a function of its own, so that the faulting address lies close above
// the `raise` pointer it is compared with.
#define ZENTHO_NOINLINE __declspec(noinline)
#define ZENTHO_TRAP() __ud2()
#else
#define ZENTHO_NOINLINE __attribute__((noinline))
#define ZENTHO_TRAP() __builtin_trap()
#endif

namespace Zentho::Test {
namespace {

// The "RaiseException" row in PlatformFaults spells this code out as text; change both together.
constexpr DWORD kRaisedCode = 0xE0005A4E;

ZENTHO_NOINLINE void WriteReadOnlyPage() {
    // Reserved and committed once, on the first call; later rounds fault on the same page.
    static void* const page = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READONLY);
    *static_cast<volatile int*>(page) = 1;
}

ZENTHO_NOINLINE void Raise() {
    RaiseException(kRaisedCode, 0, 0, nullptr);
}

ZENTHO_NOINLINE void ExecuteTrap() {
    ZENTHO_TRAP();
}

ZENTHO_NOINLINE void DivideByZero() {
    // Volatile operands keep the compiler from working out the division itself, so the CPU really
    // executes it.
    volatile int dividend = 7;
    volatile int zero = 0;
    volatile int quotient = dividend / zero;
    (void)quotient;
}

}  // namespace

ZENTHO_NOINLINE void AccessFault() {
    static void* const page = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS);
    (void)*static_cast<volatile int*>(page);
}

const std::vector<Fault>& PlatformFaults() {
    // The order counts: SafeCall's test takes the first row as AccessFault, and the thread test
    // raises the first two rows side by side, so their kinds must differ.
    static const std::vector<Fault> faults = {
        {"access violation, read", AccessFault, "0xC0000005 access violation reading 0x", true},
        {"access violation, write", WriteReadOnlyPage, "0xC0000005 access violation writing 0x",
         true},
        // Raised inside the system's RaiseException.
        {"RaiseException", Raise, "0xE0005A4E", false},
        {"illegal instruction", ExecuteTrap, "0xC000001D illegal instruction", true},
        {"integer division by zero", DivideByZero, "0xC0000094 integer division by zero", true},
    };
    return faults;
}

std::string ProgramModule() {
    char path[MAX_PATH] = {};
    // The length excludes the terminator and is 0 on failure, which makes the result an empty
    // string.
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    const std::string file(path, length);
    // For "C:\t\a.exe" the last separator is at 4, so the name starts at 5. Without a separator
    // npos + 1 wraps to 0 and the whole text is kept.
    return file.substr(file.find_last_of("\\/") + 1);
}

}  // namespace Zentho::Test
