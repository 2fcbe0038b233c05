// Fake libnvidia-encode.so.1: NVENC instances, encoder sessions on CUDA contexts and the
// capability queries, answering from the profile. Built twice: the variant with
// GPUSIM_NO_MAX_VERSION stands for a driver without NvEncodeAPIGetMaxSupportedVersion.

#include <ffnvcodec/dynlink_cuda.h>
#include <ffnvcodec/nvEncodeAPI.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

#include "core/Runtime.h"
#include "fakes/FakeExport.h"

using GpuSim::Api;
using GpuSim::Call;
using GpuSim::Entry;

namespace {

const GUID kPresetGuids[] = {NV_ENC_PRESET_P1_GUID, NV_ENC_PRESET_P2_GUID, NV_ENC_PRESET_P3_GUID,
                             NV_ENC_PRESET_P4_GUID, NV_ENC_PRESET_P5_GUID, NV_ENC_PRESET_P6_GUID,
                             NV_ENC_PRESET_P7_GUID};

bool SameGuid(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

// An NVENC version word: major in bits 0-7, minor in bits 24-27, a structure's own version in
// bits 16-23, and 0x7 in bits 28-30 for structures.
struct Version {
    unsigned major, minor, structure;
    bool marked;
};

Version Decode(std::uint32_t word) {
    return {word & 0xffu, (word >> 24) & 0xfu, (word >> 16) & 0xffu, ((word >> 28) & 0x7u) == 0x7u};
}

std::string Shown(const Version& v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor);
}

// The driver accepts every API version up to its own maximum.
bool WithinMax(const Version& v) {
    const GpuSim::Profile* profile = GpuSim::CurrentProfile();
    if (!profile)
        return false;
    return v.major < profile->nvencMaxMajor ||
           (v.major == profile->nvencMaxMajor && v.minor <= profile->nvencMaxMinor);
}

bool StructOk(std::uint32_t word, unsigned structure) {
    const Version v = Decode(word);
    return v.marked && v.structure == structure && WithinMax(v);
}

NVENCSTATUS S(int code) {
    return static_cast<NVENCSTATUS>(code);
}

std::uint64_t IdOf(void* encoder) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(encoder));
}

// The session behind an encoder handle and its GPU, or an error code.
int Session(Call& call, void* encoder, const GpuSim::Gpu** gpu) {
    const std::uint64_t id = IdOf(encoder);
    call.Arg("session", static_cast<unsigned long long>(id));
    GpuSim::SessionInfo info;
    if (!encoder || !GpuSim::FindSession(id, &info))
        return NV_ENC_ERR_INVALID_ENCODERDEVICE;
    // A session whose CUDA context was destroyed under it has no device any more.
    if (!GpuSim::FindContext(info.context, nullptr))
        return NV_ENC_ERR_INVALID_DEVICE;
    *gpu = &GpuSim::CurrentProfile()->gpus[static_cast<size_t>(info.gpu)];
    return NV_ENC_SUCCESS;
}

// The codec a session offers under a GUID, or null: per-codec queries on any other GUID fail
// with NV_ENC_ERR_INVALID_PARAM.
const GpuSim::NvencCodec* Offered(const GpuSim::Gpu& gpu, const GUID& guid) {
    for (const auto& codec : gpu.nvenc.codecs) {
        if (SameGuid(codec.guid, guid))
            return &codec;
    }
    return nullptr;
}

// Shared opening of every per-session query: faults, session, codec. A query answers at once
// when Done(): with its error, or with an injected result, whatever that is (success too),
// and then touches nothing, since neither the session nor the codec need exist.
struct Query {
    Call call;
    const GpuSim::Fault* fault = nullptr;
    const GpuSim::Gpu* gpu = nullptr;
    const GpuSim::NvencCodec* codec = nullptr;
    int error = NV_ENC_SUCCESS;
    bool injected = false;

