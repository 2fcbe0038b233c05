// What a host pays for the out-of-process probe's answer when it is stored, on 1 and 64 GPUs:
//
//   BM_CacheHit       ProbeOutOfProcess with a cache folder, answered from it (no child)
//   BM_CacheHitFloor  the same files and folders looked at through raw system calls and the
//                     entry read whole, nothing parsed: what no hit can go below
//   BM_Fingerprint    the whole fingerprint with the loader's search, as a miss reads it
//   BM_Recheck        the stored fingerprint re-checked, as a hit reads it
//   BM_EntryRead      the entry read and checked, its document read into the answers, with
//                     the stored fingerprint taken as the machine's: a hit less its re-check
//
//   bench_cached_probe [Google Benchmark options]
//
// For each GPU count the benchmark re-executes itself under `gpusim run` on that many RTX
// 3080s (BENCH_CACHED_PROBE_PROFILE picks another GPU), puts this host's /etc/ld.so.cache in
// the simulated root, as a real machine has one, and probes once to fill its cache.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "Proc/Codecs/NvidiaProbeClient/ProbeCache.h"
#include "Proc/Codecs/NvidiaProbeClient/ProbeClient.h"
#include "Proc/Codecs/NvidiaProbeClient/ProbeFingerprint.h"
#include "SimulatedMachine.h"
#include "support/MachineProfiles.h"

