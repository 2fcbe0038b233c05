// glog sink that keeps the records for assertions.

#include "support/LogCapture.h"

namespace Zentho::Test {

std::string Describe(const LogRecord& record) {
    static const char kLetters[] = "IWEF";
    const int index = record.severity >= 0 && record.severity < 4 ? record.severity : 3;
    return std::string(1, kLetters[index]) + " " + record.text;
}

std::vector<std::string> Describe(const std::vector<LogRecord>& records) {
    std::vector<std::string> lines;
    for (const auto& r : records) lines.push_back(Describe(r));
    return lines;
}

LogCapture::LogCapture() {
    if (!google::IsGoogleLoggingInitialized()) {
        // Records go to the sinks and to stderr (shown when a test fails), never to files.
        FLAGS_logtostderr = true;
        google::InitGoogleLogging("zentho-tests");
    }
    google::AddLogSink(this);
}

LogCapture::~LogCapture() {
    google::RemoveLogSink(this);
}

void LogCapture::send(google::LogSeverity severity, const char* fullFilename, const char*, int,
                      const google::LogMessageTime&, const char* message, size_t messageLen) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_records.push_back({severity, std::string(message, messageLen), fullFilename});
}

std::vector<LogRecord> LogCapture::Records() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_records;
}

std::vector<std::string> LogCapture::Lines() const {
    return Describe(Records());
}

void LogCapture::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_records.clear();
}

}  // namespace Zentho::Test
