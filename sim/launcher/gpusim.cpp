// gpusim: runs a command against a simulated NVIDIA machine described by a profile.
//
//   gpusim run [--keep] PROFILE [--keep] -- COMMAND [ARGS...]
//   gpusim check PROFILE...
//   gpusim show PROFILE
//   gpusim list
//
// The launcher is the simulator's one Linux-specific piece besides the fakes themselves: it
// lays out a sysfs tree and a library folder and starts the command with the environment
// that points the manager library and the driver loaders at them.

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/Profile.h"
#include "core/Variables.h"
#include "launcher/LaunchFiles.h"
#include "launcher/WineLaunch.h"

namespace {

using GpuSim::IsDir;
using GpuSim::IsFile;
using GpuSim::MakeDirs;
using GpuSim::RealPath;
namespace Variables = GpuSim::Variables;

const char kUsage[] =
    "usage: gpusim run [--keep] PROFILE -- COMMAND [ARGS...]\n"
    "       gpusim check PROFILE...\n"
    "       gpusim show PROFILE\n"
    "       gpusim list\n"
    "       gpusim --version\n"
    "PROFILE is a bundled profile's name (see gpusim list) or a profile file.\n";

std::string ExecutableDir() {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return ".";
    buffer[n] = '\0';
    std::string path(buffer);
    return path.substr(0, path.rfind('/'));
}

// The fakes and the profiles sit at the same places relative to gpusim in the build tree
// (bin/, lib/gpusim, share/gpusim/profiles) and after installation.
std::string LibraryDir() {
    return GpuSim::FindDir(ExecutableDir(),
                           {"../lib/gpusim", "../" GPUSIM_INSTALL_LIBDIR "/gpusim"},
                           "libgpusim-core.so");
}

std::string ProfileDir() {
    return GpuSim::FindDir(
        ExecutableDir(),
        {"../share/gpusim/profiles", "../" GPUSIM_INSTALL_DATADIR "/gpusim/profiles"}, "");
}

bool LooksLikePath(const std::string& name) {
    return GpuSim::NamesProfileFile(name) || IsFile(name);
}

// A path when it names a file or looks like one, else a bundled profile's name.
std::string ResolveProfile(const std::string& name) {
    if (LooksLikePath(name))
        return RealPath(name);
    const std::string dir = ProfileDir();
    return RealPath((dir.empty() ? std::string("share/gpusim/profiles") : dir) + "/" + name +
                    ".json");
}

// Reads a profile given as on the command line; a name that is no bundled profile says so.
GpuSim::Profile Load(const std::string& name) {
    const std::string path = ResolveProfile(name);
    if (!LooksLikePath(name) && !IsFile(path)) {
        throw GpuSim::ProfileError("no bundled profile named '" + name + "' in " + ProfileDir() +
                                   " (gpusim list shows them)");
    }
    return GpuSim::LoadProfile(path, ProfileDir());
}

std::vector<std::string> BundledNames() {
    std::vector<std::string> names;
    const std::string dir = ProfileDir();
    DIR* d = dir.empty() ? nullptr : ::opendir(dir.c_str());
    if (!d)
        return names;
    while (dirent* entry = ::readdir(d)) {
        std::string file = entry->d_name;
        if (file.size() > 5 && file.compare(file.size() - 5, 5, ".json") == 0) {
            names.push_back(file.substr(0, file.size() - 5));
        }
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

int List() {
    const auto names = BundledNames();
    if (names.empty()) {
        std::fprintf(stderr, "gpusim: no bundled profiles found beside %s\n",
                     ExecutableDir().c_str());
        return 1;
    }
    size_t width = 0;
    for (const auto& name : names) width = std::max(width, name.size());
    for (const auto& name : names) {
        std::string description;
        try {
            description = GpuSim::LoadProfile(ResolveProfile(name), ProfileDir()).description;
        } catch (const GpuSim::ProfileError& e) {
            description = std::string("(invalid) ") + e.what();
        }
        std::printf("%-*s  %s\n", static_cast<int>(width), name.c_str(), description.c_str());
    }
    return 0;
}

int Check(const std::vector<std::string>& profiles) {
    int status = 0;
    for (const auto& name : profiles) {
        try {
            const GpuSim::Profile profile = Load(name);
            std::printf("OK %s\n", profile.path.c_str());
        } catch (const GpuSim::ProfileError& e) {
            std::fprintf(stderr, "gpusim: %s\n", e.what());
            status = 1;
        }
    }
    return status;
}

// The profile as the fakes see it: its bases merged in, checked.
int Show(const std::string& name) {
    try {
        const GpuSim::Profile profile = Load(name);
        std::printf("%s\n", GpuSim::ReadProfileJson(profile.path, ProfileDir()).dump(2).c_str());
        return 0;
    } catch (const GpuSim::ProfileError& e) {
        std::fprintf(stderr, "gpusim: %s\n", e.what());
        return 1;
    }
}

bool WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out);
}

// The kernel module loads when the machine has an NVIDIA adapter and a driver is installed;
// NVML answers DRIVER_NOT_LOADED when it is not, and then the version file is absent too.
// The system's NVML answers for this machine's own module, which the profile cannot tell:
// the simulated machine then has no version file either.
bool KernelModuleLoaded(const GpuSim::Profile& profile) {
    if (profile.libNvml == "system")
        return false;
    const bool adapter =
        std::any_of(profile.pci.begin(), profile.pci.end(),
                    [](const GpuSim::PciDevice& d) { return d.vendor == "0x10de"; });
    const bool installed = profile.libCuda != "missing" || profile.libNvml != "missing" ||
                           profile.libNvcuvid != "missing" || profile.libNvenc != "missing";
    return adapter && installed &&
           GpuSim::ResultName(GpuSim::Api::Nvml, profile.nvmlInit) !=
               "NVML_ERROR_DRIVER_NOT_LOADED";
}

// As the loaded kernel module writes it; support scripts read the version after "Kernel Module".
bool WriteKernelModuleVersion(const GpuSim::Profile& profile, const std::string& root) {
    const std::string dir = root + "/proc/driver/nvidia";
    return MakeDirs(dir) && WriteFile(dir + "/version",
                                      "NVRM version: NVIDIA UNIX x86_64 Kernel Module  " +
                                          profile.nvmlDriverVersion +
                                          "  Sat Aug 19 01:15:15 UTC 2023\n"
                                          "GCC version:  gcc version 12.2.0 (Debian 12.2.0-14) \n");
}

// The kernel driver a PCI function is bound to: the profile's, else nvidia for an NVIDIA
// display function while the module is loaded; empty for none.
std::string BoundDriver(const GpuSim::Profile& profile, const GpuSim::PciDevice& device) {
    if (device.driverGiven)
        return device.driver;
    const bool nvidiaDisplay = device.vendor == "0x10de" && device.cls.compare(0, 4, "0x03") == 0;
    return nvidiaDisplay && KernelModuleLoaded(profile) ? "nvidia" : "";
}

// As sysfs links it: devices/ADDR/driver -> the driver's folder under bus/pci/drivers.
bool LinkDriver(const std::string& root, const std::string& deviceDir, const std::string& driver) {
    return driver.empty() ||
           (MakeDirs(root + "/sys/bus/pci/drivers/" + driver) &&
            ::symlink(("../../drivers/" + driver).c_str(), (deviceDir + "/driver").c_str()) == 0);
}

// The standard header of the function's configuration space as the kernel's `config` file
// gives it to any user (64 bytes): the ids and the class, no subsystem, revision 0.
std::string ConfigSpace(const GpuSim::PciDevice& device) {
    std::string header(64, '\0');
    const auto put = [&](size_t at, unsigned long value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            header[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    };
    put(0, std::strtoul(device.vendor.c_str(), nullptr, 16), 2);
    put(2, std::strtoul(device.device.c_str(), nullptr, 16), 2);
    put(9, std::strtoul(device.cls.c_str(), nullptr, 16), 3);
    return header;
}

// The machine as the manager library and the loaders will see it.
bool BuildTree(const GpuSim::Profile& profile, const std::string& root, const std::string& libs,
               std::string& error) {
    for (const auto& device : profile.pci) {
        const std::string dir = root + "/sys/bus/pci/devices/" + device.address;
        if (!MakeDirs(dir) || !WriteFile(dir + "/class", device.cls + "\n") ||
            !WriteFile(dir + "/vendor", device.vendor + "\n") ||
            !WriteFile(dir + "/device", device.device + "\n") ||
            !WriteFile(dir + "/config", ConfigSpace(device)) ||
            !LinkDriver(root, dir, BoundDriver(profile, device))) {
            error = "cannot write " + dir;
            return false;
        }
    }
    const std::string dmi = root + "/sys/class/dmi/id";
    if (!MakeDirs(root + "/sys/bus/pci/devices") || !MakeDirs(dmi) ||
        !WriteFile(dmi + "/chassis_type", std::to_string(profile.chassisType) + "\n")) {
        error = "cannot write " + dmi;
        return false;
    }
    if (KernelModuleLoaded(profile) && !WriteKernelModuleVersion(profile, root)) {
        error = "cannot write " + root + "/proc/driver/nvidia/version";
        return false;
    }
    const std::string fakes = LibraryDir();
    if (fakes.empty()) {
        error = "the fake driver libraries are not beside " + ExecutableDir() +
                " (expected ../lib/gpusim)";
        return false;
    }
    if (!MakeDirs(libs)) {
        error = "cannot create " + libs;
        return false;
    }
    // A system library is found further along the library path, as without gpusim.
    std::vector<std::pair<std::string, std::string>> wanted;
    for (const GpuSim::FakeFile& fake : GpuSim::FakesFor(profile, false)) {
        if (!fake.relative.empty())
            wanted.emplace_back(fakes + "/" + fake.relative, libs + "/" + fake.name);
    }
    for (const auto& [source, target] : wanted) {
        if (!IsFile(source) || ::symlink(source.c_str(), target.c_str()) != 0) {
            error = "cannot link " + target + " to " + source;
            return false;
        }
    }
    return true;
}

// The profile a kept machine was built from, as its file reads.
std::string MachineStamp(const GpuSim::Profile& profile) {
    std::ifstream in(profile.path, std::ios::binary);
    return profile.path + "\n" + std::string(std::istreambuf_iterator<char>(in), {});
}

// GPUSIM_ROOT: the machine of `profile` in `root`, built there when the folder is new, empty
// or holds another profile's machine, and otherwise left exactly as it is (not one file
// touched). A folder that holds anything else is refused, never emptied.
bool KeptMachine(const GpuSim::Profile& profile, const std::string& root, std::string& error) {
    namespace fs = std::filesystem;
    const std::string stampPath = root + "/.gpusim-machine";
    const std::string stamp = MachineStamp(profile);
    std::ifstream kept(stampPath, std::ios::binary);
    if (kept && std::string(std::istreambuf_iterator<char>(kept), {}) == stamp)
        return true;
    std::error_code failed;
    if (!kept && fs::exists(root, failed) && !fs::is_empty(root, failed)) {
        error = std::string(Variables::kRoot) + ": " + root + " holds no machine of gpusim";
        return false;
    }
    fs::remove_all(root, failed);
    if (!MakeDirs(root)) {
        error = "cannot create " + root;
        return false;
    }
    if (!BuildTree(profile, root, root + "/lib", error))
        return false;
    if (!WriteFile(stampPath, stamp)) {
        error = "cannot write " + stampPath;
        return false;
    }
    return true;
}

// Like env(1) and timeout(1): a status of gpusim's own, apart from the command's.
constexpr int kOwnFailure = 125;

pid_t g_child = -1;

void Forward(int signal) {
    if (g_child > 0)
        ::kill(g_child, signal);
}

// The journal the fakes will append to: a regular file, or none yet. Anything else (a FIFO
// without a reader would stop the program in its first driver call) is refused here.
bool JournalUsable(std::string& error) {
    const char* journal = std::getenv(Variables::kJournal);
    struct stat st;
    if (!journal || !*journal || ::stat(journal, &st) != 0 || S_ISREG(st.st_mode))
        return true;
    error = std::string(Variables::kJournal) + ": expected a regular file or a new one, got " +
            journal + ", which is not a regular file";
    return false;
}

void ExportMachine(const GpuSim::Profile& profile, const std::string& root,
                   const std::string& libs) {
    const char* previous = std::getenv("LD_LIBRARY_PATH");
    const std::string ldPath = libs + (previous && *previous ? ":" + std::string(previous) : "");
    ::setenv("LD_LIBRARY_PATH", ldPath.c_str(), 1);
    ::setenv("ZENTHO_FSROOT", root.c_str(), 1);
    ::setenv(Variables::kProfile, profile.path.c_str(), 1);
    // Where the fakes find the bundled profiles a profile stands on.
    ::setenv(Variables::kProfileDir, ProfileDir().c_str(), 1);
}

// Starts the command and waits for it, passing on the signals that would end gpusim;
// returns its status as a shell reports it.
int RunChild(const std::vector<std::string>& command) {
    struct sigaction action {};
    action.sa_handler = Forward;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(signal, &action, nullptr);

    g_child = ::fork();
    if (g_child < 0) {
        std::fprintf(stderr, "gpusim: cannot start a process: %s\n", std::strerror(errno));
        return kOwnFailure;
    }
    if (g_child == 0) {
        std::vector<char*> argv;
        for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        std::fprintf(stderr, "gpusim: cannot run '%s': %s\n", argv[0], std::strerror(errno));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(g_child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 1;
}

int Run(const std::string& name, bool keep, const std::vector<std::string>& command) {
    GpuSim::Profile profile;
    try {
        profile = Load(name);
    } catch (const GpuSim::ProfileError& e) {
        std::fprintf(stderr, "gpusim: %s\n", e.what());
        return kOwnFailure;
    }
    std::string error;
    if (!JournalUsable(error)) {
        std::fprintf(stderr, "gpusim: %s\n", error.c_str());
        return kOwnFailure;
    }
    const char* stable = std::getenv(Variables::kRoot);
    const char* tmp = std::getenv("TMPDIR");
    GpuSim::TempTree root;
    std::string rootPath;
    if (stable && *stable) {
        std::error_code unknown;
        rootPath = std::filesystem::absolute(stable, unknown).lexically_normal().string();
        if (!rootPath.empty() && rootPath.back() == '/')
            rootPath.pop_back();
        if (!KeptMachine(profile, rootPath, error)) {
            std::fprintf(stderr, "gpusim: %s\n", error.c_str());
            return kOwnFailure;
        }
        rootPath = RealPath(rootPath);
    } else {
        root = GpuSim::TempTree(tmp && *tmp ? tmp : "/tmp", "gpusim", error);
        rootPath = root.path();
        if (rootPath.empty() || !BuildTree(profile, rootPath, rootPath + "/lib", error)) {
            std::fprintf(stderr, "gpusim: %s\n", error.c_str());
            return kOwnFailure;
        }
    }
    if (keep)
        root.Keep();
    ExportMachine(profile, rootPath, rootPath + "/lib");
    // A Windows program runs under Wine, against the Windows fakes.
    std::vector<std::string> argvs = command;
    GpuSim::WineRun wine(keep);
    if (GpuSim::IsWindowsProgram(command[0])) {
        if (const int failed = wine.Prepare(profile, ProfileDir(), argvs, error)) {
            std::fprintf(stderr, "gpusim: %s\n", error.c_str());
            return failed;
        }
    }
    if (keep)
        std::fprintf(stderr, "gpusim: machine kept in %s\n", rootPath.c_str());
    const int status = RunChild(argvs);
    wine.Finish();
    return status;
}

// `run`'s words after the verb: --keep before or after PROFILE, then "--" and the command.
// Returns 0 with the parts filled in, or gpusim's usage status with the message printed.
int ParseRun(const std::vector<std::string>& args, std::string& profile, bool& keep,
             std::vector<std::string>& command) {
    size_t i = 1;
    for (; i < args.size() && args[i] != "--"; ++i) {
        if (args[i] == "--keep") {
            keep = true;
        } else if (!args[i].empty() && args[i][0] == '-') {
            std::fprintf(stderr, "gpusim: unknown option '%s'\n%s", args[i].c_str(), kUsage);
            return 2;
        } else if (profile.empty()) {
            profile = args[i];
        } else {
            std::fprintf(stderr, "gpusim: missing -- before the command '%s'\n%s", args[i].c_str(),
                         kUsage);
            return 2;
        }
    }
    if (profile.empty()) {
        std::fprintf(stderr, "gpusim: run needs a PROFILE\n%s", kUsage);
        return 2;
    }
    if (i + 1 >= args.size()) {
        std::fprintf(stderr, "gpusim: run needs '--' and a command\n%s", kUsage);
        return 2;
    }
    command.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "-h" || args[0] == "--help") {
        std::fputs(kUsage, args.empty() ? stderr : stdout);
        return args.empty() ? 2 : 0;
    }
    if (args[0] == "-V" || args[0] == "--version") {
        std::printf("gpusim %s\n", GPUSIM_VERSION);
        return 0;
    }
    const std::string verb = args[0];
    if (verb == "check" && args.size() == 1) {
        std::fprintf(stderr, "gpusim: check needs a PROFILE\n%s", kUsage);
        return 2;
    }
    if (verb == "list" && args.size() == 1)
        return List();
    if (verb == "check" && args.size() >= 2) {
        return Check(std::vector<std::string>(args.begin() + 1, args.end()));
    }
    if (verb == "show" && args.size() == 2)
        return Show(args[1]);
    if (verb == "run") {
        std::string profile;
        bool keep = false;
        std::vector<std::string> command;
        if (const int usage = ParseRun(args, profile, keep, command))
            return usage;
        return Run(profile, keep, command);
    }
    std::fprintf(stderr, "gpusim: cannot understand '%s'\n%s", verb.c_str(), kUsage);
    return 2;
}
