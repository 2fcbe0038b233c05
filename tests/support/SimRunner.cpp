// What the tests add to the simulator's client.

#include "support/SimRunner.h"

#include <string>

namespace Zentho::Test {

nlohmann::json NormalisedProbeAnswers(nlohmann::json answers) {
    if (answers.contains("version"))
        answers["version"] = "<version>";
    // The files of the run's own simulated machine.
    answers.erase("loaded_libraries");
    const std::string stack = "Call stack: ";
    for (auto& record : answers["log"]) {
        std::string text = record.value("text", "");
        const size_t at = text.find(stack);
        if (at != std::string::npos)
            record["text"] = text.substr(0, at + stack.size()) + "<stack>";
    }
    return answers;
}

}  // namespace Zentho::Test
