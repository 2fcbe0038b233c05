// A host program for the allocation-failure test, run under the driver simulator:
//
//   oom_client [JOBS]
//
// It probes once in a child process to learn how many allocations a probe makes and what
// the answers are. Then, for every N from 1 to that count, a child of its own (so that each
// starts with no manager) probes with the N-th allocation failing. A child whose probe
// throws std::bad_alloc calls Instance() again, which must probe afresh. Every child
// must end with the complete answers, and never by std::terminate.
//
// Only operator new fails (FailingAllocator), and not inside the simulator's fake drivers:
// the library rightly contains what its guard catches inside a driver call.
//
// Prints one JSON object: {"allocations", "threw", "completed", "failures": [...]}.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <new>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ChildProbes.h"
#include "FailingAllocator.h"
#include "ManagerAnswers.h"
#include "Proc/Codecs/NvidiaManager/NvidiaManager.h"

namespace {

namespace FailingAllocator = Zentho::Test::FailingAllocator;

// Every answer of the manager, as one document.
nlohmann::json Answers() {
    return Zentho::Test::ManagerAnswers(Zentho::Proc::NvidiaManager::Instance());
}

// What one child reports on its pipe.
struct ChildReport {
    long allocations = 0;
    bool threw = false;
    std::string answers;
};

// In the child: probes with allocation `failAt` failing (0: none), then writes the report.
void RunChild(long failAt, int out) {
    ChildReport report;
    FailingAllocator::Start(failAt, FailingAllocator::Fail::Only,
                            FailingAllocator::Count::OutsideSimulatedDrivers);
    try {
        Zentho::Proc::NvidiaManager::Instance();
    } catch (const std::bad_alloc&) {
        report.threw = true;
    }
    report.allocations = FailingAllocator::Stop();
    report.answers = Answers().dump();  // probes again after a throw
    const std::string text = std::to_string(report.allocations) + " " + (report.threw ? "1" : "0") +
                             " " + report.answers;
    Zentho::Test::WriteAll(out, text);
    ::_exit(0);
}

// Reads the child's report and its end; `status` is a text for anything but a clean exit.
bool Finish(const Zentho::Test::Child& child, ChildReport& report, std::string& status) {
    int wait = 0;
    const std::string text = Zentho::Test::FinishChild(child, wait);
    if (WIFSIGNALED(wait)) {
        status = std::string("killed by ") + strsignal(WTERMSIG(wait));
        return false;
    }
    if (!WIFEXITED(wait) || WEXITSTATUS(wait) != 0) {
        status = "exit status " + std::to_string(WEXITSTATUS(wait));
        return false;
    }
    char threw = '0';
    int used = 0;
    if (std::sscanf(text.c_str(), "%ld %c %n", &report.allocations, &threw, &used) < 2) {
        status = "no report";
        return false;
    }
    report.threw = threw == '1';
    report.answers = text.substr(static_cast<size_t>(used));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const long jobs = argc > 1 ? std::atol(argv[1]) : 8;
    // Nothing buffered may be written twice by the children.
    std::fflush(nullptr);

    ChildReport reference;
    std::string status;
    if (!Finish(Zentho::Test::StartChild(RunChild, 0), reference, status)) {
        std::cout << nlohmann::json{{"error", "the probe without failures: " + status}} << "\n";
        return 1;
    }

    nlohmann::json failures = nlohmann::json::array();
    long threw = 0, completed = 0;
    std::map<long, Zentho::Test::Child> running;
    long next = 1;
    while (next <= reference.allocations || !running.empty()) {
        while (next <= reference.allocations && static_cast<long>(running.size()) < jobs) {
            running[next] = Zentho::Test::StartChild(RunChild, next);
            ++next;
        }
        const auto oldest = running.begin();
        ChildReport report;
        if (!Finish(oldest->second, report, status)) {
            failures.push_back({{"n", oldest->first}, {"what", status}});
        } else if (report.answers != reference.answers) {
            failures.push_back({{"n", oldest->first},
                                {"what", report.threw ? "wrong answers after the retry"
                                                      : "wrong answers without an exception"},
                                {"answers", report.answers}});
        } else {
            ++(report.threw ? threw : completed);
        }
        running.erase(oldest);
    }
    std::cout << nlohmann::json{{"allocations", reference.allocations},
                                {"threw", threw},
                                {"completed", completed},
                                {"failures", failures}}
              << "\n";
    return 0;
}