    // `key`/`value`: one more argument for the journal and for faults to match on.
    Query(Entry entry, void* encoder, const GUID* guid, const char* key = nullptr,
          const std::string& value = std::string())
        : call(entry) {
        if (guid)
            call.Arg("codec", GpuSim::EncodeCodecName(*guid));
        if (key)
            call.Arg(key, value);
        error = Session(call, encoder, &gpu);
        fault = call.Inject();
        if (fault && fault->kind == GpuSim::FaultKind::Error) {
            error = fault->result;
            injected = true;
            return;
        }
        if (error == NV_ENC_SUCCESS && guid) {
            codec = Offered(*gpu, *guid);
            if (!codec)
                error = NV_ENC_ERR_INVALID_PARAM;
        }
    }
    bool Done() const { return injected || error != NV_ENC_SUCCESS; }
    bool Count() const { return fault && fault->kind == GpuSim::FaultKind::Count; }
    NVENCSTATUS Return(int code) { return S(call.Return(code)); }
};

template <typename T>
NVENCSTATUS WriteList(Query& q, const std::vector<T>& items, T* array, std::uint32_t size,
                      std::uint32_t* count) {
    if (q.Done())
        return q.Return(q.error);
    if (!array || !count)
        return q.Return(NV_ENC_ERR_INVALID_PTR);
    // A driver writes no more than the caller's array holds.
    const std::uint32_t n = std::min<std::uint32_t>(size, static_cast<std::uint32_t>(items.size()));
    for (std::uint32_t i = 0; i < n; ++i) array[i] = items[i];
    *count = q.Count() ? static_cast<std::uint32_t>(q.fault->value) : n;
    q.call.Arg("size", size).Arg("count", *count);
    return q.Return(NV_ENC_SUCCESS);
}

NVENCSTATUS WriteCount(Query& q, std::uint32_t value, std::uint32_t* count) {
    if (q.Done())
        return q.Return(q.error);
    if (!count)
        return q.Return(NV_ENC_ERR_INVALID_PTR);
    *count = q.Count() ? static_cast<std::uint32_t>(q.fault->value) : value;
    q.call.Arg("count", *count);
    return q.Return(NV_ENC_SUCCESS);
}

// --- the function list ----------------------------------------------------------------------

NVENCSTATUS NVENCAPI OpenEncodeSessionEx(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS* params,
                                         void** encoder) {
    Call call(Entry::nvEncOpenEncodeSessionEx);
    std::uint64_t contextId = 0;
    if (params) {
        contextId = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(params->device));
        call.Hex("version", params->version)
            .Arg("device_type", static_cast<int>(params->deviceType))
            .Arg("ctx", static_cast<unsigned long long>(contextId))
            .Arg("api", Shown(Decode(params->apiVersion)));
    }
    if (const auto early = call.Enter())
        return S(*early);
    if (!params || !encoder)
        return S(call.Return(NV_ENC_ERR_INVALID_PTR));
    *encoder = nullptr;
    if (!StructOk(params->version, 1) || !WithinMax(Decode(params->apiVersion)) ||
        Decode(params->apiVersion).structure != 0) {
        return S(call.Return(NV_ENC_ERR_INVALID_VERSION));
    }
    if (params->deviceType != NV_ENC_DEVICE_TYPE_CUDA) {
        return S(call.Return(NV_ENC_ERR_UNSUPPORTED_DEVICE));
    }
    if (!params->device)
        return S(call.Return(NV_ENC_ERR_INVALID_PTR));
    GpuSim::ContextInfo context;
    if (!GpuSim::FindContext(contextId, &context))
        return S(call.Return(NV_ENC_ERR_INVALID_DEVICE));
    const GpuSim::Gpu& gpu = GpuSim::CurrentProfile()->gpus[static_cast<size_t>(context.gpu)];
    if (!gpu.hasNvenc)
        return S(call.Return(NV_ENC_ERR_UNSUPPORTED_DEVICE));
    if (gpu.nvenc.openSession != NV_ENC_SUCCESS)
        return S(call.Return(gpu.nvenc.openSession));
    // Other processes' sessions count against the same limit.
    if (gpu.nvenc.maxSessions > 0 &&
        gpu.nvenc.sessionsInUse + GpuSim::SessionsOnGpu(context.gpu) >= gpu.nvenc.maxSessions) {
        return S(call.Return(NV_ENC_ERR_OUT_OF_MEMORY));
    }
    GpuSim::SessionInfo info;
    info.context = contextId;
    info.gpu = context.gpu;
    info.apiMajor = Decode(params->apiVersion).major;
    info.apiMinor = Decode(params->apiVersion).minor;
    const std::uint64_t id = GpuSim::NewSession(info);
    *encoder = reinterpret_cast<void*>(static_cast<std::uintptr_t>(id));
    call.Arg("session", static_cast<unsigned long long>(id));
    return S(call.Return(NV_ENC_SUCCESS));
}

