// The fingerprint on Linux: sysfs for the adapters, /dev for the GPUs' nodes, /proc for the
// kernel module and the boot, and the dynamic loader's search for the libraries that
// dlopen("libcuda.so.1") and its siblings would open: nvprobe's RPATH or RUNPATH,
// LD_LIBRARY_PATH, ld.so.cache and the system folders, each folder with the glibc-hwcaps and
// legacy subfolders glibc tries first, a library of another ELF class passed over as the
// loader passes it. Every file but those named by the loader's variables and nvprobe's own
// search path is read under ZENTHO_FSROOT, as the manager reads sysfs.
//
// Files and folders are looked at relative to handles of their folders (fstatat, openat,
// readlinkat), each attribute once: a hit re-checks dozens of them.

#include "Proc/Codecs/NvidiaProbeClient/ProbeFingerprint.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <set>

#include "CoreUtils/Environment.h"
#include "CoreUtils/FileDescriptor.h"
#include "CoreUtils/SystemFiles.h"

namespace Zentho::Proc::Fingerprint {
namespace {

using Core::Utils::FileDescriptor;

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
// The standard header of a PCI function's configuration space, which any user may read:
// vendor, device, revision, class, subsystem vendor and device in one read.
constexpr size_t kConfigHeader = 64;

// The manager's root without its closing slashes ("" for "/"): paths are joined to it
// with their own leading '/', so that every spelling of one root gives one fingerprint.
std::string Root() {
    std::string root = Core::Utils::SystemFileRoot();
    while (!root.empty() && root.back() == '/') root.pop_back();
    return root;
}

// A search list the loader reads from the environment; unset and empty alike.
std::string ListVariable(const char* name) {
    return Core::Utils::GetEnvVariable(name).value_or("");
}

// Handles of folders by path, each opened once (O_PATH: no read access is needed to look at
// what a folder holds by name).
class Folders {
public:
    Folders() = default;
    Folders(const Folders&) = delete;
    Folders& operator=(const Folders&) = delete;
    ~Folders() {
        for (const auto& [path, fd] : m_open) {
            if (fd >= 0)
                ::close(fd);
        }
    }

