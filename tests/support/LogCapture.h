#pragma once
// Captures the glog records written while it lives, with their severity and text.

#include <mutex>
#include <string>
#include <vector>

#include <glog/logging.h>

namespace Zentho::Test {

struct LogRecord {
    google::LogSeverity severity;
    std::string text;
    std::string file;

    bool operator==(const LogRecord& other) const {
        return severity == other.severity && text == other.text;
    }
};

// "I", "W", "E" or "F" followed by a blank and the text: compact for assertions.
std::string Describe(const LogRecord& record);
std::vector<std::string> Describe(const std::vector<LogRecord>& records);

class LogCapture : public google::LogSink {
public:
    LogCapture();
    ~LogCapture() override;

    void send(google::LogSeverity severity, const char* fullFilename, const char* baseFilename,
              int line, const google::LogMessageTime& time, const char* message,
              size_t messageLen) override;

    std::vector<LogRecord> Records() const;
    // Records as Describe() writes them.
    std::vector<std::string> Lines() const;
    void Clear();

private:
    mutable std::mutex m_mutex;
    std::vector<LogRecord> m_records;
};

}  // namespace Zentho::Test
