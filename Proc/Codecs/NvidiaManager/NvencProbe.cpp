// NVENC probing. (Placeholder: NVENC is never loaded yet.)

#include "Proc/Codecs/NvidiaManager/NvencProbe.h"
#include "Proc/Codecs/NvidiaManager/NvidiaManager.h"

namespace Zentho::Proc {

bool NvidiaManager::LoadEncoderDLL() { return false; }
std::set<std::string> NvidiaManager::GetEncodersSupportedCodecs(int) const { return {}; }
void NvidiaManager::GetEncoderCapabilities(int) {}

std::set<std::string> NvidiaManager::GetEncoderSupportedCodecs() const { return m_encoderCodecs; }
bool NvidiaManager::Is10BitEncoderSupported(const std::string&) const { return false; }

}  // namespace Zentho::Proc
