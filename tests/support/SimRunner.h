#pragma once
// The simulator's client (sim/client/SimRunner.h) under the tests' names, and what only the
// tests add to it.

#include <nlohmann/json.hpp>

#include "client/SimRunner.h"

namespace Zentho::Test {

using GpuSim::Client::BundledProfile;
using GpuSim::Client::JournalEntry;
using GpuSim::Client::ParseJournal;
using GpuSim::Client::RunCommand;
using GpuSim::Client::RunUnderSim;
using GpuSim::Client::SimLibraryDir;
using GpuSim::Client::SimResult;
using GpuSim::Client::ToolPath;
using GpuSim::Client::WriteTempProfile;

// `nvprobe --json` answers without what differs between runs and builds, which is not an
// answer: the probe's version, the files the driver libraries were loaded from, and the
// call stack logged for a crash inside the driver
// (addresses, symbols per build type and platform).
nlohmann::json NormalisedProbeAnswers(nlohmann::json answers);

}  // namespace Zentho::Test
