// The streamed log's descriptor on Linux: a file descriptor the parent left open.

#include "LogStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace Zentho::Nvprobe {

bool IsWritableDescriptor(long descriptor) {
    if (descriptor < 0 || descriptor > 1 << 20)
        return false;
    const int flags = ::fcntl(static_cast<int>(descriptor), F_GETFL);
    return flags != -1 && (flags & O_ACCMODE) != O_RDONLY;
}

// The same open file, or the same pipe or file under two descriptors (3>&1).
bool WritesToStdout(long descriptor) {
    struct stat log, out;
    return descriptor == STDOUT_FILENO ||
           (::fstat(static_cast<int>(descriptor), &log) == 0 && ::fstat(STDOUT_FILENO, &out) == 0 &&
            log.st_dev == out.st_dev && log.st_ino == out.st_ino);
}

bool WriteWhole(long descriptor, const std::string& line, std::string& error) {
    size_t written = 0;
    while (written < line.size()) {
        const ssize_t n =
            ::write(static_cast<int>(descriptor), line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? std::generic_category().message(errno) : "nothing was written";
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace Zentho::Nvprobe