NVENCSTATUS NVENCAPI DestroyEncoder(void* encoder) {
    Call call(Entry::nvEncDestroyEncoder);
    const std::uint64_t id = IdOf(encoder);
    call.Arg("session", static_cast<unsigned long long>(id));
    GpuSim::SessionInfo info;
    const bool known = encoder && GpuSim::FindSession(id, &info);
    if (known) {
        call.Arg("ctx", static_cast<unsigned long long>(info.context))
            .Arg("ctx_alive", GpuSim::FindContext(info.context, nullptr) ? "yes" : "no");
    }
    if (const auto early = call.Enter())
        return S(*early);
    if (!known)
        return S(call.Return(NV_ENC_ERR_INVALID_ENCODERDEVICE));
    GpuSim::DestroySession(id);
    return S(call.Return(NV_ENC_SUCCESS));
}

NVENCSTATUS NVENCAPI GetEncodeGUIDCount(void* encoder, std::uint32_t* count) {
    Query q(Entry::nvEncGetEncodeGUIDCount, encoder, nullptr);
    return WriteCount(q, q.gpu ? static_cast<std::uint32_t>(q.gpu->nvenc.codecs.size()) : 0, count);
}

NVENCSTATUS NVENCAPI GetEncodeGUIDs(void* encoder, GUID* guids, std::uint32_t size,
                                    std::uint32_t* count) {
    Query q(Entry::nvEncGetEncodeGUIDs, encoder, nullptr);
    std::vector<GUID> list;
    if (q.gpu) {
        for (const auto& codec : q.gpu->nvenc.codecs) list.push_back(codec.guid);
    }
    std::string names;
    for (const auto& guid : list)
        names += (names.empty() ? "" : ",") + GpuSim::EncodeCodecName(guid);
    q.call.Arg("guids", names);
    return WriteList(q, list, guids, size, count);
}

NVENCSTATUS NVENCAPI GetEncodeProfileGUIDCount(void* encoder, GUID codec, std::uint32_t* count) {
    Query q(Entry::nvEncGetEncodeProfileGUIDCount, encoder, &codec);
    return WriteCount(q, q.codec ? static_cast<std::uint32_t>(q.codec->profiles.size()) : 0, count);
}

NVENCSTATUS NVENCAPI GetEncodeProfileGUIDs(void* encoder, GUID codec, GUID* guids,
                                           std::uint32_t size, std::uint32_t* count) {
    Query q(Entry::nvEncGetEncodeProfileGUIDs, encoder, &codec);
    return WriteList(q, q.codec ? q.codec->profiles : std::vector<GUID>(), guids, size, count);
}

NVENCSTATUS NVENCAPI GetInputFormatCount(void* encoder, GUID codec, std::uint32_t* count) {
    Query q(Entry::nvEncGetInputFormatCount, encoder, &codec);
    return WriteCount(q, q.codec ? static_cast<std::uint32_t>(q.codec->inputFormats.size()) : 0,
                      count);
}

NVENCSTATUS NVENCAPI GetInputFormats(void* encoder, GUID codec, NV_ENC_BUFFER_FORMAT* formats,
                                     std::uint32_t size, std::uint32_t* count) {
    Query q(Entry::nvEncGetInputFormats, encoder, &codec);
    return WriteList(q, q.codec ? q.codec->inputFormats : std::vector<NV_ENC_BUFFER_FORMAT>(),
                     formats, size, count);
}

