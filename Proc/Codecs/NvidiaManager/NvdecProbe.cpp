// NVDEC probing: loading the decoder library, per-device frame-size limits and pixel
// formats.

#include "Proc/Codecs/NvidiaManager/NvdecProbe.h"
#include "Proc/Codecs/NvidiaManager/DriverTables.h"

#include <algorithm>
#include <cstring>

#include "Proc/Codecs/NvidiaManager/LogRecord.h"

namespace Zentho::Proc {
namespace {

// The first driver release with cuvidGetDecoderCaps; shown to the user, never compared.
constexpr int kMinimumCapsDriverVersion = 37866;

constexpr int kFirstDepth = 8;
constexpr int kLastDepth = 16;

bool CanQuery(const CudaFunctions* cuda, const CuvidFunctions* cuvid) {
    return cuda && cuvid && cuvid->cuvidGetDecoderCaps;
}

// Asks NVDEC about one codec, chroma format and depth; the answer is zeroed first, so a
// failing call reads as unsupported, and its result is noted for the record.
CUVIDDECODECAPS QueryDecoderCaps(const CuvidFunctions* cuvid, cudaVideoCodec codec,
                                 cudaVideoChromaFormat chroma, int depth, ProbeOutcome* outcome) {
    CUVIDDECODECAPS caps;
    std::memset(&caps, 0, sizeof(caps));
    caps.eCodecType = codec;
    caps.eChromaFormat = chroma;
    caps.nBitDepthMinus8 = static_cast<unsigned int>(depth - kFirstDepth);
    const int result = static_cast<int>(cuvid->cuvidGetDecoderCaps(&caps));
    if (outcome && result != CUDA_SUCCESS)
        outcome->decoderCapsResult = result;
    return caps;
}

// No context on the device: the WARNING both probes write, noted for the record.
void ContextFailed(ProbeOutcome* outcome, const ProbeContext& context) {
    NVM_LOG_WARNING << "Creating of cuda context failed. NVDEC is unavailable.";
    if (!outcome)
        return;
    outcome->contextFailed = true;
    outcome->contextResult = context.Result();
}

}  // namespace

DecoderCodecTypes GetDecoderCodecsForModel(const std::string& model,
                                           const DecoderCodecTypes& codecs,
                                           const DisabledDecoderCodecs& disabled) {
    const auto row = std::find_if(disabled.begin(), disabled.end(),
                                  [&](const auto& entry) { return entry.first == model; });
    if (row == disabled.end())
        return codecs;

    const std::vector<std::string>& left = row->second;
    DecoderCodecTypes result;
    for (const auto& codec : codecs) {
        if (std::find(left.begin(), left.end(), codec.first) == left.end())
            result.push_back(codec);
    }
    return result;
}

DecoderCodecTypes GetDecoderCodecsForModel(const std::string& model) {
    return GetDecoderCodecsForModel(model, g_decoderCodecTypes, g_disabledDecoderCodecs);
}

void ProbeDecoderRestrictions(const CudaFunctions* cuda, const CuvidFunctions* cuvid,
                              CUdevice device, const DecoderCodecTypes& codecs,
                              std::map<std::string, Conf::FrameRestriction>& restrictions,
                              ProbeOutcome* outcome) {
    if (!CanQuery(cuda, cuvid))
        return;

    const ProbeContext context(cuda, device);
    if (!context) {
        ContextFailed(outcome, context);
        return;
    }
    for (const auto& [codec, type] : codecs) {
        const CUVIDDECODECAPS caps =
            QueryDecoderCaps(cuvid, type, cudaVideoChromaFormat_420, kFirstDepth, outcome);
        if (caps.bIsSupported == 1) {
            restrictions[codec] = {caps.nMinWidth, caps.nMaxWidth, caps.nMinHeight,
                                   caps.nMaxHeight};
            if (outcome)
                outcome->decoderRestrictionsProbed.insert(codec);
        }
    }
}

std::map<std::string, std::vector<PixFmt>> ProbeDecoderCodecs(const CudaFunctions* cuda,
                                                              const CuvidFunctions* cuvid,
                                                              CUdevice device,
                                                              const DecoderCodecTypes& codecs,
                                                              ProbeOutcome* outcome) {
    std::map<std::string, std::vector<PixFmt>> supported;
    if (!CanQuery(cuda, cuvid))
        return supported;

    const ProbeContext context(cuda, device);
    if (!context) {
        ContextFailed(outcome, context);
        return supported;
    }

    // The formats of each (chroma, depth) group, computed once for all codecs; an empty
    // group is never asked about.
    struct Group {
        cudaVideoChromaFormat chroma;
        int depth;
        std::vector<PixFmt> formats;
    };
    std::vector<Group> groups;
    const std::vector<PixFmt>& all = PixFmtDescription::GetSupportedFormats();
    for (const auto& [chroma, filter] : g_chromaFormatFilters) {
        const std::vector<PixFmt> candidates = FilterPixelFormats(all, filter);
        for (int depth = kFirstDepth; depth <= kLastDepth; ++depth) {
            std::vector<PixFmt> formats =
                FilterPixelFormats(candidates, [depth](const PixFmtDescription* d) {
                    return d->depth == depth && !(d->flags & PixFmtDescription::kFlagHardware);
                });
            if (!formats.empty())
                groups.push_back({chroma, depth, std::move(formats)});
        }
    }

    for (const auto& [codec, type] : codecs) {
        std::vector<PixFmt> formats;
        for (const Group& group : groups) {
            if (QueryDecoderCaps(cuvid, type, group.chroma, group.depth, outcome).bIsSupported == 1)
                formats.insert(formats.end(), group.formats.begin(), group.formats.end());
        }
        if (!formats.empty())
            supported.emplace(codec, std::move(formats));
    }
    return supported;
}

DecoderLibrary LoadDecoderLibrary() {
    DecoderLibrary library;
    if (!LoadCuvidFunctions(library.cuvid))
        return library;
    if (library.cuvid->cuvidGetDecoderCaps) {
        library.usable = true;
        return library;
    }
    NVM_LOG_ERROR << "Nvidia driver is too old to perform a capability check. Minimum required "
                     "version is "
                  << kMinimumCapsDriverVersion << "\n";
    return library;
}

}  // namespace Zentho::Proc
