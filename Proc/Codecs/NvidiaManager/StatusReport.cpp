// Acceleration status report. (Placeholder.)

#include "Proc/Codecs/NvidiaManager/StatusReport.h"
#include "Proc/Codecs/NvidiaManager/NvidiaManager.h"

namespace Zentho::Proc {

void WriteStatusReport(const StatusReportInput&) {}

void NvidiaManager::WriteStatusReport() const {}

}  // namespace Zentho::Proc
