// The --json document's answers, field by field; the probe document's module writes them.

#include "Document.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "Conf/IFormatCodecVideo.h"
#include "Conf/PixFmt.h"
#include "CudaResultNames.h"
#include "Proc/Codecs/NvidiaProbeClient/ProbeDocument.h"

namespace Zentho::Nvprobe {
namespace {

using Conf::IFormatCodecVideo;
using Json = nlohmann::ordered_json;
using Answered = Proc::ProbeAnswers;

void DecoderRestrictions(const Proc::NvidiaManager& manager, const Proc::ProbeFacts& facts,
                         Answered& a) {
    for (const auto& codec : AllCodecs()) {
        a.decoderRestrictions[codec] = manager.GetDecoderRestriction(codec);
        a.decoderRestrictionSources[codec] =
            facts.probedDecoderRestrictions.count(codec) ? "probed" : "default";
    }
}

// The call a refused offer ended on, with its result by name and number where it returned.
void Refusal(const OfferRefusal& refusal, std::optional<std::string>& call,
             std::optional<std::string>& result, std::optional<int>& code) {
    call = refusal.call;
    code = refusal.result;
    if (!refusal.result)
        return;
    const char* name = refusal.results == OfferRefusal::Results::Nvenc
                           ? NvencStatusName(*refusal.result)
                           : CudaResultName(*refusal.result);
    if (name)
        result = name;
}

// The device's name as nvprobe read it, else as the probe did; none when neither could.
std::optional<std::string> DeviceName(const Proc::ScoredDevice& d, const NamedDevice* named) {
    if (named && named->name)
        return *named->name;
    return d.name.empty() ? std::nullopt : std::optional<std::string>(d.name);
}

void CudaDevices(const Proc::ProbeFacts& facts, const Inspection& inspection, Answered& a) {
    for (const auto& d : facts.cudaDevices) {
        const NamedDevice* named = d.ordinal < static_cast<int>(inspection.devices.size())
                                       ? &inspection.devices[static_cast<size_t>(d.ordinal)]
                                       : nullptr;
        Answered::CudaDevice device;
        device.ordinal = d.ordinal;
        device.name = DeviceName(d, named);
        device.pciBusId = named ? named->pciBusId : std::nullopt;
        const std::string capability = named ? ComputeCapabilityText(*named) : "";
        if (!capability.empty())
            device.computeCapability = capability;
        device.uuid = named ? named->uuid : std::nullopt;
        device.chosen = d.chosen;
        device.encoderCodecs = d.encoderCodecs;
        device.decoderCodecs = {d.decoderCodecs.begin(), d.decoderCodecs.end()};
        device.score = {d.encodesHevc, d.encodesH264, d.decodesHevc, d.decodesH264,
                        static_cast<int>(std::min<uint64_t>(d.decodableCodecs,
                                                            std::numeric_limits<int>::max()))};
        a.cudaDevices.push_back(std::move(device));
    }
}

Answered::Reason AnsweredReason(const Reason& reason) {
    Answered::Reason answered;
    answered.code = reason.code;
    answered.text = reason.text;
    for (const auto& [key, value] : reason.details.items()) {
        answered.detailsJson.emplace_back(key, Dump(value));
        if (value.is_string())
            answered.details[key] = value.get<std::string>();
        else if (!value.is_null())
            answered.details[key] = Dump(value);
    }
    return answered;
}

void Reasons(const Diagnosis& diagnosis, Answered& a) {
    const std::pair<const char*, const std::optional<Reason>*> capabilities[] = {
        {"acceleration", &diagnosis.acceleration},
        {"cuda", &diagnosis.cuda},
        {"encoder", &diagnosis.encoder},
        {"decoder", &diagnosis.decoder},
        {"device", &diagnosis.device},
        {"driver", &diagnosis.driver}};
    for (const auto& [name, reason] : capabilities) {
        if (*reason)
            a.reasons[name] = AnsweredReason(**reason);
    }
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

Proc::ProbeAnswers Answers(const Proc::NvidiaManager& manager, const Proc::ProbeFacts& facts,
                           const Inspection& inspection, const Diagnosis& diagnosis) {
    Answered a = Proc::ProbeDocument::Baseline();
    a.nvprobeVersion = ZENTHO_VERSION;
    a.initialized = manager.isInitialized();
    a.accelerationAvailable = manager.AccelerationAvailable();
    a.accelerationDisabledByDriver = manager.AccelerationDisabledByDriver();
    a.supportCanBeImproved = manager.SupportCanBeImproved();
    a.encoderAvailable = manager.EncoderAvailable();
    a.decoderAvailable = manager.DecoderAvailable();
    a.gpuIndex = manager.GetGPUIndex();
    a.laptop = manager.isLaptopDevice();
    a.needToUpdate = manager.NeedToUpdate();
    a.encoderCodecs = manager.GetEncoderSupportedCodecs();
    a.possibleEncoderCodecs = manager.GetPossibleEncoderCodecs();
    for (const auto& codec : a.possibleEncoderCodecs)
        a.encoder10Bit[codec] = manager.Is10BitEncoderSupported(codec);
    for (const auto& codec : manager.GetDecoderSupportedCodecs())
        a.decoderCodecs[codec] = PixFmtNames(manager, codec);
    DecoderRestrictions(manager, facts, a);
    a.possibleDecoderCodecs = manager.GetPossibleDecoderCodecs();

    // What the probe left in the process: the chosen ordinal counts only the devices this
    // value makes visible, so a host that probed in a child process needs it too.
    a.cudaVisibleDevices = inspection.visibleDevicesAtEnd;
    // Whether the host or the probe set it: the value before the probe, and those the
    // probe tried.
    a.cudaVisibleDevicesAtStart = inspection.visibleDevicesAtStart;
    a.cudaVisibleDevicesTried = facts.visibleDevicesTried;
    // The driver's own text, beside the number the status report shows (53604 for 536.04).
    if (!facts.driverVersionText.empty())
        a.driverVersion = facts.driverVersionText;
    if (facts.driverApiVersion > 0) {
        a.cudaDriverApiVersion = facts.driverApiVersion;
        a.cudaVersion = DriverApiVersionText(facts.driverApiVersion);
    }
    if (facts.nvencMaxVersion)
        a.nvencApiVersion = NvencVersionText(*facts.nvencMaxVersion);
    a.kernelModuleApplies = inspection.kernelModule.applies;
    a.kernelModuleVersionLine = inspection.kernelModule.versionLine;
    a.nvmlInitResult = inspection.kernelModule.nvmlInitResult;
    a.gpus = facts.gpuNames;
    for (size_t i = 0; i < a.gpus.size(); ++i) {
        Answered::GpuFacts gpu;
        gpu.uuid = GpuUuid(facts, inspection, i);
        if (gpu.uuid && inspection.nvmlGpus[i].encoderSessionsInUse)
            gpu.encoderSessionsInUse = static_cast<int>(std::min<unsigned>(
                *inspection.nvmlGpus[i].encoderSessionsInUse, std::numeric_limits<int>::max()));
        a.gpuFacts.push_back(gpu);
    }
    for (const GpuOffer& offer : inspection.offers) {
        Answered::GpuOffer answered;
        answered.ordinal = offer.ordinal;
        answered.encoderAnswer = OfferAnswerName(offer.encoder);
        answered.decoderAnswer = OfferAnswerName(offer.decoder);
        if (offer.encoderRefusal)
            Refusal(*offer.encoderRefusal, answered.encoderCall, answered.encoderResult,
                    answered.encoderResultCode);
        if (offer.decoderRefusal)
            Refusal(*offer.decoderRefusal, answered.decoderCall, answered.decoderResult,
                    answered.decoderResultCode);
        for (const OfferedEncoder& e : offer.encoders)
            answered.encoders[e.codec] = {e.maxWidth, e.maxHeight, e.tenBit};
        for (const OfferedDecoder& d : offer.decoders)
            answered.decoders[d.codec][d.chroma] = {d.maxWidth, d.maxHeight, d.bitDepths};
        a.gpuOffers.push_back(std::move(answered));
    }
    for (const PciFunction& f : inspection.pciFunctions)
        a.displayFunctions.push_back(
            {f.address, f.vendor, f.driver.empty() ? std::nullopt : std::optional(f.driver)});
    CudaDevices(facts, inspection, a);
    Reasons(diagnosis, a);
    return a;
}

nlohmann::ordered_json AnswersJson(const Proc::ProbeAnswers& answers) {
    Json document = Json::parse(Proc::ProbeDocument::Write(answers));
    document.erase("log");
    return document;
}

}  // namespace Zentho::Nvprobe
