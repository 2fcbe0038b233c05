#pragma once
// The steps of a Linux child between its clone and its exec (ChildProcessLinux.cpp clones).
// They run in the host's memory, on a stack of their own, while the parent thread waits: only
// system calls, and built without sanitizers, whose hooks would act on the parent's state.

#include <sys/types.h>

namespace Zentho::Proc::Child {

// The child's descriptors: stdin, stdout, stderr and the log stream. Everything the parent
// opens for it is at kFirstOwnDescriptor or above, so that no source is also a target.
constexpr int kChildLogDescriptor = 3;
constexpr int kFirstOwnDescriptor = 4;

// Everything the child needs, prepared before the clone. A failed step is reported in
// `error` (the memory is shared until the exec) and the child exits with status 127.
struct Launch {
    const char* path;
    char* const* argv;
    char* const* envp;
    int in, out, err, log;
    pid_t parent;
    int error = 0;
};

// The clone's entry point, given a Launch: default signal dispositions, a parent-death
// signal, a process group of its own, the four descriptors, no other, an empty signal
// mask, then the exec.
extern "C" int StartLaunchedChild(void* launch);

}  // namespace Zentho::Proc::Child
