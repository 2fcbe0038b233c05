// A host program in a sandbox that refuses what a container's seccomp filter may refuse, for
// the probe client's tests:
//
//   probe_seccomp_host REFUSED TIMEOUT_MS NVPROBE
//
// REFUSED is a comma-separated list of: clone-pidfd (clone with CLONE_PIDFD), pidfd-open,
// pidfd-signal (pidfd_send_signal); each fails with EPERM. Probes once and prints one JSON
// object: the status, the message and the signal that ended the child.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Proc/Codecs/NvidiaProbeClient/ProbeClient.h"

namespace {

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
#error "a seccomp architecture for this machine"
#endif

constexpr unsigned kRefuse = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);

sock_filter Load(size_t offset) {
    return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<unsigned>(offset));
}
sock_filter Return(unsigned action) {
    return BPF_STMT(BPF_RET | BPF_K, action);
}

bool Install(const std::string& refused) {
    const auto has = [&](const char* name) { return refused.find(name) != std::string::npos; };
    std::vector<sock_filter> program = {
        Load(offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        Return(SECCOMP_RET_ALLOW),
    };
    if (has("clone-pidfd")) {
        program.push_back(Load(offsetof(seccomp_data, nr)));
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 3));
        program.push_back(Load(offsetof(seccomp_data, args[0])));  // the flags' low word
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_PIDFD, 0, 1));
        program.push_back(Return(kRefuse));
    }
    const std::pair<const char*, unsigned> calls[] = {{"pidfd-open", __NR_pidfd_open},
                                                      {"pidfd-signal", __NR_pidfd_send_signal}};
    for (const auto& [name, nr] : calls) {
        if (!has(name))
            continue;
        program.push_back(Load(offsetof(seccomp_data, nr)));
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1));
        program.push_back(Return(kRefuse));
    }
    program.push_back(Return(SECCOMP_RET_ALLOW));
    sock_fprog filter = {static_cast<unsigned short>(program.size()), program.data()};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: probe_seccomp_host REFUSED TIMEOUT_MS NVPROBE\n");
        return 2;
    }
    if (!Install(argv[1])) {
        std::perror("seccomp");
        return 3;
    }
    const auto probe =
        Zentho::Proc::ProbeOutOfProcess(std::chrono::milliseconds(std::atol(argv[2])), argv[3]);
    const nlohmann::json out = {
        {"status", Zentho::Proc::ToString(probe.status)},
        {"message", probe.message},
        {"signal", probe.signal ? nlohmann::json(*probe.signal) : nlohmann::json(nullptr)},
        {"gpu_index", probe.gpuIndex}};
    std::printf("%s\n", out.dump().c_str());
    return 0;
}
