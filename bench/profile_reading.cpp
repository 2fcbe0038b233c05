// What reading a profile costs as it grows, in the launcher's and every fake's process:
// LoadProfile over profiles of N GPUs, each family with its complexity fitted against the
// files' total size, which should come out linear (O(N)).
//
//   bench_profile_reading [Google Benchmark options]
//
// "Flat/N": N full GPUs in one file. "FanOut/N": three files of N GPUs each, every GPU `like`
// the first GPU of the file below, over a bundled profile: what a profile reader that
// resolves each reference afresh turns into N to the third.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/Profile.h"
#include "support/SimRunner.h"

namespace {

using nlohmann::json;
using Zentho::Test::BundledProfile;

std::string Folder() {
    static const std::string folder = [] {
        std::string pattern = "/tmp/bench-profile-reading.XXXXXX";
        return std::string(::mkdtemp(pattern.data()));
    }();
    return folder;
}

// Writes `profile` and returns its path and size.
std::size_t Write(const std::string& path, const json& profile) {
    const std::string text = profile.dump(1);
    std::ofstream(path) << text;
    return text.size();
}

json WithGpus(std::vector<json> gpus, const std::string& description) {
    json profile = BundledProfile("no-nvidia");
    profile["description"] = description;
    profile["gpus"] = std::move(gpus);
    return profile;
}

void Read(benchmark::State& state, const std::string& path, std::size_t bytes) {
    const std::string bundled = std::string(ZENTHO_SOURCE_DIR) + "/sim/profiles";
    for (auto _ : state) benchmark::DoNotOptimize(GpuSim::LoadProfile(path, bundled));
    state.SetComplexityN(static_cast<benchmark::IterationCount>(bytes));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void Flat(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    json gpu = BundledProfile("ampere-ga102")["gpus"][0];
    gpu.erase("pci_address");
    const std::string path = Folder() + "/flat-" + std::to_string(count) + ".json";
    Read(state, path, Write(path, WithGpus(std::vector<json>(count, gpu), "flat")));
}

void FanOut(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    std::string below = "ampere-ga102", path;
    std::size_t bytes = 0;
    for (int level = 1; level <= 3; ++level) {
        const json like = {{"like", below}, {"pci_address", nullptr}};
        below = "fan-out-" + std::to_string(count) + "-" + std::to_string(level) + ".json";
        path = Folder() + "/" + below;
        bytes += Write(path, WithGpus(std::vector<json>(count, like), "fan-out"));
    }
    Read(state, path, bytes);
}

BENCHMARK(Flat)->RangeMultiplier(2)->Range(8, 256)->Complexity(benchmark::oN);
BENCHMARK(FanOut)->RangeMultiplier(2)->Range(8, 256)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
