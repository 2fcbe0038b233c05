/* Stands in for nvprobe in the tests of the probe client's Windows child (the arguments it
   is started with come before the client's --log-fd VALUE). Its first argument says what it
   does:
     handles     writes its standard handles' values, its log's, and the value of every
                 inheritable handle it holds, one "name value" line each; a line on stderr;
                 what reading a byte of stdin gave (stdin-read, stdin-bytes); and a record
                 on its log
     exit        writes "done" and exits at once
     leave       starts a grandchild that inherits its pipes and never ends, writes
                 "child PID" and "grandchild PID", and exits at once
     hang        the same, then never ends
     sleep MS    sleeps MS milliseconds and exits, as a host's unrelated child would
     forever     never ends (the grandchild)
     --json      as the client starts nvprobe: a line on stderr, a record on its log, and
                 status 3, which reads as a failed probe */

#include <fcntl.h>
#include <io.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

/* Handle values are multiples of four; a new process holds a few hundred at most. */
#define kHighestHandleValue 0x10000

static HANDLE LogHandle(int argc, char** argv) {
    int i;
    for (i = 1; i + 1 < argc; ++i)
        if (strcmp(argv[i], "--log-fd") == 0)
            return (HANDLE)(uintptr_t)_strtoui64(argv[i + 1], NULL, 10);
    return NULL;
}

static void Log(int argc, char** argv, const char* text) {
    char line[256];
    DWORD n = 0;
    const int length =
        snprintf(line, sizeof line, "{\"severity\":\"INFO\",\"text\":\"%s\"}\n", text);
    WriteFile(LogHandle(argc, argv), line, (DWORD)length, &n, NULL);
}

static void WriteHandle(const char* name, HANDLE handle) {
    printf("%s %llu\n", name, (unsigned long long)(uintptr_t)handle);
}

static int Handles(int argc, char** argv) {
    uintptr_t value;
    DWORD n = 0;
    char buffer[1];
    WriteHandle("stdin", GetStdHandle(STD_INPUT_HANDLE));
    WriteHandle("stdout", GetStdHandle(STD_OUTPUT_HANDLE));
    WriteHandle("stderr", GetStdHandle(STD_ERROR_HANDLE));
    WriteHandle("log", LogHandle(argc, argv));
    for (value = 4; value < kHighestHandleValue; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation((HANDLE)value, &flags) && (flags & HANDLE_FLAG_INHERIT))
            WriteHandle("inheritable", (HANDLE)value);
    }
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), "stderr works\n", 13, &n, NULL);
    n = 0;
    printf("stdin-read %d\n", ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, 1, &n, NULL));
    printf("stdin-bytes %lu\n", (unsigned long)n);
    Log(argc, argv, "the log works");
    return 0;
}

/* A grandchild that inherits every inheritable handle of this process: its pipes. */
static DWORD StartGrandchild(void) {
    wchar_t self[MAX_PATH];
    wchar_t line[MAX_PATH + 32];
    STARTUPINFOW startup;
    PROCESS_INFORMATION started;
    GetModuleFileNameW(NULL, self, MAX_PATH);
    swprintf(line, MAX_PATH + 32, L"\"%ls\" forever", self);
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    if (!CreateProcessW(self, line, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &started))
        return 0;
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    return started.dwProcessId;
}

static void Leave(void) {
    const DWORD grandchild = StartGrandchild();
    printf("child %lu\ngrandchild %lu\n", (unsigned long)GetCurrentProcessId(),
           (unsigned long)grandchild);
    fflush(stdout);
}

int main(int argc, char** argv) {
    const char* what = argc > 1 ? argv[1] : "";
    /* LF line ends, as nvprobe writes them. */
    _setmode(_fileno(stdout), _O_BINARY);
    if (strcmp(what, "handles") == 0)
        return Handles(argc, argv);
    if (strcmp(what, "exit") == 0) {
        puts("done");
        return 0;
    }
    if (strcmp(what, "leave") == 0) {
        Leave();
        return 0;
    }
    if (strcmp(what, "hang") == 0) {
        Leave();
        Sleep(INFINITE);
    }
    if (strcmp(what, "sleep") == 0 && argc > 2) {
        Sleep((DWORD)strtoul(argv[2], NULL, 10));
        return 0;
    }
    if (strcmp(what, "forever") == 0)
        Sleep(INFINITE);
    if (strcmp(what, "--json") == 0) {
        fputs("nvprobe: the stand-in probes nothing\n", stderr);
        Log(argc, argv, "Calling cuInit");
        return 3;
    }
    return 2;
}
