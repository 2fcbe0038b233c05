#pragma once
// NVENC: the scoped encoder session and the per-session capability queries.

#include <memory>
#include <optional>
#include <vector>

#include "Conf/FrameRestriction.h"
#include "Proc/Codecs/NvidiaManager/DriverTables.h"

namespace Zentho::Proc {

// One NVENC encoder session on the caller's CUDA context, closed when the holder goes
// out of scope (before that context is destroyed). Failures are logged, never thrown.
class NvencSession {
public:
    NvencSession(const NvencFunctions* nvenc, CUcontext context);
    ~NvencSession();
    NvencSession(const NvencSession&) = delete;
    NvencSession& operator=(const NvencSession&) = delete;

    bool IsOpen() const { return m_encoder != nullptr; }
    const NV_ENCODE_API_FUNCTION_LIST& Functions() const { return *m_functions; }
    void* Encoder() const { return m_encoder; }

private:
    std::unique_ptr<NV_ENCODE_API_FUNCTION_LIST> m_functions;
    void* m_encoder = nullptr;
};

// The codec GUIDs the encoder reports, in the driver's order; empty on failure.
std::vector<GUID> GetEncodeGuids(const NvencSession& session);
// {0, maximum width, 0, maximum height}, or none when either query fails.
std::optional<Conf::FrameRestriction> GetMaxFrameSize(const NvencSession& session, const GUID& codec);
bool Supports10BitEncode(const NvencSession& session, const GUID& codec);

}  // namespace Zentho::Proc
