// Child processes on Linux: the program starts as the leader of a process group of its own,
// with a parent-death signal, from a vfork-style clone that makes only system calls; the
// pipes, the deadline and the kill of the whole group are done here.
//
// Every descriptor is made close-on-exec from the start, so that another thread's fork or
// process start never receives one for longer than its own exec. The child is started with
// clone(CLONE_VM | CLONE_VFORK) rather than fork: nothing of a large host is copied, no
// atfork handler runs, and the few steps between the clone and the exec (the death signal
// and its race, the group, the descriptors, the signal dispositions and mask) are raw
// system calls on a stack of their own, touching nothing the host's threads hold. The
// library is linked with -z now, so that no lazy binding (nor an LD_AUDIT auditor) runs in
// the child in the host's memory.

#include "Proc/Codecs/NvidiaProbeClient/ChildLaunchLinux.h"
#include "Proc/Codecs/NvidiaProbeClient/ChildProcess.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace Zentho::Proc::Child {

struct Stop::Native {
    int fd = -1;  // an eventfd, readable once raised; -1 when none could be made
};

Stop::Stop() : m_native(std::make_unique<Native>()) {
    m_native->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Stop::~Stop() {
    if (m_native->fd >= 0)
        ::close(m_native->fd);
}

void Stop::Raise() {
    m_raised.store(true);
    if (m_native->fd >= 0) {
        const uint64_t one = 1;
        (void)!::write(m_native->fd, &one, sizeof one);
    }
}

namespace {

// How long a killed child may take to die before it is left to a reaper thread: a process
// stuck inside a driver call in the kernel dies only when that call returns.
constexpr int kDeathGraceMs = 1000;
// Without a pidfd, or without an eventfd for the Stop, ends are looked for at this pace.
constexpr int kPollPaceMs = 10;
constexpr size_t kCloneStackBytes = 64 * 1024;

std::string ErrorText(int error) {
    return std::error_code(error, std::system_category()).message();
}

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    ~Descriptor() { Close(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        Close();
        m_fd = std::exchange(other.m_fd, -1);
        return *this;
    }

    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    void Close() {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

// `fd` moved above the child's descriptors, close-on-exec; false (errno set) when it fails.
bool Raise(Descriptor& fd) {
    if (!fd.Valid())
        return false;
    if (fd.Get() >= kFirstOwnDescriptor)
        return true;
    const int moved = ::fcntl(fd.Get(), F_DUPFD_CLOEXEC, kFirstOwnDescriptor);
    if (moved < 0)
        return false;
    fd = Descriptor(moved);
    return true;
}

struct Pipe {
    Descriptor read, write;
};

// Close-on-exec from the start; the reading end does not block.
bool MakePipe(Pipe& pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    pipe.read = Descriptor(fds[0]);
    pipe.write = Descriptor(fds[1]);
    return Raise(pipe.read) && Raise(pipe.write) &&
           ::fcntl(pipe.read.Get(), F_SETFL, O_NONBLOCK) == 0;
}

using CloneFunction = int (*)(int (*)(void*), void*, int, void*, ...);

// libc's clone itself: a sanitizer's clone wrapper would run its fork bookkeeping in the
// child, which with CLONE_VM is the parent's own memory.
CloneFunction LibcClone() {
    static const CloneFunction clone = [] {
        void* found = ::dlsym(RTLD_NEXT, "clone");
        return found ? reinterpret_cast<CloneFunction>(found) : &::clone;
    }();
    return clone;
}

// A pidfd for the child `pid` started without one, or -1. A host that reaps every child may
// have taken it already and its id been given to another process: a pidfd that does not
// refer to a child of this process is closed again.
int OpenedChild(pid_t pid) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0)
        return -1;
    siginfo_t info{};
    constexpr idtype_t kByPidfd = static_cast<idtype_t>(3);  // P_PIDFD, Linux 5.4
    if (::waitid(kByPidfd, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG | WNOWAIT) != 0 &&
        errno == ECHILD) {
        ::close(pidfd);
        return -1;
    }
    return pidfd;
}

struct Started {
    pid_t pid = -1;
    Descriptor ended;  // a pidfd, readable once the child has ended; invalid without one
};

// Clones and execs; returns the child, or sets `cause`. The parent thread blocks every
// signal around the clone, so that no host handler runs on the child's stack.
Started Start(Launch& launch, std::string& cause) {
    Started started;
    void* stack = ::mmap(nullptr, kCloneStackBytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) {
        cause = "cannot make its start-up stack: " + ErrorText(errno);
        return started;
    }
    sigset_t all, previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    void* top = static_cast<char*>(stack) + kCloneStackBytes;
    int pidfd = -1;
    const CloneFunction clone = LibcClone();
    pid_t pid = clone(StartLaunchedChild, top, CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD,
                      &launch, &pidfd);
    // Kernels before 5.2 know no CLONE_PIDFD; a seccomp filter (a container's) may refuse it.
    if (pid < 0 && (errno == EINVAL || errno == EPERM)) {
        pidfd = -1;
        pid = clone(StartLaunchedChild, top, CLONE_VM | CLONE_VFORK | SIGCHLD, &launch);
        if (pid > 0)
            pidfd = OpenedChild(pid);
    }
    const int cloneError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::munmap(stack, kCloneStackBytes);
    Descriptor ended(pidfd);
    if (pid < 0) {
        cause = "cannot start it: " + ErrorText(cloneError);
        return started;
    }
    if (launch.error != 0) {
        ::waitpid(pid, nullptr, 0);
        cause = "cannot start it: " + ErrorText(launch.error);
        return started;
    }
    if (!Raise(ended))
        ended.Close();  // the end is then looked for by polling
    started.pid = pid;
    started.ended = std::move(ended);
    return started;
}

// Ended, looked at without reaping it: while the leader is a zombie its id, and so the
// group's id, cannot be given to another process, which makes the group kill safe. A child
// that is gone altogether was reaped by the host (a SIGCHLD handler that waits for any).
bool HasEnded(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno == ECHILD;
    return info.si_pid == pid;
}

int MillisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), INT_MAX));
}