    int Handle(const std::string& path) {
        const auto it = m_open.find(path);
        if (it != m_open.end())
            return it->second;
        const int fd = ::open(path.empty() ? "/" : path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        m_open.emplace(path, fd);
        return fd;
    }

    // `path` split at its last slash: the folder's handle and the name in it.
    std::pair<int, std::string> Parent(const std::string& path) {
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos)
            return {Handle("."), path};
        return {Handle(path.substr(0, slash)), path.substr(slash + 1)};
    }

private:
    std::map<std::string, int> m_open;
};

int64_t Nanoseconds(const struct timespec& time) {
    return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

FileIdentity IdentityOf(const struct stat& st) {
    FileIdentity identity;
    identity.device = st.st_dev;
    identity.inode = st.st_ino;
    identity.size = st.st_size;
    identity.modifiedNs = Nanoseconds(st.st_mtim);
    identity.changedNs = Nanoseconds(st.st_ctim);
    return identity;
}

// A file by the identity of what its path leads to (links followed, as the loader opens it).
std::string FileValue(Folders& folders, const std::string& path) {
    const auto [fd, name] = folders.Parent(path);
    struct stat st;
    if (fd < 0 || ::fstatat(fd, name.c_str(), &st, 0) != 0)
        return "absent";
    if (!S_ISREG(st.st_mode))
        return "not a file";
    return IdentityText(IdentityOf(st));
}

// A folder by inode, modification and change time: a file added, removed or renamed in it
// moves its modification time.
std::string FolderValue(Folders& folders, const std::string& path) {
    const auto [fd, name] = folders.Parent(path);
    struct stat st;
    if (fd < 0 || ::fstatat(fd, name.c_str(), &st, 0) != 0)
        return "absent";
    if (!S_ISDIR(st.st_mode))
        return "not a folder";
    char text[128];
    std::snprintf(text, sizeof text, "dev=%llu ino=%llu mtime=%lld.%09ld ctime=%lld.%09ld",
                  static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino),
                  static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
                  static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
    return text;
}

// A regular file's content, at most `limit` bytes; nullopt for anything else (a FIFO under a
// test's root must not block the host).
std::optional<std::string> ReadRegularFile(int dirFd, const char* path, size_t limit) {
    const FileDescriptor fd(::openat(dirFd, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    std::string content;
    char buffer[8192];
    ssize_t n;
    while (content.size() < limit && (n = ::read(fd.get(), buffer, sizeof buffer)) > 0)
        content.append(buffer, static_cast<size_t>(std::min<size_t>(n, limit - content.size())));
    return content;
}

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\0'))
        text.pop_back();
    return text;
}

std::string FileOrAbsent(const std::string& path) {
    const auto content = ReadRegularFile(AT_FDCWD, path.c_str(), kSmallFileLimit);
    return content ? Trimmed(*content) : "absent";
}

// ----- Adapters -----

std::string Hex(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*x", digits, value);
    return text;
}

unsigned Little(const unsigned char* bytes, int count) {
    unsigned value = 0;
    for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

struct AdapterIds {
    unsigned cls = 0, vendor = 0;
    std::string text;  // as sysfs writes the attributes, in the fingerprint's order
};

// From the configuration space header: one open, one read.
std::optional<AdapterIds> IdsFromConfig(int devicesFd, const std::string& name) {
    const FileDescriptor fd(
        ::openat(devicesFd, (name + "/config").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    unsigned char header[kConfigHeader];
    const ssize_t n = fd.get() < 0 ? -1 : ::read(fd.get(), header, sizeof header);
    if (n < 0x30)
        return std::nullopt;
    AdapterIds ids;
    ids.vendor = Little(header, 2);
    ids.cls = Little(header + 9, 3);
    ids.text = Hex(ids.vendor, 4) + " " + Hex(Little(header + 2, 2), 4) + " " +
               Hex(Little(header + 0x2c, 2), 4) + " " + Hex(Little(header + 0x2e, 2), 4) + " " +
               Hex(header[8], 2) + " " + Hex(ids.cls, 6);
    return ids;
}

std::string Attribute(int devicesFd, const std::string& name, const char* attribute) {
    const auto value =
        ReadRegularFile(devicesFd, (name + "/" + attribute).c_str(), kSmallFileLimit);
    return value ? Trimmed(*value) : "-";
}

// From the attribute files, where the configuration space cannot be read.
AdapterIds IdsFromAttributes(int devicesFd, const std::string& name) {
    AdapterIds ids;
    ids.cls = std::strtoul(Attribute(devicesFd, name, "class").c_str(), nullptr, 16);
    ids.vendor = std::strtoul(Attribute(devicesFd, name, "vendor").c_str(), nullptr, 16);
    if ((ids.cls >> 16) != 0x03 || ids.vendor != kNvidiaVendor)
        return ids;
    for (const char* attribute :
         {"vendor", "device", "subsystem_vendor", "subsystem_device", "revision", "class"})
        ids.text += (ids.text.empty() ? "" : " ") + Attribute(devicesFd, name, attribute);
    return ids;
}

// The kernel driver the adapter is bound to ("nvidia", "vfio-pci" while a virtual machine has
// it, "none"): an adapter handed over keeps its ids but is no longer the driver's.
std::string BoundDriver(int devicesFd, const std::string& name) {
    char target[PATH_MAX];
    const ssize_t n =
        ::readlinkat(devicesFd, (name + "/driver").c_str(), target, sizeof target - 1);
    if (n <= 0)
        return "none";
    const std::string link(target, static_cast<size_t>(n));
    return link.substr(link.rfind('/') + 1);
}

std::vector<std::string> FolderNames(int dirFd, bool (*wanted)(const char*)) {
    std::vector<std::string> names;
    const int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!dir) {
        if (fd >= 0)
            ::close(fd);
        return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
        if (wanted(entry->d_name))
            names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

void AddAdapters(const std::string& root, Parts& parts) {
    const FileDescriptor devices(
        ::open((root + "/sys/bus/pci/devices").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (devices.get() < 0)
        return;
    const auto visible = [](const char* name) { return name[0] != '.'; };
    for (const auto& name : FolderNames(devices.get(), visible)) {
        std::optional<AdapterIds> ids = IdsFromConfig(devices.get(), name);
        if (!ids)
            ids = IdsFromAttributes(devices.get(), name);
        if ((ids->cls >> 16) != 0x03 || ids->vendor != kNvidiaVendor)
            continue;
        parts.emplace_back("adapter " + name,
                           ids->text + " driver=" + BoundDriver(devices.get(), name));
    }
}

// ----- Device nodes -----

// "nvidia" and a number: the node of one GPU, the driver's only way to it; and "nvidiactl",
// through which every process reaches the driver. A container is given the nodes of its GPUs
// while its sysfs shows all of the host's; who may open them decides whether CUDA starts.
// The unified memory and mode-setting nodes, made by the first start that needs them, change
// no answer.
bool IsDriverNode(const char* name) {
    const size_t prefix = std::strlen("nvidia");
    if (std::strncmp(name, "nvidia", prefix) != 0 || name[prefix] == '\0')
        return false;
    if (std::strcmp(name + prefix, "ctl") == 0)
        return true;
    for (const char* c = name + prefix; *c; ++c) {
        if (*c < '0' || *c > '9')
            return false;
    }
    return true;
}

std::string DeviceNodes(const std::string& root) {
    const FileDescriptor dev(::open((root + "/dev").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string nodes;
    for (const auto& name :
         dev.get() < 0 ? std::vector<std::string>() : FolderNames(dev.get(), IsDriverNode)) {
        struct stat st;
        char text[96] = "absent";
        if (::fstatat(dev.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            std::snprintf(text, sizeof text, "%u:%u mode=%04o uid=%u gid=%u", major(st.st_rdev),
                          minor(st.st_rdev), static_cast<unsigned>(st.st_mode & 07777),
                          static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid));
        nodes += (nodes.empty() ? "" : ", ") + name + " " + text;
    }
    return nodes.empty() ? "none" : nodes;
}

// ----- The loader's search -----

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

// A search list as the loader splits it: ':' or ';' between folders, an empty entry the
// current folder.
std::vector<std::string> SearchList(const std::string& list) {
    std::vector<std::string> folders;
    if (list.empty())
        return folders;
    size_t begin = 0;
    while (begin <= list.size()) {
        const size_t end = std::min(list.find_first_of(":;", begin), list.size());
        std::string folder = end > begin ? list.substr(begin, end - begin) : ".";
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        folders.push_back(folder);
        begin = end + 1;
    }
    return folders;
}

// The string `DT_RPATH` or `DT_RUNPATH` names in an ELF file's dynamic section, read through
// its program headers (the string table's address mapped to the file by its PT_LOAD).
struct SearchPath {
    std::string kind;  // "RUNPATH", "RPATH" or "none"
    std::string list;
};

bool ReadAt(int fd, void* into, size_t size, uint64_t offset) {
    return ::pread(fd, into, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

SearchPath ProgramSearchPath(const std::string& program) {
    SearchPath none{"none", ""};
    const FileDescriptor fd(::open(program.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    Elf64_Ehdr header;
    if (fd.get() < 0 || !ReadAt(fd.get(), &header, sizeof header, 0) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr) ||
        header.e_phnum > 256)
        return none;
    std::vector<Elf64_Phdr> segments(header.e_phnum);
    if (!ReadAt(fd.get(), segments.data(), segments.size() * sizeof(Elf64_Phdr), header.e_phoff))
        return none;
    const auto fileOffset = [&](uint64_t address) -> std::optional<uint64_t> {
        for (const Elf64_Phdr& s : segments) {
            if (s.p_type == PT_LOAD && address >= s.p_vaddr && address < s.p_vaddr + s.p_filesz)
                return address - s.p_vaddr + s.p_offset;
        }
        return std::nullopt;
    };
    for (const Elf64_Phdr& s : segments) {
        if (s.p_type != PT_DYNAMIC || s.p_filesz > 64 * 1024)
            continue;
        std::vector<Elf64_Dyn> dynamic(s.p_filesz / sizeof(Elf64_Dyn));
        if (!ReadAt(fd.get(), dynamic.data(), dynamic.size() * sizeof(Elf64_Dyn), s.p_offset))
            return none;
        std::optional<uint64_t> strings, runpath, rpath;
        for (const Elf64_Dyn& entry : dynamic) {
            if (entry.d_tag == DT_STRTAB)
                strings = fileOffset(entry.d_un.d_ptr);
            else if (entry.d_tag == DT_RUNPATH)
                runpath = entry.d_un.d_val;
            else if (entry.d_tag == DT_RPATH)
                rpath = entry.d_un.d_val;
        }
        const std::optional<uint64_t> chosen = runpath ? runpath : rpath;
        if (!strings || !chosen)
            return none;
        std::string text(PATH_MAX, '\0');
        const ssize_t n =
            ::pread(fd.get(), text.data(), text.size(), static_cast<off_t>(*strings + *chosen));
        if (n <= 0)
            return none;
        text.resize(std::min(static_cast<size_t>(n), text.find('\0')));
        return {runpath ? "RUNPATH" : "RPATH", text};
    }
    return none;
}

// $ORIGIN (the program's own folder) and $PLATFORM, as the loader expands them.
std::string Expanded(std::string folder, const std::string& origin, const std::string& platform) {
    for (const auto& [token, value] : {std::make_pair(std::string("$ORIGIN"), origin),
                                       std::make_pair(std::string("${ORIGIN}"), origin),
                                       std::make_pair(std::string("$PLATFORM"), platform),
                                       std::make_pair(std::string("${PLATFORM}"), platform)}) {
        for (size_t at; (at = folder.find(token)) != std::string::npos;)
            folder.replace(at, token.size(), value);
    }
    return folder;
}

std::string Platform() {
    const char* platform = reinterpret_cast<const char*>(::getauxval(AT_PLATFORM));
    return platform && *platform ? platform : "x86_64";
}

// The subfolders of each search folder glibc 2.33 to 2.36 tries before the folder itself, in
// its order: glibc-hwcaps for each x86-64 level this processor runs, then the legacy ones
// (tls, the platform, the x86_64 capability). A subfolder whose parent is missing is not
// looked at: the parent's appearance is seen.
std::vector<std::vector<std::string>> Subfolders() {
    std::vector<std::vector<std::string>> chains;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();
    const bool levels[] = {__builtin_cpu_supports("x86-64-v4") != 0,
                           __builtin_cpu_supports("x86-64-v3") != 0,
                           __builtin_cpu_supports("x86-64-v2") != 0};
    const char* const names[] = {"x86-64-v4", "x86-64-v3", "x86-64-v2"};
    for (int i = 0; i < 3; ++i) {
        if (levels[i])
            chains.push_back({"glibc-hwcaps", names[i]});
    }
    const std::string platform = Platform();
    chains.push_back({"tls", platform, "x86_64"});
    chains.push_back({"tls", platform});
    chains.push_back({"tls", "x86_64"});
    chains.push_back({"tls"});
    chains.push_back({platform, "x86_64"});
    chains.push_back({platform});
    chains.push_back({"x86_64"});
#endif
    return chains;
}

// An ELF file the loader passes over for another class or machine; a file that is no ELF at
// all stops its search (it fails there), so it is taken as found.
bool OfAnotherClass(int dirFd, const char* name) {
    const FileDescriptor fd(::openat(dirFd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    unsigned char ident[20];
    if (fd.get() < 0 || ::read(fd.get(), ident, sizeof ident) != sizeof ident ||
        std::memcmp(ident, ELFMAG, SELFMAG) != 0)
        return false;
    const unsigned char ownClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
    if (ident[EI_CLASS] != ownClass || ident[EI_DATA] != ELFDATA2LSB)
        return true;
#if defined(__x86_64__)
    return Little(ident + 18, 2) != EM_X86_64;
#else
    return false;
#endif
}

// One search: the folders, in order, and what each found, with every input recorded.
class Search {
public:
    Search(const std::string& root, const std::string& nvprobe, Parts& parts)
        : m_root(root), m_parts(parts), m_subfolders(Subfolders()) {
        const std::string resolved = ResolvedPath(nvprobe);
        const SearchPath own = ProgramSearchPath(resolved);
        m_parts.emplace_back("nvprobe search path", own.kind + " " + own.list);
        std::vector<std::string> ownFolders;
        for (const auto& folder : SearchList(own.list))
            ownFolders.push_back(
                Expanded(folder, resolved.substr(0, resolved.rfind('/')), Platform()));
        const std::vector<std::string> variable = SearchList(ListVariable("LD_LIBRARY_PATH"));
        // RPATH comes before LD_LIBRARY_PATH, RUNPATH after it.
        if (own.kind == "RPATH")
            m_folders = ownFolders;
        m_folders.insert(m_folders.end(), variable.begin(), variable.end());
        if (own.kind == "RUNPATH")
            m_folders.insert(m_folders.end(), ownFolders.begin(), ownFolders.end());
        const std::string cachePath = root + "/etc/ld.so.cache";
        Add("file " + cachePath, FileValue(m_handles, cachePath));
        m_cache.emplace(
            ReadRegularFile(AT_FDCWD, cachePath.c_str(), kLoaderCacheLimit).value_or(""));
    }

    void Library(const std::string& soname) {
        std::string found;
        for (const auto& folder : m_folders) {
            if (InFolderTree(folder, soname, found))
                break;
        }
        // A file the cache names that is gone is passed over, as the loader does.
        for (const auto& path : found.empty() ? m_cache->Paths(soname) : Paths()) {
            const std::string file = m_root + path;
            const std::string value = FileValue(m_handles, file);
            Add("file " + file, value);
            if (found.empty() && value != "absent" && value != "not a file")
                found = file;
        }
        for (const char* folder : kSystemFolders) {
            if (!found.empty())
                break;
            InFolderTree(m_root + folder, soname, found);
        }
        Add("library " + soname, found.empty() ? "absent" : found);
    }

    Folders& Handles() { return m_handles; }

private:
    using Paths = std::vector<std::string>;

    void Add(const std::string& name, const std::string& value) {
        if (m_named.insert(name).second)
            m_parts.emplace_back(name, value);
    }

    // The subfolders of `folder`, then `folder`; true once the library is found.
    bool InFolderTree(const std::string& folder, const std::string& soname, std::string& found) {
        std::set<std::string> absent;
        for (const auto& chain : m_subfolders) {
            std::string path = folder;
            bool reachable = true;
            for (const auto& step : chain) {
                path += "/" + step;
                if (absent.count(path)) {
                    reachable = false;
                    break;
                }
                const std::string value = FolderValue(m_handles, path);
                if (value == "absent" || value == "not a folder") {
                    Add("folder " + path, value);
                    absent.insert(path);
                    reachable = false;
                    break;
                }
            }
            if (reachable && InFolder(path, soname, found))
                return true;
        }
        return InFolder(folder, soname, found);
    }

    bool InFolder(const std::string& folder, const std::string& soname, std::string& found) {
        const std::string file = folder + "/" + soname;
        const std::string value = FileValue(m_handles, file);
        if (value == "absent") {
            Add("folder " + folder, FolderValue(m_handles, folder));
            return false;
        }
        Add("file " + file, value);
        if (value != "not a file" && !OfAnotherClass(m_handles.Handle(folder), soname.c_str())) {
            found = file;
            return true;
        }
        Add("folder " + folder, FolderValue(m_handles, folder));
        return false;
    }

    const std::string m_root;
    Parts& m_parts;
    const std::vector<std::vector<std::string>> m_subfolders;
    std::vector<std::string> m_folders;
    std::optional<LoaderCache> m_cache;
    std::set<std::string> m_named;
    Folders m_handles;
};

// The objects the loader puts before every other (a shim in front of the driver's functions,
// which dlopen("libcuda.so.1") then finds loaded): what LD_PRELOAD and ld.so.preload list, a
// file for each one named by its path.
std::vector<std::string> PreloadedPaths(const std::string& list, const std::string& root) {
    std::vector<std::string> paths;
    size_t begin = list.find_first_not_of(" :\t\n");
    while (begin != std::string::npos) {
        const size_t end = std::min(list.find_first_of(" :\t\n", begin), list.size());
        const std::string object = list.substr(begin, end - begin);
        if (object.find('/') != std::string::npos)
            paths.push_back(root + object);
        begin = list.find_first_not_of(" :\t\n", end);
    }
    return paths;
}

void AddPreloaded(const std::string& root, Folders& folders, Parts& parts) {
    std::vector<std::string> paths = PreloadedPaths(ListVariable("LD_PRELOAD"), std::string());
    const std::string listPath = root + "/etc/ld.so.preload";
    parts.emplace_back("file " + listPath, FileValue(folders, listPath));
    const auto listed = ReadRegularFile(AT_FDCWD, listPath.c_str(), kSmallFileLimit);
    for (const auto& path : PreloadedPaths(listed.value_or(""), root)) paths.push_back(path);
    for (const auto& path : paths) {
        const std::string name = "file " + path;
        if (std::none_of(parts.begin(), parts.end(),
                         [&](const auto& part) { return part.first == name; }))
            parts.emplace_back(name, FileValue(folders, path));
    }
}

// What the machine shows at this moment, read again on every lookup; `resolved` is nvprobe's
// path as ResolvedPath gives it.
Parts MachineParts(const std::string& root, const std::string& resolved) {
    Parts parts;
    AddAdapters(root, parts);
    parts.emplace_back("kernel driver", FileOrAbsent(root + "/proc/driver/nvidia/version"));
    parts.emplace_back("device nodes", DeviceNodes(root));
    parts.emplace_back("LD_LIBRARY_PATH", VariableValue("LD_LIBRARY_PATH"));
    parts.emplace_back("LD_PRELOAD", VariableValue("LD_PRELOAD"));
    parts.emplace_back("CUDA_VISIBLE_DEVICES", VariableValue("CUDA_VISIBLE_DEVICES"));
    parts.emplace_back("CUDA_DEVICE_ORDER", VariableValue("CUDA_DEVICE_ORDER"));
    Folders folders;
    parts.emplace_back("nvprobe", std::string(ZENTHO_VERSION) + " " + resolved + " " +
                                      FileValue(folders, resolved));
    parts.emplace_back("boot", FileOrAbsent(root + "/proc/sys/kernel/random/boot_id"));
    return parts;
}

bool StartsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// What a search made of its inputs: valid while they are, so a hit takes it as stored.
bool IsFound(const std::string& name) {
    return StartsWith(name, "library ") || StartsWith(name, "loaded ") ||
           name == "nvprobe search path";
}

}  // namespace

const std::vector<std::string>& DriverLibraryNames() {
    static const std::vector<std::string> names(std::begin(kDriverLibraries),
                                                std::end(kDriverLibraries));
    return names;
}

std::optional<FileIdentity> IdentityOfFile(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return IdentityOf(st);
}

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
    Parts parts = MachineParts(root, ResolvedPath(nvprobePath));
    Search search(root, nvprobePath, parts);
    for (const char* soname : kDriverLibraries) search.Library(soname);
    AddPreloaded(root, search.Handles(), parts);
    return parts;
}

Parts RecheckResolved(const std::string& resolvedNvprobe, const Parts& stored) {
    Parts parts = MachineParts(Root(), resolvedNvprobe);
    Folders folders;
    for (const auto& [name, value] : stored) {
        if (StartsWith(name, "file "))
            parts.emplace_back(name, FileValue(folders, name.substr(5)));
        else if (StartsWith(name, "folder "))
            parts.emplace_back(name, FolderValue(folders, name.substr(7)));
        else if (IsFound(name))
            parts.emplace_back(name, value);
    }
    return parts;
}

}  // namespace Zentho::Proc::Fingerprint
