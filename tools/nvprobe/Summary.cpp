// The text report: the summary, the answers and the GPU list.

#include "Summary.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "CudaResultNames.h"
#include "Document.h"
#include "Proc/Codecs/NvidiaManager/GpuCatalogue.h"
#include "Proc/Codecs/NvidiaProbeClient/Utf8Sequence.h"

namespace Zentho::Nvprobe {
namespace {

using Json = nlohmann::ordered_json;
using Proc::ScoredDevice;

std::string Join(const std::vector<std::string>& items, const char* separator) {
    std::string text;
    for (const auto& item : items) {
        if (!text.empty())
            text += separator;
        text += item;
    }
    return text;
}

// A JSON value on one line, the way a person writes it: lists comma-separated, frame
// limits as ranges.
std::string Plain(const Json& value) {
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_array()) {
        std::vector<std::string> items;
        for (const auto& item : value) items.push_back(Plain(item));
        return items.empty() ? "(none)" : Join(items, ", ");
    }
    if (value.is_object() && value.contains("max_width")) {
        return "width " + Dump(value["min_width"]) + ".." + Dump(value["max_width"]) + ", height " +
               Dump(value["min_height"]) + ".." + Dump(value["max_height"]) + " (" +
               Plain(value["source"]) + ")";
    }
    return Dump(value);
}

// The best-device choice's criteria, most important first; the ordinal breaks a tie.
struct Criterion {
    bool ScoredDevice::*flag;
    const char* what;
};
constexpr Criterion kCriteria[] = {
    {&ScoredDevice::encodesHevc, "encodes H.265/HEVC"},
    {&ScoredDevice::encodesH264, "encodes H.264"},
    {&ScoredDevice::decodesHevc, "decodes H.265/HEVC"},
    {&ScoredDevice::decodesH264, "decodes H.264"},
};

// A summary block: labelled lines with their values in one column, lines that continue a
// value there, and indented lines below a label.
class Block {
public:
    void Line(const std::string& label, const std::string& value) {
        m_lines.push_back({Kind::Labelled, label, value});
    }
    void Continued(const std::string& value) { m_lines.push_back({Kind::Continued, "", value}); }
    void Indented(const std::string& text) { m_lines.push_back({Kind::Indented, "", text}); }
    void Print(std::ostream& out) const {
        size_t width = 0;
        for (const auto& line : m_lines) width = std::max(width, line.label.size());
        for (const auto& line : m_lines) {
            std::string text;
            switch (line.kind) {
                case Kind::Labelled:
                    text = "  " + line.label + ":" +
                           (line.value.empty()
                                ? ""
                                : std::string(width - line.label.size() + 1, ' ') + line.value);
                    break;
                case Kind::Continued:
                    text = std::string(width + 4, ' ') + line.value;
                    break;
                case Kind::Indented:
                    text = "    " + line.value;
                    break;
            }
            out << Printable(text) << '\n';
        }
    }

private:
    enum class Kind { Labelled, Continued, Indented };
    struct Entry {
        Kind kind;
        std::string label, value;
    };
    std::vector<Entry> m_lines;
};

const NamedDevice* NamedOrdinal(const Inspection& inspection, int ordinal) {
    if (ordinal < 0 || ordinal >= static_cast<int>(inspection.devices.size()))
        return nullptr;
    return &inspection.devices[static_cast<size_t>(ordinal)];
}

std::optional<int> ChosenOrdinal(const Proc::ProbeFacts& facts) {
    for (const auto& d : facts.cudaDevices)
        if (d.chosen)
            return d.ordinal;
    return std::nullopt;
}

// One GPU of the list: a GPU the display driver lists, the CUDA device it is, or both.
struct GpuRow {
    std::optional<size_t> index;  // in the display driver's list
    std::string name;
    std::optional<std::string> uuid;
    const NamedDevice* cuda = nullptr;
    bool cudaUnknown = false;  // no device matched, but an unnamed one may be this GPU
    // Of `sameName` GPUs of this name, CUDA sees `seen`, and which is not known.
    size_t sameName = 0, seen = 0;
};

// The display driver's GPUs in its order, each with its CUDA device; then the CUDA devices
// no GPU is.
std::vector<GpuRow> GpuRows(const Proc::ProbeFacts& facts, const Inspection& inspection) {
    const GpuMatch match = MatchGpusToCudaDevices(facts, inspection);
    std::vector<GpuRow> rows;
    std::vector<bool> unpaired(inspection.devices.size(), false);
    for (size_t i = 0; i < facts.gpuNames.size(); ++i) {
        const auto& device = match.deviceOfGpu[i];
        if (match.sameNameUnsure[i]) {
            GpuRow row{i, facts.gpuNames[i], GpuUuid(facts, inspection, i), nullptr, false};
            for (size_t other = 0; other < facts.gpuNames.size(); ++other) {
                if (facts.gpuNames[other] == facts.gpuNames[i]) {
                    ++row.sameName;
                    row.seen += match.deviceOfGpu[other] ? 1 : 0;
                }
            }
            if (device)
                unpaired[*device] = true;
            rows.push_back(row);
            continue;
        }
        rows.push_back({i, facts.gpuNames[i], GpuUuid(facts, inspection, i),
                        device ? &inspection.devices[*device] : nullptr,
                        !device && match.unnamedLeft});
    }
    for (size_t d = 0; d < inspection.devices.size(); ++d) {
        if (!match.taken[d] || unpaired[d])
            rows.push_back({std::nullopt, inspection.devices[d].name.value_or("(name not read)"),
                            inspection.devices[d].uuid, &inspection.devices[d], false});
    }
    return rows;
}

bool SameAddress(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The PCI address of the one GPU no CUDA device is: the NVIDIA display function on the nvidia
// driver that no CUDA device has, when exactly one GPU and one such function are left.
std::optional<std::string> AddressOfTheGpuCudaDoesNotSee(const std::vector<GpuRow>& rows,
                                                         const Inspection& inspection) {
    const auto unseen = std::count_if(rows.begin(), rows.end(), [](const GpuRow& row) {
        return row.index && !row.cuda && !row.cudaUnknown && row.sameName == 0;
    });
    if (unseen != 1)
        return std::nullopt;
    std::vector<std::string> left;
    for (const PciFunction& f : inspection.pciFunctions) {
        if (!f.Nvidia() || (!f.driver.empty() && f.driver != "nvidia"))
            continue;
        const bool seen = std::any_of(inspection.devices.begin(), inspection.devices.end(),
                                      [&](const NamedDevice& d) {
                                          return d.pciBusId && SameAddress(*d.pciBusId, f.address);
                                      });
        if (!seen)
            left.push_back(f.address);
    }
    return left.size() == 1 ? std::optional(left.front()) : std::nullopt;
}

std::string GpuRowText(const GpuRow& row, std::optional<int> chosen,
                       const std::optional<std::string>& unseenAddress = std::nullopt) {
    // As nvidia-smi -L writes a GPU, then what nvprobe knows of it.
    std::string text = (row.index ? "GPU " + std::to_string(*row.index) : std::string("GPU -")) +
                       ": " + row.name + (row.uuid ? " (UUID: " + *row.uuid + ")" : "") + " (";
    if (row.cudaUnknown)
        return text + "CUDA device not known: a CUDA device below could not be named)";
    if (row.sameName > 0)
        return text + "CUDA device not known: CUDA sees " + std::to_string(row.seen) + " of the " +
               std::to_string(row.sameName) + " GPUs of this name, listed below)";
    if (!row.cuda)
        return text + (unseenAddress ? "PCI " + *unseenAddress + ", " : std::string()) +
               "no CUDA device)";
    const NamedDevice& d = *row.cuda;
    if (d.failure && !d.name && !d.pciBusId)
        return text + "CUDA device " + std::to_string(d.ordinal) +
               ", not readable: " + d.failure->call + " " +
               (d.failure->result ? "returned " + CudaResultText(*d.failure->result)
                                  : std::string("crashed")) +
               ")";
    text += "PCI " + d.pciBusId.value_or("unknown") + ", CUDA device " + std::to_string(d.ordinal);
    const std::string capability = ComputeCapabilityText(d);
    if (!capability.empty())
        text += ", compute capability " + capability;
    if (chosen && *chosen == d.ordinal)
        text += ", chosen";
    return text + ")";
}

std::string NvencStatusText(int status) {
    const char* name = NvencStatusName(status);
    return name ? std::string(name) + ", " + std::to_string(status)
                : "status " + std::to_string(status);
}

bool InModelList(const std::string& name, bool encoder) {
    return name.empty() ||
           (encoder ? Proc::IsEncoderSupportedByGpu(name) : Proc::IsDecoderSupportedByGpu(name));
}

// What the driver refused a scored device that the model list gives the engine, as its own
// line says it; empty when it refused nothing.
std::string DeviceRefusal(const ScoredDevice& d, const std::string& name, bool encoder,
                          std::optional<unsigned> sessionsInUse = std::nullopt) {
    if (!InModelList(name, encoder))
        return "";
    if (d.contextResult)
        return "it got no CUDA context: cuCtxCreate returned " + CudaResultText(*d.contextResult);
    if (encoder && d.sessionRefused)
        return "its encoder session was refused" +
               (d.sessionStatus
                    ? ": nvEncOpenEncodeSessionEx returned " + NvencStatusText(*d.sessionStatus)
                    : std::string()) +
               (sessionsInUse ? "; NVML counts " + std::to_string(*sessionsInUse) +
                                    " encoder sessions open on it"
                              : std::string());
    return "";
}

// Why a scored device encodes or decodes nothing, so that each line says why it scores as it
// does: the device's own refusal, the library's model list, or the driver's library.
std::string WhyNothing(const ScoredDevice& d, const std::string& name,
                       const Proc::ProbeFacts& facts, const Inspection& inspection, bool encoder) {
    const char* engine = encoder ? "NVENC" : "NVDEC";
    if (!InModelList(name, encoder))
        return std::string("the library's model list excludes it from ") + engine;
    // Without a usable NVENC instance no session could be opened on any device: the cause is
    // the library's, as the encoder's reason says, not the device's.
    if (encoder && facts.nvencLibraryLoaded) {
        if (facts.nvencMaxVersion && *facts.nvencMaxVersion < kRequiredNvencVersion)
            return "the driver offers NVENC API " + NvencVersionText(*facts.nvencMaxVersion) +
                   ", " + NvencVersionText(kRequiredNvencVersion) + " is needed";
        if (facts.nvencInstanceFailed)
            return "NvEncodeAPICreateInstance failed";
    }
    const std::string refusal =
        DeviceRefusal(d, name, encoder, SessionsInUse(facts, inspection, d.ordinal));
    if (!refusal.empty())
        return refusal;
    if (!(encoder ? facts.nvencLibraryLoaded : facts.nvdecLibraryLoaded)) {
        // A file that loads but was refused lacks a function: the reason blames the copy, and
        // so does the line.
        const auto file =
            inspection.libraries.find(encoder ? DriverLibrary::Nvenc : DriverLibrary::Nvcuvid);
        if (file != inspection.libraries.end() && file->second.path)
            return file->second.name +
                   " lacks a function the library needs: a stale or mismatched copy";
        return std::string("no ") + engine + " library";
    }
    if (!encoder && !facts.nvdecCapsQueryFound)
        return "the NVDEC library has no cuvidGetDecoderCaps, so NVDEC cannot be asked";
    return std::string(engine) + " offers none of the codecs the library asks about";
}

std::string DeviceName(const ScoredDevice& d, const Inspection& inspection) {
    const NamedDevice* named = NamedOrdinal(inspection, d.ordinal);
    return named && named->name ? *named->name : d.name;
}

std::string DeviceLine(const ScoredDevice& d, const Proc::ProbeFacts& facts,
                       const Inspection& inspection) {
    const std::string name = DeviceName(d, inspection);
    std::vector<std::string> encoders(d.encoderCodecs.begin(), d.encoderCodecs.end());
    return std::to_string(d.ordinal) + "  " + (name.empty() ? "(name not read)" : name) +
           ": encodes " +
           (encoders.empty() ? "nothing (" + WhyNothing(d, name, facts, inspection, true) + ")"
                             : Join(encoders, ", ")) +
           "; decodes " +
           (d.decoderCodecs.empty()
                ? "nothing (" + WhyNothing(d, name, facts, inspection, false) + ")"
                : Join(d.decoderCodecs, ", ")) +
           (d.chosen ? " (chosen)" : "");
}

std::vector<std::string> EncoderCodecs(const Proc::NvidiaManager& manager) {
    std::vector<std::string> encoders;
    for (const auto& codec : manager.GetEncoderSupportedCodecs())
        encoders.push_back(codec + (manager.Is10BitEncoderSupported(codec) ? " (10-bit)" : ""));
    return encoders;
}

std::string WorksLine(const Proc::NvidiaManager& manager, const Diagnosis& diagnosis) {
    std::vector<std::string> works;
    if (!diagnosis.cuda)
        works.push_back("CUDA");
    if (manager.EncoderAvailable())
        works.push_back("NVENC encodes " + Join(EncoderCodecs(manager), ", "));
    if (manager.DecoderAvailable())
        works.push_back("NVDEC decodes " + Join(manager.GetDecoderSupportedCodecs(), ", "));
    return works.empty() ? "nothing" : Join(works, "; ");
}

// "NVENC: why", one a line; a cause CUDA's line gives already is not repeated.
std::vector<std::string> DoesNotWorkLines(const Diagnosis& diagnosis) {
    std::vector<std::string> lines;
    if (diagnosis.cuda)
        lines.push_back("CUDA: " + diagnosis.cuda->text);
    const std::pair<const char*, const std::optional<Reason>*> others[] = {
        {"NVENC", &diagnosis.encoder},
        {"NVDEC", &diagnosis.decoder},
        {"GPU choice", &diagnosis.device},
        {"Driver", &diagnosis.driver}};
    for (const auto& [what, reason] : others) {
        if (!*reason)
            continue;
        const bool sameAsCuda = diagnosis.cuda && diagnosis.cuda->code == (*reason)->code;
        lines.push_back(std::string(what) + ": " +
                        (sameAsCuda ? "not without CUDA (above)" : (*reason)->text));
    }
    return lines;
}

// The NVIDIA functions the NVIDIA driver does not see, bound to another kernel driver.
std::vector<std::string> BoundElsewhereLines(const Inspection& inspection) {
    std::vector<std::string> lines;
    for (const PciFunction& f : inspection.pciFunctions) {
        if (f.Nvidia() && !f.driver.empty() && f.driver != "nvidia")
            lines.push_back("PCI " + f.address + ": bound to " + f.driver +
                            ", not nvidia, so the NVIDIA driver does not see it");
    }
    return lines;
}

// A laptop with a display function of another maker beside the NVIDIA one is hybrid: the
// integrated GPU drives the screen, the NVIDIA one renders on demand.
std::string LaptopLine(const Proc::NvidiaManager& manager, const Inspection& inspection) {
    if (!manager.isLaptopDevice())
        return "no";
    std::vector<std::string> integrated;
    bool nvidia = false;
    for (const PciFunction& f : inspection.pciFunctions) {
        nvidia = nvidia || f.Nvidia();
        if (!f.Nvidia())
            integrated.push_back(f.address);
    }
    if (!nvidia || integrated.empty())
        return "yes";
    return "yes, hybrid: the NVIDIA GPU beside an integrated one (PCI " + Join(integrated, ", ") +
           ")";
}

// No GPU to list: none there, or none the driver would name.
std::string NoGpuText(const Proc::ProbeFacts& facts) {
    if (!facts.nvidiaAdapterFound)
        return "none";
    return facts.nvapiInitialized
               ? "none named, though an NVIDIA display adapter is present"
               : "none named: an NVIDIA display adapter is present, but no driver answers for it";
}

std::string DisplayDriverLine(const Proc::ProbeFacts& facts) {
    std::string line = !facts.driverVersionText.empty() ? facts.driverVersionText
                       : facts.nvapiInitialized         ? "version unknown"
                                                        : "none answering";
    if (!facts.faultedDriverCalls.empty())
        line += " (the driver crashed inside " + Join(facts.faultedDriverCalls, ", ") +
                "; the fault was contained)";
    return line;
}

std::string VersionsLine(const Proc::ProbeFacts& facts) {
    std::vector<std::string> versions;
    if (facts.driverApiVersion > 0)
        versions.push_back("CUDA " + DriverApiVersionText(facts.driverApiVersion) +
                           " (driver API " + std::to_string(facts.driverApiVersion) + ")");
    if (facts.nvencMaxVersion)
        versions.push_back("NVENC API " + NvencVersionText(*facts.nvencMaxVersion));
    return Join(versions, ", ");
}

// The library's answer as it stands, said so that it cannot read as the opposite of the
// lines around it: "available" means the CUDA driver loaded at a usable version, not that
// CUDA works; "not available" does not stop an engine that works anyway.
std::string AccelerationLine(const Proc::NvidiaManager& manager, const Diagnosis& diagnosis) {
    if (!diagnosis.acceleration) {
        const std::string answer = "available (the CUDA driver is loaded, its API above 8.1)";
        return diagnosis.cuda ? answer +
                                    ", the library's answer; but CUDA itself does not "
                                    "work (see CUDA above)"
                              : answer;
    }
    std::vector<std::string> working;
    if (manager.EncoderAvailable())
        working.push_back("NVENC");
    if (manager.DecoderAvailable())
        working.push_back("NVDEC");
    return "not available: " + diagnosis.acceleration->text +
           (working.empty() ? std::string()
                            : "; the library's answer, though " + Join(working, " and ") +
                                  " still work (see Works)");
}

// What became of CUDA_VISIBLE_DEVICES; nothing when neither the host nor the probe set it.
std::optional<std::string> VisibleDevicesLine(const Proc::ProbeFacts& facts,
                                              const Inspection& inspection) {
    const auto& start = inspection.visibleDevicesAtStart;
    const auto& end = inspection.visibleDevicesAtEnd;
    if (facts.visibleDevicesTried.empty()) {
        if (!start)
            return std::nullopt;
        const std::vector<std::string> hidden = GpusWithoutCudaDevice(facts, inspection);
        return VisibleDevicesValue(*start) + " (set by the host)" +
               (hidden.empty() || !facts.cuInitResult || *facts.cuInitResult != 0
                    ? std::string()
                    : ": it hides " + Join(hidden, ", ") + " from CUDA");
    }
    std::string line = (end ? VisibleDevicesValue(*end) : std::string("unset")) +
                       ", set by the probe (it was " +
                       (start ? VisibleDevicesValue(*start) : std::string("unset")) +
                       "; it tried " + Join(facts.visibleDevicesTried, "; ") + ")";
    if (!facts.cudaLibraryLoaded)
        return line + ": the CUDA driver library loaded with none";
    if (!facts.cuInitResult || *facts.cuInitResult != 0)
        return line + ": no value made CUDA initialise";
    const std::vector<std::string> hidden = GpusWithoutCudaDevice(facts, inspection);
    if (!hidden.empty())
        line += ": it hides " + Join(hidden, ", ") + " from CUDA";
    return line + "; a host using CUDA itself must set the same before its first CUDA call";
}

std::string ChosenGpuLine(const Proc::NvidiaManager& manager, const Proc::ProbeFacts& facts,
                          const Inspection& inspection, const Diagnosis& diagnosis) {
    const auto chosen = std::find_if(facts.cudaDevices.begin(), facts.cudaDevices.end(),
                                     [](const ScoredDevice& d) { return d.chosen; });
    const std::string index = "GPU index " + std::to_string(manager.GetGPUIndex());
    if (diagnosis.device)
        return "none, the choice failed (see GPU choice above); " + index + " is the default";
    if (chosen == facts.cudaDevices.end())
        return "none (no CUDA device was scored), " + index;
    const NamedDevice* named = NamedOrdinal(inspection, chosen->ordinal);
    const std::string name = named && named->name ? *named->name : chosen->name;
    return "CUDA device " + std::to_string(chosen->ordinal) + (name.empty() ? "" : ", " + name) +
           " (" + WhyChosen(facts.cudaDevices, inspection) + ")";
}

// "hevc up to 8192x8192 (10-bit)", "hevc 4:4:4 8/10/12-bit up to 8192x8192".
std::string OfferedText(const OfferedEncoder& e) {
    return e.codec + " up to " + std::to_string(e.maxWidth) + "x" + std::to_string(e.maxHeight) +
           (e.tenBit ? " (10-bit)" : "");
}

// "420" as people write it, "4:2:0".
std::string ChromaText(const std::string& chroma) {
    std::string text;
    for (const char digit : chroma) {
        if (!text.empty())
            text += ':';
        text += digit;
    }
    return text;
}

std::string OfferedText(const OfferedDecoder& d) {
    std::vector<std::string> depths;
    for (const int depth : d.bitDepths) depths.push_back(std::to_string(depth));
    return d.codec + " " + ChromaText(d.chroma) + " " + Join(depths, "/") + "-bit up to " +
           std::to_string(d.maxWidth) + "x" + std::to_string(d.maxHeight);
}

const GpuOffer* OfferOf(const Inspection& inspection, std::optional<int> ordinal) {
    for (const GpuOffer& offer : inspection.offers)
        if (ordinal && offer.ordinal == *ordinal)
            return &offer;
    return nullptr;
}

// "nvEncOpenEncodeSessionEx returned NV_ENC_ERR_NO_ENCODE_DEVICE, 2".
std::string RefusalText(const OfferRefusal& refusal) {
    if (refusal.crashed)
        return refusal.call + " crashed";
    if (!refusal.result)
        return "the library has no " + refusal.call;
    return refusal.call + " returned " +
           (refusal.results == OfferRefusal::Results::Nvenc ? NvencStatusText(*refusal.result)
                                                            : CudaResultText(*refusal.result));
}

// Why NVENC was not asked where its library is loaded: it speaks an older API than nvprobe's.
std::optional<std::string> NvencNotAskedText(const Proc::ProbeFacts& facts) {
    if (!facts.nvencLibraryLoaded || !facts.nvencMaxVersion ||
        *facts.nvencMaxVersion >= kRequiredNvencVersion)
        return std::nullopt;
    return "the driver's NVENC API " + NvencVersionText(*facts.nvencMaxVersion) +
           " is older than " + NvencVersionText(kRequiredNvencVersion);
}

// What one GPU answered nvprobe itself: "NVENC hevc up to ...; NVDEC hevc 8/10-bit up to
// ...", "NVENC: nvEncOpenEncodeSessionEx returned ...", or "" when it was not asked.
std::string OfferLine(const GpuOffer& offer, const Proc::ProbeFacts& facts) {
    std::vector<std::string> parts;
    if (offer.encoder == OfferAnswer::Answered) {
        std::vector<std::string> codecs;
        for (const auto& e : offer.encoders) codecs.push_back(OfferedText(e));
        parts.push_back("NVENC encodes " + (codecs.empty() ? "nothing" : Join(codecs, ", ")));
    } else if (offer.encoder == OfferAnswer::Refused && offer.encoderRefusal) {
        parts.push_back("NVENC: " + RefusalText(*offer.encoderRefusal));
    } else if (const auto why = NvencNotAskedText(facts)) {
        parts.push_back("NVENC not asked: " + *why);
    }
    if (offer.decoder == OfferAnswer::Answered) {
        std::vector<std::string> codecs;
        for (const auto& d : offer.decoders) codecs.push_back(OfferedText(d));
        parts.push_back("NVDEC, asked about " + Join(DecoderCodecsOutsideTheLibrary(), ", ") +
                        ", decodes " + (codecs.empty() ? "none" : Join(codecs, ", ")));
    } else if (offer.decoder == OfferAnswer::Refused && offer.decoderRefusal) {
        parts.push_back("NVDEC: " + RefusalText(*offer.decoderRefusal));
    }
    return Join(parts, "; ");
}

// Why the chosen GPU was not asked about H.265/HEVC at all: no GPU, no CUDA, or both engines
// refused or not askable.
std::string HevcNotAskedText(const GpuOffer* offer, const Proc::ProbeFacts& facts,
                             const Diagnosis& diagnosis) {
    if (!facts.nvidiaAdapterFound)
        return "there is no NVIDIA GPU to ask";
    if (diagnosis.cuda)
        return "CUDA does not work (see CUDA above), so no GPU could be asked";
    std::vector<std::string> refusals;
    if (offer && offer->encoderRefusal)
        refusals.push_back("NVENC: " + RefusalText(*offer->encoderRefusal));
    if (offer && offer->decoderRefusal)
        refusals.push_back("NVDEC: " + RefusalText(*offer->decoderRefusal));
    if (!refusals.empty())
        return "the chosen GPU refused (" + Join(refusals, "; ") + ")";
    if (!offer)
        return "no CUDA device was chosen to ask";
    return "neither NVENC nor NVDEC could be asked (see above)";
}

std::string HevcLine(const Proc::NvidiaManager& manager, const Proc::ProbeFacts& facts,
                     const Inspection& inspection, const Diagnosis& diagnosis) {
    const std::string asked =
        "NVENC is asked about " + Join(manager.GetPossibleEncoderCodecs(), ", ") +
        " only, NVDEC about " + Join(manager.GetPossibleDecoderCodecs(), ", ");
    const GpuOffer* offer = OfferOf(inspection, ChosenOrdinal(facts));
    if (!offer ||
        (offer->encoder != OfferAnswer::Answered && offer->decoder != OfferAnswer::Answered))
        return "not asked: " + HevcNotAskedText(offer, facts, diagnosis) +
               "; outside the library's answers (" + asked + ")";
    std::vector<std::string> answers;
    if (offer->encoder == OfferAnswer::Answered) {
        const auto e = std::find_if(offer->encoders.begin(), offer->encoders.end(),
                                    [](const OfferedEncoder& o) { return o.codec == "hevc"; });
        answers.push_back(e == offer->encoders.end() ? "NVENC does not encode it"
                                                     : "NVENC encodes " + OfferedText(*e));
    } else if (offer->encoderRefusal) {
        answers.push_back("NVENC not known (" + RefusalText(*offer->encoderRefusal) + ")");
    }
    if (offer->decoder == OfferAnswer::Answered) {
        std::vector<std::string> formats;
        for (const OfferedDecoder& d : offer->decoders)
            if (d.codec == "hevc")
                formats.push_back(OfferedText(d));
        answers.push_back(formats.empty() ? "NVDEC does not decode it"
                                          : "NVDEC decodes " + Join(formats, " and "));
    } else if (offer->decoderRefusal) {
        answers.push_back("NVDEC not known (" + RefusalText(*offer->decoderRefusal) + ")");
    }
    return "outside the library's answers (" + asked +
           "); the chosen GPU's own answer: " + Join(answers, ", ");
}

// The known-bad list is checked against the driver's version, which may not have been read.
std::string KnownBadLine(const Proc::NvidiaManager& manager, const Proc::ProbeFacts& facts) {
    if (manager.NeedToUpdate())
        return "yes: this driver version is known to be bad for video; update it";
    if (!facts.nvapiInitialized)
        return "not checked: no NVIDIA display driver answers";
    return facts.driverVersionText.empty()
               ? "not checked: the display driver's version could not be read"
               : "no";
}

// "\x1b", "\r", "\u009b".
std::string Escape(unsigned code) {
    char text[8];
    if (code == '\r' || code == '\n' || code == '\t') {
        const char* names = code == '\r' ? "\\r" : code == '\n' ? "\\n" : "\\t";
        return names;
    }
    std::snprintf(text, sizeof(text), code < 0x80 ? "\\x%02x" : "\\u%04x", code);
    return text;
}

// "\xff": a byte that is no character.
std::string EscapeByte(unsigned char byte) {
    char text[8];
    std::snprintf(text, sizeof(text), "\\x%02x", byte);
    return text;
}

}  // namespace

std::string Printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const Proc::Utf8Sequence sequence = Proc::Utf8SequenceAt(text, i);
        const size_t length = sequence.length;
        if (!sequence.wellFormed) {
            // Not UTF-8 (a name cut inside a character): shown as the byte it is, so that
            // the line stays text and the terminal does not read it as a control.
            out += EscapeByte(byte);
            ++i;
            continue;
        }
        if (byte < 0x20 || byte == 0x7f) {
            out += Escape(byte);
        } else if (byte == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // U+0080..U+009F in UTF-8: C1 controls, which some terminals obey like ESC [.
            out += Escape(static_cast<unsigned char>(text[i + 1]));
        } else {
            out.append(text, i, length);
        }
        i += length;
    }
    return out;
}

