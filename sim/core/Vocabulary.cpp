// The names and values of the simulator's vocabulary, as NVIDIA's headers and drivers spell
// them.

#include "core/Vocabulary.h"

#include <ffnvcodec/dynlink_cuda.h>
#include <ffnvcodec/dynlink_cuviddec.h>

#include <cstdio>
#include <cstring>
#include <iterator>

#include "NvApi/nvml.h"

namespace GpuSim {
namespace {

namespace Nvml = Zentho::NvApi::Nvml;

struct CodeRow {
    int code;
    const char* name;
    const char* text;
};

const CodeRow kCudaCodes[] = {
#define GPUSIM_CUDA_ROW(constant, name, value, text) {value, #name, text},
    ZENTHO_CUDA_RESULTS(GPUSIM_CUDA_ROW)
#undef GPUSIM_CUDA_ROW
};

// nvmlErrorString's texts.
const CodeRow kNvmlCodes[] = {
#define GPUSIM_NVML_ROW(constant, name, value, text) {value, #name, text},
    ZENTHO_NVML_RESULTS(GPUSIM_NVML_ROW)
#undef GPUSIM_NVML_ROW
};

const CodeRow kNvencCodes[] = {
#define GPUSIM_NVENC_ROW(status) {status, #status, nullptr},
    ZENTHO_NVENC_STATUSES(GPUSIM_NVENC_ROW)
#undef GPUSIM_NVENC_ROW
};

struct NamedValue {
    const char* name;
    int value;
};

const NamedValue kCaps[] = {
    {"NUM_MAX_BFRAMES", NV_ENC_CAPS_NUM_MAX_BFRAMES},
    {"SUPPORTED_RATECONTROL_MODES", NV_ENC_CAPS_SUPPORTED_RATECONTROL_MODES},
    {"SUPPORT_FIELD_ENCODING", NV_ENC_CAPS_SUPPORT_FIELD_ENCODING},
    {"SUPPORT_MONOCHROME", NV_ENC_CAPS_SUPPORT_MONOCHROME},
    {"SUPPORT_FMO", NV_ENC_CAPS_SUPPORT_FMO},
    {"SUPPORT_QPELMV", NV_ENC_CAPS_SUPPORT_QPELMV},
    {"SUPPORT_BDIRECT_MODE", NV_ENC_CAPS_SUPPORT_BDIRECT_MODE},
    {"SUPPORT_CABAC", NV_ENC_CAPS_SUPPORT_CABAC},
    {"SUPPORT_ADAPTIVE_TRANSFORM", NV_ENC_CAPS_SUPPORT_ADAPTIVE_TRANSFORM},
    {"SUPPORT_STEREO_MVC", NV_ENC_CAPS_SUPPORT_STEREO_MVC},
    {"NUM_MAX_TEMPORAL_LAYERS", NV_ENC_CAPS_NUM_MAX_TEMPORAL_LAYERS},
    {"SUPPORT_HIERARCHICAL_PFRAMES", NV_ENC_CAPS_SUPPORT_HIERARCHICAL_PFRAMES},
    {"SUPPORT_HIERARCHICAL_BFRAMES", NV_ENC_CAPS_SUPPORT_HIERARCHICAL_BFRAMES},
    {"LEVEL_MAX", NV_ENC_CAPS_LEVEL_MAX},
    {"LEVEL_MIN", NV_ENC_CAPS_LEVEL_MIN},
    {"SEPARATE_COLOUR_PLANE", NV_ENC_CAPS_SEPARATE_COLOUR_PLANE},
    {"WIDTH_MAX", NV_ENC_CAPS_WIDTH_MAX},
    {"HEIGHT_MAX", NV_ENC_CAPS_HEIGHT_MAX},
    {"SUPPORT_TEMPORAL_SVC", NV_ENC_CAPS_SUPPORT_TEMPORAL_SVC},
    {"SUPPORT_DYN_RES_CHANGE", NV_ENC_CAPS_SUPPORT_DYN_RES_CHANGE},
    {"SUPPORT_DYN_BITRATE_CHANGE", NV_ENC_CAPS_SUPPORT_DYN_BITRATE_CHANGE},
    {"SUPPORT_DYN_FORCE_CONSTQP", NV_ENC_CAPS_SUPPORT_DYN_FORCE_CONSTQP},
    {"SUPPORT_DYN_RCMODE_CHANGE", NV_ENC_CAPS_SUPPORT_DYN_RCMODE_CHANGE},
    {"SUPPORT_SUBFRAME_READBACK", NV_ENC_CAPS_SUPPORT_SUBFRAME_READBACK},
    {"SUPPORT_CONSTRAINED_ENCODING", NV_ENC_CAPS_SUPPORT_CONSTRAINED_ENCODING},
    {"SUPPORT_INTRA_REFRESH", NV_ENC_CAPS_SUPPORT_INTRA_REFRESH},
    {"SUPPORT_CUSTOM_VBV_BUF_SIZE", NV_ENC_CAPS_SUPPORT_CUSTOM_VBV_BUF_SIZE},
    {"SUPPORT_DYNAMIC_SLICE_MODE", NV_ENC_CAPS_SUPPORT_DYNAMIC_SLICE_MODE},
    {"SUPPORT_REF_PIC_INVALIDATION", NV_ENC_CAPS_SUPPORT_REF_PIC_INVALIDATION},
    {"PREPROC_SUPPORT", NV_ENC_CAPS_PREPROC_SUPPORT},
    {"ASYNC_ENCODE_SUPPORT", NV_ENC_CAPS_ASYNC_ENCODE_SUPPORT},
    {"MB_NUM_MAX", NV_ENC_CAPS_MB_NUM_MAX},
    {"MB_PER_SEC_MAX", NV_ENC_CAPS_MB_PER_SEC_MAX},
    {"SUPPORT_YUV444_ENCODE", NV_ENC_CAPS_SUPPORT_YUV444_ENCODE},
    {"SUPPORT_LOSSLESS_ENCODE", NV_ENC_CAPS_SUPPORT_LOSSLESS_ENCODE},
    {"SUPPORT_SAO", NV_ENC_CAPS_SUPPORT_SAO},
    {"SUPPORT_MEONLY_MODE", NV_ENC_CAPS_SUPPORT_MEONLY_MODE},
    {"SUPPORT_LOOKAHEAD", NV_ENC_CAPS_SUPPORT_LOOKAHEAD},
    {"SUPPORT_TEMPORAL_AQ", NV_ENC_CAPS_SUPPORT_TEMPORAL_AQ},
    {"SUPPORT_10BIT_ENCODE", NV_ENC_CAPS_SUPPORT_10BIT_ENCODE},
    {"NUM_MAX_LTR_FRAMES", NV_ENC_CAPS_NUM_MAX_LTR_FRAMES},
    {"SUPPORT_WEIGHTED_PREDICTION", NV_ENC_CAPS_SUPPORT_WEIGHTED_PREDICTION},
    {"DYNAMIC_QUERY_ENCODER_CAPACITY", NV_ENC_CAPS_DYNAMIC_QUERY_ENCODER_CAPACITY},
    {"SUPPORT_BFRAME_REF_MODE", NV_ENC_CAPS_SUPPORT_BFRAME_REF_MODE},
    {"SUPPORT_EMPHASIS_LEVEL_MAP", NV_ENC_CAPS_SUPPORT_EMPHASIS_LEVEL_MAP},
    {"WIDTH_MIN", NV_ENC_CAPS_WIDTH_MIN},
    {"HEIGHT_MIN", NV_ENC_CAPS_HEIGHT_MIN},
    {"SUPPORT_MULTIPLE_REF_FRAMES", NV_ENC_CAPS_SUPPORT_MULTIPLE_REF_FRAMES},
    {"SUPPORT_ALPHA_LAYER_ENCODING", NV_ENC_CAPS_SUPPORT_ALPHA_LAYER_ENCODING},
    {"NUM_ENCODER_ENGINES", NV_ENC_CAPS_NUM_ENCODER_ENGINES},
    {"SINGLE_SLICE_INTRA_REFRESH", NV_ENC_CAPS_SINGLE_SLICE_INTRA_REFRESH},
    {"DISABLE_ENC_STATE_ADVANCE", NV_ENC_CAPS_DISABLE_ENC_STATE_ADVANCE},
    {"OUTPUT_RECON_SURFACE", NV_ENC_CAPS_OUTPUT_RECON_SURFACE},
    {"OUTPUT_BLOCK_STATS", NV_ENC_CAPS_OUTPUT_BLOCK_STATS},
    {"OUTPUT_ROW_STATS", NV_ENC_CAPS_OUTPUT_ROW_STATS},
};

// Codec GUIDs in the order NVENC lists them.
const NamedValue kEncodeCodecs[] = {{"h264", 0}, {"hevc", 1}, {"av1", 2}};
const GUID kEncodeCodecGuids[] = {NV_ENC_CODEC_H264_GUID, NV_ENC_CODEC_HEVC_GUID,
                                  NV_ENC_CODEC_AV1_GUID};

const NamedValue kFormats[] = {
    {"nv12", NV_ENC_BUFFER_FORMAT_NV12},
    {"yv12", NV_ENC_BUFFER_FORMAT_YV12},
    {"iyuv", NV_ENC_BUFFER_FORMAT_IYUV},
    {"yuv444", NV_ENC_BUFFER_FORMAT_YUV444},
    {"yuv420_10bit", NV_ENC_BUFFER_FORMAT_YUV420_10BIT},
    {"yuv444_10bit", NV_ENC_BUFFER_FORMAT_YUV444_10BIT},
    {"argb", NV_ENC_BUFFER_FORMAT_ARGB},
    {"argb10", NV_ENC_BUFFER_FORMAT_ARGB10},
    {"ayuv", NV_ENC_BUFFER_FORMAT_AYUV},
    {"abgr", NV_ENC_BUFFER_FORMAT_ABGR},
    {"abgr10", NV_ENC_BUFFER_FORMAT_ABGR10},
};

const NamedValue kDecodeCodecs[] = {
    {"mpeg1", cudaVideoCodec_MPEG1},       {"mpeg2", cudaVideoCodec_MPEG2},
    {"mpeg4", cudaVideoCodec_MPEG4},       {"vc1", cudaVideoCodec_VC1},
    {"h264", cudaVideoCodec_H264},         {"jpeg", cudaVideoCodec_JPEG},
    {"h264_svc", cudaVideoCodec_H264_SVC}, {"h264_mvc", cudaVideoCodec_H264_MVC},
    {"hevc", cudaVideoCodec_HEVC},         {"vp8", cudaVideoCodec_VP8},
    {"vp9", cudaVideoCodec_VP9},           {"av1", cudaVideoCodec_AV1},
};
const NamedValue kChromas[] = {{"400", cudaVideoChromaFormat_Monochrome},
                               {"420", cudaVideoChromaFormat_420},
                               {"422", cudaVideoChromaFormat_422},
                               {"444", cudaVideoChromaFormat_444}};
const NamedValue kSurfaces[] = {{"nv12", cudaVideoSurfaceFormat_NV12},
                                {"p016", cudaVideoSurfaceFormat_P016},
                                {"yuv444", cudaVideoSurfaceFormat_YUV444},
                                {"yuv444_16bit", cudaVideoSurfaceFormat_YUV444_16Bit}};

struct ProfileGuid {
    const char* codec;  // "*": every codec
    const char* name;
    GUID guid;
};
const ProfileGuid kProfileGuids[] = {
    {"*", "autoselect", NV_ENC_CODEC_PROFILE_AUTOSELECT_GUID},
    {"h264", "baseline", NV_ENC_H264_PROFILE_BASELINE_GUID},
    {"h264", "main", NV_ENC_H264_PROFILE_MAIN_GUID},
    {"h264", "high", NV_ENC_H264_PROFILE_HIGH_GUID},
    {"h264", "high444", NV_ENC_H264_PROFILE_HIGH_444_GUID},
    {"h264", "stereo", NV_ENC_H264_PROFILE_STEREO_GUID},
    {"h264", "progressive_high", NV_ENC_H264_PROFILE_PROGRESSIVE_HIGH_GUID},
    {"h264", "constrained_high", NV_ENC_H264_PROFILE_CONSTRAINED_HIGH_GUID},
    {"hevc", "main", NV_ENC_HEVC_PROFILE_MAIN_GUID},
    {"hevc", "main10", NV_ENC_HEVC_PROFILE_MAIN10_GUID},
    {"hevc", "frext", NV_ENC_HEVC_PROFILE_FREXT_GUID},
    {"av1", "main", NV_ENC_AV1_PROFILE_MAIN_GUID},
};

struct Table {
    const NamedValue* begin;
    const NamedValue* end;
};

Table TableOf(Names table) {
    switch (table) {
        case Names::NvencCap:
            return {std::begin(kCaps), std::end(kCaps)};
        case Names::EncodeCodec:
            return {std::begin(kEncodeCodecs), std::end(kEncodeCodecs)};
        case Names::InputFormat:
            return {std::begin(kFormats), std::end(kFormats)};
        case Names::DecodeCodec:
            return {std::begin(kDecodeCodecs), std::end(kDecodeCodecs)};
        case Names::Chroma:
            return {std::begin(kChromas), std::end(kChromas)};
        case Names::Surface:
            break;
    }
    return {std::begin(kSurfaces), std::end(kSurfaces)};
}

struct Codes {
    const CodeRow* begin;
    const CodeRow* end;
};

Codes CodesOf(Api api) {
    switch (api) {
        case Api::Cuda:
            return {std::begin(kCudaCodes), std::end(kCudaCodes)};
        case Api::Nvml:
            return {std::begin(kNvmlCodes), std::end(kNvmlCodes)};
        case Api::Nvenc:
            break;
    }
    return {std::begin(kNvencCodes), std::end(kNvencCodes)};
}

const CodeRow* FindCode(Api api, int code) {
    const Codes codes = CodesOf(api);
    for (const CodeRow* row = codes.begin; row != codes.end; ++row) {
        if (row->code == code)
            return row;
    }
    return nullptr;
}

bool SameGuid(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

}  // namespace

std::string ResultName(Api api, int code) {
    const CodeRow* row = FindCode(api, code);
    return row ? row->name : std::to_string(code);
}

bool ResultFromName(Api api, const std::string& name, int& code) {
    const Codes codes = CodesOf(api);
    for (const CodeRow* row = codes.begin; row != codes.end; ++row) {
        if (name == row->name) {
            code = row->code;
            return true;
        }
    }
    return false;
}

int NotSupported(Api api) {
    switch (api) {
        case Api::Cuda:
            return Cuda::kNotSupported;
        case Api::Nvml:
            return Nvml::kErrorNotSupported;
        case Api::Nvenc:
            break;
    }
    return NV_ENC_ERR_UNIMPLEMENTED;
}

const char* CudaErrorName(int code) {
    const CodeRow* row = FindCode(Api::Cuda, code);
    return row ? row->name : nullptr;
}

const char* CudaErrorString(int code) {
    const CodeRow* row = FindCode(Api::Cuda, code);
    return row ? row->text : nullptr;
}

const char* NvmlErrorString(int code) {
    const CodeRow* row = FindCode(Api::Nvml, code);
    return row ? row->text : nullptr;
}

bool ValueOf(Names table, const std::string& name, int& value) {
    const Table rows = TableOf(table);
    for (const NamedValue* row = rows.begin; row != rows.end; ++row) {
        if (name == row->name) {
            value = row->value;
            return true;
        }
    }
    return false;
}

std::string NameOf(Names table, int value) {
    const Table rows = TableOf(table);
    for (const NamedValue* row = rows.begin; row != rows.end; ++row) {
        if (row->value == value)
            return row->name;
    }
    return std::to_string(value);
}

std::string Choices(Names table) {
    const Table rows = TableOf(table);
    std::string out;
    for (const NamedValue* row = rows.begin; row != rows.end; ++row)
        out += std::string(out.empty() ? "" : ", ") + row->name;
    return out;
}

const GUID& EncodeCodecGuid(int codec) {
    return kEncodeCodecGuids[codec >= 0 && codec < 3 ? codec : 0];
}

std::string EncodeCodecName(const GUID& guid) {
    for (int codec = 0; codec < 3; ++codec) {
        if (SameGuid(kEncodeCodecGuids[codec], guid))
            return kEncodeCodecs[codec].name;
    }
    char text[40];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x", static_cast<unsigned>(guid.Data1),
                  guid.Data2, guid.Data3);
    return text;
}

bool EncodeProfileGuid(int codec, const std::string& name, GUID& guid) {
    const std::string codecName = NameOf(Names::EncodeCodec, codec);
    for (const auto& row : kProfileGuids) {
        if (name == row.name && (codecName == row.codec || std::strcmp(row.codec, "*") == 0)) {
            guid = row.guid;
            return true;
        }
    }
    return false;
}

std::string EncodeProfileChoices() {
    std::string out;
    for (const auto& row : kProfileGuids) {
        bool listed = false;
        for (const auto* earlier = kProfileGuids; earlier != &row; ++earlier)
            listed = listed || std::strcmp(earlier->name, row.name) == 0;
        if (!listed)
            out += std::string(out.empty() ? "" : ", ") + row.name;
    }
    return out;
}

}  // namespace GpuSim
