// The Linux child's steps between its clone and its exec, as raw system calls.

#include "Proc/Codecs/NvidiaProbeClient/ChildLaunchLinux.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/close_range.h>

#include <cerrno>
#include <cstdint>

namespace Zentho::Proc::Child {
namespace {

// The kernel's sigaction layout for SIG_DFL, not libc's.
struct KernelSigaction {
    void* handler = nullptr;  // SIG_DFL
    unsigned long flags = 0;
    void* restorer = nullptr;
    uint64_t mask = 0;
};

long Sys(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
    return ::syscall(number, a, b, c, d);
}

[[noreturn]] void Fail(Launch& launch, int error) {
    launch.error = error != 0 ? error : EINVAL;
    Sys(SYS_exit_group, 127);
    __builtin_unreachable();
}

}  // namespace

extern "C" int StartLaunchedChild(void* argument) {
    Launch& launch = *static_cast<Launch*>(argument);
    // No handler of the host may run here: every disposition back to its default, ignored
    // ones included (nvprobe's fault guard needs SIGSEGV, a shell SIGPIPE). The mask keeps
    // everything blocked until the exec.
    const KernelSigaction byDefault;
    for (long s = 1; s < 65; ++s)
        if (s != SIGKILL && s != SIGSTOP)
            Sys(SYS_rt_sigaction, s, reinterpret_cast<long>(&byDefault), 0, sizeof(uint64_t));
    // Dies with the thread that started it; if the host died before this line, now.
    if (Sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL) != 0)
        Fail(launch, errno);
    if (Sys(SYS_getppid) != launch.parent)
        Fail(launch, ESRCH);
    if (Sys(SYS_setpgid, 0, 0) != 0)
        Fail(launch, errno);
    const int targets[] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, kChildLogDescriptor};
    const int sources[] = {launch.in, launch.out, launch.err, launch.log};
    for (int i = 0; i < 4; ++i)
        if (Sys(SYS_dup3, sources[i], targets[i], 0) < 0)
            Fail(launch, errno);
    if (Sys(SYS_close_range, kFirstOwnDescriptor, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        // Kernels before 5.11: close one at a time, up to the limit of descriptors.
        struct {
            uint64_t current, maximum;
        } limit{};
        Sys(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, reinterpret_cast<long>(&limit));
        const long last = limit.current > 65536 ? 65536 : static_cast<long>(limit.current);
        for (long fd = kFirstOwnDescriptor; fd < last; ++fd) Sys(SYS_close, fd);
    }
    const uint64_t nothing = 0;
    Sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&nothing), 0, sizeof(uint64_t));
    Sys(SYS_execve, reinterpret_cast<long>(launch.path), reinterpret_cast<long>(launch.argv),
        reinterpret_cast<long>(launch.envp));
    Fail(launch, errno);
}

}  // namespace Zentho::Proc::Child