std::string WhyChosen(const std::vector<ScoredDevice>& devices, const Inspection& inspection) {
    const auto chosen = std::find_if(devices.begin(), devices.end(),
                                     [](const ScoredDevice& d) { return d.chosen; });
    if (chosen == devices.end())
        return "";
    if (devices.size() == 1)
        return "the only CUDA device";
    // The strongest rival: the runner-up under the same order.
    const ScoredDevice* rival = nullptr;
    for (const auto& d : devices)
        if (!d.chosen && (!rival || Proc::ScoreKey(*rival) < Proc::ScoreKey(d)))
            rival = &d;
    const std::string other = "device " + std::to_string(rival->ordinal);
    for (const Criterion& c : kCriteria) {
        if ((*chosen).*c.flag == (*rival).*c.flag)
            continue;
        // The rival may have the engine and only have been refused it this time.
        const bool encodes =
            c.flag == &ScoredDevice::encodesHevc || c.flag == &ScoredDevice::encodesH264;
        const std::string refusal =
            (*chosen).*c.flag ? DeviceRefusal(*rival, DeviceName(*rival, inspection), encodes) : "";
        if (!refusal.empty())
            return std::string("it ") + c.what + "; " + other + " may too, but " + refusal;
        return std::string("it ") + c.what + " and " + other + " does not";
    }
    if (chosen->decodableCodecs != rival->decodableCodecs)
        return "it decodes " + std::to_string(chosen->decodableCodecs) + " codecs, " + other + " " +
               std::to_string(rival->decodableCodecs);
    return "it scores the same as " + other + "; the higher ordinal wins a tie";
}

