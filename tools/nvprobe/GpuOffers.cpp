// Each GPU asked through the driver libraries the probe loaded: a context, an encoder
// session, the codec GUIDs and their limits, and NVDEC's capability answers.

#include "GpuOffers.h"

#include <ffnvcodec/dynlink_cuda.h>
#include <ffnvcodec/dynlink_cuviddec.h>
#include <ffnvcodec/nvEncodeAPI.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "GuardedCalls.h"
#include "NvencSessionParams.h"
#include "Platform.h"

namespace Zentho::Nvprobe {
namespace {

// Builds one GpuOffer per CUDA device tried, by calling the driver directly. AskGpuOffers looks up
// the entry points, then takes each ordinal through device, context, AskEncoder, AskDecoder and
// context teardown. Driver calls go through a single GuardedCalls whose fault flag all devices
// share, so the first fault makes later questions fail and ends the loop. A failure is stored in
// the offer as an OfferRefusal built from the call just made, so it has to be recorded before the
// next call is asked.
typedef NVENCSTATUS NVENCAPI CreateInstanceFn(NV_ENCODE_API_FUNCTION_LIST* functionList);

// Looked up once per AskGpuOffers run. A null createInstance or decoderCaps means that engine is
// not asked, because the caller left it out or the lookup gave nothing, and its answer stays
// NotAsked.
struct Entries {
    tcuDeviceGet* get = nullptr;
    tcuCtxCreate_v2* create = nullptr;
    tcuCtxDestroy_v2* destroy = nullptr;
    CreateInstanceFn* createInstance = nullptr;
    tcuvidGetDecoderCaps* decoderCaps = nullptr;
};

// The cast checks nothing, so Fn has to match the signature and calling convention of the function
// called `name`.
template <typename Fn>
Fn* Entry(DriverLibrary library, const char* name) {
    return reinterpret_cast<Fn*>(LoadedEntryPoint(library, name));
}

struct EncodeCodec {
    const char* name;
    GUID guid;
};
// Table order is output order: AskEncoder reports these codecs in this sequence, whatever order
// the driver lists them in.
const EncodeCodec kEncodeCodecs[] = {{"h264", NV_ENC_CODEC_H264_GUID},
                                     {"hevc", NV_ENC_CODEC_HEVC_GUID},
                                     {"av1", NV_ENC_CODEC_AV1_GUID}};

// The codecs of cudaVideoCodec outside the library's decoder table, each with the chroma
// formats and depths its bitstreams can carry: nothing that cannot exist is asked about.
// HEVC's range extensions carry 4:2:2 and 4:4:4 at up to 12 bits; the others are 8-bit 4:2:0.
struct DecodeCodec {
    const char* name;
    cudaVideoCodec codec;
    std::vector<cudaVideoChromaFormat> chromas;
    std::vector<int> depths;
};
const DecodeCodec kDecodeCodecs[] = {
    {"hevc",
     cudaVideoCodec_HEVC,
     {cudaVideoChromaFormat_420, cudaVideoChromaFormat_422, cudaVideoChromaFormat_444},
     {8, 10, 12}},
    {"mpeg4", cudaVideoCodec_MPEG4, {cudaVideoChromaFormat_420}, {8}},
    {"vc1", cudaVideoCodec_VC1, {cudaVideoChromaFormat_420}, {8}},
    {"h264_svc", cudaVideoCodec_H264_SVC, {cudaVideoChromaFormat_420}, {8}},
    {"h264_mvc", cudaVideoCodec_H264_MVC, {cudaVideoChromaFormat_420}, {8}},
};

const char* ChromaName(cudaVideoChromaFormat chroma) {
    switch (chroma) {
        case cudaVideoChromaFormat_422:
            return "422";
        case cudaVideoChromaFormat_444:
            return "444";
        default:
            break;
    }
    return "420";
}

// A GUID is 16 bytes without padding (4 + 2 + 2 + 8), so comparing raw bytes compares exactly its
// fields.
bool SameGuid(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

// A GUID in the form NVIDIA's headers write it, upper case as the registry has it.
std::string GuidText(const GUID& guid) {
    // 32 hex digits, 4 hyphens and 2 braces make 38 characters, so 40 bytes hold the text and its
    // terminator.
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
                  guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
    return text;
}

std::string EncodeCodecName(const GUID& guid) {
    for (const EncodeCodec& codec : kEncodeCodecs)
        if (SameGuid(guid, codec.guid))
            return codec.name;
    return GuidText(guid);
}

// The refusal of the call `asker` just made, or of one the library lacks.
OfferRefusal Refusal(const char* call, OfferRefusal::Results results, const GuardedCalls& asker,
                     bool present = true) {
    OfferRefusal refusal;
    refusal.call = call;
    refusal.results = results;
    // After a fault LastResult still holds an earlier call's value, so only the crash is noted.
    // With `present` false no call was made, and neither field is set.
    if (present && asker.Faulted())
        refusal.crashed = true;
    else if (present)
        refusal.result = asker.LastResult();
    return refusal;
}

OfferRefusal NvencRefusal(const char* call, const GuardedCalls& asker, bool present = true) {
    return Refusal(call, OfferRefusal::Results::Nvenc, asker, present);
}

// More GUIDs than any encoder lists; the list is read no further.
constexpr uint32_t kMaxGuids = 64;

// A missing entry point, a refusal and an earlier fault all give 0, so callers cannot tell them
// from a limit the driver reports as 0.
int Cap(const NV_ENCODE_API_FUNCTION_LIST& nvenc, void* encoder, const GUID& codec, NV_ENC_CAPS cap,
        GuardedCalls& asker) {
    NV_ENC_CAPS_PARAM param = {};
    param.version = NV_ENC_CAPS_PARAM_VER;
    param.capsToQuery = cap;
    int value = 0;
    if (!nvenc.nvEncGetEncodeCaps ||
        !asker.Ask([&] { return nvenc.nvEncGetEncodeCaps(encoder, codec, &param, &value); }))
        return 0;
    return value;
}

// Expects offer.encoder to come in as Refused; it becomes Answered only once the GUID list is read
// or the count is 0. Failures before a session is open return at once, while later ones run on to
// the end so that the session is still destroyed, unless the driver faulted. A fault in a
// capability query leaves the answer Answered, with the remaining limits at 0.
void AskEncoder(const Entries& cuda, CUcontext context, GuardedCalls& asker, GpuOffer& offer) {
    auto nvenc = std::make_unique<NV_ENCODE_API_FUNCTION_LIST>();
    nvenc->version = NV_ENCODE_API_FUNCTION_LIST_VER;
    if (!asker.Ask([&] { return cuda.createInstance(nvenc.get()); })) {
        offer.encoderRefusal = NvencRefusal("NvEncodeAPICreateInstance", asker);
        return;
    }
    // Both are checked before opening, so that no session is opened without a way to close it.
    if (!nvenc->nvEncOpenEncodeSessionEx || !nvenc->nvEncDestroyEncoder) {
        offer.encoderRefusal = NvencRefusal(
            nvenc->nvEncOpenEncodeSessionEx ? "nvEncDestroyEncoder" : "nvEncOpenEncodeSessionEx",
            asker, false);
        return;
    }
    NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS params = CudaSessionParams(context);
    void* encoder = nullptr;
    if (!asker.Ask([&] { return nvenc->nvEncOpenEncodeSessionEx(&params, &encoder); }) ||
        !encoder) {
        offer.encoderRefusal = NvencRefusal("nvEncOpenEncodeSessionEx", asker);
        return;
    }
    uint32_t count = 0;
    std::vector<GUID> guids;
    if (!nvenc->nvEncGetEncodeGUIDCount || !nvenc->nvEncGetEncodeGUIDs) {
        offer.encoderRefusal = NvencRefusal(
            nvenc->nvEncGetEncodeGUIDCount ? "nvEncGetEncodeGUIDs" : "nvEncGetEncodeGUIDCount",
            asker, false);
    } else if (!asker.Ask([&] { return nvenc->nvEncGetEncodeGUIDCount(encoder, &count); })) {
        offer.encoderRefusal = NvencRefusal("nvEncGetEncodeGUIDCount", asker);
    } else {
        guids.resize(std::min(count, kMaxGuids));
        uint32_t written = 0;
        const auto capacity = static_cast<uint32_t>(guids.size());
        // A count of none is the answer: there is no list to ask for.
        if (capacity == 0 || asker.Ask([&] {
                return nvenc->nvEncGetEncodeGUIDs(encoder, guids.data(), capacity, &written);
            })) {
            offer.encoder = OfferAnswer::Answered;
        } else {
            offer.encoderRefusal = NvencRefusal("nvEncGetEncodeGUIDs", asker);
            // A failed call may have changed `written`; zeroing it empties the list, so no codec
            // is asked about.
            written = 0;
        }
        // Keeps only what the driver filled: with capacity 3 and `written` 2 the third, still
        // zeroed, GUID is dropped. The min stops a larger `written` from growing the list with
        // empty GUIDs.
        guids.resize(std::min(written, capacity));
    }
    // The known codecs first, in nvprobe's order, then any other GUID in the driver's order.
    std::vector<GUID> asked;
    // If the driver lists hevc, an unnamed GUID and h264, `asked` becomes h264, hevc, the unnamed
    // one. The second loop also drops repeats.
    for (const EncodeCodec& codec : kEncodeCodecs)
        if (std::any_of(guids.begin(), guids.end(),
                        [&](const GUID& guid) { return SameGuid(guid, codec.guid); }))
            asked.push_back(codec.guid);
    for (const GUID& guid : guids)
        if (std::none_of(asked.begin(), asked.end(),
                         [&](const GUID& seen) { return SameGuid(guid, seen); }))
            asked.push_back(guid);
    for (const GUID& guid : asked) {
        OfferedEncoder offered;
        offered.codec = EncodeCodecName(guid);
        // Clamping before the cast keeps a negative value such as -1 from becoming 4294967295.
        offered.maxWidth = static_cast<unsigned>(
            std::max(0, Cap(*nvenc, encoder, guid, NV_ENC_CAPS_WIDTH_MAX, asker)));
        offered.maxHeight = static_cast<unsigned>(
            std::max(0, Cap(*nvenc, encoder, guid, NV_ENC_CAPS_HEIGHT_MAX, asker)));
        offered.tenBit = Cap(*nvenc, encoder, guid, NV_ENC_CAPS_SUPPORT_10BIT_ENCODE, asker) > 0;
        offer.encoders.push_back(offered);
    }
    // The session has to go before its context, which AskGpuOffers destroys after this returns.
    if (!asker.Faulted())
        asker.Ask([&] { return nvenc->nvEncDestroyEncoder(encoder); });
}

// cuvidGetDecoderCaps takes no context and works on the thread's current one, which cuCtxCreate
// has set. There is one query per codec, chroma format and depth: 9 for hevc (3 x 3) and 1 for
// each other codec, 13 a device unless a fault stops them.
void AskDecoder(const Entries& cuda, GuardedCalls& asker, GpuOffer& offer) {
    for (const DecodeCodec& codec : kDecodeCodecs) {
        for (const cudaVideoChromaFormat chroma : codec.chromas) {
            OfferedDecoder offered;
            offered.codec = codec.name;
            offered.chroma = ChromaName(chroma);
            for (const int depth : codec.depths) {
                CUVIDDECODECAPS caps;
                // The struct carries both question and answer, so it is cleared each time to keep
                // the previous depth's answer out.
                std::memset(&caps, 0, sizeof caps);
                caps.eCodecType = codec.codec;
                caps.eChromaFormat = chroma;
                // The field counts the bits above 8: depth 8 gives 0, 10 gives 2 and 12 gives 4.
                caps.nBitDepthMinus8 = static_cast<unsigned>(depth - 8);
                if (!asker.Ask([&] { return cuda.decoderCaps(&caps); })) {
                    // Until a query is answered, each failure replaces the refusal before it; the
                    // first answer clears it for good. A depth that fails after that is just left
                    // out.
                    if (offer.decoder != OfferAnswer::Answered)
                        offer.decoderRefusal =
                            Refusal("cuvidGetDecoderCaps", OfferRefusal::Results::Cuda, asker);
                    continue;
                }
                offer.decoder = OfferAnswer::Answered;
                offer.decoderRefusal.reset();
                // "Not supported" is an answer too, which is why the state is set before this
                // test.
                if (caps.bIsSupported != 1)
                    continue;
                offered.bitDepths.push_back(depth);
                // The largest size over the supported depths, so a single depth may have a lower
                // limit.
                offered.maxWidth = std::max(offered.maxWidth, caps.nMaxWidth);
                offered.maxHeight = std::max(offered.maxHeight, caps.nMaxHeight);
            }
            if (!offered.bitDepths.empty())
                offer.decoders.push_back(offered);
        }
    }
}

}  // namespace

const char* OfferAnswerName(OfferAnswer answer) {
    switch (answer) {
        case OfferAnswer::Refused:
            return "refused";
        case OfferAnswer::Answered:
            return "answered";
        case OfferAnswer::NotAsked:
            break;
    }
    return "not_asked";
}

const std::vector<std::string>& DecoderCodecsOutsideTheLibrary() {
    static const std::vector<std::string> codecs = [] {
        std::vector<std::string> names;
        for (const DecodeCodec& codec : kDecodeCodecs) names.push_back(codec.name);
        return names;
    }();
    return codecs;
}

// Empty when `count` is 0 or less, when a CUDA entry point is missing or when neither engine's is
// there. Otherwise each device tried gets an offer, refused ones included. A fault makes its
// device the last in the list, so the result can be shorter than `count`.
std::vector<GpuOffer> AskGpuOffers(int count, bool encoder, bool decoder) {
    Entries cuda;
    cuda.get = Entry<tcuDeviceGet>(DriverLibrary::Cuda, "cuDeviceGet");
    cuda.create = Entry<tcuCtxCreate_v2>(DriverLibrary::Cuda, "cuCtxCreate_v2");
    cuda.destroy = Entry<tcuCtxDestroy_v2>(DriverLibrary::Cuda, "cuCtxDestroy_v2");
    if (encoder)
        cuda.createInstance =
            Entry<CreateInstanceFn>(DriverLibrary::Nvenc, "NvEncodeAPICreateInstance");
    if (decoder)
        cuda.decoderCaps =
            Entry<tcuvidGetDecoderCaps>(DriverLibrary::Nvcuvid, "cuvidGetDecoderCaps");
    std::vector<GpuOffer> offers;
    if (!cuda.get || !cuda.create || !cuda.destroy || (!cuda.createInstance && !cuda.decoderCaps))
        return offers;
    GuardedCalls asker;
    for (int ordinal = 0; ordinal < std::min(count, kMaxOfferedDevices) && !asker.Faulted();
         ++ordinal) {
        GpuOffer offer;
        offer.ordinal = ordinal;
        CUdevice device = 0;
        CUcontext context = nullptr;
        // Refused until an answer comes: a device without a context refuses every question.
        if (cuda.createInstance)
            offer.encoder = OfferAnswer::Refused;
        if (cuda.decoderCaps)
            offer.decoder = OfferAnswer::Refused;
        const bool gotDevice =
            asker.Ask([&] { return static_cast<int>(cuda.get(&device, ordinal)); });
        if (gotDevice &&
            asker.Ask([&] { return static_cast<int>(cuda.create(&context, 0, device)); }) &&
            context) {
            if (cuda.createInstance)
                AskEncoder(cuda, context, asker, offer);
            // After a fault in the encoder's questions NVDEC is not asked: it stays refused
            // without a call of its own to blame.
            if (cuda.decoderCaps && !asker.Faulted())
                AskDecoder(cuda, asker, offer);
            // A driver that faulted may be in any state: its context is left as it is.
            if (!asker.Faulted())
                asker.Ask([&] { return static_cast<int>(cuda.destroy(context)); });
        } else {
            // Without a context neither engine can be asked: both end on the same call.
            const OfferRefusal refusal = Refusal(gotDevice ? "cuCtxCreate" : "cuDeviceGet",
                                                 OfferRefusal::Results::Cuda, asker);
            if (cuda.createInstance)
                offer.encoderRefusal = refusal;
            if (cuda.decoderCaps)
                offer.decoderRefusal = refusal;
        }
        offers.push_back(std::move(offer));
    }
    return offers;
}

}  // namespace Zentho::Nvprobe
