// Child processes on Windows: the program starts suspended inside a job object of its own,
// so that everything it starts is in the job too and one call kills them all. The pipes are
// read without blocking, so that every wait is bounded by the deadline.
//
// Written on the Win32 API rather than Boost.Process 1.74, which assigns the job only after
// the child has started running (what it starts at once escapes) and passes every
// inheritable handle of the host to the child. Here the child inherits its three ends of the
// pipes and its stdin and nothing else: the start-up's handle list names them, inheritable
// only while CreateProcessW runs. A process another thread of the host starts in that moment
// with inheritance (system(), _popen) may get a copy of a write end as well and hold that
// pipe open as long as it lives; so a call ends when the child has ended, never waiting for
// the end of its output.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Proc/Codecs/NvidiaProbeClient/ChildProcess.h"
#include "Proc/Codecs/NvidiaProbeClient/HandleWindows.h"
#include "Proc/Codecs/NvidiaProbeClient/WideTextWindows.h"

namespace Zentho::Proc::Child {
namespace {

using Clock = std::chrono::steady_clock;

// How long a killed process may take to be gone before its exit code is read.
constexpr DWORD kDeathGraceMs = 1000;
// The pipes are looked at at this pace while the child runs.
constexpr DWORD kReadPaceMs = 10;

struct CodeName {
    DWORD code;
    const char* name;
};
// Exit codes of a process that an exception ended: the NTSTATUS of the exception. Every
// error (0xC...) is one; of the warnings (0x8...), those a program raises and leaves
// unhandled, a debugger's breakpoint (__debugbreak, an assertion in a driver) above all.
const CodeName kExceptionNames[] = {
    {0xC0000005, "access violation"},
    {0xC000001D, "illegal instruction"},
    {0xC0000094, "integer division by zero"},
    {0xC00000FD, "stack overflow"},
    {0xC0000374, "heap corruption"},
    {0xC0000409, "stack buffer overrun or fast fail"},
    {0x80000001, "guard page violation"},
    {0x80000002, "datatype misalignment"},
    {0x80000003, "breakpoint"},
    {0x80000004, "single step"},
};
// Exit codes of a process the loader refused before it ran: it never started.
const CodeName kLoaderFailures[] = {
    {0xC0000135, "a DLL it needs is missing"},
    {0xC0000139, "a DLL it needs lacks an entry point"},
    {0xC0000138, "a DLL it needs lacks an ordinal"},
    {0xC000007B, "it or a DLL it needs is not a valid x86-64 image"},
    {0xC0000142, "a DLL it needs failed to initialise"},
};

}  // namespace

struct Stop::Native {
    Handle event;  // manual reset, set once raised
};

namespace {

using WindowsText::Narrow;

std::string ErrorText(DWORD error) {
    wchar_t* buffer = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text(buffer ? buffer : L"", length);
    ::LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L'.'))
        text.pop_back();
    return text.empty() ? "error " + std::to_string(error) : Narrow(text);
}

// One argument as CommandLineToArgvW reads it back: quoted, backslashes doubled before a quote.
std::wstring Quoted(const std::wstring& argument) {
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

// Both ends not inheritable: the child's end is made so only for the moment it is started.
bool MakePipe(Handle& read, Handle& write) {
    HANDLE r = nullptr, w = nullptr;
    if (!::CreatePipe(&r, &w, nullptr, 0))
        return false;
    read = Handle(r);
    write = Handle(w);
    return true;
}

std::string Hex(DWORD code) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
    return hex;
}

bool IsExceptionCode(DWORD code) {
    if ((code & 0xF0000000u) == 0xC0000000u)
        return true;
    for (const auto& known : kExceptionNames)
        if (known.code == code)
            return true;
    return false;
}

std::string ExceptionCause(DWORD code) {
    for (const auto& known : kExceptionNames)
        if (known.code == code)
            return "exception " + Hex(code) + " (" + known.name + ")";
    return "exception " + Hex(code);
}

// A job that kills what is left in it when its last handle closes, and lets a crash end the
// process at once instead of waiting on an error report dialog.
Handle MakeJob() {
    Handle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job.Valid())
        return job;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    if (!::SetInformationJobObject(job.Get(), JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits))
        job.Close();
    return job;
}

// Exit codes of the loader refusing the program before its first instruction.
bool IsLoaderFailure(DWORD code) {
    for (const auto& known : kLoaderFailures)
        if (known.code == code)
            return true;
    return false;
}

std::string LoaderCause(DWORD code) {
    for (const auto& known : kLoaderFailures)
        if (known.code == code)
            return std::string(known.name) + " (" + Hex(code) + ")";
    return Hex(code);
}

