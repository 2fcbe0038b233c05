#pragma once
// The platform's part of the out-of-process probe: running one program with a deadline and
// finding the folder this library was loaded from. ChildProcessLinux.cpp implements it with
// a process group; a Windows twin does the same with a job object. ChildOutput.cpp keeps
// what the child writes, within bounds, for both.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Proc/Codecs/NvidiaProbeClient/ProbeDocument.h"

namespace Zentho::Proc::Child {

using Clock = std::chrono::steady_clock;

// A document is about 10 KB and a probe's log a few hundred records: a child that writes
// more than this on stdout, on stderr or in its log is not answering, and is ended.
constexpr size_t kMaxStreamBytes = 4u << 20;
// Of stderr, its start (for the first line) and its end are kept.
constexpr size_t kStderrHeadBytes = 1024;
constexpr size_t kStderrTailBytes = 4096;
// Of the log, its last lines: a log within its size may still hold millions of short ones,
// each of which costs the caller a parse once the child has ended.
constexpr size_t kMaxLogLines = 4096;
// A longer line is no record of the log: dropped as it comes.
constexpr size_t kMaxLogLineBytes = ProbeDocument::kMaxLogLineBytes;
// The option that gives the child the write end of its log stream.
constexpr const char* kLogOption = "--log-fd";

// Raised from any thread to end a Run at once.
class Stop {
public:
    Stop();
    ~Stop();
    Stop(const Stop&) = delete;
    Stop& operator=(const Stop&) = delete;

    void Raise();
    bool Raised() const { return m_raised.load(); }

    struct Native;  // what the platform's wait wakes up on
    const Native* Get() const { return m_native.get(); }

private:
    std::atomic<bool> m_raised{false};
    std::unique_ptr<Native> m_native;
};

struct Outcome {
    enum class End {
        Exited,         // exitStatus holds its status, unless the host reaped it first
        Killed,         // a signal or an exception ended it; `cause` names it
        CouldNotLoad,   // Windows: the loader refused it (a DLL missing); `cause` says why
        TimedOut,       // still running at the deadline; `cause` says what was killed with it
        Cancelled,      // the Stop was raised; it was killed
        TooMuchOutput,  // it wrote more than kMaxStreamBytes; `cause` names the stream
        NotStarted,     // `cause` says why
    };
    End end = End::NotStarted;
    std::optional<int> exitStatus;
    std::optional<int> signal;
    std::optional<uint32_t> exceptionCode;
    std::string cause;
    std::string out;                   // all of stdout, up to the limit
    std::string errHead;               // the first bytes of stderr
    std::string errTail;               // the last bytes of stderr
    size_t errBytes = 0;               // how much it wrote to stderr in all
    std::deque<std::string> logLines;  // the last complete lines of its log stream
};

// Adds what the child writes to an Outcome, keeping within the limits.
class Capture {
public:
    enum class Stream { Out, Err, Log };
    explicit Capture(Outcome& outcome) : m_outcome(outcome) {}
    // False once the stream has gone over its limit: the child is to be ended.
    bool Add(Stream stream, const char* data, size_t size);
    // "stdout", "stderr" or "its log", for the message of a stream over its limit.
    static const char* NameOf(Stream stream);

private:
    Outcome& m_outcome;
    size_t m_logBytes = 0;
    std::string m_logLine;
    bool m_logLineTooLong = false;
};

struct Request {
    std::string program;
    std::vector<std::string> args;  // Run adds the log option after them
    Clock::time_point deadline;
    const Stop* stop = nullptr;
};

// Runs `program` with `args` and the log option, its stdin empty, the caller's environment,
// default signal dispositions and mask, and none of the caller's descriptors but the pipes
// that collect stdout, stderr and the log. Returns once the program has ended (or was killed
// at the deadline, on a Stop, or for too much output) and has been reaped, with what it
// wrote until then; what it started is killed with it. Never throws for a failure of the
// program.
Outcome Run(const Request& request);

// True when `path` names a file this process may execute.
bool IsExecutable(const std::string& path);

// The folder of the shared library this code is in, or empty when it cannot be told.
std::string OwnLibraryFolder();

// `timeout` from now, or the farthest time point when that cannot be represented.
Clock::time_point DeadlineAfter(std::chrono::milliseconds timeout);

}  // namespace Zentho::Proc::Child
