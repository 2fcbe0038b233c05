#pragma once
// Built-in knowledge: which chip each GPU model is built on, which models and chips lack
// NVDEC or NVENC, default frame-size limits, and the codec tables of the probes.

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <ffnvcodec/dynlink_cuda.h>
#include <ffnvcodec/dynlink_cuviddec.h>
#include <ffnvcodec/nvEncodeAPI.h>

#include "Conf/FrameRestriction.h"
#include "Conf/PixFmt.h"

namespace Zentho::Proc {

class INVAPIWrapper;

using ModelChip = std::pair<std::string, std::string>;
using RestrictionMap = std::map<std::string, Conf::FrameRestriction>;
using PixFmtPredicate = std::function<bool(const PixFmtDescription*)>;

// All built once during static initialisation, in the order of their declaration here,
// and never changed.
extern const std::vector<ModelChip> g_gpuModelChips;
extern const std::vector<std::pair<std::string, std::vector<std::string>>> g_disabledDecoderCodecs;
extern const std::vector<std::string> g_noDecoderChips;
extern const std::vector<std::string> g_noEncoderChips;
extern const std::vector<std::string> g_noDecoderModels;
extern const std::vector<std::string> g_noEncoderModels;
extern const RestrictionMap g_defaultDecoderRestrictions;
extern const std::vector<std::pair<cudaVideoChromaFormat, PixFmtPredicate>> g_chromaFormatFilters;
extern const std::vector<std::pair<std::string, cudaVideoCodec>> g_decoderCodecTypes;
extern const std::vector<std::pair<std::string, GUID>> g_encoderCodecGuids;
extern const RestrictionMap g_defaultEncoderRestrictions;

// `part` occurs in `text`, ASCII letters compared without case. An empty part is found
// in any non-empty text.
bool ContainsNoCase(const std::string& text, const std::string& part);

// `model` occurs in `gpuName` without case, and not as part of a longer model number:
// the match is neither preceded nor followed by a letter or digit.
bool ContainsModel(const std::string& gpuName, const std::string& model);

// The GPU name matches an entry of `models`, or a catalogue row whose chip code contains
// an entry of `chips`.
bool IsGpuListed(const std::string& gpuName, const std::vector<std::string>& models,
                 const std::vector<std::string>& chips);
bool IsDecoderSupportedByGpu(const std::string& gpuName);
bool IsEncoderSupportedByGpu(const std::string& gpuName);

// At least one of the wrapper's GPU names is not excluded; false for no names.
bool AnyGpuSupportsDecoder(const INVAPIWrapper& nvapi);
bool AnyGpuSupportsEncoder(const INVAPIWrapper& nvapi);

}  // namespace Zentho::Proc
