// The manager: its record, the singleton, the probe sequence and the queries.

#include "Proc/Codecs/NvidiaManager/NvidiaManager.h"

namespace Zentho::Proc {

NvidiaManager& NvidiaManager::Instance() {
    static NvidiaManager instance;
    return instance;
}

NvidiaManager::NvidiaManager() {}
NvidiaManager::~NvidiaManager() = default;
NvidiaManager::NvidiaManager(const NvidiaManager& other) = default;
NvidiaManager& NvidiaManager::operator=(const NvidiaManager& other) = default;

void NvidiaManager_Init() { NvidiaManager::Instance(); }

}  // namespace Zentho::Proc
