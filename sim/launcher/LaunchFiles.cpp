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

struct FakeLibrary {
    std::string Profile::*state;  // null: every machine has it
    const char* linuxName;        // null: none on this platform
    const char* windowsName;
    const char* variant;  // the state that picks the build in variants/<state>, or null
};
const FakeLibrary kFakeLibraries[] = {
    {nullptr, "libgpusim-core.so", "gpusim-core.dll", nullptr},
    {nullptr, nullptr, "dxgi.dll", nullptr},
    {&Profile::libCuda, "libcuda.so.1", "nvcuda.dll", nullptr},
    // NVAPI stands where NVML stands on Linux: a machine without it has neither.
    {&Profile::libNvml, "libnvidia-ml.so.1", "nvapi64.dll", nullptr},
    {&Profile::libNvcuvid, "libnvcuvid.so.1", "nvcuvid.dll", "no-decoder-caps"},
    {&Profile::libNvenc, "libnvidia-encode.so.1", "nvEncodeAPI64.dll", "no-max-version"},
};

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

std::vector<FakeFile> FakesFor(const Profile& profile, bool windows) {
    std::vector<FakeFile> files;
    for (const FakeLibrary& library : kFakeLibraries) {
        const char* name = windows ? library.windowsName : library.linuxName;
        const std::string state = library.state ? profile.*library.state : "present";
        if (!name)
            continue;
        const bool lacked = state == "missing" || state == "system";
        const bool variant = library.variant && state == library.variant;
        files.push_back({name, lacked    ? std::string()
                               : variant ? "variants/" + state + "/" + name
                                         : std::string(name)});
    }
    return files;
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
