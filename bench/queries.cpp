// Costs that hosts pay: every public query of the manager, each its own benchmark, after a
// probe of a rich simulated machine (an RTX 4090 encoding H.264 and AV1 and decoding seven
// codecs, so that the answers are full-sized); the catalogue decision made before any
// driver library is loaded; and the whole probe in a fresh process.
//
//   bench_queries [Google Benchmark options]
//
// The benchmark re-executes itself under `gpusim run ada-ad102` (BENCH_QUERIES_PROFILE picks
// another machine). A query's budget is 50 ns (median): the run ends with a list of the
// queries over it and a failing status when there is one.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Conf/IFormatCodecVideo.h"
#include "Proc/Codecs/NvidiaManager/GpuCatalogue.h"
#include "Proc/Codecs/NvidiaManager/NvApiWrapper.h"
#include "Proc/Codecs/NvidiaManager/NvidiaManager.h"
#include "SimulatedMachine.h"
#include "support/NamesOnlyNvApi.h"

namespace {

using namespace Zentho::Proc;
using Codec = Zentho::Conf::IFormatCodecVideo;

constexpr double kQueryBudgetNs = 50;
constexpr const char* kQueryPrefix = "Query/";

// A query the host may call per video, timed against the record of the probe that already
// ran. The lambda's own type reaches the loop, so nothing but the query is called.
template <typename Query>
void RegisterQuery(const std::string& name, Query query) {
    benchmark::RegisterBenchmark((kQueryPrefix + name).c_str(),
                                 [query](benchmark::State& state) {
                                     const NvidiaManager& manager = NvidiaManager::Instance();
                                     for (auto _ : state) benchmark::DoNotOptimize(query(manager));
                                 })
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
}

// Every public query. Those with a codec ask about one the machine offers with the longest
// answer (VP9: seven pixel formats), since an unknown codec returns early.
void RegisterQueries() {
    using M = const NvidiaManager&;
    RegisterQuery("Instance", [](M) { return &NvidiaManager::Instance(); });
    RegisterQuery("isInitialized", [](M m) { return m.isInitialized(); });
    RegisterQuery("AccelerationAvailable", [](M m) { return m.AccelerationAvailable(); });
    RegisterQuery("AccelerationDisabledByDriver",
                  [](M m) { return m.AccelerationDisabledByDriver(); });
    RegisterQuery("SupportCanBeImproved", [](M m) { return m.SupportCanBeImproved(); });
    RegisterQuery("EncoderAvailable", [](M m) { return m.EncoderAvailable(); });
    RegisterQuery("DecoderAvailable", [](M m) { return m.DecoderAvailable(); });
    RegisterQuery("GetGPUIndex", [](M m) { return m.GetGPUIndex(); });
    RegisterQuery("isLaptopDevice", [](M m) { return m.isLaptopDevice(); });
    RegisterQuery("NeedToUpdate", [](M m) { return m.NeedToUpdate(); });
    RegisterQuery("GetEncoderSupportedCodecs", [](M m) { return m.GetEncoderSupportedCodecs(); });
    RegisterQuery("Is10BitEncoderSupported",
                  [](M m) { return m.Is10BitEncoderSupported(Codec::CODEC_ID_AV1); });
    RegisterQuery("GetDecoderSupportedCodecs", [](M m) { return m.GetDecoderSupportedCodecs(); });
    RegisterQuery("GetDecoderSupportedPixFmts",
                  [](M m) { return m.GetDecoderSupportedPixFmts(Codec::CODEC_ID_VP9); });
    RegisterQuery("GetDecoderRestriction",
                  [](M m) { return m.GetDecoderRestriction(Codec::CODEC_ID_VP9); });
    RegisterQuery("GetPossibleDecoderCodecs", [](M m) { return m.GetPossibleDecoderCodecs(); });
    RegisterQuery("GetPossibleEncoderCodecs", [](M m) { return m.GetPossibleEncoderCodecs(); });
}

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

// One whole probe in a fresh process, under the simulator (with its per-call latencies,
// when the profile has them). BENCH_PROFILE picks the profile.
void BM_ProbeUnderSimulator(benchmark::State& state) {
    const std::string command = GpuSim::Client::ToolPath("gpusim") + " run " +
                                Zentho::Bench::ProfileFrom("BENCH_PROFILE", "ampere-ga102") +
                                " -- " + GpuSim::Client::ToolPath("nvprobe") +
                                " --json > /dev/null";
    for (auto _ : state) {
        const int status = std::system(command.c_str());
        if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the probe under the simulator failed");
            break;
        }
    }
}
BENCHMARK(BM_ProbeUnderSimulator)->Unit(benchmark::kMillisecond)->Iterations(10);

// The console's report, plus the medians of the queries for the budget.
class BudgetReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal, so that a saved report stays plain text.
    BudgetReporter() : ConsoleReporter(::isatty(1) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const std::string name = run.run_name.function_name;
            if (run.aggregate_name != "median" || name.rfind(kQueryPrefix, 0) != 0)
                continue;
            const double ns = run.GetAdjustedRealTime() *
                              benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                              benchmark::GetTimeUnitMultiplier(run.time_unit);
            if (ns > kQueryBudgetNs)
                m_over.push_back(name + ": " + std::to_string(ns) + " ns");
        }
    }
    const std::vector<std::string>& OverBudget() const { return m_over; }

private:
    std::vector<std::string> m_over;
};

}  // namespace

int main(int argc, char** argv) {
    Zentho::Bench::RunUnderSimulator(
        argc, argv, Zentho::Bench::ProfileFrom("BENCH_QUERIES_PROFILE", "ada-ad102"));
    Zentho::Bench::QuietLogging(argv[0]);
    if (!NvidiaManager::Instance().isInitialized()) {
        std::cerr << "bench_queries: the probe found no NVIDIA GPU on the simulated machine\n";
        return 1;
    }
    RegisterQueries();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    BudgetReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (const std::string& over : reporter.OverBudget())
        std::cout << "over the " << kQueryBudgetNs << " ns budget: " << over << "\n";
    return reporter.OverBudget().empty() ? 0 : 1;
}
