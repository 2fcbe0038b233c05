#pragma once
// How the manager writes a log record: one glog message per line, attributed to the
// manager's source file, never FATAL.
//
//   NVM_LOG_INFO << "text";     NVM_LOG_WARNING << ...;     NVM_LOG_ERROR << ...;
//
// The record is emitted when the statement ends.

#include <glog/logging.h>

namespace Zentho::Proc {

inline constexpr char kLogSourceFile[] = "Proc/Codecs/NvidiaManager/NvidiaManager";

}  // namespace Zentho::Proc

#define NVM_LOG_INFO google::LogMessage(::Zentho::Proc::kLogSourceFile, __LINE__).stream()
#define NVM_LOG_WARNING \
    google::LogMessage(::Zentho::Proc::kLogSourceFile, __LINE__, google::GLOG_WARNING).stream()
#define NVM_LOG_ERROR \
    google::LogMessage(::Zentho::Proc::kLogSourceFile, __LINE__, google::GLOG_ERROR).stream()
