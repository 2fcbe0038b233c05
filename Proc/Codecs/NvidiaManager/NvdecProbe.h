#pragma once
// NVDEC: which codecs the probes consider for a GPU model, and the per-device probes of
// frame-size limits and pixel formats.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Conf/FrameRestriction.h"
#include "Conf/PixFmt.h"
#include "Proc/Codecs/NvidiaManager/DriverTables.h"

namespace Zentho::Proc {

// Codec identifier and the NVDEC codec it stands for, in probing order.
using DecoderCodecTypes = std::vector<std::pair<std::string, cudaVideoCodec>>;
// GPU model name and the codec identifiers NVDEC probing leaves out for it.
using DisabledDecoderCodecs = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The rows of `codecs`, in order, without the identifiers that the first row of `disabled`
// naming exactly `model` (same bytes, no case folding, no substring) lists.
DecoderCodecTypes GetDecoderCodecsForModel(const std::string& model,
                                           const DecoderCodecTypes& codecs,
                                           const DisabledDecoderCodecs& disabled);
// The same over g_decoderCodecTypes and g_disabledDecoderCodecs.
DecoderCodecTypes GetDecoderCodecsForModel(const std::string& model);

// For every row of `codecs` that NVDEC supports at 8-bit 4:2:0 on `device`, its frame-size
// limits into `restrictions`; other entries stay as they were. Does nothing without a
// table or cuvidGetDecoderCaps (silently) or without a context (WARNING "Creating of cuda
// context failed. NVDEC is unavailable.").
void ProbeDecoderRestrictions(const CudaFunctions* cuda, const CuvidFunctions* cuvid,
                              CUdevice device, const DecoderCodecTypes& codecs,
                              std::map<std::string, Conf::FrameRestriction>& restrictions);

// Codec identifier → the known software pixel formats NVDEC decodes it to on `device`:
// 4:2:0, then 4:2:2, then 4:4:4, each by increasing depth. One query per codec, chroma
// format and depth for which at least one pixel format exists; codecs without a format
// are left out. Empty in the cases ProbeDecoderRestrictions does nothing (with the same
// WARNING).
std::map<std::string, std::vector<PixFmt>> ProbeDecoderCodecs(const CudaFunctions* cuda,
                                                              const CuvidFunctions* cuvid,
                                                              CUdevice device,
                                                              const DecoderCodecTypes& codecs);

}  // namespace Zentho::Proc
