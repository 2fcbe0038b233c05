// Windows programs under gpusim: the Wine prefix, the fakes in its system32, the
// environment Wine and the fakes read, and the end of every Wine process of the run.

#include "launcher/WineLaunch.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>

#include "core/Variables.h"
#include "launcher/LaunchFiles.h"

namespace GpuSim {
namespace {

// Like env(1) and timeout(1): statuses of gpusim's own.
constexpr int kOwnFailure = 125;
constexpr int kCannotRun = 127;

// Wine's DXGI reports the host's GPU, whatever the profile says: the fakes are native and
// only they may load (some Wine builds carry NVIDIA libraries of their own, which would
// stand in for a "missing" one). No debugger for a crashing program (its exit status
// tells), and no desktop menu entries.
constexpr char kDllOverrides[] =
    "dxgi,nvcuda,nvcuvid,nvencodeapi64,nvapi64=n;winedbg.exe=d;winemenubuilder.exe=d";
// While the template is made: no offers to install Mono or Gecko.
constexpr char kBootOverrides[] = "mscoree,mshtml=;winemenubuilder.exe=d";
// How long the run's server stays once no program is connected. Finish ends it; this only
// bounds its life when gpusim itself is killed before Finish.
constexpr int kServerLingerSeconds = 30;

std::optional<std::string> Env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value)
        return std::nullopt;
    return std::string(value);
}

// The program as execvp would find it.
std::string FindProgram(const std::string& program) {
    if (program.find('/') != std::string::npos)
        return program;
    const std::string path = Env("PATH").value_or("/usr/bin:/bin");
    size_t start = 0;
    while (start <= path.size()) {
        const size_t colon = path.find(':', start);
        std::string dir = path.substr(start, colon == std::string::npos ? colon : colon - start);
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (IsFile(candidate) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    return std::string();
}

// A Unix path as the Windows program sees it: Wine's drive Z: is the Unix root. Forward
// slashes, which Windows accepts, keep the profile reader's folder arithmetic unchanged.
std::string WindowsPath(const std::string& path) {
    std::string absolute = path;
    if (absolute.empty() || absolute[0] != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd))
            absolute = std::string(cwd) + "/" + absolute;
    }
    return "Z:" + absolute;
}

std::string FindTool(const std::vector<std::string>& names) {
    for (const auto& name : names) {
        const std::string found = FindProgram(name);
        if (!found.empty() && IsFile(found) && ::access(found.c_str(), X_OK) == 0)
            return found;
    }
    return std::string();
}

