// Codec identifiers and the pixel-format table.

#include <algorithm>

#include "Conf/IFormatCodecVideo.h"
#include "Conf/PixFmt.h"

namespace Zentho::Conf {

const std::string IFormatCodecVideo::CODEC_ID_H264 = "h264";
const std::string IFormatCodecVideo::CODEC_ID_H265 = "hevc";
const std::string IFormatCodecVideo::CODEC_ID_AV1 = "av1";
const std::string IFormatCodecVideo::CODEC_ID_VP8 = "vp8";
const std::string IFormatCodecVideo::CODEC_ID_VP9 = "vp9";
const std::string IFormatCodecVideo::CODEC_ID_MPEG1VIDEO = "mpeg1video";
const std::string IFormatCodecVideo::CODEC_ID_MPEG2VIDEO = "mpeg2video";
const std::string IFormatCodecVideo::CODEC_ID_MPEG4 = "mpeg4";
const std::string IFormatCodecVideo::CODEC_ID_MJPEG = "mjpeg";
const std::string IFormatCodecVideo::CODEC_ID_VC1 = "vc1";

}  // namespace Zentho::Conf

namespace Zentho {
namespace {

constexpr uint32_t P = PixFmtDescription::kFlagPlanar;
constexpr uint32_t HW = PixFmtDescription::kFlagHardware;
constexpr uint32_t RGB = PixFmtDescription::kFlagRgb;
constexpr uint32_t ALPHA = PixFmtDescription::kFlagAlpha;

// Values from FFmpeg's libavutil/pixdesc.c. The hardware surface formats carry no
// layout of their own there; here they describe the surface they usually hold
// (semi-planar 4:2:0, 8 bits), so that only their hardware flag keeps them out of
// software format lists.
const std::vector<PixFmtDescription>& Descriptions() {
    static const std::vector<PixFmtDescription> table = {
        {PixFmt::YUV420P, "yuv420p", 1, 1, 8, P},
        {PixFmt::NV12, "nv12", 1, 1, 8, P},
        {PixFmt::NV21, "nv21", 1, 1, 8, P},
        {PixFmt::YUV420P9LE, "yuv420p9le", 1, 1, 9, P},
        {PixFmt::YUV420P10LE, "yuv420p10le", 1, 1, 10, P},
        {PixFmt::P010LE, "p010le", 1, 1, 10, P},
        {PixFmt::YUV420P12LE, "yuv420p12le", 1, 1, 12, P},
        {PixFmt::P012LE, "p012le", 1, 1, 12, P},
        {PixFmt::YUV420P16LE, "yuv420p16le", 1, 1, 16, P},
        {PixFmt::P016LE, "p016le", 1, 1, 16, P},
        {PixFmt::YUV422P, "yuv422p", 1, 0, 8, P},
        {PixFmt::NV16, "nv16", 1, 0, 8, P},
        {PixFmt::YUV422P10LE, "yuv422p10le", 1, 0, 10, P},
        {PixFmt::P210LE, "p210le", 1, 0, 10, P},
        {PixFmt::YUV422P16LE, "yuv422p16le", 1, 0, 16, P},
        {PixFmt::P216LE, "p216le", 1, 0, 16, P},
        {PixFmt::YUV444P, "yuv444p", 0, 0, 8, P},
        {PixFmt::NV24, "nv24", 0, 0, 8, P},
        {PixFmt::YUV444P10LE, "yuv444p10le", 0, 0, 10, P},
        {PixFmt::P410LE, "p410le", 0, 0, 10, P},
        {PixFmt::YUV444P12LE, "yuv444p12le", 0, 0, 12, P},
        {PixFmt::YUV444P16LE, "yuv444p16le", 0, 0, 16, P},
        {PixFmt::P416LE, "p416le", 0, 0, 16, P},
        {PixFmt::RGB24, "rgb24", 0, 0, 8, RGB},
        {PixFmt::BGRA, "bgra", 0, 0, 8, RGB | ALPHA},
        {PixFmt::GRAY8, "gray", 0, 0, 8, 0},
        {PixFmt::CUDA, "cuda", 1, 1, 8, HW | P},
        {PixFmt::VAAPI, "vaapi", 1, 1, 8, HW | P},
        {PixFmt::D3D11, "d3d11", 1, 1, 8, HW | P},
    };
    return table;
}

}  // namespace

const std::vector<PixFmt>& PixFmtDescription::GetSupportedFormats() {
    static const std::vector<PixFmt> formats = [] {
        std::vector<PixFmt> all;
        for (const auto& d : Descriptions()) all.push_back(d.format);
        return all;
    }();
    return formats;
}

const PixFmtDescription* PixFmtDescription::Find(PixFmt format) {
    const auto& table = Descriptions();
    const auto index = static_cast<size_t>(format);
    if (static_cast<int32_t>(format) < 0 || index >= table.size())
        return nullptr;
    return &table[index];
}

bool PixFmtDescription::FindByName(const std::string& name, PixFmt& format) {
    const auto& table = Descriptions();
    const auto it = std::find_if(table.begin(), table.end(),
                                 [&](const PixFmtDescription& d) { return d.name == name; });
    if (it == table.end())
        return false;
    format = it->format;
    return true;
}

std::vector<PixFmt> FilterPixelFormats(const std::vector<PixFmt>& formats,
                                       std::function<bool(const PixFmtDescription*)> predicate) {
    std::vector<PixFmt> result;
    for (PixFmt f : formats) {
        const PixFmtDescription* d = PixFmtDescription::Find(f);
        if (d && predicate(d))
            result.push_back(f);
    }
    return result;
}

}  // namespace Zentho
