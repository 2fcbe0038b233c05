#pragma once
// The log streamed as it is written (--log-fd N): each record one JSON object on a line of
// its own, written whole, so that a reader has every record up to a crash or a hang.

#include <mutex>
#include <optional>
#include <string>

#include <glog/logging.h>

namespace Zentho::Nvprobe {

// N as --log-fd takes it: a descriptor on Linux, a handle value on Windows; nullopt when
// the text is not one this process has open for writing.
std::optional<long> OpenLogDescriptor(const std::string& text);

// Writes every record it receives to the descriptor, {"severity":..., "text":...} and a
// line break. A failed write (the reader gone) ends the streaming, never the probe; the
// failure is kept for nvprobe to report once the probe has ended.
class LogStreamSink : public google::LogSink {
public:
    explicit LogStreamSink(long descriptor) : m_descriptor(descriptor) {}
    void send(google::LogSeverity severity, const char*, const char*, int,
              const google::LogMessageTime&, const char* message, size_t length) override;
    // Why a write failed ("Broken pipe"); nothing while every write succeeded.
    std::optional<std::string> Failure() const;

private:
    mutable std::mutex m_mutex;
    long m_descriptor;
    bool m_broken = false;
    std::string m_failure;
};

// The platform's part: whether the descriptor is open for writing, whether it writes where
// standard output does, and writing all of a line (false, with the system's reason in
// `error`, when a write fails).
bool IsWritableDescriptor(long descriptor);
bool WritesToStdout(long descriptor);
bool WriteWhole(long descriptor, const std::string& line, std::string& error);

}  // namespace Zentho::Nvprobe
