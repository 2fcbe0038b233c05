#pragma once
/* Structured exception handling around one call, for the Windows fault guard. */

#ifdef __cplusplus
extern "C" {
#endif

/* The most frames of the faulting thread's stack a fault notes. */
#define ZENTHO_SEH_FRAMES 32

/* A structured exception as the filter saw it, before the stack was unwound. */
typedef struct ZenthoSehFault {
    unsigned long code;
    void* address; /* the faulting instruction (for RaiseException, inside it) */
    /* For an access violation or an in-page error: 1, the access (0 read, 1 write,
     * 8 execute) and the address it tried. */
    int hasAccess;
    unsigned long long access;
    void* accessAddress;
    /* Innermost first, frames[0] being `address`. */
    unsigned frameCount;
    void* frames[ZENTHO_SEH_FRAMES];
} ZenthoSehFault;

/* Runs call(context). 1 when it returned; 0 when a structured exception (an access
 * violation, RaiseException, a stack overflow, ...) left it, described in *fault. The
 * thread's guard page is in place before the call, and back after a stack overflow (without
 * it the next overflow on that thread would end the process without an exception). `call`
 * must not let a C++ exception out. */
int ZenthoRunUnderSeh(void (*call)(void*), void* context, ZenthoSehFault* fault);

#ifdef __cplusplus
}
#endif
