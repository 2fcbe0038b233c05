// The streamed log's lines, the same on every platform.

#include "LogStream.h"

#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace Zentho::Nvprobe {

std::optional<long> OpenLogDescriptor(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        text.size() > 18)
        return std::nullopt;
    const long descriptor = std::strtol(text.c_str(), nullptr, 10);
    if (!IsWritableDescriptor(descriptor))
        return std::nullopt;
    return descriptor;
}

void LogStreamSink::send(google::LogSeverity severity, const char*, const char*, int,
                         const google::LogMessageTime&, const char* message, size_t length) {
    const nlohmann::ordered_json record = {{"severity", google::GetLogSeverityName(severity)},
                                           {"text", std::string(message, length)}};
    const std::string line =
        record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + '\n';
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_broken && !WriteWhole(m_descriptor, line, m_failure))
        m_broken = true;
}

std::optional<std::string> LogStreamSink::Failure() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_broken ? std::optional<std::string>(m_failure) : std::nullopt;
}

}  // namespace Zentho::Nvprobe
