#pragma once
// The probe run in a child process (nvprobe --json) with a watchdog: the same answers as the
// in-process manager, but a driver that crashes or hangs takes down only the child.

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Conf/FrameRestriction.h"
#include "Proc/Codecs/NvidiaProbeClient/ProbeAnswers.h"

#if defined(_WIN32)
#if defined(ZENTHO_NVIDIA_PROBE_CLIENT_BUILD)
#define ZENTHO_NVIDIA_PROBE_CLIENT_API __declspec(dllexport)
#else
#define ZENTHO_NVIDIA_PROBE_CLIENT_API __declspec(dllimport)
#endif
#else
#define ZENTHO_NVIDIA_PROBE_CLIENT_API __attribute__((visibility("default")))
#endif

namespace Zentho::Proc {

// How a probe ended and, when it Answered, nvprobe's answers (ProbeAnswers, the fields of
// its document).
struct OutOfProcessProbe : ProbeAnswers {
    enum class Status { Answered, TimedOut, Crashed, Failed };

    Status status = Status::Failed;
    std::string message;  // why, when not Answered

    // How the child ended, for every status but a child that never started: its exit
    // status, the signal that ended it (Linux), or the exception code that ended it
    // (Windows). At most one is set; none when the host reaped the child itself.
    std::optional<int> exitCode;
    std::optional<int> signal;
    std::optional<uint32_t> exceptionCode;
    // The last few KB the child wrote to stderr, as UTF-8: a byte that is no part of a
    // character, and a NUL, are U+FFFD here and in `message`.
    std::string stderrTail;

    // The answers are set when Answered. `log`, the probe's log records: all of them when
    // Answered; with Crashed and TimedOut those it wrote before it died or was killed (of its
    // last 4096 lines), so the last one tells which step was running.

    // nvprobe's document as it printed it, when Answered; for a stored answer, the answers
    // written as a document (keys this client does not know are not kept).
    std::string document;
    // True when this is an answer stored in the cache folder (no child ran), stored
    // `cacheAge` ago.
    bool cached = false;
    std::chrono::milliseconds cacheAge{0};
};

ZENTHO_NVIDIA_PROBE_CLIENT_API const char* ToString(OutOfProcessProbe::Status status);

// How to probe. New settings get a default that keeps today's behaviour.
struct OutOfProcessProbeOptions {
    std::chrono::milliseconds timeout{30000};
    std::string nvprobePath;  // empty: the nvprobe installed with this library
    // A folder where answers are kept (created, user-only, when missing); empty: none.
    // With one, a probe whose fingerprint (NVIDIA adapters, kernel driver, the driver
    // libraries nvprobe loaded and every input of the loader's search, CUDA_VISIBLE_DEVICES
    // and CUDA_DEVICE_ORDER, nvprobe, the boot) is unchanged since an answer was stored
    // returns that answer, marked `cached`, without starting a child or a thread and without
    // loading a driver library. An answer of the moment (sessions other programs hold, a
    // full or exclusively held GPU) is not stored; a crash or a timeout is returned from the
    // cache once it happened twice in a row, until a delay of ten minutes doubling up to a
    // day has passed, and a SIGKILL the client did not send is not stored. A stored TimedOut
    // is returned only to a call whose timeout is no longer than the stored one's.
    std::string cacheFolder;
    // Probe again (and store the new result) when the stored result is a crash or a timeout.
    bool retryStoredFailure = false;
};

// A probe running in the background. Movable, not copyable. Destroying a handle whose
// result was not taken cancels the probe and waits for the child to be gone.
class ZENTHO_NVIDIA_PROBE_CLIENT_API OutOfProcessProbeHandle {
public:
    struct State;
    explicit OutOfProcessProbeHandle(std::shared_ptr<State> state);
    OutOfProcessProbeHandle(OutOfProcessProbeHandle&&) noexcept;
    OutOfProcessProbeHandle& operator=(OutOfProcessProbeHandle&&) noexcept;
    OutOfProcessProbeHandle(const OutOfProcessProbeHandle&) = delete;
    OutOfProcessProbeHandle& operator=(const OutOfProcessProbeHandle&) = delete;
    ~OutOfProcessProbeHandle();

    // True until get() has taken the result.
    bool valid() const;
    // ready once the result is there (the child has ended and been reaped), timeout before.
    std::future_status wait_for(std::chrono::milliseconds wait) const;
    // Waits for the result and takes it; only once.
    OutOfProcessProbe get();
    // Kills the child at once; the result is then Failed "cancelled", unless the probe had
    // already ended. Safe from any thread, more than once.
    void cancel();

private:
    std::shared_ptr<State> m_state;
};

// Runs nvprobe --json in a child process and waits at most `timeout`, counted from the call.
//
// The child inherits the caller's environment, but not its descriptors (it gets an empty
// stdin and pipes for stdout, stderr and its log), its signal mask or ignored signals; the
// caller's own environment is left as it was.
// Answered: the child exited with status 0 and printed a document that this client reads;
// its answers fill the fields (keys it does not know are ignored). TimedOut: no answer within
// `timeout`; the child and its process group (Windows: everything it started) were killed.
// Crashed: a signal or an exception ended the child; the message names it. Failed: nvprobe is
// missing, could not start (a DLL it needs is missing included), exited with another status,
// wrote more than a document ever takes, printed no document or one that breaks its schema,
// or the probe was cancelled; the message gives the reason, the exit status and the first
// line of its stderr. Every way out leaves no process of its group running (nor the child,
// if it left the group), no zombie and no descriptor open. Safe to call from any thread, at
// the same time and more than once; each call runs its own child. The blocking form is the
// asynchronous one waited on.
//
// Without a path, nvprobe is the one installed with this library: ../bin/nvprobe from the
// library's folder, in the installed tree and in the build tree alike.
ZENTHO_NVIDIA_PROBE_CLIENT_API OutOfProcessProbe
ProbeOutOfProcess(const OutOfProcessProbeOptions& options);
ZENTHO_NVIDIA_PROBE_CLIENT_API OutOfProcessProbe
ProbeOutOfProcess(std::chrono::milliseconds timeout);
ZENTHO_NVIDIA_PROBE_CLIENT_API OutOfProcessProbe
ProbeOutOfProcess(std::chrono::milliseconds timeout, const std::string& nvprobePath);

ZENTHO_NVIDIA_PROBE_CLIENT_API OutOfProcessProbeHandle
ProbeOutOfProcessAsync(const OutOfProcessProbeOptions& options);
ZENTHO_NVIDIA_PROBE_CLIENT_API OutOfProcessProbeHandle
ProbeOutOfProcessAsync(std::chrono::milliseconds timeout);
ZENTHO_NVIDIA_PROBE_CLIENT_API OutOfProcessProbeHandle
ProbeOutOfProcessAsync(std::chrono::milliseconds timeout, const std::string& nvprobePath);

}  // namespace Zentho::Proc
