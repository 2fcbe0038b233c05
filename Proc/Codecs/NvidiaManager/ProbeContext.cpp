// Scoped CUDA context for one capability query.

#include "Proc/Codecs/NvidiaManager/ProbeContext.h"
#include "Proc/Codecs/NvidiaManager/DriverTables.h"

namespace Zentho::Proc {

ProbeContext::ProbeContext(const CudaFunctions* cuda, CUdevice device) : m_cuda(cuda) {
    CUcontext context = nullptr;
    // Read as an int at once: a driver may return a value the enumeration does not hold.
    m_result = static_cast<int>(m_cuda->cuCtxCreate(&context, 0, device));
    if (m_result == CUDA_SUCCESS)
        m_context = context;
}

ProbeContext::~ProbeContext() {
    if (m_context)
        m_cuda->cuCtxDestroy(m_context);
}

}  // namespace Zentho::Proc
