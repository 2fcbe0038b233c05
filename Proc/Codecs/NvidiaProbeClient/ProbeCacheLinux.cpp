// The cache's files on Linux: folders made 0700, entries 0600 owned by the effective user,
// opened without following links.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "Proc/Codecs/NvidiaProbeClient/ProbeCache.h"

namespace Zentho::Proc::ProbeCache::Files {
namespace {

std::string ErrorText(int error) {
    return std::error_code(error, std::system_category()).message();
}

bool WriteAll(int fd, const std::string& content) {
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::string MakePrivateFolder(const std::string& folder) {
    if (folder.empty())
        return "no cache folder given";
    for (size_t end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
        const std::string partial = folder.substr(0, end);
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return "cannot create " + partial + ": " + ErrorText(errno);
        if (end == std::string::npos)
            break;
    }
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return folder + " is not a folder";
    return std::string();
}

std::optional<std::string> ReadOwnFile(const std::string& path, size_t limit, std::string& why) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = errno == ENOENT ? "no entry" : "cannot open " + path + ": " + ErrorText(errno);
        return std::nullopt;
    }
    std::optional<std::string> content;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = path + " is not a regular file";
    } else if (st.st_uid != ::geteuid()) {
        why = path + " is owned by another user (uid " + std::to_string(st.st_uid) + ")";
    } else if (static_cast<unsigned long long>(st.st_size) > limit) {
        why = path + " is too large for an entry";
    } else {
        content.emplace();
        char buffer[16384];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && content->size() <= limit)
            content->append(buffer, static_cast<size_t>(n));
        if (n < 0) {
            why = "cannot read " + path + ": " + ErrorText(errno);
            content.reset();
        }
    }
    ::close(fd);
    return content;
}

std::string WriteAtomically(const std::string& path, const std::string& content) {
    std::string pattern = path + ".XXXXXX";
    // mkostemp creates the file 0600 whatever the umask.
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
        return "cannot create a file beside " + path + ": " + ErrorText(errno);
    const bool written = WriteAll(fd, content);
    const int writeError = errno;
    if (::close(fd) != 0 || !written) {
        ::unlink(pattern.c_str());
        return "cannot write " + pattern + ": " + ErrorText(written ? errno : writeError);
    }
    if (::rename(pattern.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(pattern.c_str());
        return "cannot rename " + pattern + " to " + path + ": " + ErrorText(error);
    }
    return std::string();
}

}  // namespace Zentho::Proc::ProbeCache::Files
