// Costs that hosts pay: the catalogue decision made before any driver library is loaded,
// the queries they call per video, and the whole probe of a simulated machine.

#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Conf/IFormatCodecVideo.h"
#include "Proc/Codecs/NvidiaManager/GpuCatalogue.h"
#include "Proc/Codecs/NvidiaManager/NvApiWrapper.h"
#include "Proc/Codecs/NvidiaManager/NvidiaManager.h"
#include "support/NamesOnlyNvApi.h"

namespace {

using namespace Zentho::Proc;

// A name that matches no row is the worst case: every model and chip is tried.
void BM_CatalogueDecision(benchmark::State& state) {
    const ::Zentho::Test::NamesOnlyNvApi gpus(
        {"NVIDIA GeForce RTX 4090", "NVIDIA GeForce GTX 1050 Ti"});
    for (auto _ : state) {
        benchmark::DoNotOptimize(AnyGpuSupportsDecoder(gpus));
        benchmark::DoNotOptimize(AnyGpuSupportsEncoder(gpus));
    }
}
BENCHMARK(BM_CatalogueDecision);

void BM_QueriesAfterProbe(benchmark::State& state) {
    const NvidiaManager& manager = NvidiaManager::Instance();
    const std::string& h264 = Zentho::Conf::IFormatCodecVideo::CODEC_ID_H264;
    for (auto _ : state) {
        benchmark::DoNotOptimize(manager.Is10BitEncoderSupported(h264));
        benchmark::DoNotOptimize(manager.GetDecoderRestriction(h264));
        benchmark::DoNotOptimize(manager.GetDecoderSupportedPixFmts(h264));
    }
}
BENCHMARK(BM_QueriesAfterProbe);

// One whole probe in a fresh process, under the simulator (with its per-call latencies,
// when the profile has them). BENCH_PROFILE picks the profile.
void BM_ProbeUnderSimulator(benchmark::State& state) {
    const char* profile = std::getenv("BENCH_PROFILE");
    const std::string command = std::string(ZENTHO_BIN_DIR) + "/gpusim run " +
                                (profile ? profile : "ampere-ga102") + " -- " + ZENTHO_BIN_DIR +
                                "/nvprobe --json > /dev/null";
    for (auto _ : state) {
        const int status = std::system(command.c_str());
        if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the probe under the simulator failed");
            break;
        }
    }
}
BENCHMARK(BM_ProbeUnderSimulator)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
