#pragma once
// The simulator's client side, for tests and benchmarks: runs a real child process under
// the driver simulator (`gpusim run`) with the journal on, and hands back its exit status,
// its output and the parsed journal. It finds gpusim, the tools beside it and the fakes in
// the build tree it was built in.

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace GpuSim::Client {

// One journal line: "<thread> <call> [key=value]... -> <result>" (docs/simulator.md).
struct JournalEntry {
    std::string call;                         // e.g. "cuCtxCreate_v2"
    std::map<std::string, std::string> args;  // values unquoted
    std::string result;                       // e.g. "CUDA_SUCCESS"
    std::string thread;                       // kernel thread id of the caller
    std::string raw;                          // the line as written
};

struct SimResult {
    int exitCode = -1;  // the command's exit status; 128 + signal when it was killed
    std::string out;
    std::string err;
    std::vector<JournalEntry> journal;  // in the order written; the "atexit" line excluded
    // From the journal's closing "atexit" line: "contexts", "sessions", "decoders".
    // Empty when no fake library was ever loaded into the process.
    std::map<std::string, long> aliveAtExit;

    // Entries of one call, in order.
    std::vector<JournalEntry> Calls(const std::string& call) const;
    bool Called(const std::string& call) const { return !Calls(call).empty(); }
    // Libraries the process loaded, by soname ("load" lines), one entry per load.
    std::vector<std::string> Loads() const;
};

// Runs `gpusim run PROFILE -- COMMAND...`. PROFILE is a bundled profile's name ("ampere-ga102")
// or a path to a profile file. extraEnv is added to (or overrides) the test's own environment
// for the child only. GPUSIM_JOURNAL is always set to a temporary file, parsed, then removed.
// A gpusim failure (bad profile, command not found) shows as a non-zero exitCode with the
// reason in err.
SimResult RunUnderSim(const std::string& profile, const std::vector<std::string>& command,
                      const std::map<std::string, std::string>& extraEnv = {});

// Runs any command (no simulator) and collects status and output; for `gpusim check` and
// `gpusim list` themselves.
SimResult RunCommand(const std::vector<std::string>& command,
                     const std::map<std::string, std::string>& extraEnv = {});

// A bundled profile's JSON with its base merged in (`gpusim show`), to derive a one-off
// machine from a real one.
nlohmann::json BundledProfile(const std::string& name);

// Writes a profile to a fresh temporary file and returns its path. The file lives until the
// test process ends.
std::string WriteTempProfile(const nlohmann::json& profile);

// Path of a program built beside gpusim: ToolPath("nvprobe") is <build>/bin/nvprobe.
std::string ToolPath(const std::string& name);

// Folder of the fake driver libraries in the build tree (<build>/lib/gpusim).
std::string SimLibraryDir();

// Parses journal text (exposed for tests that keep their own journal file).
void ParseJournal(const std::string& text, SimResult& into);

}  // namespace GpuSim::Client
