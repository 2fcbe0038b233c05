// The NVAPI wrapper: whether an NVIDIA adapter is present, and what its driver says.

#include "Proc/Codecs/NvidiaManager/NvApiWrapper.h"

#include <atomic>
#include <cstring>

#include "DX/DXGIFactory.h"
#include "Foundation/Exception.h"
#include "Proc/Codecs/NvidiaManager/LogRecord.h"

namespace Zentho::Proc {
namespace {

constexpr uint32_t kNvidiaVendorId = 0x10DE;
// Typed, since SafeCall forwards its arguments and a bare 0 would arrive as an int.
const NvDisplayHandle kDefaultDisplay = NVAPI_DEFAULT_HANDLE;

// The adapter list is released as soon as it has been scanned.
bool NvidiaAdapterPresent(const DX::DXGIFactory& factory) {
    const auto adapters = factory.EnumerateAdapterDescriptions(true);
    for (const auto& adapter : adapters) {
        if (adapter->vendorId == kNvidiaVendorId)
            return true;
    }
    return false;
}

// Faults that LogSehException reported, so that a caller can tell which of its calls
// faulted: a fault returns -1, which is also NVAPI_ERROR.
std::atomic<unsigned> g_faultsLogged{0};

// SafeCall, adding `name` to `faulted` when the call faulted.
template <typename Entry, typename... Args>
NvAPI_Status NamedSafeCall(std::vector<std::string>& faulted, const char* name, Entry entry,
                           Args&&... args) {
    const unsigned before = g_faultsLogged.load();
    const NvAPI_Status status = SafeCall(entry, std::forward<Args>(args)...);
    if (g_faultsLogged.load() != before)
        faulted.emplace_back(name);
    return status;
}

// The text NVAPI gives for `status`. The buffer is filled only by NVAPI; it is empty when
// that call fails, and terminated in every case.
std::string ErrorText(NvAPI_Status status) {
    NvAPI_ShortString text = {};
    SafeCall(NvAPI_GetErrorMessage, status, text);
    text[NVAPI_SHORT_STRING_MAX - 1] = '\0';
    return text;
}

// Handles from NvAPI_GetPhysicalGPUsFromDisplay; `count` is never more than the array.
struct DisplayGpus {
    NvPhysicalGpuHandle handles[NVAPI_MAX_PHYSICAL_GPUS] = {};
    NvU32 count = 0;

    NvAPI_Status Query(std::vector<std::string>& faulted) {
        const NvAPI_Status status =
            NamedSafeCall(faulted, "NvAPI_GetPhysicalGPUsFromDisplay",
                          NvAPI_GetPhysicalGPUsFromDisplay, kDefaultDisplay, handles, &count);
        // The count comes from the driver.
        if (count > NVAPI_MAX_PHYSICAL_GPUS)
            count = NVAPI_MAX_PHYSICAL_GPUS;
        return status;
    }
};

class NVAPIWrapperWin : public INVAPIWrapper {
public:
    NVAPIWrapperWin();

    NvU32 GetDriverVersion() const override { return m_driverVersion; }
    std::string GetDriverVersionText() const override { return m_driverVersionText; }
    uint32_t GetSystemType() const override { return m_systemType; }
    const std::vector<std::string>& GetGPUNames() const override { return m_gpuNames; }
    std::vector<std::string> GetFaultedCalls() const override { return m_faultedCalls; }

private:
    void InitGPUNames();
    void InitDriverVersion();
    void InitSystemType();

