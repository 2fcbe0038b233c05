// Prints the fingerprint of the driver state, one "part = value" line each, for the tests
// that look at it from outside the process (the Windows build under gpusim).

#include <cstdio>

#include "Proc/Codecs/NvidiaProbeClient/ProbeFingerprint.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: probe_fingerprint_print NVPROBE\n");
        return 2;
    }
    for (const auto& [part, value] : Zentho::Proc::Fingerprint::Compute(argv[1]))
        std::printf("%s = %s\n", part.c_str(), value.c_str());
    return 0;
}
