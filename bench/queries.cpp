// Costs that hosts pay: every public query of the manager, each its own benchmark, after a
// probe of a rich simulated machine (an RTX 4090 encoding H.264 and AV1 and decoding seven
// codecs, so that the answers are full-sized); the catalogue decision made before any
// driver library is loaded; and the whole probe in a fresh process.
//
//   bench_queries [Google Benchmark options]
//
// The benchmark re-executes itself under `gpusim run ada-ad102` (BENCH_QUERIES_PROFILE picks
// another machine). A query that answers a scalar has a budget of 50 ns (median). A query
// that returns a container by value costs at least the copy of its answer, which depends on
// the machine and its load more than on the library; each is measured beside a bare copy of
// a container with the same contents ("Copy/<query>", right after it; for the query that
// takes a codec, finding it in a map of the same size and copying what is found) and may take
// at most 1.3 times as long. That bound is checked after the benchmarks by timing the query
// and its floor in turns, batch against batch, fastest against fastest, so that the load of
// a shared machine meets both alike. The run ends with a list of
// the queries over their bound and a failing status when there is one.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>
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
constexpr double kCopyRatioBound = 1.3;
constexpr const char* kQueryPrefix = "Query/";
constexpr const char* kCopyPrefix = "Copy/";

// A container query held to its floor: checked after the benchmarks by timing the two in
// turns.
struct RatioCheck {
    std::string name;
    std::function<double()> ratio;
};

std::vector<RatioCheck>& RatioChecks() {
    static std::vector<RatioCheck> checks;
    return checks;
}

// Times `a` and `b` in turns, a batch of calls each per round, and returns the ratio of their
// fastest batches: a load that comes and goes meets both alike, which two benchmarks run
// one after the other on a loaded machine cannot promise.
template <typename A, typename B>
double FastestRatio(A a, B b) {
    using Clock = std::chrono::steady_clock;
    constexpr int kRounds = 300, kBatch = 1000;
    double fastestA = 1e300, fastestB = 1e300;
    for (int round = 0; round < kRounds; ++round) {
        const auto t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i) a();
        const auto t1 = Clock::now();
        for (int i = 0; i < kBatch; ++i) b();
        const auto t2 = Clock::now();
        fastestA = std::min(fastestA, std::chrono::duration<double>(t1 - t0).count());
        fastestB = std::min(fastestB, std::chrono::duration<double>(t2 - t1).count());
    }
    return fastestA / fastestB;
}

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

// A query that returns a container, and the floor it is held to: copying a container equal
// to its answer, taken once after the probe.
template <typename Query>
void RegisterContainerQuery(const std::string& name, Query query) {
    RegisterQuery(name, query);
    benchmark::RegisterBenchmark((kCopyPrefix + name).c_str(),
                                 [query](benchmark::State& state) {
                                     const auto answer = query(NvidiaManager::Instance());
                                     for (auto _ : state) {
                                         auto copy = answer;
                                         benchmark::DoNotOptimize(copy);
                                     }
                                 })
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
    RatioChecks().push_back({kQueryPrefix + name, [query] {
                                 const NvidiaManager& manager = NvidiaManager::Instance();
                                 const auto answer = query(manager);
                                 return FastestRatio(
                                     [&] { benchmark::DoNotOptimize(query(manager)); },
                                     [&] {
                                         auto copy = answer;
                                         benchmark::DoNotOptimize(copy);
                                     });
                             }});
}

// A query that answers for one codec: its floor is finding the codec in a map of the same
// size and copying what is found, the least such an answer can cost.
template <typename Query>
auto SameSizeMap(Query query) {
    const NvidiaManager& manager = NvidiaManager::Instance();
    using Answer = decltype(query(manager));
    std::map<std::string, Answer> answers;
    for (const std::string& codec : manager.GetDecoderSupportedCodecs())
        answers[codec] = codec == Codec::CODEC_ID_VP9 ? query(manager) : Answer{};
    return answers;
}

template <typename Map>
void FindAndCopy(const Map& answers, const std::string& key) {
    const auto it = answers.find(key);
    auto copy = it == answers.end() ? typename Map::mapped_type{} : it->second;
    benchmark::DoNotOptimize(copy);
}