namespace {

namespace fs = std::filesystem;
namespace Fingerprint = Zentho::Proc::Fingerprint;
using Zentho::Proc::OutOfProcessProbe;

constexpr char kGpusVariable[] = "BENCH_CACHED_PROBE_GPUS";

const std::string& CacheFolder() {
    static const std::string folder = [] {
        std::string pattern = (fs::temp_directory_path() / "bench_cached_probe.XXXXXX").string();
        return ::mkdtemp(pattern.data()) ? pattern + "/cache" : std::string();
    }();
    return folder;
}

Zentho::Proc::OutOfProcessProbeOptions Options() {
    Zentho::Proc::OutOfProcessProbeOptions options;
    options.timeout = std::chrono::seconds(60);
    options.nvprobePath = GpuSim::Client::ToolPath("nvprobe");
    options.cacheFolder = CacheFolder();
    return options;
}

std::string EntryPath() {
    return CacheFolder() + "/" + Zentho::Proc::ProbeCache::EntryName(Options().nvprobePath);
}

// The stored fingerprint, read once: the parts the entry names, as a hit is given them.
Fingerprint::Parts StoredParts() {
    Fingerprint::Parts parts;
    (void)Zentho::Proc::ProbeCache::Load(
        CacheFolder(), Zentho::Proc::ProbeCache::EntryName(Options().nvprobePath),
        [&](const Fingerprint::Parts& stored) { return parts = stored; });
    return parts;
}

void ReadWhole(const std::string& path) {
    char buffer[16384];
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
    ::close(fd);
}

void ReadSmall(int dirFd, const char* path) {
    char buffer[256];
    const int fd = ::openat(dirFd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    benchmark::DoNotOptimize(::read(fd, buffer, sizeof buffer));
    ::close(fd);
}

std::vector<std::string> Listed(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
        ::closedir(dir);
    }
    return names;
}

// What a hit must look at, by raw system calls: the entry, the adapters' ids and drivers,
// the driver's nodes, the kernel module and the boot, nvprobe, and every file and folder the
// entry names.
void BM_CacheHitFloor(benchmark::State& state) {
    const std::string root = std::getenv("ZENTHO_FSROOT");
    const std::string entry = EntryPath();
    const std::string nvprobe = fs::canonical(Options().nvprobePath).string();
    std::vector<std::string> named;
    for (const auto& [name, value] : StoredParts()) {
        if (name.rfind("file ", 0) == 0)
            named.push_back(name.substr(5));
        else if (name.rfind("folder ", 0) == 0)
            named.push_back(name.substr(7));
    }
    const std::string devices = root + "/sys/bus/pci/devices";
    for (auto _ : state) {
        ReadWhole(entry);
        const int devicesFd = ::open(devices.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (const std::string& name : Listed(devices)) {
            if (name[0] == '.')
                continue;
            ReadSmall(devicesFd, (name + "/config").c_str());
            char link[256];
            benchmark::DoNotOptimize(
                ::readlinkat(devicesFd, (name + "/driver").c_str(), link, sizeof link));
        }
        ::close(devicesFd);
        struct stat st;
        for (const std::string& name : Listed(root + "/dev")) {
            if (name.rfind("nvidia", 0) == 0)
                benchmark::DoNotOptimize(::stat((root + "/dev/" + name).c_str(), &st));
        }
        ReadSmall(AT_FDCWD, (root + "/proc/driver/nvidia/version").c_str());
        ReadSmall(AT_FDCWD, (root + "/proc/sys/kernel/random/boot_id").c_str());
        benchmark::DoNotOptimize(::stat(nvprobe.c_str(), &st));
        for (const std::string& path : named) benchmark::DoNotOptimize(::stat(path.c_str(), &st));
    }
}

void BM_CacheHit(benchmark::State& state) {
    const auto options = Options();
    for (auto _ : state) {
        const OutOfProcessProbe probe = Zentho::Proc::ProbeOutOfProcess(options);
        if (!probe.cached) {
            state.SkipWithError("the stored answer was not used");
            break;
        }
    }
}

void BM_Fingerprint(benchmark::State& state) {
    const std::string nvprobe = Options().nvprobePath;
    for (auto _ : state) benchmark::DoNotOptimize(Fingerprint::Compute(nvprobe));
}

void BM_Recheck(benchmark::State& state) {
    const std::string nvprobe = Options().nvprobePath;
    const Fingerprint::Parts stored = StoredParts();
    for (auto _ : state) benchmark::DoNotOptimize(Fingerprint::Recheck(nvprobe, stored));
}

void BM_EntryRead(benchmark::State& state) {
    const std::string name = Zentho::Proc::ProbeCache::EntryName(Options().nvprobePath);
    for (auto _ : state) {
        const auto lookup = Zentho::Proc::ProbeCache::Load(
            CacheFolder(), name, [](const Fingerprint::Parts& stored) { return stored; });
        if (!lookup.entry) {
            state.SkipWithError(lookup.why.c_str());
            break;
        }
    }
}

// A real machine's ld.so.cache, which the hit must not parse (the miss does).
void PutLoaderCache() {
    const fs::path target = fs::path(std::getenv("ZENTHO_FSROOT")) / "etc/ld.so.cache";
    fs::create_directories(target.parent_path());
    std::error_code ignored;
    fs::copy_file("/etc/ld.so.cache", target, fs::copy_options::overwrite_existing, ignored);
}

int RunMachine(int argc, char** argv, const std::string& gpus) {
    PutLoaderCache();
    const OutOfProcessProbe first = Zentho::Proc::ProbeOutOfProcess(Options());
    if (first.status != OutOfProcessProbe::Status::Answered) {
        std::cerr << "bench_cached_probe: the first probe did not answer: " << first.message
                  << "\n";
        return 1;
    }
    const std::string suffix = "/gpus:" + gpus;
    for (const auto& [name, function] :
         {std::make_pair("BM_CacheHit", BM_CacheHit),
          std::make_pair("BM_CacheHitFloor", BM_CacheHitFloor),
          std::make_pair("BM_Fingerprint", BM_Fingerprint),
          std::make_pair("BM_Recheck", BM_Recheck), std::make_pair("BM_EntryRead", BM_EntryRead)})
        benchmark::RegisterBenchmark((name + suffix).c_str(), function)
            ->Unit(benchmark::kMicrosecond)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(fs::path(CacheFolder()).parent_path());
    return 0;
}

// Runs this program under gpusim on `gpus` GPUs and waits for it.
int RunOnGpus(int argc, char** argv, int gpus, const std::string& gpu) {
    const nlohmann::json machine =
        Zentho::Test::WithIdenticalGpus(GpuSim::Client::BundledProfile(gpu), gpus);
    const std::string profile = GpuSim::Client::WriteTempProfile(machine);
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv(kGpusVariable, std::to_string(gpus).c_str(), 1);
        Zentho::Bench::RunUnderSimulator(argc, argv, profile);
    }
    int status = 0;
    while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* gpus = std::getenv(kGpusVariable); gpus && std::getenv("ZENTHO_FSROOT"))
        return RunMachine(argc, argv, gpus);
    const std::string gpu =
        Zentho::Bench::ProfileFrom("BENCH_CACHED_PROBE_PROFILE", "ampere-ga102");
    for (const int gpus : {1, 64}) {
        if (const int failed = RunOnGpus(argc, argv, gpus, gpu))
            return failed;
    }
    return 0;
}