    NvU32 m_driverVersion = 0;
    std::string m_driverVersionText;
    uint32_t m_systemType = 0;
    std::vector<std::string> m_gpuNames;
    std::vector<std::string> m_faultedCalls;
};

NVAPIWrapperWin::NVAPIWrapperWin() {
    // Held until the construction ends, on every path: after NVAPI is unloaded.
    const boost::intrusive_ptr<DX::DXGIFactory> factory = DX::DXGIFactory::Create();
    m_available = true;
    m_adapterFound = NvidiaAdapterPresent(*factory);
    if (!m_adapterFound) {
        NVM_LOG_INFO << "No Nvidia video cards found";
        m_available = false;
        return;
    }
    if (NamedSafeCall(m_faultedCalls, "NvAPI_Initialize", NvAPI_Initialize) != NVAPI_OK) {
        NVM_LOG_INFO << "Can't initialize NVAPI";
        m_available = false;
        return;
    }
    NVM_LOG_INFO << "Successfully initialize NVAPI";
    InitGPUNames();
    InitDriverVersion();
    InitSystemType();
    NamedSafeCall(m_faultedCalls, "NvAPI_Unload", NvAPI_Unload);
    m_available = true;
}

void NVAPIWrapperWin::InitGPUNames() {
    DisplayGpus gpus;
    if (gpus.Query(m_faultedCalls) != NVAPI_OK)
        return;
    for (NvU32 i = 0; i < gpus.count; ++i) {
        NvAPI_ShortString name = {};
        if (NamedSafeCall(m_faultedCalls, "NvAPI_GPU_GetFullName", NvAPI_GPU_GetFullName,
                          gpus.handles[i], name) != NVAPI_OK)
            continue;
        // The name comes from the driver: never read past the buffer.
        name[NVAPI_SHORT_STRING_MAX - 1] = '\0';
        m_gpuNames.emplace_back(name);
    }
}

void NVAPIWrapperWin::InitDriverVersion() {
    NV_DISPLAY_DRIVER_VERSION version;
    std::memset(&version, 0, sizeof(version));
    version.version = NV_DISPLAY_DRIVER_VERSION_VER;
    const NvAPI_Status status =
        NamedSafeCall(m_faultedCalls, "NvAPI_GetDisplayDriverVersion",
                      NvAPI_GetDisplayDriverVersion, kDefaultDisplay, &version);
    if (status == NVAPI_OK) {
        m_driverVersion = version.drvVersion;
        m_driverVersionText = DriverVersionText(version);
        return;
    }
    NVM_LOG_ERROR << "Can't get NVidia driver version, error: " << ErrorText(status);
}

void NVAPIWrapperWin::InitSystemType() {
    DisplayGpus gpus;
    const NvAPI_Status gpusStatus = gpus.Query(m_faultedCalls);
    if (gpusStatus != NVAPI_OK) {
        NVM_LOG_ERROR << "Can't get NVidia physical GPUs from display, error: "
                      << ErrorText(gpusStatus);
        return;
    }
    NV_SYSTEM_TYPE type = static_cast<NV_SYSTEM_TYPE>(0);
    const NvAPI_Status status = NamedSafeCall(m_faultedCalls, "NvAPI_GPU_GetSystemType",
                                              NvAPI_GPU_GetSystemType, gpus.handles[0], &type);
    if (status != NVAPI_OK) {
        NVM_LOG_ERROR << "Can't get NVidia GPU type, error:" << ErrorText(status);
        return;
    }
    m_systemType = type == NV_SYSTEM_TYPE_LAPTOP ? 1 : 0;
}

}  // namespace

const std::vector<NvU32> g_badDriverVersions = {36822, 36839, 46109, 45167, 45671, 41634};

void LogSehException(const FaultReport* fault) noexcept {
    ++g_faultsLogged;
    try {
        NVM_LOG_ERROR << "SEH exception occurred. Call stack: "
                      << (fault != nullptr ? DescribeFault(*fault) : GetCallStack());
    } catch (...) {
        // Out of memory while describing the fault: the caller still gets its -1.
    }
}

INVAPIWrapper& GetNVAPIWrapper() {
    static NVAPIWrapperWin wrapper;
    return wrapper;
}

std::string GetGPUNamesString(const INVAPIWrapper& wrapper) {
    const std::vector<std::string> names = wrapper.GetGPUNames();
    if (names.empty())
        return "not found";
    std::string text;
    for (const std::string& name : names) text += name + ", ";
    text.erase(text.size() - 2);
    return text;
}

bool IsBadDriverVersion(NvU32 driverVersion) {
    if (driverVersion == 0)
        return false;
    for (const NvU32 bad : g_badDriverVersions) {
        if (driverVersion == bad)
            return true;
    }
    return false;
}

}  // namespace Zentho::Proc