// The pipes the parent reads: the child's stdout, stderr and log; and its stdin, the NUL
// device (given none, a console program would read its console's input, which never ends).
struct Pipes {
    Handle outRead, outWrite, errRead, errWrite, logRead, logWrite, nothing;
    bool Make() {
        nothing = Handle(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, 0, nullptr));
        return MakePipe(outRead, outWrite) && MakePipe(errRead, errWrite) &&
               MakePipe(logRead, logWrite) && nothing.Valid();
    }
    void CloseChildEnds() {
        outWrite.Close();
        errWrite.Close();
        logWrite.Close();
        nothing.Close();
    }
};

// The command line: the program, its arguments and the log option. An inherited handle keeps
// its value, so the log's write end is named by the value it has here.
std::wstring CommandLine(const Request& request, HANDLE log) {
    std::wstring line = Quoted(WindowsText::Widen(request.program));
    for (const auto& arg : request.args) line += L" " + Quoted(WindowsText::Widen(arg));
    return line + L" " + Quoted(WindowsText::Widen(kLogOption)) + L" " +
           std::to_wstring(reinterpret_cast<uintptr_t>(log));
}

// The start-up's attribute list, naming the only handles the child inherits.
class HandleList {
public:
    bool Make(HANDLE* handles, size_t count) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        m_storage.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(m_storage.data());
        if (size == 0 || !::InitializeProcThreadAttributeList(list, 1, 0, &size))
            return false;
        m_list = list;
        return ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                           count * sizeof(HANDLE), nullptr, nullptr);
    }
    ~HandleList() {
        if (m_list)
            ::DeleteProcThreadAttributeList(m_list);
    }
    LPPROC_THREAD_ATTRIBUTE_LIST Get() const { return m_list; }

private:
    std::vector<char> m_storage;
    LPPROC_THREAD_ATTRIBUTE_LIST m_list = nullptr;
};

bool MakeInheritable(const HANDLE (&handles)[4]) {
    for (HANDLE handle : handles)
        if (!::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
            return false;
    return true;
}

// Starts the program suspended with its three ends of the pipes and its stdin, and no other
// handle of this process: they are named in the handle list, and inheritable only while
// CreateProcessW runs; they are closed here, whatever happened. Returns its process and
// thread or sets `cause`.
bool CreateSuspended(const Request& request, Pipes& pipes, PROCESS_INFORMATION& started,
                     std::string& cause) {
    HANDLE ends[4] = {pipes.nothing.Get(), pipes.outWrite.Get(), pipes.errWrite.Get(),
                      pipes.logWrite.Get()};
    HandleList inherited;
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    // Without the flag a console of its own would replace them.
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = ends[0];
    startup.StartupInfo.hStdOutput = ends[1];
    startup.StartupInfo.hStdError = ends[2];
    const std::wstring application = WindowsText::Widen(request.program);
    std::wstring commandLine = CommandLine(request, ends[3]);
    bool created = false;
    if (!inherited.Make(ends, 4)) {
        cause = "cannot name its handles: " + ErrorText(::GetLastError());
    } else if (!MakeInheritable(ends)) {
        cause = "cannot give it its pipes: " + ErrorText(::GetLastError());
    } else {
        startup.lpAttributeList = inherited.Get();
        created =
            ::CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                             EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED | CREATE_NO_WINDOW,
                             nullptr, nullptr, &startup.StartupInfo, &started);
        if (!created)
            cause = "cannot start it: " + ErrorText(::GetLastError());
    }
    // Closed at once: a process another thread starts from now on cannot inherit them.
    pipes.CloseChildEnds();
    return created;
}

struct Source {
    HANDLE pipe;
    Capture::Stream stream;
    bool open = true;
};

// Reads what the pipe holds now, without waiting (an anonymous pipe cannot be waited on,
// and a process that inherited its other end by accident must not hold the caller up);
// false when the stream went over its limit.
bool ReadAvailable(Source& source, Capture& capture, Outcome& outcome) {
    char buffer[65536];
    while (source.open) {
        DWORD available = 0;
        if (!::PeekNamedPipe(source.pipe, nullptr, 0, nullptr, &available, nullptr)) {
            source.open = false;
            break;
        }
        if (available == 0)
            break;
        DWORD n = 0;
        if (!::ReadFile(source.pipe, buffer, std::min<DWORD>(available, sizeof buffer), &n,
                        nullptr) ||
            n == 0) {
            source.open = false;
            break;
        }
        if (!capture.Add(source.stream, buffer, n)) {
            outcome.cause = Capture::NameOf(source.stream);
            return false;
        }
    }
    return true;
}

