// NVAPI wrapper. (Placeholder: no NVIDIA adapter is ever found.)

#include "Proc/Codecs/NvidiaManager/NvApiWrapper.h"

#include "Proc/Codecs/NvidiaManager/NvidiaManager.h"

namespace Zentho::Proc {
namespace {

class NVAPIWrapperWin : public INVAPIWrapper {
public:
    NVAPIWrapperWin() { m_available = false; }
    NvU32 GetDriverVersion() const override { return 0; }
    uint32_t GetSystemType() const override { return 0; }
    const std::vector<std::string>& GetGPUNames() const override { return m_gpuNames; }

private:
    std::vector<std::string> m_gpuNames;
};

}  // namespace

void LogSehException() {}

INVAPIWrapper& GetNVAPIWrapper() {
    static NVAPIWrapperWin wrapper;
    return wrapper;
}

std::string GetGPUNamesString(const INVAPIWrapper&) { return "not found"; }

bool NvidiaManager::isLaptopDevice() const { return GetNVAPIWrapper().GetSystemType() == 1; }
bool NvidiaManager::NeedToUpdate() const { return false; }

}  // namespace Zentho::Proc
