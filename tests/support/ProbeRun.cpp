// Programs that print one JSON document, run under the simulator, and the shared checks.

#include "support/ProbeRun.h"

#include <algorithm>
#include <set>

#include <gmock/gmock.h>

namespace Zentho::Test {

const nlohmann::json& ProbeRun::Answer(const std::string& key) const {
    static const nlohmann::json kNone;
    const auto it = answers.find(key);
    return it == answers.end() ? kNone : *it;
}

std::vector<std::string> ProbeRun::Problems() const {
    std::vector<std::string> problems;
    for (const auto& line : log)
        if (line.rfind("I ", 0) != 0)
            problems.push_back(line);
    return problems;
}

std::vector<std::string> ProbeRun::Starting(const std::string& prefix) const {
    std::vector<std::string> lines;
    for (const auto& line : log)
        if (line.rfind(prefix, 0) == 0)
            lines.push_back(line);
    return lines;
}

std::vector<std::string> ProbeRun::From(const std::string& prefix) const {
    const auto first = std::find_if(log.begin(), log.end(), [&](const std::string& line) {
        return line.rfind(prefix, 0) == 0;
    });
    return {first, log.end()};
}

std::vector<JournalEntry> ProbeRun::ProbeCalls(const std::string& call) const {
    std::vector<JournalEntry> calls;
    int nvmlLoads = 0;
    for (const JournalEntry& entry : run.journal) {
        if (entry.call == "load" && entry.args.count("library") &&
            entry.args.at("library") == "libnvidia-ml.so.1" && ++nvmlLoads == 2)
            break;
        if (entry.call == call)
            calls.push_back(entry);
    }
    return calls;
}

bool ProbeRun::Logged(const std::string& line) const {
    return std::find(log.begin(), log.end(), line) != log.end();
}

std::vector<std::string> LogLines(const nlohmann::json& records) {
    std::vector<std::string> lines;
    for (const auto& record : records)
        lines.push_back(record["severity"].get<std::string>().substr(0, 1) + " " +
                        record["text"].get<std::string>());
    return lines;
}

ProbeRun RunProbe(const std::string& profile, const std::map<std::string, std::string>& env,
                  std::vector<std::string> command) {
    if (command.empty())
        command = {ToolPath("nvprobe"), "--json"};
    ProbeRun probe;
    probe.run = RunUnderSim(profile, command, env);
    EXPECT_EQ(probe.run.exitCode, 0) << probe.run.err;
    probe.answers = nlohmann::json::parse(probe.run.out, nullptr, false);
    if (!probe.answers.is_object()) {
        ADD_FAILURE() << command[0] << " printed no JSON document:\n"
                      << probe.run.out << probe.run.err;
        probe.answers = nlohmann::json::object();
        return probe;
    }
    probe.log = LogLines(probe.Answer("log"));
    return probe;
}

ProbeRun RunProbe(const nlohmann::json& profile, const std::map<std::string, std::string>& env,
                  std::vector<std::string> command) {
    return RunProbe(WriteTempProfile(profile), env, std::move(command));
}

::testing::AssertionResult InOrder(const std::vector<std::string>& log,
                                   const std::vector<std::string>& expected) {
    auto from = log.begin();
    for (const auto& line : expected) {
        from = std::find(from, log.end(), line);
        if (from == log.end())
            return ::testing::AssertionFailure() << "\"" << line << "\" missing or out of order";
        ++from;
    }
    return ::testing::AssertionSuccess();
}

void ExpectScopedContextsAndSessions(const SimResult& run) {
    std::set<std::string> contexts;
    std::map<std::string, std::string> sessions;  // session → its context
    for (const JournalEntry& e : run.journal) {
        if (e.call == "cuCtxCreate_v2" && e.result == "CUDA_SUCCESS") {
            contexts.insert(e.args.at("ctx"));
        } else if (e.call == "nvEncOpenEncodeSessionEx" && e.result == "NV_ENC_SUCCESS") {
            EXPECT_EQ(contexts.count(e.args.at("ctx")), 1u) << "outside a live context: " << e.raw;
            sessions[e.args.at("session")] = e.args.at("ctx");
        } else if (e.call == "nvEncDestroyEncoder") {
            EXPECT_EQ(sessions.erase(e.args.at("session")), 1u) << "not open: " << e.raw;
        } else if (e.call == "cuCtxDestroy_v2") {
            for (const auto& [session, context] : sessions)
                EXPECT_NE(context, e.args.at("ctx"))
                    << "session " << session << " outlives " << e.raw;
            EXPECT_EQ(contexts.erase(e.args.at("ctx")), 1u) << "not alive: " << e.raw;
        }
    }
    EXPECT_THAT(contexts, ::testing::IsEmpty()) << "contexts never destroyed";
    EXPECT_THAT(sessions, ::testing::IsEmpty()) << "sessions never destroyed";
    const auto alive = [&](const char* what) {
        const auto it = run.aliveAtExit.find(what);
        return it == run.aliveAtExit.end() ? -1 : it->second;
    };
    EXPECT_EQ(alive("contexts"), 0) << "the journal's closing line";
    EXPECT_EQ(alive("sessions"), 0) << "the journal's closing line";
}

bool Loaded(const SimResult& run, const std::string& soname) {
    const auto loads = run.Loads();
    return std::find(loads.begin(), loads.end(), soname) != loads.end();
}

}  // namespace Zentho::Test
