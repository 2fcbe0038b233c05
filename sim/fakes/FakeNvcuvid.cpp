// Fake libnvcuvid.so.1: NVDEC capability queries and decoder objects, answering from the
// profile for the GPU of the calling thread's current CUDA context. Built twice: the variant
// with GPUSIM_NO_DECODER_CAPS stands for a driver too old to have cuvidGetDecoderCaps.

#include <ffnvcodec/dynlink_cuda.h>
#include <ffnvcodec/dynlink_cuviddec.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/Runtime.h"
#include "fakes/FakeExport.h"

using GpuSim::Api;
using GpuSim::Call;
using GpuSim::Entry;

namespace {

using GpuSim::Cuda::kInvalidContext;
using GpuSim::Cuda::kInvalidHandle;
using GpuSim::Cuda::kInvalidValue;
using GpuSim::Cuda::kNotInitialized;
using GpuSim::Cuda::kNotSupported;
using GpuSim::Cuda::kSuccess;

CUresult R(int code) {
    return static_cast<CUresult>(code);
}

const GpuSim::NvdecEntry* FindEntry(const GpuSim::Gpu& gpu, int codec, int chroma, int depth) {
    for (const auto& entry : gpu.nvdec) {
        if (entry.codec == codec && entry.chroma == chroma &&
            std::find(entry.bitDepths.begin(), entry.bitDepths.end(), depth) !=
                entry.bitDepths.end()) {
            return &entry;
        }
    }
    return nullptr;
}

// The GPU of the current context, or an error code.
int CurrentGpu(const GpuSim::Gpu** gpu, std::uint64_t* context) {
    const GpuSim::Profile* profile = GpuSim::CurrentProfile();
    if (!profile)
        return kNotInitialized;
    GpuSim::ContextInfo info;
    if (!GpuSim::CurrentContext(context, &info))
        return kInvalidContext;
    *gpu = &profile->gpus[static_cast<size_t>(info.gpu)];
    return kSuccess;
}

__attribute__((constructor)) void Loaded() {
#ifdef GPUSIM_NO_DECODER_CAPS
    GpuSim::Event("load", "library=" LIBRARY_NAME("libnvcuvid.so.1") " variant=no-decoder-caps");
#else
    GpuSim::Event("load", "library=" LIBRARY_NAME("libnvcuvid.so.1"));
#endif
    GpuSim::CountLoad("nvcuvid", LIBRARY_NAME("libnvcuvid.so.1"));
}

__attribute__((destructor)) void Unloaded() {
    GpuSim::Event("unload", "library=" LIBRARY_NAME("libnvcuvid.so.1"));
}

}  // namespace

#ifndef GPUSIM_NO_DECODER_CAPS
FAKE_EXPORT CUresult CUDAAPI cuvidGetDecoderCaps(CUVIDDECODECAPS* caps) {
    Call call(Entry::cuvidGetDecoderCaps);
    if (caps) {
        call.Arg("codec", static_cast<int>(caps->eCodecType))
            .Arg("chroma", static_cast<int>(caps->eChromaFormat))
            .Arg("depth", caps->nBitDepthMinus8 + 8);
    }
    if (const auto early = call.Enter())
        return R(*early);
    if (!caps)
        return R(call.Return(kInvalidValue));
    const GpuSim::Gpu* gpu = nullptr;
    if (const int rc = CurrentGpu(&gpu, nullptr))
        return R(call.Return(rc));
    const GpuSim::NvdecEntry* entry =
        FindEntry(*gpu, static_cast<int>(caps->eCodecType), static_cast<int>(caps->eChromaFormat),
                  static_cast<int>(caps->nBitDepthMinus8) + 8);
    // The driver answers every combination; an unsupported one says so in bIsSupported.
    caps->bIsSupported = entry ? 1 : 0;
    caps->nNumNVDECs = entry ? static_cast<unsigned char>(gpu->nvdecEngines) : 0;
    caps->nOutputFormatMask = entry ? static_cast<unsigned short>(entry->outputMask) : 0;
    caps->nMaxWidth = entry ? entry->maxWidth : 0;
    caps->nMaxHeight = entry ? entry->maxHeight : 0;
    caps->nMaxMBCount = entry ? entry->maxMbCount : 0;
    caps->nMinWidth = entry ? static_cast<unsigned short>(entry->minWidth) : 0;
    caps->nMinHeight = entry ? static_cast<unsigned short>(entry->minHeight) : 0;
    caps->bIsHistogramSupported = 0;
    call.Arg("supported", static_cast<int>(caps->bIsSupported));
    if (entry) {
        call.Arg("min_width", entry->minWidth)
            .Arg("min_height", entry->minHeight)
            .Arg("max_width", entry->maxWidth)
            .Arg("max_height", entry->maxHeight)
            .Hex("output_mask", entry->outputMask);
    }
    return R(call.Return(kSuccess));
}
SAME_TYPE(cuvidGetDecoderCaps, tcuvidGetDecoderCaps);
#endif

FAKE_EXPORT CUresult CUDAAPI cuvidCreateDecoder(CUvideodecoder* decoder,
                                                CUVIDDECODECREATEINFO* info) {
    Call call(Entry::cuvidCreateDecoder);
    if (info) {
        call.Arg("codec", static_cast<int>(info->CodecType))
            .Arg("chroma", static_cast<int>(info->ChromaFormat))
            .Arg("depth", static_cast<unsigned long>(info->bitDepthMinus8 + 8))
            .Arg("width", static_cast<unsigned long>(info->ulWidth))
            .Arg("height", static_cast<unsigned long>(info->ulHeight));
    }
    if (const auto early = call.Enter())
        return R(*early);
    if (!decoder || !info)
        return R(call.Return(kInvalidValue));
    const GpuSim::Gpu* gpu = nullptr;
    std::uint64_t context = 0;
    if (const int rc = CurrentGpu(&gpu, &context))
        return R(call.Return(rc));
    const GpuSim::NvdecEntry* entry =
        FindEntry(*gpu, static_cast<int>(info->CodecType), static_cast<int>(info->ChromaFormat),
                  static_cast<int>(info->bitDepthMinus8) + 8);
    if (!entry || info->ulWidth < entry->minWidth || info->ulWidth > entry->maxWidth ||
        info->ulHeight < entry->minHeight || info->ulHeight > entry->maxHeight ||
        !(entry->outputMask & (1u << static_cast<unsigned>(info->OutputFormat)))) {
        return R(call.Return(kNotSupported));
    }
    const std::uint64_t id = GpuSim::NewDecoder(context);
    *decoder = reinterpret_cast<CUvideodecoder>(static_cast<std::uintptr_t>(id));
    call.Arg("decoder", static_cast<unsigned long long>(id));
    return R(call.Return(kSuccess));
}
SAME_TYPE(cuvidCreateDecoder, tcuvidCreateDecoder);

FAKE_EXPORT CUresult CUDAAPI cuvidDestroyDecoder(CUvideodecoder decoder) {
    Call call(Entry::cuvidDestroyDecoder);
    const std::uint64_t id = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(decoder));
    call.Arg("decoder", static_cast<unsigned long long>(id));
    if (const auto early = call.Enter())
        return R(*early);
    return R(call.Return(GpuSim::DestroyDecoder(id) ? kSuccess : kInvalidHandle));
}
SAME_TYPE(cuvidDestroyDecoder, tcuvidDestroyDecoder);