NVENCSTATUS NVENCAPI GetEncodeCaps(void* encoder, GUID codec, NV_ENC_CAPS_PARAM* param,
                                   int* value) {
    Query q(Entry::nvEncGetEncodeCaps, encoder, &codec, "cap",
            param ? GpuSim::NameOf(GpuSim::Names::NvencCap, static_cast<int>(param->capsToQuery))
                  : "<null>");
    if (q.Done())
        return q.Return(q.error);
    if (!param || !value)
        return q.Return(NV_ENC_ERR_INVALID_PTR);
    if (!StructOk(param->version, 1))
        return q.Return(NV_ENC_ERR_INVALID_VERSION);
    if (param->capsToQuery < 0 || param->capsToQuery >= NV_ENC_CAPS_EXPOSED_COUNT) {
        return q.Return(NV_ENC_ERR_INVALID_PARAM);
    }
    auto it = q.codec->caps.find(static_cast<int>(param->capsToQuery));
    *value = it == q.codec->caps.end() ? 0 : it->second;
    q.call.Arg("value", *value);
    return q.Return(NV_ENC_SUCCESS);
}

NVENCSTATUS NVENCAPI GetEncodePresetCount(void* encoder, GUID codec, std::uint32_t* count) {
    Query q(Entry::nvEncGetEncodePresetCount, encoder, &codec);
    return WriteCount(q, static_cast<std::uint32_t>(std::size(kPresetGuids)), count);
}

NVENCSTATUS NVENCAPI GetEncodePresetGUIDs(void* encoder, GUID codec, GUID* guids,
                                          std::uint32_t size, std::uint32_t* count) {
    Query q(Entry::nvEncGetEncodePresetGUIDs, encoder, &codec);
    return WriteList(q, std::vector<GUID>(std::begin(kPresetGuids), std::end(kPresetGuids)), guids,
                     size, count);
}

NVENCSTATUS NVENCAPI GetEncodePresetConfig(void* encoder, GUID codec, GUID, NV_ENC_PRESET_CONFIG*) {
    Query q(Entry::nvEncGetEncodePresetConfig, encoder, &codec);
    return q.Return(q.Done() ? q.error : NV_ENC_ERR_UNIMPLEMENTED);
}

NVENCSTATUS NVENCAPI GetEncodePresetConfigEx(void* encoder, GUID codec, GUID, NV_ENC_TUNING_INFO,
                                             NV_ENC_PRESET_CONFIG*) {
    Query q(Entry::nvEncGetEncodePresetConfigEx, encoder, &codec);
    return q.Return(q.Done() ? q.error : NV_ENC_ERR_UNIMPLEMENTED);
}

const char* NVENCAPI GetLastErrorString(void*) {
    return "";
}

// The encoding data path is not simulated: every other entry of the function list lands on
// one of these.
#define GPUSIM_NVENC_UNMODELLED(X)  \
    X(nvEncOpenEncodeSession)       \
    X(nvEncInitializeEncoder)       \
    X(nvEncCreateInputBuffer)       \
    X(nvEncDestroyInputBuffer)      \
    X(nvEncCreateBitstreamBuffer)   \
    X(nvEncDestroyBitstreamBuffer)  \
    X(nvEncEncodePicture)           \
    X(nvEncLockBitstream)           \
    X(nvEncUnlockBitstream)         \
    X(nvEncLockInputBuffer)         \
    X(nvEncUnlockInputBuffer)       \
    X(nvEncGetEncodeStats)          \
    X(nvEncGetSequenceParams)       \
    X(nvEncRegisterAsyncEvent)      \
    X(nvEncUnregisterAsyncEvent)    \
    X(nvEncMapInputResource)        \
    X(nvEncUnmapInputResource)      \
    X(nvEncInvalidateRefFrames)     \
    X(nvEncRegisterResource)        \
    X(nvEncUnregisterResource)      \
    X(nvEncReconfigureEncoder)      \
    X(nvEncCreateMVBuffer)          \
    X(nvEncDestroyMVBuffer)         \
    X(nvEncRunMotionEstimationOnly) \
    X(nvEncSetIOCudaStreams)        \
    X(nvEncGetSequenceParamEx)      \
    X(nvEncRestoreEncoderState)     \
    X(nvEncLookaheadPicture)

