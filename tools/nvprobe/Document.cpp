// The --json document, key by key.

#include "Document.h"

#include <optional>

#include "Conf/IFormatCodecVideo.h"
#include "Conf/PixFmt.h"

namespace Zentho::Nvprobe {
namespace {

using Conf::IFormatCodecVideo;
using Json = nlohmann::ordered_json;

Json DecoderRestrictions(const Proc::NvidiaManager& manager, const Proc::ProbeFacts& facts) {
    Json restrictions = Json::object();
    for (const auto& codec : AllCodecs()) {
        const auto r = manager.GetDecoderRestriction(codec);
        restrictions[codec] = {
            {"min_width", r.minWidth},
            {"max_width", r.maxWidth},
            {"min_height", r.minHeight},
            {"max_height", r.maxHeight},
            {"source", facts.probedDecoderRestrictions.count(codec) ? "probed" : "default"}};
    }
    return restrictions;
}

Json Gpus(const Proc::ProbeFacts& facts) {
    Json gpus = Json::array();
    for (const auto& name : facts.gpuNames) gpus.push_back({{"name", name}});
    return gpus;
}

template <typename T>
Json OrNull(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// The device's name as nvprobe read it, else as the probe did; null when neither could.
Json DeviceName(const Proc::ScoredDevice& d, const NamedDevice* named) {
    if (named && named->name)
        return *named->name;
    return d.name.empty() ? Json(nullptr) : Json(d.name);
}

Json CudaDevices(const Proc::ProbeFacts& facts, const Inspection& inspection) {
    Json devices = Json::array();
    for (const auto& d : facts.cudaDevices) {
        const NamedDevice* named = d.ordinal < static_cast<int>(inspection.devices.size())
                                       ? &inspection.devices[static_cast<size_t>(d.ordinal)]
                                       : nullptr;
        const std::string capability = named ? ComputeCapabilityText(*named) : "";
        devices.push_back(
            {{"ordinal", d.ordinal},
             {"name", DeviceName(d, named)},
             {"pci_bus_id", named ? OrNull(named->pciBusId) : Json(nullptr)},
             {"compute_capability", capability.empty() ? Json(nullptr) : Json(capability)},
             {"chosen", d.chosen},
             {"encoder_codecs", d.encoderCodecs},
             {"decoder_codecs", d.decoderCodecs},
             {"score",
              {{"encodes_hevc", d.encodesHevc},
               {"encodes_h264", d.encodesH264},
               {"decodes_hevc", d.decodesHevc},
               {"decodes_h264", d.decodesH264},
               {"decodable_codecs", d.decodableCodecs}}}});
    }
    return devices;
}

Json Reasons(const Diagnosis& diagnosis) {
    Json reasons = Json::object();
    const std::pair<const char*, const std::optional<Reason>*> capabilities[] = {
        {"acceleration", &diagnosis.acceleration},
        {"cuda", &diagnosis.cuda},
        {"encoder", &diagnosis.encoder},
        {"decoder", &diagnosis.decoder},
        {"device", &diagnosis.device},
        {"driver", &diagnosis.driver}};
    for (const auto& [name, reason] : capabilities) {
        if (!*reason)
            continue;
        Json entry = {{"code", (*reason)->code}, {"text", (*reason)->text}};
        for (const auto& [key, value] : (*reason)->details.items()) entry[key] = value;
        reasons[name] = entry;
    }
    return reasons;
}

Json KernelModuleAnswer(const KernelModule& module) {
    if (!module.applies)
        return nullptr;
    return {{"version_line", OrNull(module.versionLine)},
            {"nvml_init_result", OrNull(module.nvmlInitResult)}};
}

}  // namespace

const std::vector<std::string>& AllCodecs() {
    static const std::vector<std::string> codecs = {
        IFormatCodecVideo::CODEC_ID_H264,       IFormatCodecVideo::CODEC_ID_H265,
        IFormatCodecVideo::CODEC_ID_AV1,        IFormatCodecVideo::CODEC_ID_VP8,
        IFormatCodecVideo::CODEC_ID_VP9,        IFormatCodecVideo::CODEC_ID_MPEG1VIDEO,
        IFormatCodecVideo::CODEC_ID_MPEG2VIDEO, IFormatCodecVideo::CODEC_ID_MPEG4,
        IFormatCodecVideo::CODEC_ID_MJPEG,      IFormatCodecVideo::CODEC_ID_VC1};
    return codecs;
}

std::string Dump(const nlohmann::ordered_json& value, int indent) {
    return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::vector<std::string> PixFmtNames(const Proc::NvidiaManager& manager, const std::string& codec) {
    std::vector<std::string> names;
    for (auto format : manager.GetDecoderSupportedPixFmts(codec)) {
        const PixFmtDescription* description = PixFmtDescription::Find(format);
        names.push_back(description ? description->name : "unknown");
    }
    return names;
}

Json Answers(const Proc::NvidiaManager& manager, const Proc::ProbeFacts& facts,
             const Inspection& inspection, const Diagnosis& diagnosis) {
    Json j;
    j["schema_version"] = kSchemaVersion;
    j["version"] = ZENTHO_VERSION;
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

    const auto possibleEncoders = manager.GetPossibleEncoderCodecs();
    j["encoder_10bit"] = Json::object();
    for (const auto& codec : possibleEncoders)
        j["encoder_10bit"][codec] = manager.Is10BitEncoderSupported(codec);

    j["decoder_codecs"] = Json::object();
    for (const auto& codec : manager.GetDecoderSupportedCodecs())
        j["decoder_codecs"][codec] = PixFmtNames(manager, codec);

    j["decoder_restrictions"] = DecoderRestrictions(manager, facts);
    j["possible_decoder_codecs"] = manager.GetPossibleDecoderCodecs();
    j["possible_encoder_codecs"] = possibleEncoders;

    // What the probe left in the process: the chosen ordinal counts only the devices this
    // value makes visible, so a host that probed in a child process needs it too.
    j["cuda_visible_devices"] = OrNull(inspection.visibleDevicesAtEnd);
    // Whether the host or the probe set it: the value before the probe, and those the
    // probe tried.
    j["cuda_visible_devices_at_start"] = OrNull(inspection.visibleDevicesAtStart);
    j["cuda_visible_devices_tried"] = facts.visibleDevicesTried;
    // The driver's own text, beside the number the status report shows (53604 for 536.04).
    j["driver_version"] =
        facts.driverVersionText.empty() ? Json(nullptr) : Json(facts.driverVersionText);
    j["cuda_driver_api_version"] =
        facts.driverApiVersion > 0 ? Json(facts.driverApiVersion) : Json(nullptr);
    j["cuda_version"] = facts.driverApiVersion > 0
                            ? Json(DriverApiVersionText(facts.driverApiVersion))
                            : Json(nullptr);
    j["nvenc_api_version"] =
        facts.nvencMaxVersion ? Json(NvencVersionText(*facts.nvencMaxVersion)) : Json(nullptr);
    j["kernel_module"] = KernelModuleAnswer(inspection.kernelModule);
    j["gpus"] = Gpus(facts);
    j["cuda_devices"] = CudaDevices(facts, inspection);
    j["reasons"] = Reasons(diagnosis);
    return j;
}

}  // namespace Zentho::Nvprobe
