#pragma once
// Pixel formats of the host's codec layer: FFmpeg's names and descriptor values for a
// curated set of formats.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Conf/ConfExport.h"

namespace Zentho {

enum class PixFmt : int32_t {
    YUV420P,
    NV12,
    NV21,
    YUV420P9LE,
    YUV420P10LE,
    P010LE,
    YUV420P12LE,
    P012LE,
    YUV420P16LE,
    P016LE,
    YUV422P,
    NV16,
    YUV422P10LE,
    P210LE,
    YUV422P16LE,
    P216LE,
    YUV444P,
    NV24,
    YUV444P10LE,
    P410LE,
    YUV444P12LE,
    YUV444P16LE,
    P416LE,
    RGB24,
    BGRA,
    GRAY8,
    CUDA,
    VAAPI,
    D3D11,
};

class ZENTHO_CONF_API PixFmtDescription {
public:
    // Flag bits, as FFmpeg's pixel-format descriptor defines them.
    static constexpr uint32_t kFlagHardware = 8;
    static constexpr uint32_t kFlagPlanar = 16;
    static constexpr uint32_t kFlagRgb = 32;
    static constexpr uint32_t kFlagAlpha = 128;

    PixFmt format;
    std::string name;
    uint8_t log2ChromaW;  // horizontal chroma shift
    uint8_t log2ChromaH;  // vertical chroma shift
    uint8_t depth;        // bits per component
    uint32_t flags;

    // Every format this library knows, in enumeration order.
    static const std::vector<PixFmt>& GetSupportedFormats();
    // The description of a known format; null for a value outside the enumeration.
    static const PixFmtDescription* Find(PixFmt format);
    // The format with this name; false when no format has it.
    static bool FindByName(const std::string& name, PixFmt& format);
};

// The formats of `formats`, in their order, whose description satisfies `predicate`.
// Formats without a description are left out.
ZENTHO_CONF_API std::vector<PixFmt> FilterPixelFormats(
    const std::vector<PixFmt>& formats, std::function<bool(const PixFmtDescription*)> predicate);

}  // namespace Zentho
