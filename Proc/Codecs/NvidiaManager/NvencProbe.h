#pragma once
// NVENC: the scoped encoder session, the per-session capability queries and the
// per-device probes built on them.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <ffnvcodec/nvEncodeAPI.h>

#include "Conf/FrameRestriction.h"
#include "Proc/Codecs/NvidiaManager/DriverTypes.h"
#include "Proc/Codecs/NvidiaManager/GpuCatalogue.h"
#include "Proc/Codecs/NvidiaManager/ProbeContext.h"

namespace Zentho::Proc {

// Never more GUIDs are read from one session than this. NVENC knows a handful of codecs;
// a count beyond this is a broken driver, and sizing a list from it could exhaust memory.
inline constexpr uint32_t kMaxEncodeGuids = 64;

// One NVENC encoder session on the caller's CUDA context, closed when the holder goes
// out of scope (which must be before that context is destroyed). Failures are logged,
// never thrown; only memory exhaustion escapes.
class NvencSession {
public:
    // `nvenc` is a loaded table; `context` is a live context, current on this thread.
    NvencSession(const NvencFunctions* nvenc, CUcontext context);
    ~NvencSession();
    NvencSession(const NvencSession&) = delete;
    NvencSession& operator=(const NvencSession&) = delete;

    // An encoder handle was obtained.
    bool IsOpen() const { return m_encoder != nullptr; }
    // NvEncodeAPICreateInstance filled the function list (the session may still be closed).
    bool HasInstance() const { return m_instance; }
    // What nvEncOpenEncodeSessionEx returned when it refused (an NVENCSTATUS, or any other
    // value a driver answers); none when the session is open, when it was never called (no
    // instance, or a list without it), or when it answered success without a handle.
    std::optional<int> OpenStatus() const { return m_openStatus; }
    // The list NvEncodeAPICreateInstance filled (zeroed apart from its version when that
    // call failed).
    const NV_ENCODE_API_FUNCTION_LIST& Functions() const { return *m_functions; }
    void* Encoder() const { return m_encoder; }

private:
    std::unique_ptr<NV_ENCODE_API_FUNCTION_LIST> m_functions;
    void* m_encoder = nullptr;
    bool m_instance = false;
    std::optional<int> m_openStatus;
};

// The codec GUIDs an open session reports, in the driver's order, at most
// kMaxEncodeGuids of them. Empty, with the ERROR "No encoder GUIDs found", when the count
// fails or is 0, or the list call fails.
std::vector<GUID> GetEncodeGuids(const NvencSession& session);

// {0, maximum width, 0, maximum height} for `codec`, the driver's signed answers stored
// unchanged in the unsigned fields; none when either query fails (the height is not asked
// after a failed width query).
std::optional<Conf::FrameRestriction> GetMaxFrameSize(const NvencSession& session,
                                                      const GUID& codec);

// The 10-bit query succeeds and answers more than 0.
bool Supports10BitEncode(const NvencSession& session, const GUID& codec);

// The identifiers of `codecs` whose GUID NVENC reports on `device`. Empty without a
// table (silently), without a context (WARNING "Creating of cuda context failed. NVENC is
// unavailable."), or without an open session or GUIDs (their ERROR lines).
// A failed context or session is also noted in `outcome` when one is given.
std::set<std::string> ProbeEncoderCodecs(const CudaFunctions* cuda, const NvencFunctions* nvenc,
                                         CUdevice device, const EncoderCodecGuids& codecs,
                                         ProbeOutcome* outcome = nullptr);

// For every codec of `codecs` that NVENC reports on `device`: its maximum frame size into
// `restrictions` (left as it was when a size query fails) and its 10-bit support into
// `tenBit`. Changes nothing without a table, a context (WARNING "Creating of cuda context
// failed during NVENC capabilities query."), an open session or GUIDs.
void ProbeEncoderCapabilities(const CudaFunctions* cuda, const NvencFunctions* nvenc,
                              CUdevice device, const EncoderCodecGuids& codecs,
                              std::map<std::string, Conf::FrameRestriction>& restrictions,
                              std::map<std::string, bool>& tenBit, ProbeOutcome* outcome = nullptr);

// What loading the NVENC library found.
struct EncoderLibrary {
    NvencFunctions* nvenc = nullptr;     // the table; null when the library is not loaded
    bool usable = false;                 // the driver offers NVENC API 12.1 or later
    std::optional<uint32_t> maxVersion;  // NvEncodeAPIGetMaxSupportedVersion's answer
};

// Loads the NVENC library and checks that its driver offers the API version the manager
// speaks, logging why not. Without an initialised CUDA driver only the WARNING "CUDA is not
// supported, NVENC encoder check impossible." is written and `current` comes back as it is.
// A loaded table stays loaded also when its version is refused.
EncoderLibrary LoadEncoderLibrary(bool cudaInitialized, NvencFunctions* current);

}  // namespace Zentho::Proc
