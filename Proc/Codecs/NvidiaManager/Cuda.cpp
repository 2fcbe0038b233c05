// CUDA driver loading and the CUDA facade. (Placeholder: no CUDA driver is loaded yet.)

#include "Proc/Codecs/NvidiaManager/Cuda.h"
#include "Proc/Codecs/NvidiaManager/NvidiaManager.h"

namespace Zentho::Proc {

ICuda::~ICuda() = default;
ProcException::ProcException() = default;
ProcException::ProcException(const ProcException& other) = default;
ProcException::~ProcException() = default;

bool NvidiaManager::LoadCudaDLL() { return false; }
bool NvidiaManager::TryToLoadCudaDLL() { return false; }
std::unique_ptr<ICuda> NvidiaManager::GetCuda() const { return nullptr; }

}  // namespace Zentho::Proc
