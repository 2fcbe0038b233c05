#pragma once
// The --json document: every answer of the manager, what the probe recorded on its way
// (driver version text, GPUs, scored CUDA devices) and why a capability is missing, as
// ProbeAnswers, which the probe document's module writes.

#include <string>

#include <nlohmann/json.hpp>

#include "Diagnosis.h"
#include "Proc/Codecs/NvidiaManager/NvidiaManager.h"
#include "Proc/Codecs/NvidiaManager/ProbeFacts.h"
#include "Proc/Codecs/NvidiaProbeClient/ProbeAnswers.h"

namespace Zentho::Nvprobe {

// Every answer but the log.
Proc::ProbeAnswers Answers(const Proc::NvidiaManager& manager, const Proc::ProbeFacts& facts,
                           const Inspection& inspection, const Diagnosis& diagnosis);

// The document's keys but "log", in its order, as JSON (for the --verbose answers).
nlohmann::ordered_json AnswersJson(const Proc::ProbeAnswers& answers);

// Every codec identifier a host may ask about, probed or not.
const std::vector<std::string>& AllCodecs();

// JSON text in which bytes that are not UTF-8 (a name the driver's buffer cut inside a
// character, an environment value) show as U+FFFD instead of ending the program.
std::string Dump(const nlohmann::ordered_json& value, int indent = -1);

// A codec's pixel formats by name ("nv12"), in the manager's order.
std::vector<std::string> PixFmtNames(const Proc::NvidiaManager& manager, const std::string& codec);

}  // namespace Zentho::Nvprobe
