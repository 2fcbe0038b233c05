// Profile reading and validation, and the result-code tables every fake library answers with.

#include "core/Profile.h"

#include <ffnvcodec/dynlink_cuda.h>
#include <ffnvcodec/dynlink_cuviddec.h>
#include <ffnvcodec/nvEncodeAPI.h>
#include <nlohmann/json.hpp>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace GpuSim {
namespace {

using nlohmann::json;

struct CodeRow {
    int code;
    const char* name;
    const char* text;
};

// Names and texts as NVIDIA's driver reports them (cuGetErrorName / cuGetErrorString).
const CodeRow kCudaCodes[] = {
    {0, "CUDA_SUCCESS", "no error"},
    {1, "CUDA_ERROR_INVALID_VALUE", "invalid argument"},
    {2, "CUDA_ERROR_OUT_OF_MEMORY", "out of memory"},
    {3, "CUDA_ERROR_NOT_INITIALIZED", "initialization error"},
    {4, "CUDA_ERROR_DEINITIALIZED", "driver shutting down"},
    {34, "CUDA_ERROR_STUB_LIBRARY", "CUDA driver is a stub library"},
    {46, "CUDA_ERROR_DEVICE_UNAVAILABLE", "CUDA-capable device(s) is/are busy or unavailable"},
    {100, "CUDA_ERROR_NO_DEVICE", "no CUDA-capable device is detected"},
    {101, "CUDA_ERROR_INVALID_DEVICE", "invalid device ordinal"},
    {102, "CUDA_ERROR_DEVICE_NOT_LICENSED", "device doesn't have valid Grid license"},
    {200, "CUDA_ERROR_INVALID_IMAGE", "device kernel image is invalid"},
    {201, "CUDA_ERROR_INVALID_CONTEXT", "invalid device context"},
    {205, "CUDA_ERROR_MAP_FAILED", "mapping of buffer object failed"},
    {206, "CUDA_ERROR_UNMAP_FAILED", "unmapping of buffer object failed"},
    {209, "CUDA_ERROR_NO_BINARY_FOR_GPU",
     "no kernel image is available for execution on the device"},
    {211, "CUDA_ERROR_NOT_MAPPED", "resource not mapped"},
    {216, "CUDA_ERROR_CONTEXT_ALREADY_IN_USE",
     "exclusive-thread device already in use by a different thread"},
    {304, "CUDA_ERROR_OPERATING_SYSTEM", "OS call failed or operation not supported on this OS"},
    {400, "CUDA_ERROR_INVALID_HANDLE", "invalid resource handle"},
    {401, "CUDA_ERROR_ILLEGAL_STATE", "the operation cannot be performed in the present state"},
    {500, "CUDA_ERROR_NOT_FOUND", "named symbol not found"},
    {600, "CUDA_ERROR_NOT_READY", "device not ready"},
    {700, "CUDA_ERROR_ILLEGAL_ADDRESS", "an illegal memory access was encountered"},
    {708, "CUDA_ERROR_PRIMARY_CONTEXT_ACTIVE", "primary context active"},
    {709, "CUDA_ERROR_CONTEXT_IS_DESTROYED", "context is destroyed"},
    {800, "CUDA_ERROR_NOT_PERMITTED", "operation not permitted"},
    {801, "CUDA_ERROR_NOT_SUPPORTED", "operation not supported"},
    {802, "CUDA_ERROR_SYSTEM_NOT_READY", "system not yet initialized"},
    {803, "CUDA_ERROR_SYSTEM_DRIVER_MISMATCH",
     "system has unsupported display driver / cuda driver combination"},
    {804, "CUDA_ERROR_COMPAT_NOT_SUPPORTED_ON_DEVICE",
     "forward compatibility was attempted on non supported HW"},
    {999, "CUDA_ERROR_UNKNOWN", "unknown error"},
};

const CodeRow kNvmlCodes[] = {
    {0, "NVML_SUCCESS", "Success"},
    {1, "NVML_ERROR_UNINITIALIZED", "Uninitialized"},
    {2, "NVML_ERROR_INVALID_ARGUMENT", "Invalid Argument"},
    {3, "NVML_ERROR_NOT_SUPPORTED", "Not Supported"},
    {4, "NVML_ERROR_NO_PERMISSION", "Insufficient Permissions"},
    {5, "NVML_ERROR_ALREADY_INITIALIZED", "Already Initialized"},
    {6, "NVML_ERROR_NOT_FOUND", "Not Found"},
    {7, "NVML_ERROR_INSUFFICIENT_SIZE", "Insufficient Size"},
    {8, "NVML_ERROR_INSUFFICIENT_POWER", "Insufficient External Power"},
    {9, "NVML_ERROR_DRIVER_NOT_LOADED", "Driver Not Loaded"},
    {10, "NVML_ERROR_TIMEOUT", "Timeout"},
    {11, "NVML_ERROR_IRQ_ISSUE", "Interrupt request issue"},
    {12, "NVML_ERROR_LIBRARY_NOT_FOUND", "NVML Shared Library Not Found"},
    {13, "NVML_ERROR_FUNCTION_NOT_FOUND", "Function Not Found"},
    {14, "NVML_ERROR_CORRUPTED_INFOROM", "Corrupted infoROM"},
    {15, "NVML_ERROR_GPU_IS_LOST", "GPU is lost"},
    {16, "NVML_ERROR_RESET_REQUIRED", "GPU requires restart"},
    {17, "NVML_ERROR_OPERATING_SYSTEM", "The operating system has blocked the request."},
    {18, "NVML_ERROR_LIB_RM_VERSION_MISMATCH", "RM has detected an NVML/RM version mismatch."},
    {19, "NVML_ERROR_IN_USE", "In use by another client"},
    {20, "NVML_ERROR_MEMORY", "Insufficient Memory"},
    {21, "NVML_ERROR_NO_DATA", "No data"},
    {22, "NVML_ERROR_VGPU_ECC_NOT_SUPPORTED",
     "The requested vgpu operation is not available on target device, becasue ECC is enabled"},
    {23, "NVML_ERROR_INSUFFICIENT_RESOURCES", "Ran out of critical resources, other than memory"},
    {24, "NVML_ERROR_FREQ_NOT_SUPPORTED", "The requested frequency is not supported"},
    {25, "NVML_ERROR_ARGUMENT_VERSION_MISMATCH", "The provided version is invalid/unsupported"},
    {26, "NVML_ERROR_DEPRECATED", "The requested functionality has been deprecated"},
    {27, "NVML_ERROR_NOT_READY", "The system is not ready for the request"},
    {28, "NVML_ERROR_GPU_NOT_FOUND", "The GPU could not be found"},
    {29, "NVML_ERROR_INVALID_STATE", "The operation cannot be performed in the present state"},
    {999, "NVML_ERROR_UNKNOWN", "Unknown Error"},
};

const CodeRow kNvencCodes[] = {
    {NV_ENC_SUCCESS, "NV_ENC_SUCCESS", nullptr},
    {NV_ENC_ERR_NO_ENCODE_DEVICE, "NV_ENC_ERR_NO_ENCODE_DEVICE", nullptr},
    {NV_ENC_ERR_UNSUPPORTED_DEVICE, "NV_ENC_ERR_UNSUPPORTED_DEVICE", nullptr},
    {NV_ENC_ERR_INVALID_ENCODERDEVICE, "NV_ENC_ERR_INVALID_ENCODERDEVICE", nullptr},
    {NV_ENC_ERR_INVALID_DEVICE, "NV_ENC_ERR_INVALID_DEVICE", nullptr},
    {NV_ENC_ERR_DEVICE_NOT_EXIST, "NV_ENC_ERR_DEVICE_NOT_EXIST", nullptr},
    {NV_ENC_ERR_INVALID_PTR, "NV_ENC_ERR_INVALID_PTR", nullptr},
    {NV_ENC_ERR_INVALID_EVENT, "NV_ENC_ERR_INVALID_EVENT", nullptr},
    {NV_ENC_ERR_INVALID_PARAM, "NV_ENC_ERR_INVALID_PARAM", nullptr},
    {NV_ENC_ERR_INVALID_CALL, "NV_ENC_ERR_INVALID_CALL", nullptr},
    {NV_ENC_ERR_OUT_OF_MEMORY, "NV_ENC_ERR_OUT_OF_MEMORY", nullptr},
    {NV_ENC_ERR_ENCODER_NOT_INITIALIZED, "NV_ENC_ERR_ENCODER_NOT_INITIALIZED", nullptr},
    {NV_ENC_ERR_UNSUPPORTED_PARAM, "NV_ENC_ERR_UNSUPPORTED_PARAM", nullptr},
    {NV_ENC_ERR_LOCK_BUSY, "NV_ENC_ERR_LOCK_BUSY", nullptr},
    {NV_ENC_ERR_NOT_ENOUGH_BUFFER, "NV_ENC_ERR_NOT_ENOUGH_BUFFER", nullptr},
    {NV_ENC_ERR_INVALID_VERSION, "NV_ENC_ERR_INVALID_VERSION", nullptr},
    {NV_ENC_ERR_MAP_FAILED, "NV_ENC_ERR_MAP_FAILED", nullptr},
    {NV_ENC_ERR_NEED_MORE_INPUT, "NV_ENC_ERR_NEED_MORE_INPUT", nullptr},
    {NV_ENC_ERR_ENCODER_BUSY, "NV_ENC_ERR_ENCODER_BUSY", nullptr},
    {NV_ENC_ERR_EVENT_NOT_REGISTERD, "NV_ENC_ERR_EVENT_NOT_REGISTERD", nullptr},
    {NV_ENC_ERR_GENERIC, "NV_ENC_ERR_GENERIC", nullptr},
    {NV_ENC_ERR_INCOMPATIBLE_CLIENT_KEY, "NV_ENC_ERR_INCOMPATIBLE_CLIENT_KEY", nullptr},
    {NV_ENC_ERR_UNIMPLEMENTED, "NV_ENC_ERR_UNIMPLEMENTED", nullptr},
    {NV_ENC_ERR_RESOURCE_REGISTER_FAILED, "NV_ENC_ERR_RESOURCE_REGISTER_FAILED", nullptr},
    {NV_ENC_ERR_RESOURCE_NOT_REGISTERED, "NV_ENC_ERR_RESOURCE_NOT_REGISTERED", nullptr},
    {NV_ENC_ERR_RESOURCE_NOT_MAPPED, "NV_ENC_ERR_RESOURCE_NOT_MAPPED", nullptr},
    {NV_ENC_ERR_NEED_MORE_OUTPUT, "NV_ENC_ERR_NEED_MORE_OUTPUT", nullptr},
};

template <size_t N>
const CodeRow* FindCode(const CodeRow (&rows)[N], int code) {
    for (const auto& row : rows) {
        if (row.code == code)
            return &row;
    }
    return nullptr;
}

std::pair<const CodeRow*, const CodeRow*> Table(Api api) {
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

struct CapRow {
    const char* name;
    int value;
};

const CapRow kCaps[] = {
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

struct NamedInt {
    const char* name;
    int value;
};

const NamedInt kDecodeCodecs[] = {
    {"mpeg1", cudaVideoCodec_MPEG1},       {"mpeg2", cudaVideoCodec_MPEG2},
    {"mpeg4", cudaVideoCodec_MPEG4},       {"vc1", cudaVideoCodec_VC1},
    {"h264", cudaVideoCodec_H264},         {"jpeg", cudaVideoCodec_JPEG},
    {"h264_svc", cudaVideoCodec_H264_SVC}, {"h264_mvc", cudaVideoCodec_H264_MVC},
    {"hevc", cudaVideoCodec_HEVC},         {"vp8", cudaVideoCodec_VP8},
    {"vp9", cudaVideoCodec_VP9},           {"av1", cudaVideoCodec_AV1},
};
const NamedInt kChromas[] = {{"400", cudaVideoChromaFormat_Monochrome},
                             {"420", cudaVideoChromaFormat_420},
                             {"422", cudaVideoChromaFormat_422},
                             {"444", cudaVideoChromaFormat_444}};
const NamedInt kSurfaces[] = {{"nv12", cudaVideoSurfaceFormat_NV12},
                              {"p016", cudaVideoSurfaceFormat_P016},
                              {"yuv444", cudaVideoSurfaceFormat_YUV444},
                              {"yuv444_16bit", cudaVideoSurfaceFormat_YUV444_16Bit}};

template <size_t N>
std::string Choices(const NamedInt (&rows)[N]) {
    std::string out;
    for (const auto& row : rows) out += std::string(out.empty() ? "" : ", ") + row.name;
    return out;
}

template <size_t N>
bool FindNamed(const NamedInt (&rows)[N], const std::string& name, int& value) {
    for (const auto& row : rows) {
        if (name == row.name) {
            value = row.value;
            return true;
        }
    }
    return false;
}

const char* kEncodeCodecs[] = {"h264", "hevc", "av1"};
const char* kEncodeProfiles[] = {
    "autoselect",       "baseline",         "main",   "high", "high444", "stereo",
    "progressive_high", "constrained_high", "main10", "frext"};
const char* kInputFormats[] = {"nv12", "yv12",   "iyuv", "yuv444", "yuv420_10bit", "yuv444_10bit",
                               "argb", "argb10", "ayuv", "abgr",   "abgr10"};

template <size_t N>
bool OneOf(const char* const (&rows)[N], const std::string& value) {
    for (const char* row : rows) {
        if (value == row)
            return true;
    }
    return false;
}

template <size_t N>
std::string Choices(const char* const (&rows)[N]) {
    std::string out;
    for (const char* row : rows) out += std::string(out.empty() ? "" : ", ") + row;
    return out;
}

std::string Shown(const json& value) {
    std::string text = value.dump();
    return text.size() > 60 ? text.substr(0, 57) + "..." : text;
}

// Walks one JSON object, remembering which fields were read so that the rest can be reported
// as unknown: a misspelt field is the commonest profile mistake.
class Reader {
public:
    Reader(const std::string& file, const json& value, std::string path)
        : m_file(file), m_value(value), m_path(std::move(path)) {
        if (!m_value.is_object())
            Fail(m_path, "expected an object, got " + Shown(m_value));
    }

    [[noreturn]] void Fail(const std::string& field, const std::string& what) const {
        throw ProfileError(m_file + ": " + (field.empty() ? "(top level)" : field) + ": " + what);
    }

    std::string Path(const std::string& key) const {
        return m_path.empty() ? key : m_path + "." + key;
    }

    const json* Find(const std::string& key) {
        m_seen.insert(key);
        auto it = m_value.find(key);
        return it == m_value.end() ? nullptr : &*it;
    }

    const json& Require(const std::string& key) {
        const json* value = Find(key);
        if (!value)
            Fail(Path(key), "required field is missing");
        return *value;
    }

    std::string Text(const std::string& key, const std::string& fallback, bool required = false) {
        const json* value = required ? &Require(key) : Find(key);
        if (!value)
            return fallback;
        if (!value->is_string())
            Fail(Path(key), "expected a text, got " + Shown(*value));
        return value->get<std::string>();
    }

    long long Integer(const std::string& key, long long fallback, long long min, long long max,
                      bool required = false) {
        const json* value = required ? &Require(key) : Find(key);
        if (!value)
            return fallback;
        return IntegerOf(*value, Path(key), min, max);
    }

    long long IntegerOf(const json& value, const std::string& field, long long min,
                        long long max) const {
        if (!value.is_number_integer())
            Fail(field, "expected an integer, got " + Shown(value));
        const long long number = value.get<long long>();
        if (number < min || number > max) {
            Fail(field, "expected an integer from " + std::to_string(min) + " to " +
                            std::to_string(max) + ", got " + std::to_string(number));
        }
        return number;
    }

    int ResultOf(const json& value, const std::string& field, Api api) const {
        if (value.is_number_integer())
            return static_cast<int>(IntegerOf(value, field, 0, INT_MAX));
        int code = 0;
        if (value.is_string() && ResultFromName(api, value.get<std::string>(), code))
            return code;
        const char* example = api == Api::Cuda   ? "\"CUDA_ERROR_NO_DEVICE\""
                              : api == Api::Nvml ? "\"NVML_ERROR_UNKNOWN\""
                                                 : "\"NV_ENC_ERR_INVALID_VERSION\"";
        Fail(field, std::string("expected a result code name such as ") + example +
                        " or a number, got " + Shown(value));
    }

    int Result(const std::string& key, int fallback, Api api) {
        const json* value = Find(key);
        return value ? ResultOf(*value, Path(key), api) : fallback;
    }

    const json* Array(const std::string& key, bool required = false) {
        const json* value = required ? &Require(key) : Find(key);
        if (value && !value->is_array())
            Fail(Path(key), "expected an array, got " + Shown(*value));
        return value;
    }

    // Reports the first field that no one asked for.
    void Finish() const {
        for (auto it = m_value.begin(); it != m_value.end(); ++it) {
            if (!m_seen.count(it.key()))
                Fail(Path(it.key()), "unknown field");
        }
    }

    const std::string& File() const { return m_file; }

private:
    const std::string& m_file;
    const json& m_value;
    std::string m_path;
    std::set<std::string> m_seen;
};

std::string Indexed(const std::string& path, size_t i) {
    return path + "[" + std::to_string(i) + "]";
}

bool ParseVersion(const std::string& text, unsigned& major, unsigned& minor) {
    const size_t dot = text.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 >= text.size())
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i != dot && (text[i] < '0' || text[i] > '9'))
            return false;
    }
    if (dot > 3 || text.size() - dot - 1 > 3)
        return false;
    major = static_cast<unsigned>(std::stoul(text.substr(0, dot)));
    minor = static_cast<unsigned>(std::stoul(text.substr(dot + 1)));
    return true;
}

