// A host program for the out-of-process probe tests, run under the simulator.
//
//   probe_client_host compare TIMEOUT_MS
//       probes out of process (nvprobe found beside the client library), then in process,
//       and prints both sets of answers in one shape
//   probe_client_host client THREADS TIMEOUT_MS [NVPROBE]
//       probes out of process from THREADS threads at once and prints every result, how
//       long the calls took, and whether the calls left a child, a descriptor or a change
//       of the environment behind
//
// In client mode descriptor 77 is open without close-on-exec while the probes run, as a
// careless host's descriptors are; the child must not receive it.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <glog/logging.h>
#include <nlohmann/json.hpp>

#include "Conf/IFormatCodecVideo.h"
#include "Conf/PixFmt.h"
#include "Proc/Codecs/NvidiaManager/NvidiaManager.h"
#include "Proc/Codecs/NvidiaProbeClient/ProbeClient.h"
#include "Proc/Codecs/NvidiaProbeClient/ProbeDocument.h"

extern char** environ;

namespace {

using Zentho::Conf::FrameRestriction;
using Zentho::Conf::IFormatCodecVideo;
using Zentho::Proc::NvidiaManager;
using Zentho::Proc::OutOfProcessProbe;

constexpr int kCarelessDescriptor = 77;

class Sink : public google::LogSink {
public:
    void send(google::LogSeverity severity, const char*, const char*, int,
              const google::LogMessageTime&, const char* message, size_t length) override {
        std::lock_guard<std::mutex> lock(mutex);
        records.push_back({google::GetLogSeverityName(severity), std::string(message, length)});
    }
    std::mutex mutex;
    nlohmann::json records = nlohmann::json::array();
};

nlohmann::json Limits(const FrameRestriction& r) {
    return {r.minWidth, r.maxWidth, r.minHeight, r.maxHeight};
}

nlohmann::json Answers(const OutOfProcessProbe& p) {
    nlohmann::json j;
    j["initialized"] = p.initialized;
    j["acceleration_available"] = p.accelerationAvailable;
    j["acceleration_disabled_by_driver"] = p.accelerationDisabledByDriver;
    j["support_can_be_improved"] = p.supportCanBeImproved;
    j["encoder_available"] = p.encoderAvailable;
    j["decoder_available"] = p.decoderAvailable;
    j["laptop"] = p.laptop;
    j["need_to_update"] = p.needToUpdate;
    j["gpu_index"] = p.gpuIndex;
    j["encoder_codecs"] = p.encoderCodecs;
    j["encoder_10bit"] = p.encoder10Bit;
    j["decoder_codecs"] = nlohmann::json::object();
    for (const auto& [codec, formats] : p.decoderCodecs) j["decoder_codecs"][codec] = formats;
    j["decoder_restrictions"] = nlohmann::json::object();
    for (const auto& [codec, r] : p.decoderRestrictions)
        j["decoder_restrictions"][codec] = Limits(r);
    j["cuda_visible_devices"] =
        p.cudaVisibleDevices ? nlohmann::json(*p.cudaVisibleDevices) : nullptr;
    j["log"] = nlohmann::json::array();
    for (const auto& [severity, text] : p.log) j["log"].push_back({severity, text});
    return j;
}

nlohmann::json Result(const OutOfProcessProbe& p) {
    nlohmann::json j = Answers(p);
    j["status"] = Zentho::Proc::ToString(p.status);
    j["message"] = p.message;
    j["exit_code"] = p.exitCode ? nlohmann::json(*p.exitCode) : nullptr;
    j["signal"] = p.signal ? nlohmann::json(*p.signal) : nullptr;
    j["stderr_tail"] = p.stderrTail;
    j["nvprobe_version"] = p.nvprobeVersion;
    // Each reason as a host reads it: its code, text and details as text.
    j["reasons"] = nlohmann::json::object();
    for (const auto& [capability, reason] : p.reasons) {
        nlohmann::json entry = {{"code", reason.code}, {"text", reason.text}};
        for (const auto& [key, value] : reason.details) entry[key] = value;
        j["reasons"][capability] = entry;
    }
    // What the client read, written back as a document.
    j["document"] = nlohmann::json::parse(Zentho::Proc::ProbeDocument::Write(p));
    return j;
}

// The same answers, read from the manager in this process.
nlohmann::json InProcessAnswers(const NvidiaManager& m, const nlohmann::json& log) {
    nlohmann::json j;
    j["initialized"] = m.isInitialized();
    j["acceleration_available"] = m.AccelerationAvailable();
    j["acceleration_disabled_by_driver"] = m.AccelerationDisabledByDriver();
    j["support_can_be_improved"] = m.SupportCanBeImproved();
    j["encoder_available"] = m.EncoderAvailable();
    j["decoder_available"] = m.DecoderAvailable();
    j["laptop"] = m.isLaptopDevice();
    j["need_to_update"] = m.NeedToUpdate();
    j["gpu_index"] = m.GetGPUIndex();
    j["encoder_codecs"] = m.GetEncoderSupportedCodecs();
    j["encoder_10bit"] = nlohmann::json::object();
    for (const auto& codec : m.GetPossibleEncoderCodecs())
        j["encoder_10bit"][codec] = m.Is10BitEncoderSupported(codec);
    j["decoder_codecs"] = nlohmann::json::object();
    for (const auto& codec : m.GetDecoderSupportedCodecs()) {
        std::vector<std::string> names;
        for (auto format : m.GetDecoderSupportedPixFmts(codec))
            names.push_back(Zentho::PixFmtDescription::Find(format)->name);
        j["decoder_codecs"][codec] = names;
    }
    j["decoder_restrictions"] = nlohmann::json::object();
    for (const std::string* codec :
         {&IFormatCodecVideo::CODEC_ID_H264, &IFormatCodecVideo::CODEC_ID_H265,
          &IFormatCodecVideo::CODEC_ID_AV1, &IFormatCodecVideo::CODEC_ID_VP8,
          &IFormatCodecVideo::CODEC_ID_VP9, &IFormatCodecVideo::CODEC_ID_MPEG1VIDEO,
          &IFormatCodecVideo::CODEC_ID_MPEG2VIDEO, &IFormatCodecVideo::CODEC_ID_MPEG4,
          &IFormatCodecVideo::CODEC_ID_MJPEG, &IFormatCodecVideo::CODEC_ID_VC1})
        j["decoder_restrictions"][*codec] = Limits(m.GetDecoderRestriction(*codec));
    const char* visible = std::getenv("CUDA_VISIBLE_DEVICES");
    j["cuda_visible_devices"] = visible ? nlohmann::json(visible) : nullptr;
    j["log"] = log;
    return j;
}

std::multiset<std::string> Environment() {
    std::multiset<std::string> entries;
    for (char** e = environ; *e; ++e) entries.insert(*e);
    return entries;
}

int OpenDescriptors() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
        ::closedir(dir);
    }
    return count;
}

