// Linux: nvprobe is a child subreaper, so that a process of the probe that detaches (a
// double fork, setsid) is reparented to nvprobe rather than to init; before nvprobe exits
// it kills its children, reaps them, and does the same for those reparented to it as they
// die, until none is left.

#include "Descendants.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace Zentho::Nvprobe {
namespace {

// A process's own children can only be told from /proc: each thread's list.
std::vector<pid_t> Children() {
    std::vector<pid_t> children;
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks)
        return children;
    while (const dirent* task = ::readdir(tasks)) {
        if (task->d_name[0] == '.')
            continue;
        const std::string path = std::string("/proc/self/task/") + task->d_name + "/children";
        if (FILE* file = std::fopen(path.c_str(), "re")) {
            long pid = 0;
            while (std::fscanf(file, "%ld", &pid) == 1) children.push_back(static_cast<pid_t>(pid));
            std::fclose(file);
        }
    }
    ::closedir(tasks);
    return children;
}

void ReapEnded() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

}  // namespace

void AdoptDescendants() {
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
}

void EndDescendants() {
    // Each round kills the children there are; their own children become ours as they die.
    // Bounded: a process that cannot be killed (stuck in the kernel) is left to init.
    for (int round = 0; round < 64; ++round) {
        ReapEnded();
        const std::vector<pid_t> children = Children();
        if (children.empty())
            return;
        for (const pid_t child : children) ::kill(child, SIGKILL);
        for (const pid_t child : children) {
            // Waits for each: only then are its children reparented to this process.
            for (int waited = 0; waited < 100 && ::waitpid(child, nullptr, WNOHANG) == 0; ++waited)
                ::usleep(10000);
        }
    }
}

}  // namespace Zentho::Nvprobe