#define GPUSIM_NVENC_STUB(field)                          \
    NVENCSTATUS NVENCAPI Stub_##field() {                 \
        return S(GpuSim::Unmodelled(Api::Nvenc, #field)); \
    }
GPUSIM_NVENC_UNMODELLED(GPUSIM_NVENC_STUB)
#undef GPUSIM_NVENC_STUB

template <typename Field>
void Set(Field& field, NVENCSTATUS(NVENCAPI* stub)()) {
    field = reinterpret_cast<Field>(reinterpret_cast<void*>(stub));
}

__attribute__((constructor)) void Loaded() {
#ifdef GPUSIM_NO_MAX_VERSION
    GpuSim::Event("load",
                  "library=" LIBRARY_NAME("libnvidia-encode.so.1") " variant=no-max-version");
#else
    GpuSim::Event("load", "library=" LIBRARY_NAME("libnvidia-encode.so.1"));
#endif
    GpuSim::CountLoad("nvenc", LIBRARY_NAME("libnvidia-encode.so.1"));
}

__attribute__((destructor)) void Unloaded() {
    GpuSim::Event("unload", "library=" LIBRARY_NAME("libnvidia-encode.so.1"));
}

}  // namespace

FAKE_EXPORT NVENCSTATUS NVENCAPI NvEncodeAPICreateInstance(NV_ENCODE_API_FUNCTION_LIST* list) {
    Call call(Entry::NvEncodeAPICreateInstance);
    if (list)
        call.Hex("version", list->version).Arg("api", Shown(Decode(list->version)));
    if (const auto early = call.Enter())
        return S(*early);
    const GpuSim::Profile* profile = GpuSim::CurrentProfile();
    if (!profile)
        return S(call.Return(NV_ENC_ERR_NO_ENCODE_DEVICE));
    if (!list)
        return S(call.Return(NV_ENC_ERR_INVALID_PTR));
    if (!StructOk(list->version, 2))
        return S(call.Return(NV_ENC_ERR_INVALID_VERSION));
    if (profile->nvencCreateInstance != NV_ENC_SUCCESS) {
        return S(call.Return(profile->nvencCreateInstance));
    }
    list->nvEncOpenEncodeSessionEx = OpenEncodeSessionEx;
    list->nvEncDestroyEncoder = DestroyEncoder;
    list->nvEncGetEncodeGUIDCount = GetEncodeGUIDCount;
    list->nvEncGetEncodeGUIDs = GetEncodeGUIDs;
    list->nvEncGetEncodeProfileGUIDCount = GetEncodeProfileGUIDCount;
    list->nvEncGetEncodeProfileGUIDs = GetEncodeProfileGUIDs;
    list->nvEncGetInputFormatCount = GetInputFormatCount;
    list->nvEncGetInputFormats = GetInputFormats;
    list->nvEncGetEncodeCaps = GetEncodeCaps;
    list->nvEncGetEncodePresetCount = GetEncodePresetCount;
    list->nvEncGetEncodePresetGUIDs = GetEncodePresetGUIDs;
    list->nvEncGetEncodePresetConfig = GetEncodePresetConfig;
    list->nvEncGetEncodePresetConfigEx = GetEncodePresetConfigEx;
    list->nvEncGetLastErrorString = GetLastErrorString;
#define GPUSIM_NVENC_SET_STUB(field) Set(list->field, Stub_##field);
    GPUSIM_NVENC_UNMODELLED(GPUSIM_NVENC_SET_STUB)
#undef GPUSIM_NVENC_SET_STUB
    return S(call.Return(NV_ENC_SUCCESS));
}

#ifndef GPUSIM_NO_MAX_VERSION
FAKE_EXPORT NVENCSTATUS NVENCAPI NvEncodeAPIGetMaxSupportedVersion(std::uint32_t* version) {
    Call call(Entry::NvEncodeAPIGetMaxSupportedVersion);
    if (const auto early = call.Enter())
        return S(*early);
    const GpuSim::Profile* profile = GpuSim::CurrentProfile();
    if (!profile)
        return S(call.Return(NV_ENC_ERR_NO_ENCODE_DEVICE));
    if (!version)
        return S(call.Return(NV_ENC_ERR_INVALID_PTR));
    *version = (profile->nvencMaxMajor << 4) | profile->nvencMaxMinor;
    call.Arg("version",
             std::to_string(profile->nvencMaxMajor) + "." + std::to_string(profile->nvencMaxMinor));
    return S(call.Return(NV_ENC_SUCCESS));
}
#endif
