// Reading profile files on Linux.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/ProfileFile.h"
#include "core/ProfileFilePlatform.h"

namespace GpuSim::Platform {
namespace {

[[noreturn]] void Fail(const std::string& file, const std::string& what) {
    throw ProfileError(file + ": (file): " + what);
}

const char* KindOf(mode_t mode) {
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

}  // namespace

// Opened without blocking, so that a FIFO or a device named as a profile is refused instead
// of waited on or read for ever.
std::string ReadRegularFile(const std::string& path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        Fail(path, std::string("expected a readable file: ") + std::strerror(errno));
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const mode_t mode = st.st_mode;
        ::close(fd);
        Fail(path, std::string("expected a regular file, got ") + KindOf(mode));
    }
    if (static_cast<unsigned long long>(st.st_size) > limit) {
        ::close(fd);
        Fail(path, TooLarge(limit));
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            Fail(path, std::string("expected a readable file: ") + std::strerror(error));
        }
        if (n == 0)
            break;
        if (text.size() + static_cast<size_t>(n) > limit) {  // it grew while being read
            ::close(fd);
            Fail(path, TooLarge(limit));
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

std::string RealPath(const std::string& path) {
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

}  // namespace GpuSim::Platform
