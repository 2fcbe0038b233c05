// NVDEC probing. (Placeholder: NVDEC is never loaded yet.)

#include "Proc/Codecs/NvidiaManager/NvdecProbe.h"
#include "Proc/Codecs/NvidiaManager/NvidiaManager.h"

namespace Zentho::Proc {

bool NvidiaManager::LoadDecoderDLL() { return false; }
void NvidiaManager::GetDecoderCapabilities(int) {}
std::map<std::string, std::vector<PixFmt>> NvidiaManager::GetDecodersSupportedCodecs(int) const {
    return {};
}

}  // namespace Zentho::Proc