void PrintAnswers(std::ostream& out, const Json& answers) {
    static const char* const kExplainedBySummary[] = {"gpus", "cuda_devices", "reasons"};
    out << "\nAnswers\n";
    for (const auto& [key, value] : answers.items()) {
        if (std::find(std::begin(kExplainedBySummary), std::end(kExplainedBySummary), key) !=
            std::end(kExplainedBySummary))
            continue;
        if (!value.is_object()) {
            out << Printable("  " + key + ": " + Plain(value)) << '\n';
            continue;
        }
        out << "  " << key << ":" << (value.empty() ? " (none)" : "") << '\n';
        for (const auto& [sub, subValue] : value.items())
            out << Printable("    " + sub + ": " + Plain(subValue)) << '\n';
    }
}

void PrintSummary(std::ostream& out, const Proc::NvidiaManager& manager,
                  const Proc::ProbeFacts& facts, const Inspection& inspection,
                  const Diagnosis& diagnosis) {
    Block block;
    block.Line("Works", WorksLine(manager, diagnosis));
    const std::vector<std::string> missing = DoesNotWorkLines(diagnosis);
    for (size_t i = 0; i < missing.size(); ++i) {
        if (i == 0)
            block.Line("Does not work", missing[i]);
        else
            block.Continued(missing[i]);
    }
    const std::vector<GpuRow> rows = GpuRows(facts, inspection);
    const std::vector<std::string> bound = BoundElsewhereLines(inspection);
    block.Line("NVIDIA GPUs", rows.empty() && bound.empty() ? NoGpuText(facts) : "");
    const auto unseenAddress = AddressOfTheGpuCudaDoesNotSee(rows, inspection);
    for (const GpuRow& row : rows)
        block.Indented(GpuRowText(row, ChosenOrdinal(facts), unseenAddress));
    for (const std::string& line : bound) block.Indented(line);
    block.Line("Display driver", DisplayDriverLine(facts));
    if (inspection.kernelModule.versionLine)
        block.Line("Kernel module", *inspection.kernelModule.versionLine);
    const std::string versions = VersionsLine(facts);
    if (!versions.empty())
        block.Line("Driver offers", versions);
    block.Line("Known-bad driver", KnownBadLine(manager, facts));
    block.Line("Acceleration", AccelerationLine(manager, diagnosis));
    if (const auto visible = VisibleDevicesLine(facts, inspection))
        block.Line("CUDA_VISIBLE_DEVICES", *visible);
    block.Line("Chosen GPU", ChosenGpuLine(manager, facts, inspection, diagnosis));
    if (!facts.cudaDevices.empty()) {
        block.Line("CUDA devices", "");
        for (const auto& d : facts.cudaDevices) block.Indented(DeviceLine(d, facts, inspection));
    }
    const std::vector<std::string> encoders = EncoderCodecs(manager);
    block.Line("NVENC encodes", encoders.empty() ? "nothing (see above)" : Join(encoders, ", "));
    const auto decoders = manager.GetDecoderSupportedCodecs();
    block.Line("NVDEC decodes", decoders.empty() ? "nothing (see above)" : "");
    for (const auto& codec : decoders) {
        const auto r = manager.GetDecoderRestriction(codec);
        block.Indented(codec + " up to " + std::to_string(r.maxWidth) + "x" +
                       std::to_string(r.maxHeight) + " into " +
                       Join(PixFmtNames(manager, codec), ", "));
    }
    block.Line("H.265/HEVC", HevcLine(manager, facts, inspection, diagnosis));
    if (!inspection.offers.empty()) {
        block.Line("GPU offers", "the GPUs' own answers to nvprobe, beyond the library's");
        for (const GpuOffer& offer : inspection.offers) {
            const std::string line = OfferLine(offer, facts);
            if (!line.empty())
                block.Indented("CUDA device " + std::to_string(offer.ordinal) + ": " + line);
        }
    }
    block.Line("Laptop", LaptopLine(manager, inspection));
    out << "\nSummary\n";
    block.Print(out);
}

size_t PrintGpuList(std::ostream& out, const Proc::ProbeFacts& facts,
                    const Inspection& inspection) {
    const std::optional<int> chosen = ChosenOrdinal(facts);
    const std::vector<GpuRow> rows = GpuRows(facts, inspection);
    const auto unseenAddress = AddressOfTheGpuCudaDoesNotSee(rows, inspection);
    for (const GpuRow& row : rows) out << Printable(GpuRowText(row, chosen, unseenAddress)) << '\n';
    return rows.size();
}

std::string WhyNoGpuListed(const Proc::ProbeFacts& facts, const Diagnosis& diagnosis) {
    return diagnosis.acceleration ? diagnosis.acceleration->text : NoGpuText(facts);
}

}  // namespace Zentho::Nvprobe
