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

void MergeOutcome(ProbeOutcome& into, const ProbeOutcome& from) {
    into.contextFailed = into.contextFailed || from.contextFailed;
    into.instanceFailed = into.instanceFailed || from.instanceFailed;
    into.decoderRestrictionsProbed.insert(from.decoderRestrictionsProbed.begin(),
                                          from.decoderRestrictionsProbed.end());
    if (from.sessionFailed) {
        into.sessionFailed = true;
        into.sessionStatus = from.sessionStatus;
    }
    if (from.contextResult)
        into.contextResult = from.contextResult;
    if (from.decoderCapsResult)
        into.decoderCapsResult = from.decoderCapsResult;
    if (from.encodeGuidsListed)
        into.encodeGuidsListed = from.encodeGuidsListed;
}

ProbeContext::~ProbeContext() {
    if (m_context)
        m_cuda->cuCtxDestroy(m_context);
}

}  // namespace Zentho::Proc
