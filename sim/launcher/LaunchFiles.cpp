// Files and folders of the launcher, on Linux (the launcher runs nowhere else).

#include "launcher/LaunchFiles.h"

#include <ftw.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace GpuSim {
namespace {

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    return 0;
}

}  // namespace

std::string RealPath(const std::string& path) {
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

std::string DirName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

bool MakeDirs(const std::string& path) {
    std::string partial;
    for (size_t i = 0; i <= path.size(); ++i) {
        if ((i == path.size() || path[i] == '/') && !partial.empty() && !IsDir(partial) &&
            ::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
            return false;
        }
        if (i < path.size())
            partial += path[i];
    }
    return true;
}

std::string FindDir(const std::string& base, const std::vector<std::string>& relatives,
                    const std::string& marker) {
    for (const auto& relative : relatives) {
        const std::string dir = base + "/" + relative;
        if (IsDir(dir) && (marker.empty() || IsFile(dir + "/" + marker)))
            return RealPath(dir);
    }
    return std::string();
}

TempTree::TempTree(const std::string& parent, const std::string& stem, std::string& error) {
    std::string pattern = parent + "/" + stem + ".XXXXXX";
    if (::mkdtemp(pattern.data())) {
        m_path = pattern;
    } else {
        error = "cannot create a folder in " + parent + ": " + std::strerror(errno);
    }
}

TempTree::TempTree(TempTree&& other) noexcept
    : m_path(std::exchange(other.m_path, std::string())), m_keep(other.m_keep) {}

TempTree& TempTree::operator=(TempTree&& other) noexcept {
    if (this != &other) {
        Remove();
        m_path = std::exchange(other.m_path, std::string());
        m_keep = other.m_keep;
    }
    return *this;
}

void TempTree::Remove() {
    if (!m_path.empty() && !m_keep)
        ::nftw(m_path.c_str(), RemoveEntry, 32, FTW_DEPTH | FTW_PHYS);
    m_path.clear();
}

}  // namespace GpuSim
