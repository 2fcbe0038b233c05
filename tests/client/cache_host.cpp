// A host that asks the probe client for a cached answer, run under the simulator by the
// cache tests:
//
//   probe_cache_host FOLDER TIMEOUT_MS
//
// prints one JSON object: the status, whether the answer came from the cache and how old
// it was, the answers a host acts on, and nvprobe's document.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "Proc/Codecs/NvidiaProbeClient/ProbeClient.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: probe_cache_host FOLDER TIMEOUT_MS\n");
        return 2;
    }
    Zentho::Proc::OutOfProcessProbeOptions options;
    options.cacheFolder = argv[1];
    options.timeout = std::chrono::milliseconds(std::atoi(argv[2]));
    const auto probe = Zentho::Proc::ProbeOutOfProcess(options);
    const nlohmann::json out = {
        {"status", Zentho::Proc::ToString(probe.status)},
        {"message", probe.message},
        {"cached", probe.cached},
        {"cache_age_ms", probe.cacheAge.count()},
        {"gpu_index", probe.gpuIndex},
        {"encoder_codecs", probe.encoderCodecs},
        {"decoder_codecs", probe.decoderCodecs},
        {"driver_version", probe.driverVersion.value_or("")},
        {"log_records", probe.log.size()},
        {"document", nlohmann::json::parse(probe.document, nullptr, false)},
    };
    std::printf("%s\n", out.dump().c_str());
    return 0;
}
