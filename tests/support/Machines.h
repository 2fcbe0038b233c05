#pragma once
// Machines the tests describe once: a small machine with the NVIDIA GPUs a test names, and
// the names of the bundled machines (sim/profiles) and of their golden answers
// (tests/golden), for tests that run on each.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace Zentho::Test {

// A profile of a machine with an Intel display and the given NVIDIA GPUs, in that order on
// buses 1, 2, ...: an "NVIDIA T400" is a Turing board (compute capability 7.5), any other
// name an Ampere one (8.6). Nothing else is set, so each driver answers with the
// simulator's defaults.
nlohmann::json Machine(const std::vector<std::string>& names,
                       const std::string& description = "test machine");

// The bundled profiles' names (sim/profiles/NAME.json), sorted.
std::vector<std::string> BundledProfileNames();
// The profiles that have golden answers (tests/golden/NAME.json), sorted.
std::vector<std::string> GoldenProfileNames();

// `profile` as a test parameter's name: every character but letters and digits becomes '_'.
std::string TestNameOf(const std::string& profile);

}  // namespace Zentho::Test