template <typename Query>
void RegisterKeyedQuery(const std::string& name, Query query) {
    RegisterQuery(name, query);
    benchmark::RegisterBenchmark((kCopyPrefix + name).c_str(),
                                 [query](benchmark::State& state) {
                                     const auto answers = SameSizeMap(query);
                                     const std::string key = Codec::CODEC_ID_VP9;
                                     for (auto _ : state) FindAndCopy(answers, key);
                                 })
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
    RatioChecks().push_back({kQueryPrefix + name, [query] {
                                 const NvidiaManager& manager = NvidiaManager::Instance();
                                 const auto answers = SameSizeMap(query);
                                 const std::string key = Codec::CODEC_ID_VP9;
                                 return FastestRatio(
                                     [&] { benchmark::DoNotOptimize(query(manager)); },
                                     [&] { FindAndCopy(answers, key); });
                             }});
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
    RegisterContainerQuery("GetEncoderSupportedCodecs",
                           [](M m) { return m.GetEncoderSupportedCodecs(); });
    RegisterQuery("Is10BitEncoderSupported",
                  [](M m) { return m.Is10BitEncoderSupported(Codec::CODEC_ID_AV1); });
    RegisterContainerQuery("GetDecoderSupportedCodecs",
                           [](M m) { return m.GetDecoderSupportedCodecs(); });
    RegisterKeyedQuery("GetDecoderSupportedPixFmts",
                       [](M m) { return m.GetDecoderSupportedPixFmts(Codec::CODEC_ID_VP9); });
    RegisterQuery("GetDecoderRestriction",
                  [](M m) { return m.GetDecoderRestriction(Codec::CODEC_ID_VP9); });
    RegisterContainerQuery("GetPossibleDecoderCodecs",
                           [](M m) { return m.GetPossibleDecoderCodecs(); });
    RegisterContainerQuery("GetPossibleEncoderCodecs",
                           [](M m) { return m.GetPossibleEncoderCodecs(); });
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

// The console's report, plus the medians of the queries and their copies for the bounds.
class BudgetReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal, so that a saved report stays plain text.
    BudgetReporter() : ConsoleReporter(::isatty(1) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const std::string name = run.run_name.function_name;
            if (run.aggregate_name == "median")
                m_medianNs[name] = run.GetAdjustedRealTime() *
                                   benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                                   benchmark::GetTimeUnitMultiplier(run.time_unit);
        }
    }

    // The scalar queries over their budget (the container queries have their own check).
    std::vector<std::string> OverBudget() const {
        std::vector<std::string> over;
        for (const auto& [name, ns] : m_medianNs) {
            const bool container =
                std::any_of(RatioChecks().begin(), RatioChecks().end(),
                            [&](const RatioCheck& check) { return check.name == name; });
            if (name.rfind(kQueryPrefix, 0) == 0 && !container && ns > kQueryBudgetNs)
                over.push_back(name + ": " + std::to_string(ns) + " ns, budget " +
                               std::to_string(kQueryBudgetNs) + " ns");
        }
        return over;
    }

private:
    std::map<std::string, double> m_medianNs;
};

// Each container query against its copy, timed in turns; those over the bound.
std::vector<std::string> OverCopyBound() {
    std::vector<std::string> over;
    for (const RatioCheck& check : RatioChecks()) {
        const double ratio = check.ratio();
        std::ostringstream line;
        line << check.name << ": " << std::fixed << std::setprecision(2) << ratio
             << " x its copy (fastest of 300 batches each, timed in turns)";
        std::cout << line.str() << "\n";
        if (ratio > kCopyRatioBound)
            over.push_back(line.str() + ", bound " + std::to_string(kCopyRatioBound));
    }
    return over;
}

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
    std::vector<std::string> over = reporter.OverBudget();
    for (const std::string& line : OverCopyBound()) over.push_back(line);
    for (const std::string& line : over) std::cout << "over its bound: " << line << "\n";
    return over.empty() ? 0 : 1;
}
