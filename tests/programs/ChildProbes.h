#pragma once
// What the allocation-failure host programs share: probes in children of their own, each
// reporting on a pipe, and telling the simulator's own allocations from the probe's.

#include <dlfcn.h>
#include <execinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

namespace Zentho::Test {

// One of the simulator's libraries is on the stack of this allocation.
inline bool FromSimulatedDriver() {
    void* frames[32];
    const int count = backtrace(frames, 32);
    for (int i = 1; i < count; ++i) {
        Dl_info info;
        if (dladdr(frames[i], &info) == 0 || info.dli_fname == nullptr)
            continue;
        const char* name = std::strrchr(info.dli_fname, '/');
        name = name ? name + 1 : info.dli_fname;
        for (const char* fake : {"libcuda.so", "libnvcuvid.so", "libnvidia-encode.so",
                                 "libnvidia-ml.so", "libgpusim-core.so"}) {
            if (std::strncmp(name, fake, std::strlen(fake)) == 0)
                return true;
        }
    }
    return false;
}

// A child probing on its own, its report coming on `in`.
struct Child {
    pid_t pid = -1;
    int in = -1;
};

// Forks a child that runs `run(arg, out)`, which writes its report to `out` and ends the
// child itself.
inline Child StartChild(void (*run)(long arg, int out), long arg) {
    int fds[2];
    if (::pipe(fds) != 0) {
        std::perror("pipe");
        std::exit(2);
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        run(arg, fds[1]);
        ::_exit(0);
    }
    ::close(fds[1]);
    return {pid, fds[0]};
}

inline void WriteAll(int out, const std::string& text) {
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(out, text.data() + written, text.size() - written);
        if (n <= 0)
            break;
        written += static_cast<size_t>(n);
    }
}

// The child's report, once it has ended; `wait` is its waitpid status.
inline std::string FinishChild(const Child& child, int& wait) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(child.in, buffer, sizeof(buffer))) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    ::close(child.in);
    wait = 0;
    ::waitpid(child.pid, &wait, 0);
    return text;
}

// The child's JSON report with "status" added: "exit 0" for a clean end, "killed by ..."
// when a signal ended it.
inline nlohmann::json FinishReport(const Child& child) {
    int wait = 0;
    nlohmann::json report = nlohmann::json::parse(FinishChild(child, wait), nullptr, false);
    if (!report.is_object())
        report = nlohmann::json::object();
    if (WIFSIGNALED(wait))
        report["status"] = std::string("killed by ") + strsignal(WTERMSIG(wait));
    else
        report["status"] = "exit " + std::to_string(WEXITSTATUS(wait));
    return report;
}

}  // namespace Zentho::Test
