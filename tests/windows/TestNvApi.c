/* A stand-in nvapi64.dll for the tests of the Windows NVAPI layer, built twice: the
 * copy a test installs in System32, and the copy it drops beside itself, which must
 * never be loaded. ZENTHO_TEST_NVAPI_FAULT chooses what the driver-version call does:
 * "access-violation", "raise" (RaiseException with kRaisedCode), "stack-overflow" (recurses
 * without end, and so does the system-type call), or nothing (answers).
 * ZENTHO_TEST_NVAPI_MISSING (an interface id in hex, in the process block) hides that
 * entry point from nvapi_QueryInterface, as a driver without it would. Its error texts are
 * its own ("stand-in text for status N"), so that a test can tell them from the layer's.
 * ZENTHO_TEST_NVAPI_LOAD names a library that the GPU-name call loads by its bare name. */

#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef TEST_NVAPI_GPU_NAME
#error "TEST_NVAPI_GPU_NAME names the copy"
#endif

#define kRaisedCode 0xE0005A4Eu

typedef int Status;

static Status Initialize(void) {
    return 0;
}

static Status Unload(void) {
    return 0;
}

static Status GetPhysicalGpus(void* display, void** handles, unsigned* count) {
    (void)display;
    handles[0] = (void*)(uintptr_t)0x10;
    *count = 1;
    return 0;
}

/* ZENTHO_TEST_NVAPI_LOAD names a library loaded by its bare name, as a driver loads one of
 * its own: the GPU's name then says whether it was found ("NAME loaded", "NAME not found"). */
static Status GetFullName(void* gpu, char* name) {
    const char* load = getenv("ZENTHO_TEST_NVAPI_LOAD");
    (void)gpu;
    if (load != NULL && load[0] != '\0')
        snprintf(name, 64, "%.40s %s", load, LoadLibraryA(load) != NULL ? "loaded" : "not found");
    else
        strcpy(name, TEST_NVAPI_GPU_NAME);
    return 0;
}

typedef struct {
    unsigned version;
    unsigned drvVersion;
    unsigned bldChangeListNum;
    char build[64];
    char adapter[64];
} DriverVersion;

static int Faulting(const char* fault) {
    const char* chosen = getenv("ZENTHO_TEST_NVAPI_FAULT");
    return chosen != NULL && strcmp(chosen, fault) == 0;
}

/* Always 0; volatile, so that the compiler cannot tell that the recursion has no end. */
static volatile unsigned g_recursionEnd = 0;

/* A driver's recursion without end: each frame holds a buffer it uses after the call, so that
 * the call stays a call. */
static int Recurse(volatile char* caller, unsigned depth) {
    volatile char frame[256];
    if (g_recursionEnd != 0 && depth == g_recursionEnd)
        return 0;
    frame[0] = caller[0];
    return Recurse(frame, depth + 1) + frame[0];
}

static Status GetDisplayDriverVersion(void* display, DriverVersion* version) {
    /* Volatile, so that the compiler cannot see the address it reads. */
    volatile int* volatile unmapped = (volatile int*)(uintptr_t)0x10;
    (void)display;
    if (Faulting("access-violation"))
        return *unmapped;
    if (Faulting("raise"))
        RaiseException(kRaisedCode, 0, 0, NULL);
    if (Faulting("stack-overflow")) {
        volatile char start = 1;
        return Recurse(&start, 0);
    }
    version->drvVersion = 53112;
    /* Unterminated on purpose: the layer must cut it. */
    memset(version->build, 'r', sizeof(version->build));
    return 0;
}

static Status GetSystemType(void* gpu, int* type) {
    (void)gpu;
    if (Faulting("stack-overflow")) {
        volatile char start = 1;
        return Recurse(&start, 0);
    }
    *type = 1;
    return 0;
}

static Status GetErrorMessage(Status status, char* text) {
    snprintf(text, 64, "stand-in text for status %d", status);
    return 0;
}

static int Hidden(unsigned id) {
    char missing[32] = {0};
    const DWORD length =
        GetEnvironmentVariableA("ZENTHO_TEST_NVAPI_MISSING", missing, sizeof(missing));
    return length > 0 && length < sizeof(missing) && strtoul(missing, NULL, 16) == id;
}

__declspec(dllexport) void* nvapi_QueryInterface(unsigned id) {
    if (Hidden(id))
        return NULL;
    switch (id) {
        case 0x0150E828u:
            return (void*)Initialize;
        case 0xD22BDD7Eu:
            return (void*)Unload;
        case 0x34EF9506u:
            return (void*)GetPhysicalGpus;
        case 0xCEEE8E9Fu:
            return (void*)GetFullName;
        case 0xF951A4D1u:
            return (void*)GetDisplayDriverVersion;
        case 0xBAAABFCCu:
            return (void*)GetSystemType;
        case 0x6C2D048Cu:
            return (void*)GetErrorMessage;
        default:
            return NULL;
    }
}
