#pragma once
// The text report: the summary a person reads first (what works, then what does not, why
// and what to do, then the machine), every answer one a line, and the GPU list of -L.
// Every line is written through Printable, since names and texts come from the driver.

#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Diagnosis.h"
#include "Proc/Codecs/NvidiaManager/NvidiaManager.h"
#include "Proc/Codecs/NvidiaManager/ProbeFacts.h"

namespace Zentho::Nvprobe {

// `text` with every control character (C0, DEL and C1) written as an escape ("\x1b",
// "\r", "\u009b"), so that a driver's text can neither move the cursor nor start a line,
// and every byte that is not part of a well-formed UTF-8 character as "\xc3", so that the
// line stays text.
std::string Printable(const std::string& text);

// The document's answers (Answers()), one a line; the keys the summary explains are left out.
void PrintAnswers(std::ostream& out, const nlohmann::ordered_json& answers);

void PrintSummary(std::ostream& out, const Proc::NvidiaManager& manager,
                  const Proc::ProbeFacts& facts, const Inspection& inspection,
                  const Diagnosis& diagnosis);

// One line per GPU, as nvidia-smi -L begins it, then what nvprobe knows of it: "GPU 0: NAME
// (UUID: GPU-...) (PCI 0000:01:00.0, CUDA device 0, compute capability 8.6, chosen)". Each
// GPU once: by UUID where NVML and CUDA give them, else by name. Returns the lines written.
size_t PrintGpuList(std::ostream& out, const Proc::ProbeFacts& facts, const Inspection& inspection);

// Why the GPU list is empty, for the one line on stderr.
std::string WhyNoGpuListed(const Proc::ProbeFacts& facts, const Diagnosis& diagnosis);

// Why the chosen CUDA device won the best-device choice over the others, in words: "the only
// CUDA device", "it encodes H.264 and device 0 does not", or, for a rival the driver refused
// a session or a context, what it was refused. Empty when none was chosen.
std::string WhyChosen(const std::vector<Proc::ScoredDevice>& devices, const Inspection& inspection);

}  // namespace Zentho::Nvprobe
