// A host program for the C allocation-failure test, run under the driver simulator:
//
//   malloc_client [JOBS]
//   malloc_client --one N    one run, in this process
//
// Its malloc, calloc and realloc stand in for the C library's (FailingAllocator): from the
// N-th call of a probe on, every one fails, as when the process runs out of memory. It
// probes once in a child process to learn how many calls a probe makes and what the answers
// are, then probes in a child of its own for each of a spread of N from 1 to that count. A
// child whose probe throws std::bad_alloc stops failing and calls Instance() again, which
// probes afresh.
//
// Prints one JSON object: {"calls", "reference": RUN, "runs": [RUN...]}, where a RUN is
// {"n", "status" ("exit 0", "killed by ..."), "threw", "same_answers", "facts", "log"}.

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <new>
#include <set>
#include <string>

#include <glog/logging.h>
#include <nlohmann/json.hpp>

#include "ChildProbes.h"
#include "FailingAllocator.h"
#include "ManagerAnswers.h"
#include "Proc/Codecs/NvidiaManager/NvidiaManager.h"
#include "Proc/Codecs/NvidiaManager/ProbeFacts.h"

namespace {

namespace FailingAllocator = Zentho::Test::FailingAllocator;

// The log records of the probe, kept without allocating: the sink runs while every
// allocation fails.
class FixedSink : public google::LogSink {
public:
    void send(google::LogSeverity severity, const char*, const char*, int,
              const google::LogMessageTime&, const char* message, size_t length) override {
        const char* name = google::GetLogSeverityName(severity);
        Append(name, 1);
        Append(" ", 1);
        Append(message, length);
        Append("\n", 1);
    }
    nlohmann::json Lines() const {
        nlohmann::json lines = nlohmann::json::array();
        std::string text(m_text, m_used);
        for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
             start = end + 1)
            lines.push_back(text.substr(start, end - start));
        return lines;
    }

private:
    void Append(const char* text, size_t length) {
        const size_t room = sizeof m_text - m_used;
        const size_t n = length < room ? length : room;
        std::memcpy(m_text + m_used, text, n);
        m_used += n;
    }
    char m_text[1 << 16] = {};
    size_t m_used = 0;
};

FixedSink g_sink;

nlohmann::json Facts() {
    const Zentho::Proc::ProbeFacts& f = Zentho::Proc::RecordedProbeFacts();
    return {{"nvapi_initialized", f.nvapiInitialized},
            {"cuda_library_loaded", f.cudaLibraryLoaded},
            {"nvdec_library_loaded", f.nvdecLibraryLoaded},
            {"nvenc_library_loaded", f.nvencLibraryLoaded}};
}

// In the child: probes with the calls from `failFrom` on failing (0: none), then writes its
// report: calls, threw, facts, log, answers.
void RunChild(long failFrom, int out) {
    // A probe that hangs is a failure too; the parent sees it killed.
    ::alarm(60);
    bool threw = false;
    FailingAllocator::Start(failFrom, FailingAllocator::Fail::From,
                            FailingAllocator::Count::OutsideSimulatedDrivers);
    try {
        Zentho::Proc::NvidiaManager::Instance();
    } catch (const std::bad_alloc&) {
        threw = true;
    }
    const long calls = FailingAllocator::Stop();
    // Probes again after a throw; the facts and the log are then the retry's and both
    // probes' records.
    nlohmann::json report = {
        {"calls", calls},
        {"threw", threw},
        {"answers", Zentho::Test::ManagerAnswers(Zentho::Proc::NvidiaManager::Instance())}};
    report["facts"] = Facts();
    report["log"] = g_sink.Lines();
    Zentho::Test::WriteAll(out, report.dump());
    ::_exit(0);
}

// The first calls one by one, where start-up allocates, then a spread over the rest.
std::set<long> Spread(long calls) {
    std::set<long> values;
    for (long n = 1; n <= calls && n <= 16; ++n) values.insert(n);
    constexpr long kSteps = 40;
    for (long step = 1; step <= kSteps; ++step) values.insert(1 + (calls - 1) * step / kSteps);
    return values;
}

}  // namespace

int main(int argc, char** argv) {
    const long jobs = argc > 1 ? std::atol(argv[1]) : 8;
    // glog as a host typically has it, to stderr: logging into files allocates on every
    // record, and glog ends the process when that fails inside a record's destructor.
    FLAGS_logtostderr = true;
    google::AddLogSink(&g_sink);
    // Nothing buffered may be written twice by the children.
    std::fflush(nullptr);
    // One run in this process, to look at with a debugger.
    if (argc > 2 && std::string(argv[1]) == "--one")
        RunChild(std::atol(argv[2]), STDOUT_FILENO);

    nlohmann::json reference = Zentho::Test::FinishReport(Zentho::Test::StartChild(RunChild, 0));
    if (reference["status"] != "exit 0" || !reference["calls"].is_number()) {
        std::cout << nlohmann::json{{"error", "the probe without failures"}, {"run", reference}}
                  << "\n";
        return 1;
    }
    const long calls = reference["calls"].get<long>();

    nlohmann::json runs = nlohmann::json::array();
    std::map<long, Zentho::Test::Child> running;
    const std::set<long> values = Spread(calls);
    auto next = values.begin();
    while (next != values.end() || !running.empty()) {
        while (next != values.end() && static_cast<long>(running.size()) < jobs) {
            running[*next] = Zentho::Test::StartChild(RunChild, *next);
            ++next;
        }
        const auto oldest = running.begin();
        nlohmann::json report = Zentho::Test::FinishReport(oldest->second);
        report["n"] = oldest->first;
        report["same_answers"] = report.value("answers", nlohmann::json()) == reference["answers"];
        report.erase("answers");
        report.erase("calls");
        runs.push_back(report);
        running.erase(oldest);
    }
    reference.erase("answers");
    std::cout << nlohmann::json{{"calls", calls}, {"reference", reference}, {"runs", runs}} << "\n";
    return 0;
}
