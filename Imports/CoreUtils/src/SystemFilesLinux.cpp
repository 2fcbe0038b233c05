// Sysfs reads that neither block nor grow: opened non-blocking, checked to be a regular
// file before the first byte is read, and read no further than a small limit.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "CoreUtils/FileDescriptor.h"
#include "CoreUtils/SystemFiles.h"

namespace Zentho::Core::Utils {

std::string SystemFileRoot() {
    const char* root = std::getenv("ZENTHO_FSROOT");
    std::string path = root != nullptr && *root != '\0' ? root : "/";
    if (path.back() != '/')
        path += '/';
    return path;
}

std::optional<std::string> ReadSystemFile(const std::string& relative) {
    const std::string path = SystemFileRoot() + relative;
    // O_NONBLOCK: opening a FIFO without a writer returns at once instead of waiting.
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0)
        return std::nullopt;
    struct stat status;
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;

    // One byte beyond the limit tells a file that is too long. Sysfs reports a size of
    // 4096 whatever an attribute holds, so the size is never trusted, only what is read.
    std::string content(kMaxSystemFileSize + 1, '\0');
    std::size_t length = 0;
    while (length < content.size()) {
        const ssize_t n = ::read(file.get(), &content[length], content.size() - length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        length += static_cast<std::size_t>(n);
    }
    if (length > kMaxSystemFileSize)
        return std::nullopt;
    content.resize(length);
    return content;
}

std::optional<std::string> ReadSystemFileWord(const std::string& relative) {
    const std::optional<std::string> content = ReadSystemFile(relative);
    if (!content)
        return std::nullopt;
    const char* const kBlanks = " \t\n\v\f\r";
    const std::size_t begin = content->find_first_not_of(kBlanks);
    if (begin == std::string::npos)
        return std::nullopt;
    return content->substr(begin, content->find_first_of(kBlanks, begin) - begin);
}

}  // namespace Zentho::Core::Utils
