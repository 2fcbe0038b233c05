/* Stands in for nvprobe in the Windows tests of the probe client. PROBE_CLIENT_STANDIN, from
   the environment the child inherits, says what it does: answer (prints the document in the
   file PROBE_CLIENT_DOCUMENT), answer-259 (the same, then status 259, which is also
   STILL_ACTIVE's value), crash (writes a record to its log stream, then an access violation,
   as inside a driver), breakpoint (the same with a breakpoint left to no debugger), fail (a
   message on stderr and status 3), garble (the same
   with bytes that are no text), chatty (millions of empty lines on its log, then a record,
   then never answers), flood (writes to stdout without end) or hang (starts a grandchild
   that holds its stdout, writes the grandchild's process id to PROBE_CLIENT_NOTES, and
   never answers). With the argument "sleep" it only sleeps for four seconds, as a host's
   unrelated child would. */

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

static int Answer(void) {
    const char* path = getenv("PROBE_CLIENT_DOCUMENT");
    FILE* in = path ? fopen(path, "rb") : NULL;
    char buffer[4096];
    size_t n;
    if (!in)
        return 4;
    while ((n = fread(buffer, 1, sizeof buffer, in)) > 0) fwrite(buffer, 1, n, stdout);
    fclose(in);
    return 0;
}

static int Hang(void) {
    wchar_t self[MAX_PATH];
    wchar_t line[MAX_PATH + 32];
    STARTUPINFOW startup;
    PROCESS_INFORMATION started;
    const char* notes = getenv("PROBE_CLIENT_NOTES");
    GetModuleFileNameW(NULL, self, MAX_PATH);
    swprintf(line, MAX_PATH + 32, L"\"%ls\" grandchild", self);
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    if (CreateProcessW(self, line, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &started) && notes) {
        FILE* out = fopen(notes, "w");
        if (out) {
            fprintf(out, "%lu\n", (unsigned long)started.dwProcessId);
            fclose(out);
        }
    }
    Sleep(INFINITE);
    return 0;
}

/* The log stream's handle, the value after --log-fd. */
static HANDLE LogHandle(int argc, char** argv) {
    int i;
    for (i = 1; i + 1 < argc; ++i)
        if (strcmp(argv[i], "--log-fd") == 0)
            return (HANDLE)(uintptr_t)_strtoui64(argv[i + 1], NULL, 10);
    return NULL;
}

static void Log(int argc, char** argv, const char* text) {
    char line[512];
    DWORD n = 0;
    const int length =
        snprintf(line, sizeof line, "{\"severity\":\"INFO\",\"text\":\"%s\"}\n", text);
    WriteFile(LogHandle(argc, argv), line, (DWORD)length, &n, NULL);
}

int main(int argc, char** argv) {
    const char* what = getenv("PROBE_CLIENT_STANDIN");
    if (argc > 1 && strcmp(argv[1], "sleep") == 0) {
        Sleep(4000);
        return 0;
    }
    if (argc > 1 && strcmp(argv[1], "grandchild") == 0) {
        Sleep(INFINITE);
        return 0;
    }
    if (!what)
        return 2;
    if (strcmp(what, "answer") == 0)
        return Answer();
    if (strcmp(what, "crash") == 0) {
        volatile int* nowhere = NULL;
        Log(argc, argv, "Calling cuCtxCreate_v2");
        *nowhere = 1;
    }
    if (strcmp(what, "fail") == 0) {
        fputs("nvprobe: the probe failed: out of memory\nsecond\n", stderr);
        return 3;
    }
    if (strcmp(what, "garble") == 0) {
        static const char garbled[] = "bad \377 byte\n\0\n";
        fwrite(garbled, 1, sizeof garbled - 1, stderr);
        return 3;
    }
    if (strcmp(what, "chatty") == 0) {
        static char lines[1 << 20];
        DWORD n = 0;
        int i;
        memset(lines, '\n', sizeof lines);
        for (i = 0; i < 3; ++i) WriteFile(LogHandle(argc, argv), lines, sizeof lines, &n, NULL);
        Log(argc, argv, "Calling cuInit");
        Sleep(INFINITE);
    }
    if (strcmp(what, "answer-259") == 0) {
        Answer();
        return 259;
    }
    if (strcmp(what, "breakpoint") == 0) {
        Log(argc, argv, "Calling cuCtxCreate_v2");
        DebugBreak();
    }
    if (strcmp(what, "hang") == 0)
        return Hang();
    if (strcmp(what, "flood") == 0) {
        static char zeros[65536];
        for (;;) fwrite(zeros, 1, sizeof zeros, stdout);
    }
    return 2;
}
