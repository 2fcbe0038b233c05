// The fingerprint on Linux: sysfs for the adapters, /dev for the GPUs' nodes, /proc for the
// kernel module and the boot, and the dynamic loader's search (LD_LIBRARY_PATH, ld.so.cache,
// the system folders) for the libraries that dlopen("libcuda.so.1") and its siblings would
// open. Every file but those named by LD_LIBRARY_PATH is read under ZENTHO_FSROOT, as the
// manager reads sysfs.

#include "Proc/Codecs/NvidiaProbeClient/ProbeFingerprint.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace Zentho::Proc::Fingerprint {
namespace {

// The libraries the manager's loaders open, by the names they ask for.
const char* const kDriverLibraries[] = {"libcuda.so.1", "libnvidia-ml.so.1", "libnvcuvid.so.1",
                                        "libnvidia-encode.so.1"};
// Where glibc looks last on x86-64 Debian and its relatives.
const char* const kSystemFolders[] = {"/lib/x86_64-linux-gnu",
                                      "/usr/lib/x86_64-linux-gnu",
                                      "/lib64",
                                      "/usr/lib64",
                                      "/lib",
                                      "/usr/lib"};
constexpr uint16_t kNvidiaVendor = 0x10de;
// sysfs attributes and /proc files are small; ld.so.cache is a few hundred KB.
constexpr size_t kSmallFileLimit = 64 * 1024;
constexpr size_t kLoaderCacheLimit = 16 * 1024 * 1024;

std::string Root() {
    const char* root = std::getenv("ZENTHO_FSROOT");
    return root && *root ? root : "";
}

// A regular file's content, at most `limit` bytes; nullopt for anything else (a FIFO under a
// test's root must not block the host).
std::optional<std::string> ReadRegularFile(const std::string& path, size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat st;
    std::optional<std::string> content;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        content.emplace();
        char buffer[8192];
        ssize_t n;
        while (content->size() < limit && (n = ::read(fd, buffer, sizeof buffer)) > 0)
            content->append(buffer,
                            static_cast<size_t>(std::min<size_t>(n, limit - content->size())));
    }
    ::close(fd);
    return content;
}

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\0'))
        text.pop_back();
    return text;
}

std::string Attribute(const std::string& dir, const char* name) {
    const auto value = ReadRegularFile(dir + "/" + name, kSmallFileLimit);
    return value ? Trimmed(*value) : "-";
}

// The file a path leads to: where links end, its size, modification time and inode (a
// package manager that keeps a file's modification time still writes a new file in its
// place). Not its change time, which a hard link made by any tool moves.
std::string FileIdentity(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return "absent";
    char real[PATH_MAX];
    const std::string target = ::realpath(path.c_str(), real) ? real : path;
    char identity[128];
    std::snprintf(identity, sizeof identity, " size=%lld mtime=%lld.%09ld inode=%llu",
                  static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
                  st.st_mtim.tv_nsec, static_cast<unsigned long long>(st.st_ino));
    return target + identity;
}

// The kernel driver the adapter is bound to ("nvidia", "vfio-pci" while a virtual machine has
// it, "none"): an adapter handed over keeps its ids but is no longer the driver's.
std::string BoundDriver(const std::string& dir) {
    char target[PATH_MAX];
    const ssize_t n = ::readlink((dir + "/driver").c_str(), target, sizeof target - 1);
    if (n <= 0)
        return "none";
    const std::string link(target, static_cast<size_t>(n));
    return link.substr(link.rfind('/') + 1);
}

bool IsFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void AddAdapters(const std::string& root, Parts& parts) {
    const std::string devices = root + "/sys/bus/pci/devices";
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(devices.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.')
                names.emplace_back(entry->d_name);
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const std::string dir = devices + "/" + name;
        const unsigned long cls = std::strtoul(Attribute(dir, "class").c_str(), nullptr, 16);
        const unsigned long vendor = std::strtoul(Attribute(dir, "vendor").c_str(), nullptr, 16);
        if ((cls >> 16) != 0x03 || vendor != kNvidiaVendor)
            continue;
        std::string value;
        for (const char* attribute :
             {"vendor", "device", "subsystem_vendor", "subsystem_device", "revision", "class"})
            value += (value.empty() ? "" : " ") + Attribute(dir, attribute);
        parts.emplace_back("adapter " + name, value + " driver=" + BoundDriver(dir));
    }
}

