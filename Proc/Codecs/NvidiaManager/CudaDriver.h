#pragma once
// The CUDA subsystem's inside: loading the CUDA driver with the visible-device fallback,
// and how the facade handed to the host is built.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Proc/Codecs/NvidiaManager/Cuda.h"
#include "Proc/Codecs/NvidiaManager/DriverTypes.h"

namespace Zentho::Proc {

// A facade that forwards every ICuda operation to the entry point of `functions`, which
// it borrows and which must outlive it. Throws boost::wrapexcept<ProcException>, with the
// description "Cuda lb is not loaded yet" and the call stack, when `functions` is null.
std::unique_ptr<ICuda> MakeCudaFacade(CudaFunctions* functions);

// The state that loading the CUDA driver leaves: the table, flags and version reader of
// the last attempt (no reader when it did not find cuDriverGetVersion).
struct CudaDriver {
    CudaFunctions* cuda = nullptr;  // null when the last attempt could not load the library
    bool loaded = false;            // the last attempt loaded the library
    bool initialized = false;       // the last attempt's cuInit(0) succeeded
    // Reads the driver API version; true when cuDriverGetVersion succeeded.
    std::function<bool(int*)> driverGetVersion;
    std::optional<int> cuInitResult;  // what the last cuInit(0) of the loading answered
    std::vector<std::string> visibleDevicesTried;  // the fallback's values, in the order set
};

// One attempt over `driver`: loads the library (replacing an earlier attempt's), finds
// cuDriverGetVersion in the table (ERROR "Can't GetProcAddress cuDriverGetVersion\n" without it)
// and initialises CUDA. True when all three worked.
bool LoadCudaDriver(CudaDriver& driver);

// The values LoadCudaDriverWithFallback gives CUDA_VISIBLE_DEVICES, in its order: 0, 1,
// "0,1", 2 and "0,1,2".
std::vector<std::string> VisibleDevicesFallback();

// LoadCudaDriver, and when it fails, again with CUDA_VISIBLE_DEVICES set to each value of
// VisibleDevicesFallback() in turn until an attempt works, logging each step. The variable keeps
// the last value set. The result of the last attempt.
bool LoadCudaDriverWithFallback(CudaDriver& driver);

}  // namespace Zentho::Proc