bool IsHexId(const std::string& text, size_t digits) {
    if (text.size() != digits + 2 || text[0] != '0' || text[1] != 'x')
        return false;
    for (size_t i = 2; i < text.size(); ++i) {
        const char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

bool IsPciAddress(const std::string& text) {
    // dddd:bb:dd.f, lower-case hex, as sysfs names the device folders.
    if (text.size() != 12 || text[4] != ':' || text[7] != ':' || text[10] != '.')
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i == 4 || i == 7 || i == 10)
            continue;
        const char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

std::vector<std::string> TextList(Reader& r, const std::string& key, const char* const* choices,
                                  size_t count, const std::string& choiceText) {
    std::vector<std::string> out;
    const json* list = r.Array(key);
    if (!list)
        return out;
    for (size_t i = 0; i < list->size(); ++i) {
        const json& item = (*list)[i];
        const std::string field = Indexed(r.Path(key), i);
        if (!item.is_string())
            r.Fail(field, "expected a text, got " + Shown(item));
        const std::string value = item.get<std::string>();
        bool known = choices == nullptr;
        for (size_t c = 0; c < count && !known; ++c) known = value == choices[c];
        if (!known)
            r.Fail(field, "expected one of " + choiceText + ", got \"" + value + "\"");
        out.push_back(value);
    }
    return out;
}

NvencCodec ReadNvencCodec(const std::string& file, const json& value, const std::string& path) {
    Reader r(file, value, path);
    NvencCodec codec;
    codec.codec = r.Text("codec", "", true);
    if (!OneOf(kEncodeCodecs, codec.codec)) {
        r.Fail(r.Path("codec"),
               "expected one of " + Choices(kEncodeCodecs) + ", got \"" + codec.codec + "\"");
    }
    if (const json* caps = r.Find("caps")) {
        Reader cr(file, *caps, r.Path("caps"));
        for (auto it = caps->begin(); it != caps->end(); ++it) {
            int cap = 0;
            if (!NvencCapFromName(it.key(), cap)) {
                cr.Fail(cr.Path(it.key()),
                        "unknown NVENC capability (expected an NV_ENC_CAPS_ name without its "
                        "prefix, such as WIDTH_MAX)");
            }
            codec.caps[cap] =
                static_cast<int>(cr.IntegerOf(it.value(), cr.Path(it.key()), INT_MIN, INT_MAX));
            cr.Find(it.key());
        }
    }
    const char* defaultProfiles[3][5] = {{"autoselect", "baseline", "main", "high", "high444"},
                                         {"autoselect", "main", "main10", "frext", nullptr},
                                         {"autoselect", "main", nullptr, nullptr, nullptr}};
    const int index = codec.codec == "h264" ? 0 : codec.codec == "hevc" ? 1 : 2;
    if (r.Find("profiles")) {
        codec.profiles = TextList(r, "profiles", kEncodeProfiles, std::size(kEncodeProfiles),
                                  Choices(kEncodeProfiles));
    } else {
        for (const char* p : defaultProfiles[index]) {
            if (p)
                codec.profiles.push_back(p);
        }
    }
    if (r.Find("input_formats")) {
        codec.inputFormats = TextList(r, "input_formats", kInputFormats, std::size(kInputFormats),
                                      Choices(kInputFormats));
    } else {
        codec.inputFormats = {"nv12", "yv12", "iyuv", "yuv444", "argb", "abgr", "ayuv"};
        auto tenBit = codec.caps.find(NV_ENC_CAPS_SUPPORT_10BIT_ENCODE);
        if (tenBit != codec.caps.end() && tenBit->second > 0) {
            codec.inputFormats.insert(codec.inputFormats.begin() + 4,
                                      {"yuv420_10bit", "yuv444_10bit"});
        }
    }
    r.Finish();
    return codec;
}

NvdecEntry ReadNvdec(const std::string& file, const json& value, const std::string& path) {
    Reader r(file, value, path);
    NvdecEntry entry;
    const std::string codec = r.Text("codec", "", true);
    if (!FindNamed(kDecodeCodecs, codec, entry.codec)) {
        r.Fail(r.Path("codec"),
               "expected one of " + Choices(kDecodeCodecs) + ", got \"" + codec + "\"");
    }
    const std::string chroma = r.Text("chroma", "420");
    if (!FindNamed(kChromas, chroma, entry.chroma)) {
        r.Fail(r.Path("chroma"),
               "expected one of " + Choices(kChromas) + ", got \"" + chroma + "\"");
    }
    const json* depths = r.Array("bit_depths", true);
    if (depths->empty())
        r.Fail(r.Path("bit_depths"), "expected at least one bit depth");
    for (size_t i = 0; i < depths->size(); ++i) {
        entry.bitDepths.push_back(
            static_cast<int>(r.IntegerOf((*depths)[i], Indexed(r.Path("bit_depths"), i), 8, 16)));
    }
    entry.minWidth = static_cast<unsigned>(r.Integer("min_width", 0, 0, 65535, true));
    entry.minHeight = static_cast<unsigned>(r.Integer("min_height", 0, 0, 65535, true));
    entry.maxWidth = static_cast<unsigned>(r.Integer("max_width", 0, 1, 1 << 20, true));
    entry.maxHeight = static_cast<unsigned>(r.Integer("max_height", 0, 1, 1 << 20, true));
    if (entry.maxWidth < entry.minWidth) {
        r.Fail(r.Path("max_width"),
               "expected at least min_width (" + std::to_string(entry.minWidth) + ")");
    }
    if (entry.maxHeight < entry.minHeight) {
        r.Fail(r.Path("max_height"),
               "expected at least min_height (" + std::to_string(entry.minHeight) + ")");
    }
    const json* formats = r.Array("output_formats", true);
    for (size_t i = 0; i < formats->size(); ++i) {
        const json& item = (*formats)[i];
        int surface = 0;
        if (!item.is_string() || !FindNamed(kSurfaces, item.get<std::string>(), surface)) {
            r.Fail(Indexed(r.Path("output_formats"), i),
                   "expected one of " + Choices(kSurfaces) + ", got " + Shown(item));
        }
        entry.outputMask |= 1u << surface;
    }
    const long long mbs = (static_cast<long long>(entry.maxWidth) / 16) * (entry.maxHeight / 16);
    entry.maxMbCount = static_cast<unsigned>(r.Integer("max_mb_count", mbs, 0, UINT_MAX));
    r.Finish();
    return entry;
}

Gpu ReadGpu(const std::string& file, const json& value, const std::string& path,
            const std::vector<PciDevice>& pci) {
    Reader r(file, value, path);
    Gpu gpu;
    gpu.name = r.Text("name", "", true);
    if (gpu.name.empty())
        r.Fail(r.Path("name"), "expected a non-empty name");
    gpu.pciAddress = r.Text("pci_address", "");
    if (!gpu.pciAddress.empty()) {
        bool found = false;
        for (const auto& device : pci) found = found || device.address == gpu.pciAddress;
        if (!found) {
            r.Fail(r.Path("pci_address"),
                   "expected the address of an entry of \"pci\", got \"" + gpu.pciAddress + "\"");
        }
    }
    unsigned major = 0, minor = 0;
    const std::string cc = r.Text("compute_capability", "", true);
    if (!ParseVersion(cc, major, minor) || major < 1 || major > 20 || minor > 9) {
        r.Fail(r.Path("compute_capability"),
               "expected \"MAJOR.MINOR\" such as \"8.6\", got \"" + cc + "\"");
    }
    gpu.ccMajor = static_cast<int>(major);
    gpu.ccMinor = static_cast<int>(minor);
    gpu.memoryMib = r.Integer("memory_mib", gpu.memoryMib, 1, 1 << 24);
    gpu.multiprocessors = static_cast<int>(r.Integer("multiprocessors", 20, 1, 10000));
    gpu.nvdecEngines = static_cast<int>(r.Integer("nvdec_engines", 1, 0, 255));
    gpu.contextCreate = r.Result("context_create", 0, Api::Cuda);
    if (const json* attributes = r.Find("attributes")) {
        Reader ar(file, *attributes, r.Path("attributes"));
        for (auto it = attributes->begin(); it != attributes->end(); ++it) {
            char* end = nullptr;
            const long attribute = std::strtol(it.key().c_str(), &end, 10);
            if (it.key().empty() || *end != '\0' || attribute < 1 || attribute > 200) {
                ar.Fail(ar.Path(it.key()), "expected a CUdevice_attribute number from 1 to 200");
            }
            gpu.attributes[static_cast<int>(attribute)] =
                static_cast<int>(ar.IntegerOf(it.value(), ar.Path(it.key()), INT_MIN, INT_MAX));
            ar.Find(it.key());
        }
    }
    if (const json* nvenc = r.Find("nvenc")) {
        Reader er(file, *nvenc, r.Path("nvenc"));
        gpu.hasNvenc = true;
        gpu.nvenc.openSession = er.Result("open_session", 0, Api::Nvenc);
        gpu.nvenc.maxSessions = static_cast<int>(er.Integer("max_sessions", 0, 0, 1000));
        if (const json* codecs = er.Array("codecs", true)) {
            std::set<std::string> seen;
            for (size_t i = 0; i < codecs->size(); ++i) {
                const std::string field = Indexed(er.Path("codecs"), i);
                gpu.nvenc.codecs.push_back(ReadNvencCodec(file, (*codecs)[i], field));
                if (!seen.insert(gpu.nvenc.codecs.back().codec).second) {
                    er.Fail(field + ".codec", "codec listed twice");
                }
            }
        }
        er.Finish();
    }
    if (const json* nvdec = r.Array("nvdec")) {
        for (size_t i = 0; i < nvdec->size(); ++i) {
            gpu.nvdec.push_back(ReadNvdec(file, (*nvdec)[i], Indexed(r.Path("nvdec"), i)));
        }
    }
    r.Finish();
    return gpu;
}

// Entry points whose answers a fault can change; a fault on any other name would silently do
// nothing, so it is refused.
const char* const kFaultableCalls[] = {"cuInit",
                                       "cuDriverGetVersion",
                                       "cuDeviceGetCount",
                                       "cuDeviceGet",
                                       "cuDeviceGetName",
                                       "cuDeviceGetAttribute",
                                       "cuDeviceComputeCapability",
                                       "cuDeviceTotalMem_v2",
                                       "cuDeviceGetUuid",
                                       "cuDeviceGetUuid_v2",
                                       "cuDeviceGetPCIBusId",
                                       "cuDeviceGetByPCIBusId",
                                       "cuDeviceCanAccessPeer",
                                       "cuCtxCreate_v2",
                                       "cuCtxDestroy_v2",
                                       "cuCtxPushCurrent_v2",
                                       "cuCtxPopCurrent_v2",
                                       "cuCtxGetCurrent",
                                       "cuCtxSetCurrent",
                                       "cuCtxGetDevice",
                                       "cuCtxSynchronize",
                                       "cuCtxSetLimit",
                                       "cuDevicePrimaryCtxRetain",
                                       "cuDevicePrimaryCtxRelease",
                                       "cuDevicePrimaryCtxRelease_v2",
                                       "cuDevicePrimaryCtxSetFlags",
                                       "cuDevicePrimaryCtxSetFlags_v2",
                                       "cuDevicePrimaryCtxGetState",
                                       "cuvidGetDecoderCaps",
                                       "cuvidCreateDecoder",
                                       "cuvidDestroyDecoder",
                                       "NvEncodeAPICreateInstance",
                                       "NvEncodeAPIGetMaxSupportedVersion",
                                       "nvEncOpenEncodeSessionEx",
                                       "nvEncDestroyEncoder",
                                       "nvEncGetEncodeGUIDCount",
                                       "nvEncGetEncodeGUIDs",
                                       "nvEncGetEncodeProfileGUIDCount",
                                       "nvEncGetEncodeProfileGUIDs",
                                       "nvEncGetInputFormatCount",
                                       "nvEncGetInputFormats",
                                       "nvEncGetEncodeCaps",
                                       "nvEncGetEncodePresetCount",
                                       "nvEncGetEncodePresetGUIDs",
                                       "nvEncGetEncodePresetConfig",
                                       "nvEncGetEncodePresetConfigEx",
                                       "nvmlInit_v2",
                                       "nvmlInit",
                                       "nvmlInitWithFlags",
                                       "nvmlShutdown",
                                       "nvmlDeviceGetCount_v2",
                                       "nvmlDeviceGetCount",
                                       "nvmlDeviceGetHandleByIndex_v2",
                                       "nvmlDeviceGetHandleByIndex",
                                       "nvmlDeviceGetName",
                                       "nvmlSystemGetDriverVersion",
                                       "nvmlSystemGetNVMLVersion",
                                       "nvmlSystemGetCudaDriverVersion",
                                       "nvmlSystemGetCudaDriverVersion_v2",
                                       "nvmlDeviceGetCudaComputeCapability",
                                       "nvmlDeviceGetUUID"};
const char* const kCountCalls[] = {
    "cuDeviceGetCount",           "nvmlDeviceGetCount_v2",    "nvmlDeviceGetCount",
    "nvEncGetEncodeGUIDCount",    "nvEncGetEncodeGUIDs",      "nvEncGetEncodeProfileGUIDCount",
    "nvEncGetEncodeProfileGUIDs", "nvEncGetInputFormatCount", "nvEncGetInputFormats",
    "nvEncGetEncodePresetCount",  "nvEncGetEncodePresetGUIDs"};
const char* const kNameCalls[] = {"cuDeviceGetName", "nvmlDeviceGetName",
                                  "nvmlSystemGetDriverVersion", "nvmlSystemGetNVMLVersion",
                                  "nvmlDeviceGetUUID"};

Fault ReadFault(const std::string& file, const json& value, const std::string& path) {
    Reader r(file, value, path);
    Fault fault;
    fault.call = r.Text("call", "", true);
    if (!OneOf(kFaultableCalls, fault.call)) {
        r.Fail(r.Path("call"),
               "expected the name of an entry point the simulator models (such "
               "as cuInit or nvmlSystemGetDriverVersion), got \"" +
                   fault.call + "\"");
    }
    const std::string kind = r.Text("kind", "", true);
    if (kind == "segfault") {
        fault.kind = FaultKind::Segfault;
    } else if (kind == "error") {
        fault.kind = FaultKind::Error;
        // The API follows from the entry point's name.
        const Api api = fault.call.rfind("nvml", 0) == 0 ? Api::Nvml
                        : (fault.call.rfind("nvEnc", 0) == 0 || fault.call.rfind("NvEnc", 0) == 0)
                            ? Api::Nvenc
                            : Api::Cuda;
        fault.result = r.ResultOf(r.Require("result"), r.Path("result"), api);
    } else if (kind == "count") {
        fault.kind = FaultKind::Count;
        if (!OneOf(kCountCalls, fault.call)) {
            r.Fail(r.Path("kind"), "a count fault needs a call that reports a count (" +
                                       Choices(kCountCalls) + "), not " + fault.call);
        }
        fault.value = r.Integer("value", 0, 0, INT_MAX, true);
    } else if (kind == "unterminated") {
        fault.kind = FaultKind::Unterminated;
        if (!OneOf(kNameCalls, fault.call)) {
            r.Fail(r.Path("kind"), "an unterminated fault needs a call that returns a text (" +
                                       Choices(kNameCalls) + "), not " + fault.call);
        }
    } else {
        r.Fail(r.Path("kind"),
               "expected one of segfault, error, count, unterminated, got \"" + kind + "\"");
    }
    if (const json* match = r.Find("match")) {
        Reader mr(file, *match, r.Path("match"));
        for (auto it = match->begin(); it != match->end(); ++it) {
            mr.Find(it.key());
            if (it.value().is_string()) {
                fault.match[it.key()] = it.value().get<std::string>();
            } else if (it.value().is_number_integer()) {
                fault.match[it.key()] = std::to_string(it.value().get<long long>());
            } else {
                mr.Fail(mr.Path(it.key()),
                        "expected a text or an integer, got " + Shown(it.value()));
            }
        }
    }
    fault.nth = static_cast<int>(r.Integer("nth", 0, 1, INT_MAX));
    r.Finish();
    return fault;
}

Profile ReadProfile(const std::string& file, const json& root) {
    Reader r(file, root, "");
    Profile p;
    p.path = file;
    p.description = r.Text("description", "", true);
    p.chassisType = static_cast<int>(r.Integer("chassis_type", 3, 1, 36));
    const json* pci = r.Array("pci", true);
    for (size_t i = 0; i < pci->size(); ++i) {
        const std::string field = Indexed("pci", i);
        Reader pr(file, (*pci)[i], field);
        PciDevice device;
        device.address = pr.Text("address", "", true);
        if (!IsPciAddress(device.address)) {
            pr.Fail(pr.Path("address"), "expected a PCI address such as \"0000:01:00.0\", got \"" +
                                            device.address + "\"");
        }
        device.vendor = pr.Text("vendor", "", true);
        if (!IsHexId(device.vendor, 4)) {
            pr.Fail(pr.Path("vendor"),
                    "expected 4 lower-case hex digits after 0x such as \"0x10de\", got \"" +
                        device.vendor + "\"");
        }
        device.device = pr.Text("device", "", true);
        if (!IsHexId(device.device, 4)) {
            pr.Fail(pr.Path("device"),
                    "expected 4 lower-case hex digits after 0x such as \"0x2206\", got \"" +
                        device.device + "\"");
        }
        device.cls = pr.Text("class", "", true);
        if (!IsHexId(device.cls, 6)) {
            pr.Fail(pr.Path("class"),
                    "expected 6 lower-case hex digits after 0x such as \"0x030000\", got \"" +
                        device.cls + "\"");
        }
        for (const auto& other : p.pci) {
            if (other.address == device.address)
                pr.Fail(pr.Path("address"), "address listed twice");
        }
        pr.Finish();
        p.pci.push_back(device);
    }
    if (const json* libraries = r.Find("libraries")) {
        Reader lr(file, *libraries, "libraries");
        struct LibraryField {
            const char* key;
            std::string* target;
            const char* extra;
        } fields[] = {{"cuda", &p.libCuda, nullptr},
                      {"nvml", &p.libNvml, nullptr},
                      {"nvcuvid", &p.libNvcuvid, "no-decoder-caps"},
                      {"nvenc", &p.libNvenc, "no-max-version"}};
        for (auto& f : fields) {
            const std::string value = lr.Text(f.key, "present");
            if (value != "present" && value != "missing" && !(f.extra && value == f.extra)) {
                lr.Fail(lr.Path(f.key),
                        std::string("expected \"present\", \"missing\"") +
                            (f.extra ? std::string(" or \"") + f.extra + "\"" : "") + ", got \"" +
                            value + "\"");
            }
            *f.target = value;
        }
        lr.Finish();
    }
    if (const json* nvml = r.Find("nvml")) {
        Reader nr(file, *nvml, "nvml");
        p.nvmlInit = nr.Result("init", 0, Api::Nvml);
        p.nvmlDriverVersion = nr.Text("driver_version", p.nvmlDriverVersion);
        if (p.nvmlDriverVersion.empty() || p.nvmlDriverVersion.size() >= 80) {
            nr.Fail(nr.Path("driver_version"), "expected a version text such as \"535.104.05\"");
        }
        nr.Finish();
    }
    if (const json* cuda = r.Find("cuda")) {
        Reader cr(file, *cuda, "cuda");
        p.cudaDriverApiVersion =
            static_cast<int>(cr.Integer("driver_api_version", p.cudaDriverApiVersion, 1000, 99990));
        p.cudaInit = cr.Result("init", 0, Api::Cuda);
        if (cr.Array("init_succeeds_when_visible")) {
            p.initOnlyWhenVisible = true;
            p.initWhenVisible =
                TextList(cr, "init_succeeds_when_visible", nullptr, 0, std::string());
        }
        cr.Finish();
    }
    if (const json* nvenc = r.Find("nvenc")) {
        Reader er(file, *nvenc, "nvenc");
        const std::string version = er.Text("max_api_version", "12.1");
        if (!ParseVersion(version, p.nvencMaxMajor, p.nvencMaxMinor) || p.nvencMaxMajor > 255 ||
            p.nvencMaxMinor > 15) {
            er.Fail(er.Path("max_api_version"),
                    "expected \"MAJOR.MINOR\" such as \"12.1\" (minor at most 15), got \"" +
                        version + "\"");
        }
        p.nvencCreateInstance = er.Result("create_instance", 0, Api::Nvenc);
        er.Finish();
    }
    const json* gpus = r.Array("gpus", true);
    for (size_t i = 0; i < gpus->size(); ++i) {
        p.gpus.push_back(ReadGpu(file, (*gpus)[i], Indexed("gpus", i), p.pci));
    }
    if (const json* faults = r.Array("faults")) {
        for (size_t i = 0; i < faults->size(); ++i) {
            p.faults.push_back(ReadFault(file, (*faults)[i], Indexed("faults", i)));
        }
    }
    if (const json* latency = r.Find("latency_ms")) {
        Reader lr(file, *latency, "latency_ms");
        for (auto it = latency->begin(); it != latency->end(); ++it) {
            if (!OneOf(kFaultableCalls, it.key())) {
                lr.Fail(lr.Path(it.key()),
                        "expected the name of an entry point the simulator models");
            }
            p.latencyMs[it.key()] =
                static_cast<int>(lr.IntegerOf(it.value(), lr.Path(it.key()), 0, 600000));
            lr.Find(it.key());
        }
    }
    r.Finish();
    return p;
}

}  // namespace

Profile LoadProfile(const std::string& path) {
    std::ifstream in(path);
    if (!in)
        throw ProfileError(path + ": cannot be read");
    json root;
    try {
        root = json::parse(in);
    } catch (const json::parse_error& e) {
        // nlohmann's text names the byte offset: enough to find the slip.
        std::string what = e.what();
        const size_t colon = what.find(": ");
        throw ProfileError(path + ": (syntax): not valid JSON: " +
                           (colon == std::string::npos ? what : what.substr(colon + 2)));
    }
    return ReadProfile(path, root);
}

std::string ResultName(Api api, int code) {
    const auto table = Table(api);
    for (const CodeRow* row = table.first; row != table.second; ++row) {
        if (row->code == code)
            return row->name;
    }
    return std::to_string(code);
}

bool ResultFromName(Api api, const std::string& name, int& code) {
    const auto table = Table(api);
    for (const CodeRow* row = table.first; row != table.second; ++row) {
        if (name == row->name) {
            code = row->code;
            return true;
        }
    }
    return false;
}

const char* CudaErrorString(int code) {
    const CodeRow* row = FindCode(kCudaCodes, code);
    return row ? row->text : nullptr;
}

const char* CudaErrorName(int code) {
    const CodeRow* row = FindCode(kCudaCodes, code);
    return row ? row->name : nullptr;
}

const char* NvmlErrorString(int code) {
    const CodeRow* row = FindCode(kNvmlCodes, code);
    return row ? row->text : nullptr;
}

bool NvencCapFromName(const std::string& name, int& value) {
    for (const auto& row : kCaps) {
        if (name == row.name) {
            value = row.value;
            return true;
        }
    }
    return false;
}

std::string NvencCapName(int value) {
    for (const auto& row : kCaps) {
        if (row.value == value)
            return row.name;
    }
    return std::to_string(value);
}

}  // namespace GpuSim
