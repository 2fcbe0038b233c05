// Fault guard for Linux: signal handlers installed around the guarded call, and a
// per-thread recovery point that the handler jumps back to. The handler notes where the
// fault happened (the faulting instruction, the frames above it) with what is safe in a
// signal handler: stores into the recovery point and glibc's backtrace(), whose one
// unsafe step, loading the unwinder, is done before any guarded call. The frames are
// named afterwards, back on the guarded call's thread.

#include <execinfo.h>
#include <setjmp.h>
#include <signal.h>
#include <ucontext.h>

#include <cstddef>
#include <mutex>

#include "Foundation/CallStack.h"
#include "Proc/Codecs/NvidiaManager/FaultGuard.h"

namespace Zentho::Proc {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);

// Room for the handler's own frames and the signal frame above the faulting one.
constexpr int kHandlerFrames = 4;
constexpr int kFrameCapacity = static_cast<int>(kMaxCallStackFrames) + kHandlerFrames;

struct SignalName {
    int signal;
    const char* name;
};

constexpr SignalName kSignalNames[] = {
    {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"},   {SIGILL, "SIGILL"},
    {SIGFPE, "SIGFPE"},   {SIGABRT, "SIGABRT"},
};

struct RecoveryPoint {
    sigjmp_buf jump;
    // Written by the handler.
    int signal = 0;
    void* address = nullptr;
    void* frames[kFrameCapacity];
    int frameCount = 0;
};

// The innermost guarded call of this thread, or null. Initial-exec TLS, because the
// handler reads it and must not make the dynamic loader allocate a TLS block.
thread_local RecoveryPoint* t_recovery __attribute__((tls_model("initial-exec"))) = nullptr;

std::mutex g_installMutex;
int g_guardedCalls = 0;                     // in progress, on all threads
struct sigaction g_previous[kSignalCount];  // what was installed before the first of them

std::size_t IndexOf(int signal) {
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        if (kSignals[i] == signal)
            return i;
    }
    return 0;
}

void SetDefaultAction(int signal) {
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

// Gives a fault that is not ours to the handler that was there before, as if ours had
// never been installed.
void PassOn(int signal, siginfo_t* info, void* context) {
    const struct sigaction& previous = g_previous[IndexOf(signal)];
    // A positive si_code means the kernel raised it for the faulting instruction.
    const bool fromKernel = info != nullptr && info->si_code > 0;
    if (previous.sa_flags & SA_SIGINFO) {
        previous.sa_sigaction(signal, info, context);
        return;
    }
    if (previous.sa_handler == SIG_IGN) {
        // The kernel does not let a program ignore its own fault; returning would only
        // run the faulting instruction again.
        if (fromKernel)
            SetDefaultAction(signal);
        return;
    }
    if (previous.sa_handler != SIG_DFL) {
        previous.sa_handler(signal);
        return;
    }
    // Default action: put it back. A faulting instruction faults again when the handler
    // returns; a sent signal has to be sent again (it stays blocked until we return).
    SetDefaultAction(signal);
    if (!fromKernel)
        raise(signal);
}

// The instruction that faulted (for a signal that was sent, where the thread was).
void* InterruptedInstruction(void* context) {
    const auto* interrupted = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return reinterpret_cast<void*>(interrupted->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return reinterpret_cast<void*>(interrupted->uc_mcontext.pc);
#else
    (void)interrupted;
    return nullptr;
#endif
}

void OnFault(int signal, siginfo_t* info, void* context) {
    RecoveryPoint* const point = t_recovery;
    if (point == nullptr) {
        PassOn(signal, info, context);
        return;
    }
    // A second fault while leaving belongs to whoever was there before.
    t_recovery = nullptr;
    point->signal = signal;
    point->address = context != nullptr ? InterruptedInstruction(context) : nullptr;
    point->frameCount = backtrace(point->frames, kFrameCapacity);
    siglongjmp(point->jump, signal);
}

// backtrace() loads the unwinder on its first call, which a signal handler must not do.
void LoadUnwinder() {
    static std::once_flag once;
    std::call_once(once, [] {
        void* frame[1];
        backtrace(frame, 1);
    });
}

const char* SignalText(int signal) {
    for (const SignalName& entry : kSignalNames) {
        if (entry.signal == signal)
            return entry.name;
    }
    return "signal";
}

// The frames from the faulting one on: the handler's own and the signal frame dropped.
void Report(const RecoveryPoint& point, FaultReport& report) {
    report.address = point.address;
    report.kind = SignalText(point.signal);
    int first = 0;
    while (first < point.frameCount && point.frames[first] != point.address) ++first;
    report.frames.clear();
    if (first == point.frameCount) {
        // The unwinder did not step through the signal frame: the faulting place alone.
        if (point.address != nullptr)
            report.frames.push_back(point.address);
        return;
    }
    for (int i = first; i < point.frameCount && report.frames.size() < kMaxCallStackFrames; ++i)
        report.frames.push_back(point.frames[i]);
}

void Install() {
    LoadUnwinder();
    std::lock_guard<std::mutex> lock(g_installMutex);
    if (g_guardedCalls++ > 0)
        return;
    struct sigaction action = {};
    action.sa_sigaction = OnFault;
    // On the thread's alternate stack if it has one: a host's crash reporter may rely on it.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &action, &g_previous[i]);
}

void Uninstall() {
    std::lock_guard<std::mutex> lock(g_installMutex);
    if (--g_guardedCalls > 0)
        return;
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        struct sigaction current = {};
        sigaction(kSignals[i], nullptr, &current);
        // Whoever replaced our handler meanwhile keeps theirs.
        if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == OnFault) {
            sigaction(kSignals[i], &g_previous[i], nullptr);
        }
    }
}

struct Installation {
    Installation() { Install(); }
    ~Installation() { Uninstall(); }
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;
};

}  // namespace

bool RunGuarded(const std::function<void()>& call, FaultReport* report) {
    const Installation installation;
    RecoveryPoint point;
    RecoveryPoint* const outer = t_recovery;
    // Saves the signal mask, so that the jump out of the handler unblocks the signal again.
    if (sigsetjmp(point.jump, 1) != 0) {
        t_recovery = outer;
        if (report != nullptr)
            Report(point, *report);
        return false;
    }
    t_recovery = &point;
    try {
        call();
    } catch (...) {
        t_recovery = outer;
        throw;
    }
    t_recovery = outer;
    return true;
}

}  // namespace Zentho::Proc