// The new-format ld.so.cache (glibc 2.32 writes no other): a header, fixed-size entries, and
// a string table whose offsets count from the header. The old format's part, when a cache
// still carries one, comes first and is skipped.
class LoaderCache {
public:
    explicit LoaderCache(std::string bytes) : m_bytes(std::move(bytes)) {
        static const char kOld[] = "ld.so-1.7.0";
        static const char kNew[] = "glibc-ld.so.cache1.1";
        size_t start = 0;
        if (m_bytes.compare(0, sizeof kOld - 1, kOld) == 0) {
            uint32_t oldCount = 0;
            if (m_bytes.size() >= 16)
                std::memcpy(&oldCount, m_bytes.data() + 12, 4);
            start = (16 + static_cast<size_t>(oldCount) * 12 + 7) & ~size_t(7);
        }
        if (m_bytes.size() < start + kHeaderSize ||
            m_bytes.compare(start, sizeof kNew - 1, kNew) != 0)
            return;
        std::memcpy(&m_count, m_bytes.data() + start + 20, 4);
        m_base = start;
        m_valid = m_count <= (m_bytes.size() - start - kHeaderSize) / kEntrySize;
    }

    bool Valid() const { return m_valid; }

    // The paths the cache gives for `soname`, in its order (one per hardware variant).
    std::vector<std::string> Paths(const std::string& soname) const {
        std::vector<std::string> paths;
        for (uint32_t i = 0; m_valid && i < m_count; ++i) {
            const size_t entry = m_base + kHeaderSize + i * kEntrySize;
            uint32_t key = 0, value = 0;
            std::memcpy(&key, m_bytes.data() + entry + 4, 4);
            std::memcpy(&value, m_bytes.data() + entry + 8, 4);
            const std::string path = String(value);
            if (String(key) == soname && !path.empty() && path[0] == '/')
                paths.push_back(path);
        }
        return paths;
    }

private:
    static constexpr size_t kHeaderSize = 48;
    static constexpr size_t kEntrySize = 24;

    std::string String(uint32_t offset) const {
        const size_t at = m_base + offset;
        if (at >= m_bytes.size())
            return std::string();
        const size_t end = m_bytes.find('\0', at);
        return m_bytes.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }

    std::string m_bytes;
    size_t m_base = 0;
    uint32_t m_count = 0;
    bool m_valid = false;
};

std::vector<std::string> LibraryPathFolders() {
    std::vector<std::string> folders;
    const char* value = std::getenv("LD_LIBRARY_PATH");
    std::string list = value ? value : "";
    size_t begin = 0;
    while (begin <= list.size()) {
        const size_t end = std::min(list.find_first_of(":;", begin), list.size());
        // An empty entry is the current folder, as for the loader.
        folders.push_back(end > begin ? list.substr(begin, end - begin) : ".");
        begin = end + 1;
    }
    if (!value || !*value)
        folders.clear();
    return folders;
}

// The loader's order: LD_LIBRARY_PATH, then ld.so.cache, then the system folders; the first
// that has the library as a file is the one it opens. A cache that cannot be read stands for
// itself.
void AddLibraries(const std::string& root, Parts& parts) {
    const std::string cachePath = root + "/etc/ld.so.cache";
    const auto bytes = ReadRegularFile(cachePath, kLoaderCacheLimit);
    const LoaderCache cache(bytes.value_or(std::string()));
    if (bytes && !cache.Valid())
        parts.emplace_back("loader cache", FileIdentity(cachePath));
    const std::vector<std::string> searched = LibraryPathFolders();
    for (const char* soname : kDriverLibraries) {
        std::string found;
        for (const auto& folder : searched) {
            if (IsFile(folder + "/" + soname)) {
                found = FileIdentity(folder + "/" + soname);
                break;
            }
        }
        // A file the cache names that is gone is passed over, as the loader does.
        for (const auto& path : found.empty() ? cache.Paths(soname) : std::vector<std::string>()) {
            if (IsFile(root + path))
                found += (found.empty() ? "" : "; ") + FileIdentity(root + path);
        }
        for (const char* folder : kSystemFolders) {
            if (!found.empty())
                break;
            if (IsFile(root + folder + "/" + soname))
                found = FileIdentity(root + folder + "/" + soname);
        }
        parts.emplace_back(std::string("library ") + soname, found.empty() ? "absent" : found);
    }
}