std::string SignalName(int signal) {
    const char* abbreviation = ::sigabbrev_np(signal);
    return "signal " + std::to_string(signal) +
           (abbreviation ? std::string(" (SIG") + abbreviation + ")" : std::string());
}

struct Source {
    Descriptor& fd;
    Capture::Stream stream;
    bool open = true;
};

// Reads what is there now, without waiting; false when the stream went over its limit.
bool ReadAvailable(Source& source, Capture& capture, Outcome& outcome) {
    char buffer[65536];
    while (source.open) {
        const ssize_t n = ::read(source.fd.Get(), buffer, sizeof buffer);
        if (n > 0) {
            if (!capture.Add(source.stream, buffer, static_cast<size_t>(n))) {
                outcome.cause = Capture::NameOf(source.stream);
                return false;
            }
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || errno != EAGAIN)
            source.open = false;
        break;
    }
    return true;
}

// Reads the pipes until the leader ends, the deadline passes, the Stop is raised or a
// stream goes over its limit, and says which. Once the leader has ended, what it wrote is
// all in the pipes already: that is read, and whoever else still holds a pipe (a process
// that left the group, a host's fork) is not waited for.
Outcome::End Collect(const Started& child, Source (&sources)[3], const Stop* stop,
                     Clock::time_point deadline, Capture& capture, Outcome& outcome) {
    const int stopFd = stop && stop->Get() ? stop->Get()->fd : -1;
    for (;;) {
        if (stop && stop->Raised())
            return Outcome::End::Cancelled;
        const bool ended = HasEnded(child.pid);
        for (Source& source : sources)
            if (!ReadAvailable(source, capture, outcome))
                return Outcome::End::TooMuchOutput;
        if (ended)
            return Outcome::End::Exited;
        int wait = MillisecondsUntil(deadline);
        if (wait == 0)
            return Outcome::End::TimedOut;
        if (!child.ended.Valid() || (stop && stopFd < 0))
            wait = std::min(wait, kPollPaceMs);
        pollfd fds[5];
        nfds_t count = 0;
        for (const Source& source : sources)
            if (source.open)
                fds[count++] = {source.fd.Get(), POLLIN, 0};
        if (child.ended.Valid())
            fds[count++] = {child.ended.Get(), POLLIN, 0};
        if (stopFd >= 0)
            fds[count++] = {stopFd, POLLIN, 0};
        if (::poll(fds, count, wait) < 0 && errno != EINTR && errno != EAGAIN)
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollPaceMs));
    }
}

