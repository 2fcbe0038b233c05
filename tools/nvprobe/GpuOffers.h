#pragma once
// What each GPU offers beyond the library's answers: the library asks NVENC about its own
// codecs and NVDEC about the codecs of its table only. Once the probe has ended nvprobe asks
// each CUDA device itself, through the libraries the probe loaded, what NVENC encodes (every
// codec GUID it lists, with its size limit and 10-bit) and what NVDEC decodes of the codecs
// outside the library's table, in each chroma format and depth the codec has. These are the
// GPU's answers, not the library's: a host that links the library does not get them. Each
// call is under the fault guard; after a fault nothing more is asked.

#include <optional>
#include <string>
#include <vector>

namespace Zentho::Nvprobe {

struct OfferedEncoder {
    // "h264", "hevc", "av1"; a GUID nvprobe has no name for as NVIDIA writes GUIDs,
    // "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in upper case
    std::string codec;
    unsigned maxWidth = 0, maxHeight = 0;
    bool tenBit = false;
};

struct OfferedDecoder {
    std::string codec;   // "hevc", "mpeg4", "vc1", "h264_svc", "h264_mvc"
    std::string chroma;  // "420", "422", "444"
    unsigned maxWidth = 0, maxHeight = 0;
    std::vector<int> bitDepths;  // the depths it decodes in that chroma format
};

// Whether a question reached the GPU and what became of it: a GPU that was asked and refused
// (no context, no session, every capability query failed or faulted) is told apart from one
// that was never asked (the library was not loaded) and from one that answered "none".
enum class OfferAnswer { NotAsked, Refused, Answered };
const char* OfferAnswerName(OfferAnswer answer);  // "not_asked", "refused", "answered"

// The call a refused question ended on, so that a person reads why: its result, or none when
// the call crashed or the library lacks it.
struct OfferRefusal {
    enum class Results { Cuda, Nvenc };  // whose result names `result` is told by
    std::string call;                    // "cuCtxCreate", "nvEncOpenEncodeSessionEx", ...
    Results results = Results::Cuda;
    std::optional<int> result;
    bool crashed = false;  // none: the entry point is missing
};

struct GpuOffer {
    int ordinal = 0;
    OfferAnswer encoder = OfferAnswer::NotAsked;  // answered: a session listed its codecs
    OfferAnswer decoder = OfferAnswer::NotAsked;  // answered: NVDEC answered a capability query
    // Where `encoder` / `decoder` is refused: the call it ended on. NVDEC, left unasked after a
    // fault in the encoder's questions, is refused with none.
    std::optional<OfferRefusal> encoderRefusal;
    std::optional<OfferRefusal> decoderRefusal;
    std::vector<OfferedEncoder> encoders;
    std::vector<OfferedDecoder> decoders;
};

// The codecs outside the library's decoder table that NVDEC is asked about.
const std::vector<std::string>& DecoderCodecsOutsideTheLibrary();

// CUDA devices 0 .. count - 1 (at most kMaxOfferedDevices), one context each; the encoder
// only when `encoder` (NVENC's library is loaded and speaks the API nvprobe opens), the
// decoder only when `decoder`.
constexpr int kMaxOfferedDevices = 16;
std::vector<GpuOffer> AskGpuOffers(int count, bool encoder, bool decoder);

}  // namespace Zentho::Nvprobe
