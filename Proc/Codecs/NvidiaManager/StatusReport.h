#pragma once
// The acceleration status report: what the probe found, written to the log line by line.

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Conf/FrameRestriction.h"
#include "Conf/PixFmt.h"
#include "NvApi/nvapi.h"

namespace Zentho::Proc {

// What the report reads: a copy of the manager's record and the display driver version.
struct StatusReportInput {
    NvU32 displayDriverVersion = 0;
    bool cudaLoaded = false;
    int driverApiVersion = 0;
    bool cudaInitialized = false;
    std::string deviceName = "No device";  // up to the record's first NUL
    bool encoderAvailable = false;
    std::set<std::string> encoderCodecs;
    std::map<std::string, Conf::FrameRestriction> encoderRestrictions;
    bool decoderAvailable = false;
    std::map<std::string, std::vector<PixFmt>> decoderCodecs;
    std::map<std::string, Conf::FrameRestriction> decoderRestrictions;
};

// Writes the report, one INFO record per line: the header, the driver versions, the
// CUDA state, the device, the encoder codecs and the limits of those codecs, the decoder
// codecs with their pixel formats and the limits of those codecs, and the decoders that
// g_disabledDecoderCodecs switches off for exactly this device name. Never fails; empty
// containers write no lines. Every pixel format must have a PixFmtDescription.
void WriteStatusReport(const StatusReportInput& input);

// Each element converted and followed by `separator`, then, when the result is not empty,
// as many characters cut from its end as the separator has. Empty for no elements.
std::string JoinToString(const std::vector<PixFmt>& formats, const std::string& separator,
                         const std::function<std::string(PixFmt)>& convert);

}  // namespace Zentho::Proc
