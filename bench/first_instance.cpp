// The first Instance() on a machine without an NVIDIA adapter: what every host pays on such
// a machine, at start-up, whether or not it ever uses the GPU.
//
//   bench_first_instance [Google Benchmark options]
//
// The benchmark re-executes itself under `gpusim run no-nvidia` (BENCH_FIRST_INSTANCE_PROFILE
// picks another machine). Only the first call probes, so each iteration forks a child from a
// parent that never touched the manager; the child times its own first Instance() and
// reports it through a pipe. The fork and the child's exit are not timed; the child's first
// touches of the manager's pages (copy-on-write after the fork) are, as they would be in a
// host's fresh process.
//
// Its floor, measured in the same run and the same way: a child that only lists the display
// adapters from the same sysfs tree, through the same adapter library, and does nothing else
// (BM_AdapterScanAlone). The difference is what the manager adds to the scan.

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <benchmark/benchmark.h>

#include "DX/DXGIFactory.h"
#include "Proc/Codecs/NvidiaManager/NvidiaManager.h"
#include "SimulatedMachine.h"

namespace {

using Zentho::Proc::NvidiaManager;

// The child's time for `work`, in seconds; negative when the child failed or `work` found
// an NVIDIA GPU (an NVIDIA machine would measure something else).
template <typename Work>
double TimedInChild(Work work) {
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const auto start = std::chrono::steady_clock::now();
        const bool foundNvidia = work();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        const double seconds = foundNvidia ? -1 : elapsed.count();
        const bool written = ::write(fds[1], &seconds, sizeof seconds) == sizeof seconds;
        ::_exit(written ? 0 : 1);
    }
    ::close(fds[1]);
    double seconds = -1;
    if (pid < 0 || ::read(fds[0], &seconds, sizeof seconds) != sizeof seconds)
        seconds = -1;
    ::close(fds[0]);
    int status = 0;
    while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return seconds;
}

template <typename Work>
void TimeInChildren(benchmark::State& state, Work work) {
    for (auto _ : state) {
        const double seconds = TimedInChild(work);
        if (seconds < 0) {
            state.SkipWithError("the child failed, or found an NVIDIA GPU");
            break;
        }
        state.SetIterationTime(seconds);
    }
}

void BM_FirstInstanceWithoutNvidia(benchmark::State& state) {
    TimeInChildren(state, [] { return NvidiaManager::Instance().isInitialized(); });
}
BENCHMARK(BM_FirstInstanceWithoutNvidia)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_AdapterScanAlone(benchmark::State& state) {
    TimeInChildren(state, [] {
        for (const auto& adapter :
             Zentho::DX::DXGIFactory::Create()->EnumerateAdapterDescriptions(true)) {
            if (adapter->vendorId == 0x10de)
                return true;
        }
        return false;
    });
}
BENCHMARK(BM_AdapterScanAlone)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    Zentho::Bench::RunUnderSimulator(
        argc, argv, Zentho::Bench::ProfileFrom("BENCH_FIRST_INSTANCE_PROFILE", "no-nvidia"));
    Zentho::Bench::QuietLogging(argv[0]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