// A child of this process that is still running or not yet reaped.
bool ChildLeft() {
    siginfo_t info{};
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

int Compare(std::chrono::milliseconds timeout) {
    const auto before = Environment();
    const OutOfProcessProbe client = Zentho::Proc::ProbeOutOfProcess(timeout);
    const bool unchanged = Environment() == before;

    Sink sink;
    google::AddLogSink(&sink);
    Zentho::Proc::NvidiaManager_Init();
    const NvidiaManager& manager = NvidiaManager::Instance();
    google::RemoveLogSink(&sink);

    nlohmann::json out;
    out["client"] = Result(client);
    out["in_process"] = InProcessAnswers(manager, sink.records);
    out["environment_unchanged"] = unchanged;
    std::printf("%s\n", out.dump().c_str());
    return 0;
}

int Client(int threads, std::chrono::milliseconds timeout, const char* nvprobe) {
    const int careless = ::open("/dev/null", O_RDONLY);
    ::dup2(careless, kCarelessDescriptor);
    ::close(careless);
    const auto environment = Environment();
    const int descriptors = OpenDescriptors();

    std::vector<OutOfProcessProbe> results(threads);
    std::vector<std::thread> pool;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < threads; ++i) {
        pool.emplace_back([&, i] {
            results[i] = nvprobe ? Zentho::Proc::ProbeOutOfProcess(timeout, nvprobe)
                                 : Zentho::Proc::ProbeOutOfProcess(timeout);
        });
    }
    for (auto& t : pool) t.join();
    const auto elapsed = std::chrono::steady_clock::now() - start;

    nlohmann::json out;
    out["results"] = nlohmann::json::array();
    for (const auto& result : results) out["results"].push_back(Result(result));
    out["elapsed_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    out["child_left"] = ChildLeft();
    out["descriptors_leaked"] = OpenDescriptors() - descriptors;
    out["environment_unchanged"] = Environment() == environment;
    std::printf("%s\n", out.dump().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    FLAGS_logtostderr = false;
    FLAGS_stderrthreshold = google::NUM_SEVERITIES;
    google::InitGoogleLogging(argv[0]);
    for (int s = 0; s < google::NUM_SEVERITIES; ++s) google::SetLogDestination(s, "");

    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "compare" && argc == 3)
        return Compare(std::chrono::milliseconds(std::atoi(argv[2])));
    if (mode == "client" && (argc == 4 || argc == 5))
        return Client(std::atoi(argv[2]), std::chrono::milliseconds(std::atoi(argv[3])),
                      argc == 5 ? argv[4] : nullptr);
    std::fprintf(stderr, "usage: %s compare TIMEOUT_MS | client THREADS TIMEOUT_MS [NVPROBE]\n",
                 argv[0]);
    return 2;
}
