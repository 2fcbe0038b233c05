// The out-of-process probe: finds nvprobe, runs it as a child process with a deadline on a
// thread of its own, and reads the answers from its --json document, strictly.

#include "Proc/Codecs/NvidiaProbeClient/ProbeClient.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "Proc/Codecs/NvidiaProbeClient/ChildProcess.h"
#include "Proc/Codecs/NvidiaProbeClient/ProbeCache.h"
#include "Proc/Codecs/NvidiaProbeClient/ProbeCachePolicy.h"
#include "Proc/Codecs/NvidiaProbeClient/ProbeDocument.h"
#include "Proc/Codecs/NvidiaProbeClient/ProbeText.h"
#include "Proc/Codecs/NvidiaProbeClient/Utf8Sequence.h"

namespace Zentho::Proc {
namespace {

using Child::Outcome;
using Status = OutOfProcessProbe::Status;

// Where the build puts nvprobe relative to this library: the installed layout, then the
// build tree's (bin/ beside lib/).
std::vector<std::string> DefaultNvprobePaths() {
    const std::string folder = Child::OwnLibraryFolder();
    if (folder.empty())
        return {};
    std::vector<std::string> paths = {folder + "/" ZENTHO_INSTALLED_NVPROBE};
    if (std::string(ZENTHO_INSTALLED_NVPROBE) != ZENTHO_BUILT_NVPROBE)
        paths.push_back(folder + "/" ZENTHO_BUILT_NVPROBE);
    return paths;
}

std::string FirstLine(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// The first line of what the child wrote to stderr, as the end of a message.
std::string StderrEnding(const Outcome& outcome) {
    const std::string& head = outcome.errHead;
    const bool cut = outcome.errBytes > head.size() && head.find('\n') == std::string::npos;
    const std::string line = FirstLine(cut ? WithoutCutCharacter(head) : head);
    return line.empty() ? " and wrote nothing to stderr" : ": " + AsText(line);
}

// The end of a text, at most `limit` bytes of it, from its first whole character on.
std::string EndOf(const std::string& text, size_t limit) {
    size_t start = text.size() - std::min(text.size(), limit);
    while (start < text.size() && IsUtf8Continuation(static_cast<unsigned char>(text[start])))
        ++start;
    return text.substr(start);
}

// The last whole lines of stderr that fit the tail's size; when one line is longer, its
// end from the first whole character. Within the size as text too, where bytes that are
// not became U+FFFD.
std::string StderrTail(const Outcome& outcome) {
    const std::string& tail = outcome.errTail;
    if (outcome.errBytes == tail.size() && tail.size() <= Child::kStderrTailBytes)
        return EndOf(AsText(tail), Child::kStderrTailBytes);
    const std::string last = EndOf(tail, Child::kStderrTailBytes);
    const size_t newline = last.find('\n');
    return EndOf(AsText(newline == std::string::npos ? last : last.substr(newline + 1)),
                 Child::kStderrTailBytes);
}

// What an allocation failure anywhere in a probe gives: made without allocating (the message
// fits the string's own buffer), so that it can be made where memory has run out.
OutOfProcessProbe OutOfMemory() noexcept {
    OutOfProcessProbe probe;
    probe.message = "out of memory";
    return probe;
}

OutOfProcessProbe Failure(Status status, std::string message) {
    OutOfProcessProbe probe;
    probe.status = status;
    probe.message = std::move(message);
    return probe;
}

// The deadline and the Stop, told to the readers of what the child wrote.
class ProbeBudget : public ProbeDocument::Budget {
public:
    ProbeBudget(Child::Clock::time_point deadline, const Child::Stop& stop)
        : m_deadline(deadline), m_stop(stop) {}
    bool Spent() const override { return m_stop.Raised() || Child::Clock::now() >= m_deadline; }
    bool Cancelled() const { return m_stop.Raised(); }

private:
    Child::Clock::time_point m_deadline;
    const Child::Stop& m_stop;
};

// A stored answer's reading: the deadline alone, since no one holds the call's handle, and so
// can cancel it, before a stored answer is found or not.
class DeadlineBudget : public ProbeDocument::Budget {
public:
    explicit DeadlineBudget(Child::Clock::time_point deadline) : m_deadline(deadline) {}
    bool Spent() const override { return Child::Clock::now() >= m_deadline; }

private:
    Child::Clock::time_point m_deadline;
};

// The records the child streamed before it ended; a line that is not one is left out. Read
// past the deadline too (a timeout's log tells which step hung): the lines are few and
// short, so this is bounded by their size; a cancel ends it.
std::vector<OutOfProcessProbe::LogRecord> StreamedLog(const std::deque<std::string>& lines,
                                                      const ProbeBudget& budget) {
    std::vector<OutOfProcessProbe::LogRecord> log;
    for (const std::string& line : lines) {
        if (budget.Cancelled())
            break;
        OutOfProcessProbe::LogRecord record;
        if (ProbeDocument::ReadLogRecord(line, record).ok())
            log.push_back(std::move(record));
    }
    return log;
}

std::string OutcomeMessage(const std::string& path, std::chrono::milliseconds timeout,
                           const Outcome& outcome) {
    switch (outcome.end) {
        case Outcome::End::NotStarted:
            return "cannot run " + path + ": " + outcome.cause;
        case Outcome::End::CouldNotLoad:
            return path + " could not start: " + outcome.cause;
        case Outcome::End::TimedOut:
            return path + " gave no answer within " + std::to_string(timeout.count()) +
                   " ms and was killed " + outcome.cause;
        case Outcome::End::Cancelled:
            return "the probe by " + path + " was cancelled; it was killed";
        case Outcome::End::TooMuchOutput:
            return path + " was killed: output too large (more than " +
                   std::to_string(Child::kMaxStreamBytes >> 20) + " MiB on " + outcome.cause + ")";
        case Outcome::End::Killed:
            return path + " was killed by " + outcome.cause;
        case Outcome::End::Exited:
            break;
    }
    if (outcome.exitStatus && *outcome.exitStatus != 0)
        return path + " exited with status " + std::to_string(*outcome.exitStatus) +
               StderrEnding(outcome);
    return {};
}

Status OutcomeStatus(Outcome::End end) {
    switch (end) {
        case Outcome::End::TimedOut:
            return Status::TimedOut;
        case Outcome::End::Killed:
            return Status::Crashed;
        default:
            return Status::Failed;
    }
}

// What the reading of the document says when it did not read it; empty when it did.
std::string Unread(const std::string& path, std::chrono::milliseconds timeout,
                   const std::string& status, const Outcome& outcome,
                   const ProbeDocument::ReadResult& read, const ProbeBudget& budget) {
    switch (read.outcome) {
        case ProbeDocument::ReadResult::Outcome::Read:
            return {};
        case ProbeDocument::ReadResult::Outcome::Unreadable:
            return path + " answered a document this client cannot read: " + read.why;
        case ProbeDocument::ReadResult::Outcome::NotJson:
            // The parser quotes what it read last: the child's bytes.
            return path + " exited with " + status + " but printed no valid document (" + read.why +
                   ")" + StderrEnding(outcome);
        case ProbeDocument::ReadResult::Outcome::Spent:
            break;
    }
    if (budget.Cancelled())
        return "the probe by " + path + " was cancelled while its answer was read";
    return path + " gave no answer within " + std::to_string(timeout.count()) +
           " ms: its answer was still being read";
}

OutOfProcessProbe Judge(const std::string& path, std::chrono::milliseconds timeout,
                        const Outcome& outcome, const ProbeBudget& budget) {
    OutOfProcessProbe probe;
    std::string message = OutcomeMessage(path, timeout, outcome);
    if (message.empty()) {
        // Status 0, or unknown because the host reaped the child: the document tells.
        const std::string status =
            outcome.exitStatus
                ? "status 0"
                : "a status the host took (it ignores SIGCHLD or reaps every child itself)";
        const ProbeDocument::ReadResult read = ProbeDocument::Read(outcome.out, probe, &budget);
        message = Unread(path, timeout, status, outcome, read, budget);
        if (read.ok()) {
            probe.status = Status::Answered;
            probe.document = outcome.out;
        } else if (read.outcome == ProbeDocument::ReadResult::Outcome::Spent) {
            probe =
                Failure(budget.Cancelled() ? Status::Failed : Status::TimedOut, std::move(message));
        }
    }
    if (!message.empty() && probe.message.empty()) {
        probe = Failure(OutcomeStatus(outcome.end), std::move(message));
        probe.log = StreamedLog(outcome.logLines, budget);
    }
    probe.exitCode = outcome.exitStatus;
    probe.signal = outcome.signal;
    probe.exceptionCode = outcome.exceptionCode;
    probe.stderrTail = StderrTail(outcome);
    return probe;
}

OutOfProcessProbe Probe(const std::string& path, std::chrono::milliseconds timeout,
                        Child::Clock::time_point deadline, const Child::Stop& stop) {
    if (!Child::IsExecutable(path))
        return Failure(Status::Failed, "cannot run " + path + ": no executable file there");
    if (stop.Raised())
        return Failure(Status::Failed, "the probe by " + path + " was cancelled before it started");
    try {
        Child::Request request;
        request.program = path;
        request.args = {"--json"};
        request.deadline = deadline;
        request.stop = &stop;
        const Outcome outcome = Child::Run(request);
        return Judge(path, timeout, outcome, ProbeBudget(deadline, stop));
    } catch (const std::bad_alloc&) {
        throw;  // "out of memory", said where nothing more is needed
    } catch (const std::exception& e) {
        return Failure(Status::Failed, "cannot run " + path + ": " + e.what());
    }
}

OutOfProcessProbe ProbeInstalled(std::chrono::milliseconds timeout,
                                 Child::Clock::time_point deadline, const Child::Stop& stop) {
    const std::vector<std::string> paths = DefaultNvprobePaths();
    for (const auto& path : paths) {
        if (Child::IsExecutable(path))
            return Probe(path, timeout, deadline, stop);
    }
    std::string looked;
    for (const auto& path : paths) looked += (looked.empty() ? "" : ", ") + path;
    return Failure(
        Status::Failed,
        "nvprobe is not installed beside this library (looked for " +
            (looked.empty() ? std::string("the library's own folder, unknown") : looked) + ")");
}

// The installed nvprobe's path, or empty.
std::string InstalledNvprobe() {
    for (const auto& path : DefaultNvprobePaths()) {
        if (Child::IsExecutable(path))
            return path;
    }
    return std::string();
}

// The status a stored entry names; Failed is never stored, so it names none.
std::optional<Status> StatusNamed(const std::string& name) {
    for (const Status status : {Status::Answered, Status::TimedOut, Status::Crashed}) {
        if (name == ToString(status))
            return status;
    }
    return std::nullopt;
}

// The stored result as the probe returned it.
OutOfProcessProbe FromEntry(ProbeCache::Entry entry, Status status) {
    OutOfProcessProbe probe;
    if (status == Status::Answered) {
        static_cast<ProbeAnswers&>(probe) = std::move(entry.answers);
        probe.status = Status::Answered;
        probe.document = std::move(entry.document);
    } else {
        probe = Failure(status, std::move(entry.message));
        probe.stderrTail = std::move(entry.stderrTail);
        probe.log = std::move(entry.log);
        probe.exitCode = entry.exitCode;
        probe.signal = entry.signal;
        probe.exceptionCode = entry.exceptionCode;
    }
    probe.cached = true;
    probe.cacheAge = std::max(std::chrono::milliseconds(0),
                              std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now() - entry.storedAt));
    return probe;
}

// A stored result this call takes as its own: a timeout only if this call would not have
// waited longer, a crash or timeout only when the host does not ask to retry it and the
// cache's rules return it. Takes the entry only when it returns it.
std::optional<OutOfProcessProbe> Stored(ProbeCache::Lookup& lookup,
                                        const OutOfProcessProbeOptions& options) {
    if (!lookup.entry)
        return std::nullopt;
    const std::optional<Status> status = StatusNamed(lookup.entry->status);
    if (!status)  // stored by another version of this client
        return std::nullopt;
    if (!ProbeCache::Policy::Returnable(*lookup.entry, std::chrono::system_clock::now()))
        return std::nullopt;
    if (*status != Status::Answered && options.retryStoredFailure)
        return std::nullopt;
    if (*status == Status::TimedOut &&
        lookup.entry->timeoutMs.value_or(0) < options.timeout.count())
        return std::nullopt;
    OutOfProcessProbe probe = FromEntry(std::move(*lookup.entry), *status);
    lookup.entry.reset();
    return probe;
}

bool OfTheMoment(const OutOfProcessProbe& probe) {
    return ProbeCache::Policy::AnyMomentary(ProbeCache::Policy::AnswersReasons(probe));
}

// `previous`: the entry stored under the same fingerprint, which a crash or a timeout counts
// after.
void StoreResult(const OutOfProcessProbe& probe, const OutOfProcessProbeOptions& options,
                 const std::string& name, const Fingerprint::Parts& fingerprint,
                 const std::optional<ProbeCache::Entry>& previous) {
    if (probe.status == Status::Failed)
        return;  // nvprobe missing, cancelled, out of memory: nothing the driver decided
    if ((probe.status == Status::Answered && OfTheMoment(probe)) ||
        ProbeCache::Policy::KilledByAnother(ToString(probe.status), probe.signal))
        return;
    ProbeCache::Entry entry;
    entry.status = ToString(probe.status);
    entry.message = probe.message;
    if (probe.status == Status::Answered) {
        entry.answers = probe;
    } else {
        entry.timeoutMs = options.timeout.count();
        entry.stderrTail = probe.stderrTail;
        entry.log = probe.log;
        entry.exitCode = probe.exitCode;
        entry.signal = probe.signal;
        entry.exceptionCode = probe.exceptionCode;
        entry = ProbeCache::Policy::CountedFailure(std::move(entry), previous,
                                                   std::chrono::system_clock::now());
    }
    // A cache that cannot be written costs the next start a probe, nothing else.
    (void)ProbeCache::Store(options.cacheFolder, name,
                            probe.status == Status::Answered
                                ? Fingerprint::WithLoaded(fingerprint, probe.loadedLibraries)
                                : fingerprint,
                            entry);
}

// The nvprobe a call runs, or empty for none to be found.
std::string NvprobeOf(const OutOfProcessProbeOptions& options) {
    return options.nvprobePath.empty() ? InstalledNvprobe() : options.nvprobePath;
}

// The stored answer for this call, looked up in the caller's thread: a hit starts nothing.
// Fills `previous` with the entry of this fingerprint that was not returned.
std::optional<OutOfProcessProbe> StoredAnswer(const OutOfProcessProbeOptions& options,
                                              Child::Clock::time_point deadline,
                                              std::optional<ProbeCache::Entry>& previous) {
    const std::string path = NvprobeOf(options);
    if (options.cacheFolder.empty() || path.empty())
        return std::nullopt;
    const DeadlineBudget budget(deadline);
    // Resolved once, for the entry's name and for the re-check.
    const std::string nvprobe = Fingerprint::ResolvedPath(path);
    ProbeCache::Lookup lookup = ProbeCache::Load(
        options.cacheFolder, ProbeCache::EntryNameOfResolved(nvprobe),
        [&](const Fingerprint::Parts& stored) {
            return Fingerprint::RecheckResolved(nvprobe, stored);
        },
        &budget);
    if (auto stored = Stored(lookup, options))
        return stored;
    previous = std::move(lookup.entry);
    return std::nullopt;
}

OutOfProcessProbe ProbedAndStored(const OutOfProcessProbeOptions& options,
                                  const std::optional<ProbeCache::Entry>& previous,
                                  Child::Clock::time_point deadline, const Child::Stop& stop) {
    const std::string path = NvprobeOf(options);
    if (options.cacheFolder.empty() || path.empty()) {
        return options.nvprobePath.empty() ? ProbeInstalled(options.timeout, deadline, stop)
                                           : Probe(path, options.timeout, deadline, stop);
    }
    // Read before the probe: what changes while it runs is seen by the next call.
    const Fingerprint::Parts fingerprint = Fingerprint::Compute(path);
    OutOfProcessProbe probe = Probe(path, options.timeout, deadline, stop);
    try {
        StoreResult(probe, options, ProbeCache::EntryName(path), fingerprint, previous);
    } catch (const std::bad_alloc&) {
        // Not stored: the next start probes again; this one has its answer.
    }
    return probe;
}

}  // namespace

const char* ToString(OutOfProcessProbe::Status status) {
    switch (status) {
        case Status::Answered:
            return "Answered";
        case Status::TimedOut:
            return "TimedOut";
        case Status::Crashed:
            return "Crashed";
        case Status::Failed:
            return "Failed";
    }
    return "unknown";
}

struct OutOfProcessProbeHandle::State {
    // Made with the probe's thread: a stored answer needs none.
    std::optional<Child::Stop> stop;
    std::mutex mutex;
    std::condition_variable finished;
    std::optional<OutOfProcessProbe> result;
    std::thread worker;

