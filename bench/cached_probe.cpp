// What a host pays for the out-of-process probe's answer when it is stored: the fingerprint
// read (sysfs, /proc, the loader's search, nvprobe) and a hit through ProbeOutOfProcess with a
// cache folder, both in the host's own process, no child started.
//
//   bench_cached_probe [Google Benchmark options]
//
// The benchmark re-executes itself under `gpusim run ampere-ga102`
// (BENCH_CACHED_PROBE_PROFILE picks another machine) and probes once to fill its cache.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include <benchmark/benchmark.h>

#include "Proc/Codecs/NvidiaProbeClient/ProbeClient.h"
#include "Proc/Codecs/NvidiaProbeClient/ProbeFingerprint.h"
#include "SimulatedMachine.h"

namespace {

namespace fs = std::filesystem;
using Zentho::Proc::OutOfProcessProbe;

Zentho::Proc::OutOfProcessProbeOptions Options() {
    static const std::string folder = [] {
        std::string pattern = (fs::temp_directory_path() / "bench_cached_probe.XXXXXX").string();
        return ::mkdtemp(pattern.data()) ? pattern : std::string();
    }();
    Zentho::Proc::OutOfProcessProbeOptions options;
    options.timeout = std::chrono::seconds(60);
    options.nvprobePath = GpuSim::Client::ToolPath("nvprobe");
    options.cacheFolder = folder + "/cache";
    return options;
}

void BM_Fingerprint(benchmark::State& state) {
    const std::string nvprobe = GpuSim::Client::ToolPath("nvprobe");
    for (auto _ : state) benchmark::DoNotOptimize(Zentho::Proc::Fingerprint::Compute(nvprobe));
}
BENCHMARK(BM_Fingerprint)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_CachedProbeHit(benchmark::State& state) {
    const auto options = Options();
    for (auto _ : state) {
        const OutOfProcessProbe probe = Zentho::Proc::ProbeOutOfProcess(options);
        if (!probe.cached) {
            state.SkipWithError("the stored answer was not used");
            break;
        }
    }
}
BENCHMARK(BM_CachedProbeHit)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    Zentho::Bench::RunUnderSimulator(
        argc, argv, Zentho::Bench::ProfileFrom("BENCH_CACHED_PROBE_PROFILE", "ampere-ga102"));
    const OutOfProcessProbe first = Zentho::Proc::ProbeOutOfProcess(Options());
    if (first.status != OutOfProcessProbe::Status::Answered) {
        std::cerr << "bench_cached_probe: the first probe did not answer: " << first.message
                  << "\n";
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(fs::path(Options().cacheFolder).parent_path());
    return 0;
}
