#pragma once
// Benchmarks of the manager measure it on a simulated machine: the process re-executes
// itself under `gpusim run PROFILE`, so that the probe it times (or runs before the queries
// it times) meets a described driver, never this machine's.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "client/SimRunner.h"
#include "core/Variables.h"

namespace Zentho::Bench {

// Returns at once when the process already runs under gpusim; otherwise replaces it by
// `gpusim run PROFILE -- <this program> ARGS...` and never returns.
inline void RunUnderSimulator(int argc, char** argv, const std::string& profile) {
    if (std::getenv(GpuSim::Variables::kProfile))
        return;
    // gpusim starts the command after a fork: /proc/self/exe must be resolved here.
    std::vector<std::string> words = {GpuSim::Client::ToolPath("gpusim"), "run", profile, "--",
                                      std::filesystem::read_symlink("/proc/self/exe").string()};
    for (int i = 1; i < argc; ++i) words.push_back(argv[i]);
    std::vector<char*> args;
    for (auto& word : words) args.push_back(word.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    std::perror(("cannot run " + words[0]).c_str());
    std::exit(125);
}

// glog initialised as a host does it, with the records going nowhere (no files, nothing on
// stderr), so that logging costs what it costs a host and the output stays the benchmark's.
inline void QuietLogging(const char* argv0) {
    FLAGS_logtostderr = false;
    FLAGS_stderrthreshold = google::NUM_SEVERITIES;
    google::InitGoogleLogging(argv0);
    for (int severity = 0; severity < google::NUM_SEVERITIES; ++severity)
        google::SetLogDestination(severity, "");
}

// The profile a benchmark runs under: the environment variable when set, else `fallback`.
inline std::string ProfileFrom(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    return value && *value ? value : fallback;
}

}  // namespace Zentho::Bench
