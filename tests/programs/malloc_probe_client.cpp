// A host program for the allocation-failure test of the out-of-process probe, run under the
// driver simulator; the client's sweep beside malloc_client's of the manager:
//
//   malloc_probe_client SCENARIO NVPROBE CACHE_FOLDER [JOBS]
//   malloc_probe_client --one SCENARIO NVPROBE CACHE_FOLDER MODE N    one run, here
//
// SCENARIO: cold (a probe, no cache), warm (a hit of CACHE_FOLDER, filled first) or cancel
// (an asynchronous probe cancelled after 100 ms, midway through a probe that takes longer). Each
// run is a child of its own in which the allocations of the probe fail: every one from the N-th on
// ("from") or the N-th only
// ("only"), for every N up to the count of a probe without failures (FailingAllocator:
// malloc, calloc and realloc in release builds, operator new in sanitized ones).
//
// Prints one JSON object: {"calls", "reference": RUN, "runs": [RUN...]}, where a RUN is
// {"mode", "n", "status" ("exit 0", "killed by ..."), "threw", "probe_status", "message"}.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "ChildProbes.h"
#include "FailingAllocator.h"
#include "Proc/Codecs/NvidiaProbeClient/ProbeClient.h"

namespace {

namespace FailingAllocator = Zentho::Test::FailingAllocator;

struct Scenario {
    std::string name, nvprobe, cache;
};
Scenario g_scenario;

Zentho::Proc::OutOfProcessProbe RunScenario() {
    Zentho::Proc::OutOfProcessProbeOptions options;
    options.nvprobePath = g_scenario.nvprobe;
    options.timeout = std::chrono::seconds(60);
    if (g_scenario.name == "warm")
        options.cacheFolder = g_scenario.cache;
    if (g_scenario.name != "cancel")
        return Zentho::Proc::ProbeOutOfProcess(options);
    auto handle = Zentho::Proc::ProbeOutOfProcessAsync(options);
    (void)handle.wait_for(std::chrono::milliseconds(100));
    handle.cancel();
    return handle.get();
}

// In the child: probes with allocations failing as `arg` says, then writes its report.
void RunChild(long arg, int out) {
    // A probe that hangs is a failure too; the parent sees it killed.
    ::alarm(120);
    bool threw = false;
    long calls = 0;
    std::string status, message;
    // The client loads no driver: nvprobe does, in a process of its own.
    FailingAllocator::Start(arg < 0 ? -arg : arg,
                            arg < 0 ? FailingAllocator::Fail::Only : FailingAllocator::Fail::From,
                            FailingAllocator::Count::Every);
    try {
        Zentho::Proc::OutOfProcessProbe probe = RunScenario();
        calls = FailingAllocator::Stop();
        status = Zentho::Proc::ToString(probe.status);
        message = probe.message;
    } catch (const std::bad_alloc&) {
        calls = FailingAllocator::Stop();
        threw = true;
    }
    const nlohmann::json report = {
        {"calls", calls}, {"threw", threw}, {"probe_status", status}, {"message", message}};
    Zentho::Test::WriteAll(out, report.dump());
    ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    const bool one = argc > 1 && std::string(argv[1]) == "--one";
    const int first = one ? 2 : 1;
    if (argc < first + 3) {
        std::fprintf(stderr, "usage: malloc_probe_client SCENARIO NVPROBE CACHE_FOLDER [JOBS]\n");
        return 2;
    }
    g_scenario = {argv[first], argv[first + 1], argv[first + 2]};
    if (one && argc > 6)
        RunChild(std::string(argv[5]) == "only" ? -std::atol(argv[6]) : std::atol(argv[6]),
                 STDOUT_FILENO);
    const long jobs = !one && argc > 4 ? std::atol(argv[4]) : 8;
    std::fflush(nullptr);
    // The warm scenario's entry, stored by a probe without failures.
    if (g_scenario.name == "warm")
        (void)Zentho::Test::FinishReport(Zentho::Test::StartChild(RunChild, 0));

    nlohmann::json reference = Zentho::Test::FinishReport(Zentho::Test::StartChild(RunChild, 0));
    if (reference["status"] != "exit 0" || !reference["calls"].is_number()) {
        std::cout << nlohmann::json{{"error", "the probe without failures"}, {"run", reference}}
                  << "\n";
        return 1;
    }
    const long calls = reference["calls"].get<long>();

    // Every N, each way: a negative argument fails the N-th call only.
    std::vector<long> args;
    for (long n = 1; n <= calls; ++n) {
        args.push_back(n);
        args.push_back(-n);
    }
    nlohmann::json runs = nlohmann::json::array();
    std::map<size_t, std::pair<long, Zentho::Test::Child>> running;
    size_t next = 0;
    while (next < args.size() || !running.empty()) {
        while (next < args.size() && static_cast<long>(running.size()) < jobs) {
            running.emplace(
                next, std::make_pair(args[next], Zentho::Test::StartChild(RunChild, args[next])));
            ++next;
        }
        const auto oldest = running.begin();
        nlohmann::json report = Zentho::Test::FinishReport(oldest->second.second);
        const long arg = oldest->second.first;
        report["mode"] = arg < 0 ? "only" : "from";
        report["n"] = arg < 0 ? -arg : arg;
        report.erase("calls");
        runs.push_back(report);
        running.erase(oldest);
    }
    std::cout << nlohmann::json{{"calls", calls}, {"reference", reference}, {"runs", runs}} << "\n";
    return 0;
}
