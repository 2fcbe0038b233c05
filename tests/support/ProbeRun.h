#pragma once
// A program that prints one JSON document (nvprobe --json, the test host programs) run
// under the driver simulator, with its document, its log records and the journal; and the
// checks the end-to-end tests share.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/SimRunner.h"

namespace Zentho::Test {

struct ProbeRun {
    SimResult run;
    nlohmann::json answers;        // the document; an empty object when none was printed
    std::vector<std::string> log;  // its "log" records as "I text", "W text", "E text"

    // One key of the document; null when it has none.
    const nlohmann::json& Answer(const std::string& key) const;
    // The WARNING and ERROR records, in order.
    std::vector<std::string> Problems() const;
    // The records that start with `prefix`, in order.
    std::vector<std::string> Starting(const std::string& prefix) const;
    // The records from the first one that starts with `prefix` on; none when none does.
    std::vector<std::string> From(const std::string& prefix) const;
    // `line` is one of the records.
    bool Logged(const std::string& line) const;
    // The journal's calls of `call` that the probe made: those before nvprobe's own
    // questions once the probe has ended, which begin when it loads NVML again.
    std::vector<JournalEntry> ProbeCalls(const std::string& call) const;
};

// "log" records ({"severity", "text"} objects) as "I text", "W text", "E text".
std::vector<std::string> LogLines(const nlohmann::json& records);

// Runs `command` (nvprobe --json when empty) under gpusim with PROFILE (a bundled name or
// a path) and `env` added for the child. A non-zero exit status or output that is no
// JSON document is a test failure, reported here.
ProbeRun RunProbe(const std::string& profile, const std::map<std::string, std::string>& env = {},
                  std::vector<std::string> command = {});
inline ProbeRun RunProbe(const char* profile, const std::map<std::string, std::string>& env = {},
                         std::vector<std::string> command = {}) {
    return RunProbe(std::string(profile), env, std::move(command));
}
// The same for a profile the test made, written to a temporary file first.
ProbeRun RunProbe(const nlohmann::json& profile, const std::map<std::string, std::string>& env = {},
                  std::vector<std::string> command = {});

// `expected` occur in `log` in this order, other records allowed between them.
::testing::AssertionResult InOrder(const std::vector<std::string>& log,
                                   const std::vector<std::string>& expected);

// Context and session hygiene, from the journal: every encoder session is opened inside a
// live context and destroyed before that context is, no context or session is destroyed
// twice or without being made, and none is alive when the process ends.
void ExpectScopedContextsAndSessions(const SimResult& run);

// Whether the run's process loaded the library `soname`.
bool Loaded(const SimResult& run, const std::string& soname);

}  // namespace Zentho::Test
