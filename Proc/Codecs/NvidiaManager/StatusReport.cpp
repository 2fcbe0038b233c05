// Acceleration status report. (Placeholder.)

#include "Proc/Codecs/NvidiaManager/StatusReport.h"

namespace Zentho::Proc {

void WriteStatusReport(const StatusReportInput&) {}

}  // namespace Zentho::Proc
