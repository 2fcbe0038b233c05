/* The one piece of the Windows fault guard that needs structured exception handling,
 * which GCC does not compile: clang (or MSVC) builds this file for the same target.
 *
 * A frame handler, not a vectored one: a driver that raises and handles an exception
 * of its own handles it in a frame below this one and never reaches the filter, and
 * exceptions on other threads never pass through this frame.
 *
 * The filter runs before the stack is unwound, on top of the faulting frames: it notes
 * the exception and walks the stack from the faulting context, so that the record names
 * the driver, not the guard. It only reads memory it has checked (the thread's own stack)
 * and calls nothing that allocates. */

#include <windows.h>

#include <malloc.h>

#include "FaultGuardSehWindows.h"

#if defined(_M_X64) || defined(__x86_64__)
/* The x64 unwinder, from the faulting context outwards, staying within this thread's
 * stack. */
static void WalkStack(const CONTEXT* faulting, ZenthoSehFault* fault) {
    const NT_TIB* tib = (const NT_TIB*)NtCurrentTeb();
    const DWORD64 low = (DWORD64)tib->StackLimit;
    const DWORD64 high = (DWORD64)tib->StackBase;
    CONTEXT context = *faulting;
    unsigned count = 0;
    while (count < ZENTHO_SEH_FRAMES && context.Rip != 0) {
        DWORD64 imageBase = 0;
        PRUNTIME_FUNCTION function;
        fault->frames[count++] = (void*)context.Rip;
        function = RtlLookupFunctionEntry(context.Rip, &imageBase, NULL);
        if (function == NULL) {
            /* A leaf function: the return address is on top of the stack. */
            if (context.Rsp < low || context.Rsp + sizeof(DWORD64) > high)
                break;
            context.Rip = *(const DWORD64*)context.Rsp;
            context.Rsp += sizeof(DWORD64);
        } else {
            PVOID handlerData = NULL;
            DWORD64 establisher = 0;
            RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, context.Rip, function, &context,
                             &handlerData, &establisher, NULL);
        }
        if (context.Rsp < low || context.Rsp >= high)
            break;
    }
    fault->frameCount = count;
}
#else
static void WalkStack(const CONTEXT* faulting, ZenthoSehFault* fault) {
    (void)faulting;
    fault->frames[0] = fault->address;
    fault->frameCount = 1;
}
#endif

static int Describe(const EXCEPTION_POINTERS* pointers, ZenthoSehFault* fault) {
    const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
    fault->code = record->ExceptionCode;
    fault->address = record->ExceptionAddress;
    if ((record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION ||
         record->ExceptionCode == EXCEPTION_IN_PAGE_ERROR) &&
        record->NumberParameters >= 2) {
        fault->hasAccess = 1;
        fault->access = record->ExceptionInformation[0];
        fault->accessAddress = (void*)record->ExceptionInformation[1];
    }
    /* An overflowed stack has no room for the walk: the faulting place alone. */
    if (record->ExceptionCode == EXCEPTION_STACK_OVERFLOW) {
        fault->frames[0] = fault->address;
        fault->frameCount = 1;
    } else {
        WalkStack(pointers->ContextRecord, fault);
    }
    return EXCEPTION_EXECUTE_HANDLER;
}

int ZenthoRunUnderSeh(void (*call)(void*), void* context, ZenthoSehFault* fault) {
    ZeroMemory(fault, sizeof(*fault));
    /* The thread's guard page where an overflow inside the call needs it: the C runtime puts
     * it below the current frame. A thread that overflowed before, outside any guard, has
     * none; and on a stack whose only guard page lies next to its last (a Wine thread's) the
     * overflow would be raised with no room left to handle it. */
    _resetstkoflw();
    __try {
        call(context);
    } __except (Describe(GetExceptionInformation(), fault)) {
        /* Unwound: after a stack overflow the guard page is gone, and the thread goes on
         * with one. */
        if (fault->code == EXCEPTION_STACK_OVERFLOW)
            _resetstkoflw();
        return 0;
    }
    return 1;
}