// Runs a Wine tool with the environment prepared so far, its output discarded.
int RunQuietly(const std::vector<std::string>& command) {
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        std::vector<char*> argv;
        for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A folder of our own, which no one else can write into: the prefix's DLLs are run.
bool OwnPrivateDir(const std::string& path, std::string& error) {
    if (!IsDir(path) && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = path + " is not a folder of this user's that only this user can write";
        return false;
    }
    return true;
}

std::string CacheDir(std::string& error) {
    std::string base;
    if (const auto xdg = Env("XDG_CACHE_HOME")) {
        base = *xdg;
    } else if (const auto home = Env("HOME")) {
        base = *home + "/.cache";
    } else {
        base = Env("TMPDIR").value_or("/tmp");
        const std::string dir = base + "/gpusim-" + std::to_string(::getuid());
        return OwnPrivateDir(dir, error) ? dir : std::string();
    }
    if (!MakeDirs(base)) {
        error = "cannot create " + base;
        return std::string();
    }
    const std::string dir = base + "/gpusim";
    return OwnPrivateDir(dir, error) ? dir : std::string();
}

// "wine-8.0 (Debian 8.0~repack-4)" as a folder name.
std::string WineVersion(const std::string& wine) {
    std::string version = "unknown";
    int fds[2];
    if (::pipe(fds) != 0)
        return version;
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::execl(wine.c_str(), wine.c_str(), "--version", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    char buffer[128] = {};
    const ssize_t n = child > 0 ? ::read(fds[0], buffer, sizeof buffer - 1) : 0;
    ::close(fds[0]);
    if (child > 0) {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (n > 0) {
        version.clear();
        for (ssize_t i = 0; i < n && buffer[i] != '\n'; ++i) {
            const char c = buffer[i];
            version +=
                (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') ? c : '_';
        }
    }
    return version;
}

// The template prefix of this Wine, made once under a lock; later runs only check it.
std::string TemplatePrefix(const std::string& cache, const std::string& wine,
                           const std::string& wineserver, std::string& error) {
    const std::string prefix = cache + "/prefix-" + WineVersion(wine);
    if (IsFile(prefix + "/system.reg"))
        return prefix;
    const std::string lockPath = cache + "/prefix.lock";
    const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        error = "cannot lock " + lockPath;
        if (lock >= 0)
            ::close(lock);
        return std::string();
    }
    if (!IsFile(prefix + "/system.reg")) {
        std::string building = cache + "/prefix.XXXXXX";
        std::vector<char> name(building.begin(), building.end());
        name.push_back('\0');
        if (::mkdtemp(name.data())) {
            building = name.data();
            ::setenv("WINEPREFIX", building.c_str(), 1);
            ::setenv("WINEDLLOVERRIDES", kBootOverrides, 1);
            RunQuietly({wine, "wineboot", "--init"});
            RunQuietly({wineserver, "-w"});
            if (!IsFile(building + "/system.reg") || ::rename(building.c_str(), prefix.c_str()))
                error = "cannot make a Wine prefix in " + building + " (wineboot --init failed)";
        } else {
            error = "cannot create a folder in " + cache;
        }
    }
    ::close(lock);
    return error.empty() ? prefix : std::string();
}

// Filled by CloneEntry, which nftw cannot hand a context.
struct Clone {
    std::string from, to;
    bool failed = false;
};
Clone* g_clone = nullptr;

bool CopyFile(const std::string& from, const std::string& to, mode_t mode) {
    ::unlink(to.c_str());  // never write through a hard link into the template
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    out.close();
    ::chmod(to.c_str(), mode & 0777);
    return in.good() || in.eof() ? static_cast<bool>(out) : false;
}

int CloneEntry(const char* path, const struct stat* st, int type, struct FTW*) {
    Clone& clone = *g_clone;
    const std::string relative = std::string(path).substr(clone.from.size());
    const std::string target = clone.to + relative;
    bool ok = true;
    if (type == FTW_D) {
        ok = relative.empty() || ::mkdir(target.c_str(), st->st_mode & 0777) == 0;
    } else if (type == FTW_SL) {
        char link[PATH_MAX];
        const ssize_t n = ::readlink(path, link, sizeof link - 1);
        ok = n > 0 && (link[n] = '\0', ::symlink(link, target.c_str()) == 0);
    } else if (type == FTW_F) {
        const bool registry =
            relative.size() > 4 && relative.compare(relative.size() - 4, 4, ".reg") == 0;
        if (relative == "/wineserver")
            return 0;  // a running server's, not the prefix's
        // Wine rewrites a registry file in place when it has more than one link.
        ok = registry ? CopyFile(path, target, st->st_mode)
                      : ::link(path, target.c_str()) == 0 || CopyFile(path, target, st->st_mode);
    }
    clone.failed = clone.failed || !ok;
    return 0;
}

// The folder of the Windows fakes: GPUSIM_WINDOWS_FAKES, else the tree of the program.
std::string FakesDir(const std::string& program) {
    if (const auto dir = Env(Variables::kWindowsFakes))
        return *dir;
    const std::string bin = DirName(RealPath(program));
    for (const char* relative : {"/../lib/gpusim", "/../" GPUSIM_INSTALL_LIBDIR "/gpusim"}) {
        const std::string dir = bin + relative;
        if (IsFile(dir + "/gpusim-core.dll"))
            return RealPath(dir);
    }
    return std::string();
}

bool InstallFakes(const Profile& profile, const std::string& fakes, const std::string& system32,
                  std::string& error) {
    for (const FakeFile& fake : FakesFor(profile, true)) {
        const std::string target = system32 + "/" + fake.name;
        ::unlink(target.c_str());
        // A system library is whichever Wine's search order finds: none unless the prefix
        // or the program's folder holds one.
        if (fake.relative.empty())
            continue;
        const std::string source = fakes + "/" + fake.relative;
        if (!IsFile(source) || !CopyFile(source, target, 0644)) {
            error = "cannot install the Windows fake " + source + " into " + system32;
            return false;
        }
    }
    return true;
}

}  // namespace

bool IsWindowsProgram(const std::string& program) {
    const std::string path = FindProgram(program);
    if (path.empty() || !IsFile(path))
        return false;
    std::ifstream in(path, std::ios::binary);
    unsigned char dos[64] = {};
    if (!in.read(reinterpret_cast<char*>(dos), sizeof dos) || dos[0] != 'M' || dos[1] != 'Z')
        return false;
    const std::uint32_t offset =
        dos[60] | (dos[61] << 8) | (dos[62] << 16) | (static_cast<std::uint32_t>(dos[63]) << 24);
    char signature[4] = {};
    in.seekg(offset);
    return in.read(signature, sizeof signature) && std::memcmp(signature, "PE\0\0", 4) == 0;
}

int WineRun::Prepare(const Profile& profile, const std::string& profileDir,
                     std::vector<std::string>& command, std::string& error) {
    const std::string program = FindProgram(command[0]);
    // Taken before making the template, which boots Wine with overrides of its own.
    const auto ownOverrides = Env("WINEDLLOVERRIDES");
    const std::string wine = FindTool({"wine64", "wine", "/usr/lib/wine/wine64"});
    if (wine.empty()) {
        error = "cannot run the Windows program '" + command[0] +
                "': Wine is not installed (wine64; scripts/setup-windows.sh installs it)";
        return kCannotRun;
    }
    const std::string wineDir = DirName(RealPath(wine));
    m_wineserver = FindTool({wineDir + "/wineserver64", wineDir + "/wineserver", "wineserver",
                             "/usr/lib/wine/wineserver64"});
    if (m_wineserver.empty()) {
        error = "cannot find wineserver beside " + wine;
        return kCannotRun;
    }
    const std::string fakes = FakesDir(program);
    if (fakes.empty() || !IsFile(fakes + "/gpusim-core.dll")) {
        error = "the Windows fake driver libraries are not beside " + program +
                " (expected ../lib/gpusim; or set GPUSIM_WINDOWS_FAKES to their folder)";
        return kOwnFailure;
    }
    ::setenv("WINESERVER", m_wineserver.c_str(), 1);
    ::setenv("WINEDEBUG", Env("WINEDEBUG").value_or("-all").c_str(), 1);
    const std::string cache = CacheDir(error);
    const std::string templ =
        cache.empty() ? cache : TemplatePrefix(cache, wine, m_wineserver, error);
    if (templ.empty())
        return kOwnFailure;
    if (!OwnPrivateDir(cache + "/runs", error))
        return kOwnFailure;
    m_prefix = TempTree(cache + "/runs", "run", error);
    if (m_prefix.path().empty())
        return kOwnFailure;
    if (m_keep)
        m_prefix.Keep();
    Clone clone{templ, m_prefix.path(), false};
    g_clone = &clone;
    ::nftw(templ.c_str(), CloneEntry, 32, FTW_PHYS);
    g_clone = nullptr;
    if (clone.failed) {
        error = "cannot copy the Wine prefix " + templ + " to " + m_prefix.path();
        return kOwnFailure;
    }
    if (!InstallFakes(profile, fakes, m_prefix.path() + "/drive_c/windows/system32", error))
        return kOwnFailure;
    if (m_keep)
        std::fprintf(stderr, "gpusim: Wine prefix kept in %s\n", m_prefix.path().c_str());

    ::setenv("WINEPREFIX", m_prefix.path().c_str(), 1);
    std::string overrides = kDllOverrides;
    if (ownOverrides)
        overrides += ";" + *ownOverrides;
    ::setenv("WINEDLLOVERRIDES", overrides.c_str(), 1);
    ::setenv(Variables::kProfile, WindowsPath(profile.path).c_str(), 1);
    if (!profileDir.empty())
        ::setenv(Variables::kProfileDir, WindowsPath(profileDir).c_str(), 1);
    if (const auto journal = Env(Variables::kJournal))
        ::setenv(Variables::kJournal, WindowsPath(*journal).c_str(), 1);
    if (!StartServer(error))
        return kOwnFailure;
    command.insert(command.begin(), wine);
    command[1] = program;
    return 0;
}

// The program finds its server up, one that lasts the whole run. Left to start one, Wine's
// loader runs Debian's wrapper, whose server (-p0) quits as soon as no process is
// connected; and a loader whose start of a server fails exits with the server's status and
// says nothing, one way a program ends with status 1 and no word. `wineserver -p` returns
// once its server holds the prefix's lock and listens on the prefix's socket (status 2:
// another already does, which a new prefix never has).
bool WineRun::StartServer(std::string& error) {
    const int status = RunQuietly({m_wineserver, "-p" + std::to_string(kServerLingerSeconds)});
    if (status == 0)
        return true;
    error = "cannot start a wineserver for the Wine prefix " + m_prefix.path() + " (" +
            m_wineserver + " -p: " +
            (status < 0 ? std::string("it did not run to its end")
                        : "status " + std::to_string(status)) +
            ")";
    return false;
}

void WineRun::Finish() {
    if (m_prefix.path().empty())
        return;
    // The program has ended; anything it left in the prefix (and Wine's own services) ends
    // with the prefix's server.
    ::setenv("WINEPREFIX", m_prefix.path().c_str(), 1);
    RunQuietly({m_wineserver, "-k"});
    RunQuietly({m_wineserver, "-w"});
    m_prefix.Remove();
}

}  // namespace GpuSim
