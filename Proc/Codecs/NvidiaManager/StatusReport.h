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

// What the report reads, borrowed from the manager's record.
struct StatusReportInput {
    NvU32 displayDriverVersion;
    bool cudaLoaded;
    int driverApiVersion;
    bool cudaInitialized;
    const char* deviceName;  // NUL-terminated
    bool encoderAvailable;
    const std::set<std::string>& encoderCodecs;
    const std::map<std::string, Conf::FrameRestriction>& encoderRestrictions;
    bool decoderAvailable;
    const std::map<std::string, std::vector<PixFmt>>& decoderCodecs;
    const std::map<std::string, Conf::FrameRestriction>& decoderRestrictions;
};

// Writes the report, every line an INFO record.
void WriteStatusReport(const StatusReportInput& input);

// Each element converted and followed by `separator`, the last separator cut off.
std::string JoinToString(const std::vector<PixFmt>& formats, const std::string& separator,
                         const std::function<std::string(PixFmt)>& convert);

}  // namespace Zentho::Proc
