#pragma once
// A CUDA context that lives for one capability query.

#include "Proc/Codecs/NvidiaManager/DriverTables.h"

namespace Zentho::Proc {

// Creates a context on `device` (flags 0), current on the calling thread, and destroys
// it when the holder goes out of scope. A failed creation leaves a null context; the
// holder never throws.
class ProbeContext {
public:
    ProbeContext(const CudaFunctions* cuda, CUdevice device);
    ~ProbeContext();
    ProbeContext(const ProbeContext&) = delete;
    ProbeContext& operator=(const ProbeContext&) = delete;

    explicit operator bool() const { return m_context != nullptr; }
    CUcontext get() const { return m_context; }

private:
    const CudaFunctions* m_cuda;
    CUcontext m_context = nullptr;
};

}  // namespace Zentho::Proc
