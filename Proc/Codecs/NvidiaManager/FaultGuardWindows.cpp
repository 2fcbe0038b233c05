// Fault guard for Windows: structured exception handling around the guarded call. A
// C++ exception of the call is carried across the C frame, never thrown through it, so
// that the handler there sees structured exceptions only.

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <exception>

#include "Foundation/CallStack.h"
#include "Proc/Codecs/NvidiaManager/FaultGuard.h"
#include "Proc/Codecs/NvidiaManager/FaultGuardSehWindows.h"

namespace Zentho::Proc {
namespace {

struct GuardedCall {
    const std::function<void()>* call;
    std::exception_ptr thrown;
};

extern "C" void RunCall(void* context) {
    auto* guarded = static_cast<GuardedCall*>(context);
    try {
        (*guarded->call)();
    } catch (...) {
        guarded->thrown = std::current_exception();
    }
}

struct CodeName {
    DWORD code;
    const char* name;
};

// The exceptions a faulting driver raises; any other is written by its code alone.
constexpr CodeName kCodeNames[] = {
    {EXCEPTION_ACCESS_VIOLATION, "access violation"},
    {EXCEPTION_IN_PAGE_ERROR, "in-page error"},
    {EXCEPTION_ILLEGAL_INSTRUCTION, "illegal instruction"},
    {EXCEPTION_PRIV_INSTRUCTION, "privileged instruction"},
    {EXCEPTION_INT_DIVIDE_BY_ZERO, "integer division by zero"},
    {EXCEPTION_INT_OVERFLOW, "integer overflow"},
    {EXCEPTION_FLT_DIVIDE_BY_ZERO, "floating-point division by zero"},
    {EXCEPTION_FLT_INVALID_OPERATION, "floating-point invalid operation"},
    {EXCEPTION_STACK_OVERFLOW, "stack overflow"},
    {EXCEPTION_BREAKPOINT, "breakpoint"},
    {EXCEPTION_DATATYPE_MISALIGNMENT, "misaligned data"},
    {EXCEPTION_ARRAY_BOUNDS_EXCEEDED, "array bounds exceeded"},
    {0xC0000409, "stack buffer overrun"},
};

const char* AccessText(unsigned long long access) {
    switch (access) {
        case 0:
            return "reading";
        case 1:
            return "writing";
        case 8:
            return "executing";
        default:
            return "accessing";
    }
}

// "0xC0000005 access violation reading 0x0".
std::string KindOf(const ZenthoSehFault& fault) {
    char code[16];
    std::snprintf(code, sizeof(code), "0x%08lX", fault.code);
    std::string text = code;
    for (const CodeName& entry : kCodeNames) {
        if (entry.code == fault.code)
            text += std::string(" ") + entry.name;
    }
    if (fault.hasAccess) {
        char where[32];
        std::snprintf(
            where, sizeof(where), "0x%llx",
            static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(fault.accessAddress)));
        text += std::string(" ") + AccessText(fault.access) + " " + where;
    }
    return text;
}

void Report(const ZenthoSehFault& fault, FaultReport& report) {
    report.address = fault.address;
    report.kind = KindOf(fault);
    report.frames.assign(fault.frames, fault.frames + fault.frameCount);
    if (report.frames.size() > kMaxCallStackFrames)
        report.frames.resize(kMaxCallStackFrames);
}

}  // namespace

bool RunGuarded(const std::function<void()>& call, FaultReport* report) {
    GuardedCall guarded{&call, nullptr};
    ZenthoSehFault fault;
    if (ZenthoRunUnderSeh(RunCall, &guarded, &fault) == 0) {
        if (report != nullptr)
            Report(fault, *report);
        return false;
    }
    if (guarded.thrown)
        std::rethrow_exception(guarded.thrown);
    return true;
}

}  // namespace Zentho::Proc
