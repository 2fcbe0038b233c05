#pragma once
// Driver information from NVAPI: GPU names, display driver version, system type. NVAPI
// is loaded only while the single wrapper is built; every call runs under SafeCall.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "NvApi/nvapi.h"
#include "Proc/Codecs/NvidiaManager/FaultGuard.h"

namespace Zentho::Proc {

class INVAPIWrapper {
public:
    virtual ~INVAPIWrapper() = default;
    // The display driver's version as major * 100 + minor; 0 when it is not known.
    virtual NvU32 GetDriverVersion() const = 0;
    // The display driver's version as the driver writes it ("535.104.05"); empty when it
    // is not known.
    virtual std::string GetDriverVersionText() const { return {}; }
    // 1 for a laptop, 0 for anything else or when it is not known.
    virtual uint32_t GetSystemType() const = 0;
    // Full names of the GPUs of the default display, in NVAPI's handle order.
    virtual const std::vector<std::string>& GetGPUNames() const = 0;
    // The NVAPI calls inside which the driver faulted while the wrapper was built, in order;
    // SafeCall contained each.
    virtual std::vector<std::string> GetFaultedCalls() const { return {}; }

    // An NVIDIA display adapter was found and NVAPI initialised.
    bool IsAvailable() const { return m_available; }
    // The adapter scan found an NVIDIA display adapter (whether NVAPI then worked or not).
    bool AdapterFound() const { return m_adapterFound; }

protected:
    bool m_available = true;
    bool m_adapterFound = false;
};

// The version text of a driver-version answer: what the platform's NVAPI gives besides
// the number (NvApiWrapperLinux.cpp and its Windows twin).
std::string DriverVersionText(const NV_DISPLAY_DRIVER_VERSION& version);

// Writes "SEH exception occurred. Call stack: " at ERROR, followed by where the fault
// happened (DescribeFault), or for a C++ exception (`fault` null) by the current call
// stack. Never throws.
void LogSehException(const FaultReport* fault = nullptr) noexcept;

// Calls `entry` with `args`, returning its status. A hardware fault inside the call
// (see RunGuarded) or an exception thrown by it gives -1 after LogSehException. Only
// running out of memory before the call, in SafeCall's own set-up, leaves SafeCall (as
// std::bad_alloc), so that it reaches the caller of the probe as it is.
template <typename Entry, typename... Args>
NvAPI_Status SafeCall(Entry entry, Args&&... args) {
    NvAPI_Status status = NVAPI_ERROR;
    const std::function<void()> call = [&] { status = entry(std::forward<Args>(args)...); };
    FaultReport fault;
    try {
        if (RunGuarded(call, &fault))
            return status;
    } catch (...) {
        LogSehException();
        return -1;
    }
    LogSehException(&fault);
    return -1;
}

// The process-wide wrapper, built on the first call (thread-safe; a construction that
// throws is tried again by the next call).
INVAPIWrapper& GetNVAPIWrapper();

// The GPU names joined with ", ", or "not found" for none.
std::string GetGPUNamesString(const INVAPIWrapper& wrapper);

// Display driver versions (major * 100 + minor) known to be bad for video.
extern const std::vector<NvU32> g_badDriverVersions;

// The driver version is one of g_badDriverVersions; never for 0 (no version known).
bool IsBadDriverVersion(NvU32 driverVersion);

}  // namespace Zentho::Proc