DWORD MillisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<DWORD>(std::clamp<long long>(left.count(), 0, INFINITE - 1));
}

// Reads the pipes until the process ends, the deadline passes, the Stop is raised or a
// stream goes over its limit, and says which. Once the process has ended, what it wrote is
// in the pipes already: that is read, and nobody else holding a pipe is waited for.
Outcome::End Collect(HANDLE process, Source (&sources)[3], const Stop* stop,
                     Clock::time_point deadline, Capture& capture, Outcome& outcome) {
    HANDLE waits[2] = {process, stop && stop->Get() ? stop->Get()->event.Get() : nullptr};
    const DWORD count = waits[1] ? 2 : 1;
    for (;;) {
        if (stop && stop->Raised())
            return Outcome::End::Cancelled;
        const bool ended = ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
        for (Source& source : sources)
            if (!ReadAvailable(source, capture, outcome))
                return Outcome::End::TooMuchOutput;
        if (ended)
            return Outcome::End::Exited;
        const DWORD left = MillisecondsUntil(deadline);
        if (left == 0)
            return Outcome::End::TimedOut;
        ::WaitForMultipleObjects(count, waits, FALSE, std::min<DWORD>(left, kReadPaceMs));
    }
}

void Judge(HANDLE process, Outcome& outcome) {
    DWORD code = 0;
    if (!::GetExitCodeProcess(process, &code))
        return;
    // STILL_ACTIVE (259) is also a status a program may exit with: only a process that has
    // not ended says nothing yet.
    if (code == STILL_ACTIVE && ::WaitForSingleObject(process, 0) != WAIT_OBJECT_0)
        return;
    const bool ntStatus = IsExceptionCode(code);
    if (ntStatus)
        outcome.exceptionCode = code;
    else
        outcome.exitStatus = static_cast<int>(code);
    if (outcome.end != Outcome::End::Exited || !ntStatus)
        return;
    if (IsLoaderFailure(code)) {
        outcome.end = Outcome::End::CouldNotLoad;
        outcome.cause = LoaderCause(code);
    } else {
        outcome.end = Outcome::End::Killed;
        outcome.cause = ExceptionCause(code);
    }
}

}  // namespace

Stop::Stop() : m_native(std::make_unique<Native>()) {
    m_native->event = Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

Stop::~Stop() = default;

void Stop::Raise() {
    m_raised.store(true);
    if (m_native->event.Valid())
        ::SetEvent(m_native->event.Get());
}

Outcome Run(const Request& request) {
    Outcome outcome;
    Pipes pipes;
    if (!pipes.Make()) {
        outcome.cause = "cannot make its pipes: " + ErrorText(::GetLastError());
        return outcome;
    }
    Handle job = MakeJob();
    if (!job.Valid()) {
        outcome.cause = "cannot make its job object: " + ErrorText(::GetLastError());
        return outcome;
    }
    PROCESS_INFORMATION started{};
    if (!CreateSuspended(request, pipes, started, outcome.cause))
        return outcome;
    Handle process(started.hProcess), thread(started.hThread);
    if (!::AssignProcessToJobObject(job.Get(), process.Get())) {
        outcome.cause = "cannot put it in its job object: " + ErrorText(::GetLastError());
        ::TerminateProcess(process.Get(), 1);
        ::WaitForSingleObject(process.Get(), kDeathGraceMs);
        return outcome;
    }
    ::ResumeThread(thread.Get());
    thread.Close();

    Capture capture(outcome);
    Source sources[3] = {{pipes.outRead.Get(), Capture::Stream::Out},
                         {pipes.errRead.Get(), Capture::Stream::Err},
                         {pipes.logRead.Get(), Capture::Stream::Log}};
    outcome.end = Collect(process.Get(), sources, request.stop, request.deadline, capture, outcome);
    if (outcome.end == Outcome::End::TimedOut)
        outcome.cause = "with everything it started";
    // Whatever it started goes too.
    ::TerminateJobObject(job.Get(), 1);
    ::WaitForSingleObject(process.Get(), kDeathGraceMs);
    Judge(process.Get(), outcome);
    return outcome;
}

bool IsExecutable(const std::string& path) {
    const DWORD attributes = ::GetFileAttributesW(WindowsText::Widen(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::string OwnLibraryFolder() {
    HMODULE module = nullptr;
    if (!::GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&OwnLibraryFolder), &module))
        return {};
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0)
            return {};
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::string(".") : Narrow(path.substr(0, slash));
}

}  // namespace Zentho::Proc::Child
