// The streamed log's descriptor on Linux: a file descriptor the parent left open.

#include "LogStream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace Zentho::Nvprobe {

bool IsWritableDescriptor(long descriptor) {
    if (descriptor < 0 || descriptor > 1 << 20)
        return false;
    const int flags = ::fcntl(static_cast<int>(descriptor), F_GETFL);
    return flags != -1 && (flags & O_ACCMODE) != O_RDONLY;
}

bool WriteWhole(long descriptor, const std::string& line) {
    size_t written = 0;
    while (written < line.size()) {
        const ssize_t n =
            ::write(static_cast<int>(descriptor), line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace Zentho::Nvprobe
