#pragma once
// One part of a probe fingerprint by name, for the fingerprint's tests on both platforms.

#include <string>

#include "Proc/Codecs/NvidiaProbeClient/ProbeFingerprint.h"

namespace Zentho::Test {

// The value of the part `name`, or "(no such part)".
inline std::string PartValue(const Proc::Fingerprint::Parts& parts, const std::string& name) {
    for (const auto& [part, value] : parts) {
        if (part == name)
            return value;
    }
    return "(no such part)";
}

}  // namespace Zentho::Test
