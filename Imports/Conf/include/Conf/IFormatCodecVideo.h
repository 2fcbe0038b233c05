#pragma once
// Codec identifiers of the host's codec layer. The values are FFmpeg's codec names;
// every map keyed by them iterates in the byte order of these strings.

#include <string>

#include "Conf/ConfExport.h"

namespace Zentho::Conf {

class ZENTHO_CONF_API IFormatCodecVideo {
public:
    static const std::string CODEC_ID_H264;
    static const std::string CODEC_ID_H265;
    static const std::string CODEC_ID_AV1;
    static const std::string CODEC_ID_VP8;
    static const std::string CODEC_ID_VP9;
    static const std::string CODEC_ID_MPEG1VIDEO;
    static const std::string CODEC_ID_MPEG2VIDEO;
    static const std::string CODEC_ID_MPEG4;
    static const std::string CODEC_ID_MJPEG;
    static const std::string CODEC_ID_VC1;

    virtual ~IFormatCodecVideo() = default;
};

}  // namespace Zentho::Conf