bool EndedWithin(const Started& child, int milliseconds) {
    if (child.ended.Valid()) {
        pollfd fd = {child.ended.Get(), POLLIN, 0};
        while (::poll(&fd, 1, milliseconds) < 0 && errno == EINTR) {
        }
        return HasEnded(child.pid);
    }
    for (int waited = 0; !HasEnded(child.pid); waited += kPollPaceMs) {
        if (waited >= milliseconds)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollPaceMs));
    }
    return true;
}

// The parent /proc names for `pid`, or 0 when it is gone.
pid_t ParentOf(pid_t pid) {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const Descriptor stat(::open(path, O_RDONLY | O_CLOEXEC));
    char line[512];
    const ssize_t n = stat.Valid() ? ::read(stat.Get(), line, sizeof line - 1) : -1;
    if (n <= 0)
        return 0;
    line[n] = '\0';
    // "PID (NAME) STATE PPID ...", where the name may hold any character, ')' included.
    const char* end = std::strrchr(line, ')');
    char state = 0;
    int parent = 0;
    return end && std::sscanf(end + 1, " %c %d", &state, &parent) == 2 ? parent : 0;
}

// Kills `pid` if it is a child of `leader` still; through a pidfd opened before that is
// looked at, so that a process given the id of a child the leader reaped meanwhile is
// never the one killed.
void KillChild(pid_t pid, pid_t leader) {
    const Descriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (pidfd.Valid() && ParentOf(pid) == leader)
        (void)::syscall(SYS_pidfd_send_signal, pidfd.Get(), SIGKILL, nullptr, 0);
}

// Kills the children of the running `leader`, those outside its process group included: a
// process that set itself apart (setsid, a group of its own) is still the child of whoever
// started it, or of nvprobe, its subreaper, once that has died, and the group kill misses
// it. Only the leader's own children can be told from here; deeper ones that left the group
// go on. Nothing here allocates but the folder stream: it runs when memory ran out, too.
void KillChildrenOf(pid_t leader) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(leader));
    DIR* tasks = ::opendir(path);
    if (!tasks)
        return;
    while (const dirent* task = ::readdir(tasks)) {
        if (task->d_name[0] == '.')
            continue;
        std::snprintf(path, sizeof path, "/proc/%d/task/%.16s/children", static_cast<int>(leader),
                      task->d_name);
        const Descriptor list(::open(path, O_RDONLY | O_CLOEXEC));
        // Ids separated by spaces, read in pieces: an id may be split between two.
        long id = 0;
        char piece[1024];
        ssize_t n;
        while (list.Valid() && (n = ::read(list.Get(), piece, sizeof piece)) > 0) {
            for (ssize_t i = 0; i < n; ++i) {
                if (piece[i] >= '0' && piece[i] <= '9') {
                    id = id * 10 + (piece[i] - '0');
                } else if (id > 0) {
                    KillChild(static_cast<pid_t>(id), leader);
                    id = 0;
                }
            }
        }
        if (id > 0)
            KillChild(static_cast<pid_t>(id), leader);
    }
    ::closedir(tasks);
}

