#pragma once
// NVDEC: loading the decoder library, which codecs the probes consider for a GPU model,
// and the per-device probes of frame-size limits and pixel formats.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Conf/FrameRestriction.h"
#include "Conf/PixFmt.h"
#include "Proc/Codecs/NvidiaManager/DriverTypes.h"
#include "Proc/Codecs/NvidiaManager/GpuCatalogue.h"
#include "Proc/Codecs/NvidiaManager/ProbeContext.h"

namespace Zentho::Proc {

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
// A failed context, and every codec whose limits the GPU answered, are also noted in
// `outcome` when one is given.
void ProbeDecoderRestrictions(const CudaFunctions* cuda, const CuvidFunctions* cuvid,
                              CUdevice device, const DecoderCodecTypes& codecs,
                              std::map<std::string, Conf::FrameRestriction>& restrictions,
                              ProbeOutcome* outcome = nullptr);

// Codec identifier → the known software pixel formats NVDEC decodes it to on `device`:
// 4:2:0, then 4:2:2, then 4:4:4, each by increasing depth. One query per codec, chroma
// format and depth for which at least one pixel format exists; codecs without a format
// are left out. Empty in the cases ProbeDecoderRestrictions does nothing (with the same
// WARNING).
std::map<std::string, std::vector<PixFmt>> ProbeDecoderCodecs(const CudaFunctions* cuda,
                                                              const CuvidFunctions* cuvid,
                                                              CUdevice device,
                                                              const DecoderCodecTypes& codecs,
                                                              ProbeOutcome* outcome = nullptr);

// What loading the NVDEC library found.
struct DecoderLibrary {
    CuvidFunctions* cuvid = nullptr;  // the table; null when the library is not loaded
    bool usable = false;              // the driver has the capability query
};

// Loads the NVDEC library. A driver without cuvidGetDecoderCaps is logged (ERROR) as too
// old for the capability check; its table stays loaded.
DecoderLibrary LoadDecoderLibrary();

}  // namespace Zentho::Proc