// "nvidia" and a number: the node of one GPU, the driver's only way to it. A container is
// given the nodes of its GPUs while its sysfs shows all of the host's; the unified memory and
// mode-setting nodes, made by the first start that needs them, change no answer.
bool IsGpuNode(const char* name) {
    const size_t prefix = std::strlen("nvidia");
    if (std::strncmp(name, "nvidia", prefix) != 0 || name[prefix] == '\0')
        return false;
    for (const char* c = name + prefix; *c; ++c) {
        if (*c < '0' || *c > '9')
            return false;
    }
    return true;
}

std::string GpuNodes(const std::string& root) {
    const std::string dev = root + "/dev";
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(dev.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            if (IsGpuNode(entry->d_name))
                names.emplace_back(entry->d_name);
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    std::string nodes;
    for (const auto& name : names) {
        struct stat st;
        char number[32] = "absent";
        if (::stat((dev + "/" + name).c_str(), &st) == 0)
            std::snprintf(number, sizeof number, "%u:%u", major(st.st_rdev), minor(st.st_rdev));
        nodes += (nodes.empty() ? "" : ", ") + name + " " + number;
    }
    return nodes.empty() ? "none" : nodes;
}

std::string FileOrAbsent(const std::string& path) {
    const auto content = ReadRegularFile(path, kSmallFileLimit);
    return content ? Trimmed(*content) : "absent";
}

// The objects the loader puts before every other (a shim in front of the driver's functions,
// which dlopen("libcuda.so.1") then finds loaded): what LD_PRELOAD and ld.so.preload list, with
// the identity of each one named by its path.
std::string PreloadedIdentities(const std::string& list, const std::string& root) {
    std::string value;
    size_t begin = list.find_first_not_of(" :\t\n");
    while (begin != std::string::npos) {
        const size_t end = std::min(list.find_first_of(" :\t\n", begin), list.size());
        const std::string object = list.substr(begin, end - begin);
        value +=
            " " + (object.find('/') == std::string::npos ? object : FileIdentity(root + object));
        begin = list.find_first_not_of(" :\t\n", end);
    }
    return value;
}

std::string Preloaded(const std::string& root) {
    const char* variable = std::getenv("LD_PRELOAD");
    std::string value = variable && *variable
                            ? "LD_PRELOAD" + PreloadedIdentities(variable, std::string())
                            : std::string("LD_PRELOAD unset");
    const auto listed = ReadRegularFile(root + "/etc/ld.so.preload", kSmallFileLimit);
    return value + "; ld.so.preload" + (listed ? PreloadedIdentities(*listed, root) : " absent");
}

}  // namespace

std::string RunningProgramPath() {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

std::string ResolvedPath(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    const std::string result = resolved ? resolved : path;
    std::free(resolved);
    return result;
}

Parts Compute(const std::string& nvprobePath) {
    const std::string root = Root();
    Parts parts;
    AddAdapters(root, parts);
    parts.emplace_back("kernel driver", FileOrAbsent(root + "/proc/driver/nvidia/version"));
    AddLibraries(root, parts);
    parts.emplace_back("device nodes", GpuNodes(root));
    parts.emplace_back("preloaded", Preloaded(root));
    const char* visible = std::getenv("CUDA_VISIBLE_DEVICES");
    parts.emplace_back("CUDA_VISIBLE_DEVICES", visible ? "=" + std::string(visible) : "unset");
    parts.emplace_back("nvprobe", std::string(ZENTHO_VERSION) + " " + FileIdentity(nvprobePath));
    parts.emplace_back("boot", FileOrAbsent(root + "/proc/sys/kernel/random/boot_id"));
    return parts;
}

}  // namespace Zentho::Proc::Fingerprint
