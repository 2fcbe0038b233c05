#pragma once
// A CUDA context that lives for one capability query.

#include <optional>
#include <set>
#include <string>

#include "Proc/Codecs/NvidiaManager/DriverTypes.h"

namespace Zentho::Proc {

// What kept one capability probe from asking the driver, kept for the record of the whole
// probe run. A probe only ever sets these flags, so one outcome can gather several probes;
// the session status is the last one's.
struct ProbeOutcome {
    bool contextFailed = false;                       // no CUDA context could be created
    std::optional<int> contextResult;                 // what the last refusal was told
    bool sessionFailed = false;                       // no NVENC encoder session could be opened
    bool instanceFailed = false;                      // NvEncodeAPICreateInstance refused
    std::set<std::string> decoderRestrictionsProbed;  // codecs whose limits NVDEC answered
    // What the last session that could not be opened was told by nvEncOpenEncodeSessionEx
    // (an NVENCSTATUS); none when that call was missing or answered success without a
    // handle.
    std::optional<int> sessionStatus;
    // What the last cuvidGetDecoderCaps that failed returned.
    std::optional<int> decoderCapsResult;
    // How many codec GUIDs the last encoder session listed.
    std::optional<size_t> encodeGuidsListed;
};

// `from` added to `into`, as if its probes had run after those of `into`.
void MergeOutcome(ProbeOutcome& into, const ProbeOutcome& from);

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
    // What cuCtxCreate answered (a CUresult, or any other value a driver returns).
    int Result() const { return m_result; }

private:
    const CudaFunctions* m_cuda;
    CUcontext m_context = nullptr;
    int m_result = CUDA_SUCCESS;
};

}  // namespace Zentho::Proc
