// What is kept of a child's output, the same on every platform: stdout whole, stderr's start
// and end, the log stream's last complete lines, each within its limit.

#include <algorithm>

#include "Proc/Codecs/NvidiaProbeClient/ChildProcess.h"

namespace Zentho::Proc::Child {

const char* Capture::NameOf(Stream stream) {
    switch (stream) {
        case Stream::Out:
            return "stdout";
        case Stream::Err:
            return "stderr";
        case Stream::Log:
            return "its log";
    }
    return "";
}

bool Capture::Add(Stream stream, const char* data, size_t size) {
    switch (stream) {
        case Stream::Out:
            if (m_outcome.out.size() + size > kMaxStreamBytes)
                return false;
            m_outcome.out.append(data, size);
            return true;
        case Stream::Err: {
            m_outcome.errBytes += size;
            if (m_outcome.errBytes > kMaxStreamBytes)
                return false;
            std::string& head = m_outcome.errHead;
            const size_t toHead =
                std::min(size, kStderrHeadBytes - std::min(head.size(), kStderrHeadBytes));
            head.append(data, toHead);
            std::string& tail = m_outcome.errTail;
            tail.append(data, size);
            // Trimmed in steps, so that a child writing a byte at a time costs no more.
            if (tail.size() > 2 * kStderrTailBytes)
                tail.erase(0, tail.size() - kStderrTailBytes);
            return true;
        }
        case Stream::Log:
            m_logBytes += size;
            if (m_logBytes > kMaxStreamBytes)
                return false;
            for (size_t i = 0; i < size; ++i) {
                if (data[i] != '\n') {
                    // A line past a record's size is no record: not kept, not read.
                    if (m_logLine.size() < kMaxLogLineBytes)
                        m_logLine += data[i];
                    else
                        m_logLineTooLong = true;
                    continue;
                }
                if (!m_logLineTooLong)
                    m_outcome.logLines.push_back(std::move(m_logLine));
                m_logLine.clear();
                m_logLineTooLong = false;
                if (m_outcome.logLines.size() > kMaxLogLines)
                    m_outcome.logLines.pop_front();
            }
            return true;
    }
    return false;
}

Clock::time_point DeadlineAfter(std::chrono::milliseconds timeout) {
    const Clock::time_point now = Clock::now();
    if (timeout.count() <= 0)
        return now;
    const auto room =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    return timeout >= room ? Clock::time_point::max()
                           : now + std::chrono::duration_cast<Clock::duration>(timeout);
}

}  // namespace Zentho::Proc::Child
