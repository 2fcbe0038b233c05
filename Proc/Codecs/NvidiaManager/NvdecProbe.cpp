// NVDEC probing. (Placeholder: NVDEC is never loaded yet.)

#include "Proc/Codecs/NvidiaManager/NvdecProbe.h"
#include "Proc/Codecs/NvidiaManager/NvidiaManager.h"

namespace Zentho::Proc {

bool NvidiaManager::LoadDecoderDLL() { return false; }
void NvidiaManager::GetDecoderCapabilities(int) {}
std::map<std::string, std::vector<PixFmt>> NvidiaManager::GetDecodersSupportedCodecs(int) const {
    return {};
}

std::vector<std::string> NvidiaManager::GetDecoderSupportedCodecs() const { return {}; }
std::vector<PixFmt> NvidiaManager::GetDecoderSupportedPixFmts(const std::string&) const { return {}; }
Conf::FrameRestriction NvidiaManager::GetDecoderRestriction(const std::string&) const { return {}; }

}  // namespace Zentho::Proc
