// GPU model catalogue. (Placeholder tables.)

#include "Proc/Codecs/NvidiaManager/GpuCatalogue.h"
#include "Proc/Codecs/NvidiaManager/NvidiaManager.h"

#include "Proc/Codecs/NvidiaManager/NvApiWrapper.h"

namespace Zentho::Proc {

const std::vector<ModelChip> g_gpuModelChips;
const std::vector<std::pair<std::string, std::vector<std::string>>> g_disabledDecoderCodecs;
const std::vector<std::string> g_noDecoderChips;
const std::vector<std::string> g_noEncoderChips;
const std::vector<std::string> g_noDecoderModels;
const std::vector<std::string> g_noEncoderModels;
const RestrictionMap g_defaultDecoderRestrictions;
const std::vector<std::pair<cudaVideoChromaFormat, PixFmtPredicate>> g_chromaFormatFilters;
const std::vector<std::pair<std::string, cudaVideoCodec>> g_decoderCodecTypes;
const std::vector<std::pair<std::string, GUID>> g_encoderCodecGuids;
const RestrictionMap g_defaultEncoderRestrictions;

bool AnyGpuSupportsDecoder(const INVAPIWrapper&) { return false; }
bool AnyGpuSupportsEncoder(const INVAPIWrapper&) { return false; }

std::vector<std::string> NvidiaManager::GetPossibleDecoderCodecs() const { return {}; }
std::vector<std::string> NvidiaManager::GetPossibleEncoderCodecs() const { return {}; }

}  // namespace Zentho::Proc
