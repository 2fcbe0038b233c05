// A host program for the probe-facts tests: runs the probe, then prints what it recorded
// on its way (RecordedProbeFacts) as one JSON object on stdout, with the number of threads
// the process still has. Linked to the manager's static archive, since the facts are not
// exported from the shared library.

#include <fstream>
#include <iostream>
#include <string>

#include <glog/logging.h>
#include <nlohmann/json.hpp>

#include "Proc/Codecs/NvidiaManager/NvidiaManager.h"
#include "Proc/Codecs/NvidiaManager/ProbeFacts.h"

namespace {

using Zentho::Proc::ProbeFacts;
using Zentho::Proc::ScoredDevice;

template <typename T>
nlohmann::json OrNull(const std::optional<T>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

nlohmann::json ToJson(const ScoredDevice& d) {
    return {
        {"ordinal", d.ordinal},
        {"name", d.name},
        {"chosen", d.chosen},
        {"encoder_codecs", d.encoderCodecs},
        {"decoder_codecs", d.decoderCodecs},
        {"score", {d.encodesHevc, d.encodesH264, d.decodesHevc, d.decodesH264, d.decodableCodecs}}};
}

nlohmann::json ToJson(const ProbeFacts& f) {
    nlohmann::json devices = nlohmann::json::array();
    for (const auto& d : f.cudaDevices) devices.push_back(ToJson(d));
    return {{"nvidia_adapter_found", f.nvidiaAdapterFound},
            {"nvapi_initialized", f.nvapiInitialized},
            {"driver_version_text", f.driverVersionText},
            {"gpu_names", f.gpuNames},
            {"cuda_library_loaded", f.cudaLibraryLoaded},
            {"cu_init_result", OrNull(f.cuInitResult)},
            {"driver_api_version", f.driverApiVersion},
            {"decoder_allowed_by_catalogue", f.decoderAllowedByCatalogue},
            {"encoder_allowed_by_catalogue", f.encoderAllowedByCatalogue},
            {"nvdec_library_loaded", f.nvdecLibraryLoaded},
            {"nvenc_library_loaded", f.nvencLibraryLoaded},
            {"nvenc_max_version", OrNull(f.nvencMaxVersion)},
            {"nvenc_session_failed", f.nvencSessionFailed},
            {"nvenc_session_status", OrNull(f.nvencSessionStatus)},
            {"context_failed", f.contextFailed},
            {"cuda_devices", devices}};
}

// The kernel's count of this process's threads; -1 when unreadable.
int Threads() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "Threads:") {
            int threads = -1;
            status >> threads;
            return threads;
        }
        status.ignore(1 << 12, '\n');
    }
    return -1;
}

}  // namespace

int main(int, char** argv) {
    FLAGS_logtostderr = true;
    google::InitGoogleLogging(argv[0]);
    Zentho::Proc::NvidiaManager::Instance();
    nlohmann::json facts = ToJson(Zentho::Proc::RecordedProbeFacts());
    facts["threads_after_probe"] = Threads();
    std::cout << facts.dump(2) << std::endl;
    return 0;
}
