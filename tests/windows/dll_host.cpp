// A Windows host that links ZenthoNvidiaManager.dll, as an application does, and prints
// what the public queries answer, under the names nvprobe --json gives them.
//
//   dll_host.exe [--process-block NAME=VALUE]... [LIBRARY.dll]...
//
// Each LIBRARY (a path) is loaded first and kept loaded, as a host may have loaded a
// library of a driver's name from anywhere before the probe starts. --process-block sets
// a variable in the process environment block alone, as a host on another C runtime does:
// this program's C runtime never sees it.

#include <windows.h>

#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Conf/PixFmt.h"
#include "Proc/Codecs/NvidiaManager/NvidiaManager.h"

namespace {

using Json = nlohmann::json;
using Zentho::Proc::NvidiaManager;

// Every codec a host may ask about.
const char* const kCodecs[] = {"h264",       "hevc",       "av1",   "vp8",   "vp9",
                               "mpeg1video", "mpeg2video", "mpeg4", "mjpeg", "vc1"};

Json Answers(const NvidiaManager& manager) {
    Json j;
    j["initialized"] = manager.isInitialized();
    j["acceleration_available"] = manager.AccelerationAvailable();
    j["acceleration_disabled_by_driver"] = manager.AccelerationDisabledByDriver();
    j["support_can_be_improved"] = manager.SupportCanBeImproved();
    j["encoder_available"] = manager.EncoderAvailable();
    j["decoder_available"] = manager.DecoderAvailable();
    j["gpu_index"] = manager.GetGPUIndex();
    j["laptop"] = manager.isLaptopDevice();
    j["need_to_update"] = manager.NeedToUpdate();
    j["encoder_codecs"] = manager.GetEncoderSupportedCodecs();
    j["encoder_10bit"] = Json::object();
    for (const auto& codec : manager.GetPossibleEncoderCodecs())
        j["encoder_10bit"][codec] = manager.Is10BitEncoderSupported(codec);
    j["decoder_codecs"] = Json::object();
    for (const auto& codec : manager.GetDecoderSupportedCodecs()) {
        Json names = Json::array();
        for (auto format : manager.GetDecoderSupportedPixFmts(codec)) {
            const auto* description = Zentho::PixFmtDescription::Find(format);
            names.push_back(description ? description->name : "unknown");
        }
        j["decoder_codecs"][codec] = names;
    }
    for (const char* codec : kCodecs) {
        const auto r = manager.GetDecoderRestriction(codec);
        j["decoder_restrictions"][codec] = {{"min_width", r.minWidth},
                                            {"max_width", r.maxWidth},
                                            {"min_height", r.minHeight},
                                            {"max_height", r.maxHeight}};
    }
    j["possible_decoder_codecs"] = manager.GetPossibleDecoderCodecs();
    j["possible_encoder_codecs"] = manager.GetPossibleEncoderCodecs();
    return j;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<HMODULE> preloaded;
    int first = 1;
    for (; first + 1 < argc && std::string(argv[first]) == "--process-block"; first += 2) {
        const std::string assignment = argv[first + 1];
        const std::size_t equals = assignment.find('=');
        if (equals == std::string::npos ||
            !SetEnvironmentVariableA(assignment.substr(0, equals).c_str(),
                                     assignment.substr(equals + 1).c_str())) {
            std::cerr << "dll_host: cannot set " << assignment << '\n';
            return 2;
        }
    }
    for (int i = first; i < argc; ++i) {
        const HMODULE library = LoadLibraryA(argv[i]);
        if (library == nullptr) {
            std::cerr << "dll_host: cannot load " << argv[i] << '\n';
            return 2;
        }
        preloaded.push_back(library);
    }
    Zentho::Proc::NvidiaManager_Init();
    std::cout << Answers(NvidiaManager::Instance()).dump() << std::endl;
    for (const HMODULE library : preloaded) FreeLibrary(library);
    return 0;
}
