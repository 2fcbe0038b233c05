#pragma once
// Driver information from NVAPI: GPU names, display driver version, system type. NVAPI
// is loaded only while the single wrapper is built; every call runs under SafeCall.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "NvApi/nvapi.h"
#include "Proc/Codecs/NvidiaManager/FaultGuard.h"

namespace Zentho::Proc {

class INVAPIWrapper {
public:
    virtual ~INVAPIWrapper() = default;
    virtual NvU32 GetDriverVersion() const = 0;
    virtual uint32_t GetSystemType() const = 0;
    virtual const std::vector<std::string>& GetGPUNames() const = 0;

    // An NVIDIA display adapter was found and NVAPI initialised.
    bool IsAvailable() const { return m_available; }

protected:
    bool m_available = true;
};

// Writes "SEH exception occurred. Call stack: " with the current call stack, at ERROR.
void LogSehException();

// Calls `entry` with `args`, returning its status, or -1 after LogSehException when the
// call faults. Nothing leaves SafeCall.
template <typename Entry, typename... Args>
NvAPI_Status SafeCall(Entry entry, Args&&... args) {
    NvAPI_Status status = NVAPI_ERROR;
    if (!RunGuarded([&] { status = entry(std::forward<Args>(args)...); })) {
        LogSehException();
        return -1;
    }
    return status;
}

// The process-wide wrapper, built on the first call.
INVAPIWrapper& GetNVAPIWrapper();

// The GPU names joined with ", ", or "not found" for none.
std::string GetGPUNamesString(const INVAPIWrapper& wrapper);

// Display driver versions (major * 100 + minor) known to be bad for video.
extern const std::vector<NvU32> g_badDriverVersions;

// The driver version is one of g_badDriverVersions; never for 0 (no version known).
bool IsBadDriverVersion(NvU32 driverVersion);

}  // namespace Zentho::Proc
