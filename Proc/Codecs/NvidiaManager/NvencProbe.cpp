// NVENC probing: loading the encoder library, encoder sessions and per-device
// capabilities.

#include "Proc/Codecs/NvidiaManager/NvencProbe.h"
#include "Proc/Codecs/NvidiaManager/DriverTables.h"

#include <algorithm>
#include <cstring>

#include "Proc/Codecs/NvidiaManager/LogRecord.h"

namespace Zentho::Proc {
namespace {

// The manager speaks NVENC API 12.1; the driver must offer at least that.
static_assert(NVENCAPI_VERSION == 0x0100000Cu);
static_assert(NV_ENCODE_API_FUNCTION_LIST_VER == 0x7102000Cu);
static_assert(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER == 0x7101000Cu);
static_assert(NV_ENC_CAPS_PARAM_VER == 0x7101000Cu);

// NvEncodeAPIGetMaxSupportedVersion answers (major << 4) | minor.
constexpr uint32_t kRequiredMaxVersion = (NVENCAPI_MAJOR_VERSION << 4) | NVENCAPI_MINOR_VERSION;
static_assert(kRequiredMaxVersion == 193);

bool SameGuid(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

void NoteContextFailed(ProbeOutcome* outcome, const ProbeContext& context) {
    if (!outcome)
        return;
    outcome->contextFailed = true;
    outcome->contextResult = context.Result();
}

void NoteSessionFailed(ProbeOutcome* outcome, const NvencSession& session) {
    if (!outcome)
        return;
    outcome->sessionFailed = true;
    if (!session.HasInstance())
        outcome->instanceFailed = true;
    // The last refusal wins: the probe asks the chosen device last, after scoring the
    // others, and the reason of a missing encoder is that device's.
    outcome->sessionStatus = session.OpenStatus();
}

// One capability of `codec`; false when the driver refuses (or offers no query at all).
bool QueryCaps(const NvencSession& session, const GUID& codec, NV_ENC_CAPS caps, int& answer) {
    answer = 0;
    const auto query = session.Functions().nvEncGetEncodeCaps;
    if (!query)
        return false;
    NV_ENC_CAPS_PARAM param = {};
    param.version = NV_ENC_CAPS_PARAM_VER;
    param.capsToQuery = caps;
    return query(session.Encoder(), codec, &param, &answer) == NV_ENC_SUCCESS;
}

}  // namespace

NvencSession::NvencSession(const NvencFunctions* nvenc, CUcontext context)
    : m_functions(std::make_unique<NV_ENCODE_API_FUNCTION_LIST>()) {
    m_functions->version = NV_ENCODE_API_FUNCTION_LIST_VER;
    if (nvenc->NvEncodeAPICreateInstance(m_functions.get()) != NV_ENC_SUCCESS) {
        NVM_LOG_ERROR << "Failed to create NVENC instance";
        return;
    }
    m_instance = true;

    NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS params = {};
    params.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
    params.deviceType = NV_ENC_DEVICE_TYPE_CUDA;
    params.device = context;
    params.apiVersion = NVENCAPI_VERSION;
    // A list without the open call, or a success without a handle, gives no session
    // either; both are logged like a refusal so that a closed session always says why.
    // Read as an int at once: a driver may return a value the enumeration does not hold.
    const auto open = m_functions->nvEncOpenEncodeSessionEx;
    const int status = open ? static_cast<int>(open(&params, &m_encoder)) : NV_ENC_SUCCESS;
    if (status != NV_ENC_SUCCESS)
        m_openStatus = status;
    if (!open || status != NV_ENC_SUCCESS || !m_encoder) {
        m_encoder = nullptr;
        NVM_LOG_ERROR << "Failed to open NVENC session";
    }
}

NvencSession::~NvencSession() {
    if (m_encoder && m_functions->nvEncDestroyEncoder)
        m_functions->nvEncDestroyEncoder(m_encoder);
}

std::vector<GUID> GetEncodeGuids(const NvencSession& session) {
    const NV_ENCODE_API_FUNCTION_LIST& functions = session.Functions();
    uint32_t count = 0;
    if (!functions.nvEncGetEncodeGUIDCount || !functions.nvEncGetEncodeGUIDs ||
        functions.nvEncGetEncodeGUIDCount(session.Encoder(), &count) != NV_ENC_SUCCESS ||
        count == 0) {
        NVM_LOG_ERROR << "No encoder GUIDs found";
        return {};
    }

    // The driver writes at most the capacity we pass; whatever count it returns, only
    // the entries that fit are read.
    std::vector<GUID> guids(std::min(count, kMaxEncodeGuids));
    const auto capacity = static_cast<uint32_t>(guids.size());
    if (functions.nvEncGetEncodeGUIDs(session.Encoder(), guids.data(), capacity, &count) !=
        NV_ENC_SUCCESS) {
        NVM_LOG_ERROR << "No encoder GUIDs found";
        return {};
    }
    guids.resize(std::min(count, capacity));
    return guids;
}

std::optional<Conf::FrameRestriction> GetMaxFrameSize(const NvencSession& session,
                                                      const GUID& codec) {
    int width = 0;
    if (!QueryCaps(session, codec, NV_ENC_CAPS_WIDTH_MAX, width))
        return std::nullopt;
    int height = 0;
    if (!QueryCaps(session, codec, NV_ENC_CAPS_HEIGHT_MAX, height))
        return std::nullopt;
    return Conf::FrameRestriction{0, static_cast<uint32_t>(width), 0,
                                  static_cast<uint32_t>(height)};
}

bool Supports10BitEncode(const NvencSession& session, const GUID& codec) {
    int answer = 0;
    return QueryCaps(session, codec, NV_ENC_CAPS_SUPPORT_10BIT_ENCODE, answer) && answer > 0;
}

std::set<std::string> ProbeEncoderCodecs(const CudaFunctions* cuda, const NvencFunctions* nvenc,
                                         CUdevice device, const EncoderCodecGuids& codecs,
                                         ProbeOutcome* outcome) {
    std::set<std::string> supported;
    if (!cuda || !nvenc)
        return supported;

    const ProbeContext context(cuda, device);
    if (!context) {
        NVM_LOG_WARNING << "Creating of cuda context failed. NVENC is unavailable.";
        NoteContextFailed(outcome, context);
        return supported;
    }
    const NvencSession session(nvenc, context.get());
    if (!session.IsOpen()) {
        NoteSessionFailed(outcome, session);
        return supported;
    }

    const std::vector<GUID> listed = GetEncodeGuids(session);
    if (outcome)
        outcome->encodeGuidsListed = listed.size();
    for (const GUID& reported : listed) {
        for (const auto& [codec, guid] : codecs) {
            if (SameGuid(guid, reported))
                supported.insert(codec);
        }
    }
    return supported;
}

void ProbeEncoderCapabilities(const CudaFunctions* cuda, const NvencFunctions* nvenc,
                              CUdevice device, const EncoderCodecGuids& codecs,
                              std::map<std::string, Conf::FrameRestriction>& restrictions,
                              std::map<std::string, bool>& tenBit, ProbeOutcome* outcome) {
    if (!cuda || !nvenc)
        return;

    const ProbeContext context(cuda, device);
    if (!context) {
        NVM_LOG_WARNING << "Creating of cuda context failed during NVENC capabilities query.";
        NoteContextFailed(outcome, context);
        return;
    }
    const NvencSession session(nvenc, context.get());
    if (!session.IsOpen()) {
        NoteSessionFailed(outcome, session);
        return;
    }

    for (const GUID& reported : GetEncodeGuids(session)) {
        for (const auto& [codec, guid] : codecs) {
            if (!SameGuid(guid, reported))
                continue;
            if (const auto size = GetMaxFrameSize(session, guid))
                restrictions[codec] = *size;
            tenBit[codec] = Supports10BitEncode(session, guid);
        }
    }
}

EncoderLibrary LoadEncoderLibrary(bool cudaInitialized, NvencFunctions* current) {
    EncoderLibrary library;
    library.nvenc = current;
    if (!cudaInitialized) {
        NVM_LOG_WARNING << "CUDA is not supported, NVENC encoder check impossible.";
        return library;
    }
    if (!LoadNvencFunctions(library.nvenc))
        return library;

    uint32_t version = 0;
    if (library.nvenc->NvEncodeAPIGetMaxSupportedVersion(&version) != NV_ENC_SUCCESS) {
        NVM_LOG_ERROR << "Failed to get max API version\n";
        return library;
    }
    library.maxVersion = version;
    NVM_LOG_INFO << "Loaded NVENC version " << (version >> 4) << "." << (version & 0xFu);
    if (version >= kRequiredMaxVersion) {
        library.usable = true;
        return library;
    }
    NVM_LOG_ERROR << "Driver does not support the required NVENC API version";
    return library;
}

}  // namespace Zentho::Proc