// Kills the child's process group, and the child itself, which may have moved to another
// group (even the host's), and its children that left the group. The leader is killed
// through its pidfd, which no other process can ever answer to; without one, by its id only
// while it has not ended, since a child the host reaped may have given its id away.
void Kill(const Started& child) {
    if (!HasEnded(child.pid))
        KillChildrenOf(child.pid);
    ::kill(-child.pid, SIGKILL);
    // A seccomp filter may refuse pidfd_send_signal: then as without a pidfd.
    if (child.ended.Valid() &&
        ::syscall(SYS_pidfd_send_signal, child.ended.Get(), SIGKILL, nullptr, 0) == 0)
        return;
    if (!HasEnded(child.pid))
        ::kill(child.pid, SIGKILL);
}

// Reaps the child, waiting at most the grace period for a killed one to die; one that does
// not is reaped by a thread of its own, so that the caller is not held up by it.
void Reap(const Started& child, Outcome& outcome) {
    const pid_t pid = child.pid;
    if (!EndedWithin(child, kDeathGraceMs)) {
        try {
            std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
            return;
        } catch (...) {
            // No thread (or no memory for one) to spare: wait here rather than leave a zombie.
        }
    }
    int status = 0;
    pid_t reaped;
    while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (reaped != pid)
        return;  // reaped by someone else (a host that ignores SIGCHLD): status unknown
    if (WIFSIGNALED(status)) {
        outcome.signal = WTERMSIG(status);
        if (outcome.end == Outcome::End::Exited) {
            outcome.end = Outcome::End::Killed;
            outcome.cause = SignalName(WTERMSIG(status));
        }
    } else if (WIFEXITED(status)) {
        outcome.exitStatus = WEXITSTATUS(status);
    }
}

}  // namespace

Outcome Run(const Request& request) {
    Outcome outcome;
    Pipe out, err, log;
    Descriptor nothing(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!Raise(nothing)) {
        outcome.cause = "cannot open /dev/null for its stdin: " + ErrorText(errno);
        return outcome;
    }
    if (!MakePipe(out) || !MakePipe(err) || !MakePipe(log)) {
        outcome.cause = "cannot make its pipes: " + ErrorText(errno);
        return outcome;
    }

    std::vector<std::string> args = {request.program};
    args.insert(args.end(), request.args.begin(), request.args.end());
    args.push_back(kLogOption);
    args.push_back(std::to_string(kChildLogDescriptor));
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    Launch launch{request.program.c_str(), argv.data(),     environ,         nothing.Get(),
                  out.write.Get(),         err.write.Get(), log.write.Get(), ::getpid()};
    Started child = Start(launch, outcome.cause);
    out.write.Close();
    err.write.Close();
    log.write.Close();
    nothing.Close();
    if (child.pid < 0)
        return outcome;

    Capture capture(outcome);
    Source sources[3] = {{out.read, Capture::Stream::Out},
                         {err.read, Capture::Stream::Err},
                         {log.read, Capture::Stream::Log}};
    try {
        outcome.end = Collect(child, sources, request.stop, request.deadline, capture, outcome);
    } catch (...) {
        // Out of memory while reading: the child is still ended and reaped.
        Kill(child);
        Reap(child, outcome);
        throw;
    }
    // Whatever it left in its group goes too, so that nothing runs on; the leader, not yet
    // reaped, keeps the group's id from being reused.
    Kill(child);
    Reap(child, outcome);
    // Only now what may allocate: the child is gone whatever happens next.
    if (outcome.end == Outcome::End::TimedOut)
        outcome.cause = "with its process group";
    return outcome;
}

bool IsExecutable(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

std::string OwnLibraryFolder() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&OwnLibraryFolder), &info) == 0 || !info.dli_fname)
        return {};
    char* resolved = ::realpath(info.dli_fname, nullptr);
    std::string path = resolved ? resolved : info.dli_fname;
    std::free(resolved);
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace Zentho::Proc::Child