    void Finish(OutOfProcessProbe probe) {
        std::lock_guard<std::mutex> lock(mutex);
        result = std::move(probe);
        finished.notify_all();
    }
};

OutOfProcessProbeHandle::OutOfProcessProbeHandle(std::shared_ptr<State> state)
    : m_state(std::move(state)) {}

OutOfProcessProbeHandle::OutOfProcessProbeHandle(OutOfProcessProbeHandle&&) noexcept = default;

OutOfProcessProbeHandle& OutOfProcessProbeHandle::operator=(
    OutOfProcessProbeHandle&& other) noexcept {
    if (this != &other) {
        OutOfProcessProbeHandle dropped(std::move(*this));
        m_state = std::move(other.m_state);
    }
    return *this;
}

OutOfProcessProbeHandle::~OutOfProcessProbeHandle() {
    if (!m_state)
        return;
    if (m_state->stop)
        m_state->stop->Raise();
    if (m_state->worker.joinable())
        m_state->worker.join();
}

bool OutOfProcessProbeHandle::valid() const {
    return m_state != nullptr;
}

std::future_status OutOfProcessProbeHandle::wait_for(std::chrono::milliseconds wait) const {
    if (!m_state)
        return std::future_status::ready;
    std::unique_lock<std::mutex> lock(m_state->mutex);
    const Child::Clock::time_point until = Child::DeadlineAfter(wait);
    return m_state->finished.wait_until(lock, until, [this] { return m_state->result.has_value(); })
               ? std::future_status::ready
               : std::future_status::timeout;
}

OutOfProcessProbe OutOfProcessProbeHandle::get() {
    if (!m_state)
        return Failure(Status::Failed, "this handle holds no probe: its result was taken");
    {
        std::unique_lock<std::mutex> lock(m_state->mutex);
        m_state->finished.wait(lock, [this] { return m_state->result.has_value(); });
    }
    if (m_state->worker.joinable())
        m_state->worker.join();
    OutOfProcessProbe probe = std::move(*m_state->result);
    m_state.reset();
    return probe;
}

void OutOfProcessProbeHandle::cancel() {
    if (m_state && m_state->stop)
        m_state->stop->Raise();
}

OutOfProcessProbeHandle ProbeOutOfProcessAsync(const OutOfProcessProbeOptions& options) {
    const Child::Clock::time_point deadline = Child::DeadlineAfter(options.timeout);
    auto state = std::make_shared<OutOfProcessProbeHandle::State>();
    std::optional<ProbeCache::Entry> previous;
    try {
        if (std::optional<OutOfProcessProbe> stored = StoredAnswer(options, deadline, previous)) {
            state->Finish(std::move(*stored));
            return OutOfProcessProbeHandle(std::move(state));
        }
    } catch (const std::exception&) {  // no stored answer to be had: probe
        previous.reset();
    }
    OutOfProcessProbeHandle::State* raw = state.get();
    try {
        state->stop.emplace();
        // The handle joins the thread before the state goes, so the thread borrows it.
        state->worker = std::thread([raw, options, previous, deadline] {
            OutOfProcessProbe probe;
            try {
                probe = ProbedAndStored(options, previous, deadline, *raw->stop);
            } catch (const std::bad_alloc&) {
                probe = OutOfMemory();
            } catch (const std::exception& e) {
                try {
                    probe = Failure(Status::Failed, std::string("the probe failed: ") + e.what());
                } catch (...) {
                    probe = OutOfMemory();
                }
            }
            raw->Finish(std::move(probe));
        });
    } catch (const std::bad_alloc&) {
        state->Finish(OutOfMemory());
    } catch (const std::system_error& e) {
        try {
            state->Finish(Failure(Status::Failed,
                                  std::string("cannot start a thread for the probe: ") + e.what()));
        } catch (...) {
            state->Finish(OutOfMemory());
        }
    }
    return OutOfProcessProbeHandle(std::move(state));
}

OutOfProcessProbeHandle ProbeOutOfProcessAsync(std::chrono::milliseconds timeout) {
    OutOfProcessProbeOptions options;
    options.timeout = timeout;
    return ProbeOutOfProcessAsync(options);
}

OutOfProcessProbeHandle ProbeOutOfProcessAsync(std::chrono::milliseconds timeout,
                                               const std::string& nvprobePath) {
    OutOfProcessProbeOptions options;
    options.timeout = timeout;
    options.nvprobePath = nvprobePath;
    return ProbeOutOfProcessAsync(options);
}

OutOfProcessProbe ProbeOutOfProcess(const OutOfProcessProbeOptions& options) {
    return ProbeOutOfProcessAsync(options).get();
}

OutOfProcessProbe ProbeOutOfProcess(std::chrono::milliseconds timeout) {
    OutOfProcessProbeOptions options;
    options.timeout = timeout;
    return ProbeOutOfProcess(options);
}

OutOfProcessProbe ProbeOutOfProcess(std::chrono::milliseconds timeout,
                                    const std::string& nvprobePath) {
    OutOfProcessProbeOptions options;
    options.timeout = timeout;
    options.nvprobePath = nvprobePath;
    return ProbeOutOfProcess(options);
}

}  // namespace Zentho::Proc
