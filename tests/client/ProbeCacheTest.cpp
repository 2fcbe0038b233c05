// The stored answers on their own: the fingerprint sees each thing an answer depends on,
// and the store keeps entries private, atomic and its own.

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CacheEntryText.h"
#include "Proc/Codecs/NvidiaProbeClient/ProbeCache.h"
#include "Proc/Codecs/NvidiaProbeClient/ProbeClient.h"
#include "Proc/Codecs/NvidiaProbeClient/ProbeDocument.h"
#include "Proc/Codecs/NvidiaProbeClient/ProbeFingerprint.h"
#include "support/FingerprintParts.h"
#include "support/ScopedEnv.h"
#include "support/SimRunner.h"
#include "support/SysfsTree.h"

namespace Zentho::Test {
namespace {

namespace fs = std::filesystem;
namespace Fingerprint = Proc::Fingerprint;
namespace ProbeCache = Proc::ProbeCache;
namespace CacheEntry = Test::CacheEntry;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// An ld.so.cache in glibc's new format mapping each soname to a path.
std::string LoaderCacheBytes(const std::vector<std::pair<std::string, std::string>>& entries) {
    // The format is a 48-byte header, a table of 24-byte entries, then the strings. The three are
    // built side by side and joined at the end, with the offsets worked out ahead from the known
    // sizes.
    std::string header(48, '\0'), table, strings;
    // The magic and version fill exactly 20 bytes without a closing NUL, and the entry count
    // follows at offset 20. The rest of the header stays zero.
    std::memcpy(header.data(), "glibc-ld.so.cache1.1", 20);
    const uint32_t count = static_cast<uint32_t>(entries.size());
    std::memcpy(header.data() + 20, &count, 4);
    // Offsets in the table count from the start of this header, so the strings begin after all
    // entries: with two entries at 48 + 2 * 24 = 96.
    const size_t stringsAt = 48 + entries.size() * 24;
    for (const auto& [soname, path] : entries) {
        std::string entry(24, '\0');
        const int32_t flags = 0x0303;  // ELF libc6, x86-64
        // For the first of two entries the soname starts at 96. "libc.so.6" and its NUL take 10
        // bytes, so the path's offset, read after the soname was appended, is 106. Moving either
        // line past the other would make both offsets name the wrong string.
        const uint32_t key = static_cast<uint32_t>(stringsAt + strings.size());
        // The NUL is added as a char. Adding the literal "\0" would append nothing, and
        // neighbouring strings would run together.
        strings += soname + '\0';
        const uint32_t value = static_cast<uint32_t>(stringsAt + strings.size());
        strings += path + '\0';
        std::memcpy(entry.data(), &flags, 4);
        std::memcpy(entry.data() + 4, &key, 4);
        std::memcpy(entry.data() + 8, &value, 4);
        table += entry;
    }
    return header + table + strings;
}

// Replaces whatever is at `path` (a FIFO included) with a file of `bytes`.
void WriteBytes(const std::string& path, const std::string& bytes) {
    // Removing first matters for a FIFO, since opening one for writing blocks until a reader
    // comes. It also gives the file a new inode, unlike RewriteKeepingTimes in the freshness
    // tests. The temporary stream is closed at the end of its statement, so the bytes are on disk
    // on return.
    fs::create_directories(fs::path(path).parent_path());
    fs::remove(path);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Sets a file's modification time `seconds` later than it was.
void Touch(const std::string& path, int seconds) {
    // The time is moved relative to the old one, so the change is certain even on a file system
    // with coarse timestamps, and no test has to sleep for it.
    fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(seconds));
}

// A machine with one NVIDIA adapter beside another maker's, the kernel module loaded, a boot
// id, and each driver library found a different way: libcuda through LD_LIBRARY_PATH,
// libnvidia-ml through ld.so.cache, libnvcuvid in a system folder, libnvidia-encode nowhere.
class Machine {
public:
    // The two variables without a value start unset, whatever the caller's environment holds. Rows
    // that set LD_PRELOAD or CUDA_VISIBLE_DEVICES rely on these members to keep the change from
    // reaching later machines.
    Machine()
        : m_root(m_tree.Root()),
          m_fsroot("ZENTHO_FSROOT", m_root),
          m_libraryPath("LD_LIBRARY_PATH", m_root + "/opt/first:" + m_root + "/opt/driver"),
          m_visible("CUDA_VISIBLE_DEVICES"),
          m_preload("LD_PRELOAD") {
        // opt/first is on LD_LIBRARY_PATH but is not created here, so the fingerprint has to
        // record a searched folder that does not exist. opt/shim holds a library nothing refers to
        // until a row preloads it.
        m_tree.AddPciDevice("0000:00:02.0", 0x8086, 0x3e92, 0x030000)
            .AddPciDevice("0000:01:00.0", 0x10de, 0x2206, 0x030000)
            .WriteFile("sys/devices/pci0000:00/0000:01:00.0/subsystem_vendor", "0x1458\n")
            .WriteFile("sys/devices/pci0000:00/0000:01:00.0/subsystem_device", "0x403b\n")
            .WriteFile("sys/devices/pci0000:00/0000:01:00.0/revision", "0xa1\n")
            .Symlink("sys/devices/pci0000:00/0000:01:00.0/driver",
                     "../../../bus/pci/drivers/nvidia")
            .WriteFile("proc/driver/nvidia/version",
                       "NVRM version: NVIDIA UNIX x86_64 Kernel Module  535.104.05\n")
            .WriteFile("proc/sys/kernel/random/boot_id", "0b9c3fbe-6d0c-4b55-8f39-2b1b0a6c1f01\n")
            .WriteFile("opt/driver/libcuda.so.1", "cuda 535")
            .WriteFile("usr/lib/nvidia/libnvidia-ml.so.1", "nvml 535")
            .WriteFile("usr/lib/x86_64-linux-gnu/libnvcuvid.so.1", "nvcuvid 535")
            .WriteFile("bin/nvprobe", "nvprobe")
            .WriteFile("dev/nvidia0", "")
            .WriteFile("dev/nvidiactl", "")
            .WriteFile("etc/ld.so.preload", "/usr/lib/libfaketime.so\n")
            .WriteFile("usr/lib/libfaketime.so", "faketime")
            .WriteFile("opt/shim/libcudashim.so", "shim");
        // The paths inside are written as on a real machine, without the temporary root. The tests
        // expect the files under that root, so the fingerprint has to put the root in front of
        // what it reads here.
        WriteBytes(m_root + "/etc/ld.so.cache",
                   LoaderCacheBytes({{"libc.so.6", "/usr/lib/x86_64-linux-gnu/libc.so.6"},
                                     {"libnvidia-ml.so.1", "/usr/lib/nvidia/libnvidia-ml.so.1"}}));
    }

    const std::string& Root() const { return m_root; }
    std::string Path(const std::string& relative) const { return m_root + "/" + relative; }
    SysfsTree& Tree() { return m_tree; }
    std::string Nvprobe() const { return Path("bin/nvprobe"); }
    Fingerprint::Parts Compute() const { return Fingerprint::Compute(Nvprobe()); }

private:
    // The order of these members matters: the root comes from the tree, and the variables are set
    // from the root. Destruction runs the other way, so the environment is let go before the tree
    // it points into.
    SysfsTree m_tree;
    std::string m_root;
    ScopedEnv m_fsroot, m_libraryPath, m_visible, m_preload;
};

TEST(ProbeFingerprint, SeesTheMachineAsTheLoadersAndTheKernelModuleDo) {
    Machine machine;
    const Fingerprint::Parts parts = machine.Compute();
    // Parts are compared with their order, so this also asks that two computations list them
    // alike. A part that depended on time or on the order of a folder listing would fail here.
    EXPECT_EQ(parts, machine.Compute()) << "the same machine, the same fingerprint";
    // Values are kept without the line ends of their files: vendor, device, the two subsystem ids,
    // revision, class, then the driver's name taken from the link's last component.
    EXPECT_EQ(PartValue(parts, "adapter 0000:01:00.0"),
              "0x10de 0x2206 0x1458 0x403b 0xa1 0x030000 driver=nvidia");
    EXPECT_EQ(PartValue(parts, "adapter 0000:00:02.0"), "(no such part)") << "not NVIDIA's";
    EXPECT_THAT(PartValue(parts, "kernel driver"), HasSubstr("535.104.05"));
    EXPECT_EQ(PartValue(parts, "library libcuda.so.1"), machine.Path("opt/driver/libcuda.so.1"));
    // "cuda 535" is 8 bytes. The change time has to be among the values, since it is what gives
    // away a rewrite that keeps size and modification time.
    EXPECT_THAT(PartValue(parts, "file " + machine.Path("opt/driver/libcuda.so.1")),
                ::testing::AllOf(::testing::StartsWith("dev="), HasSubstr(" size=8 "),
                                 HasSubstr(" ctime=")));
    EXPECT_EQ(PartValue(parts, "library libnvidia-ml.so.1"),
              machine.Path("usr/lib/nvidia/libnvidia-ml.so.1"));
    EXPECT_EQ(PartValue(parts, "library libnvcuvid.so.1"),
              machine.Path("usr/lib/x86_64-linux-gnu/libnvcuvid.so.1"));
    // A library found nowhere is recorded as "absent" and not left out, so its later installation
    // shows up as a changed part.
    EXPECT_EQ(PartValue(parts, "library libnvidia-encode.so.1"), "absent");
    EXPECT_EQ(PartValue(parts, "folder " + machine.Path("opt/first")), "absent")
        << "searched before the file was found";
    // The nodes were made by this process, so their owner is the user running the tests; fixed
    // numbers would fit one account.
    const std::string owner =
        " uid=" + std::to_string(::getuid()) + " gid=" + std::to_string(::getgid());
    // Plain files stand where device nodes would be, so the device numbers read 0:0.
    EXPECT_EQ(PartValue(parts, "device nodes"),
              "nvidia0 0:0 mode=0644" + owner + ", nvidiactl 0:0 mode=0644" + owner);
    // mknod fails on a path that exists, so the plain file has to go first.
    fs::remove(machine.Path("dev/nvidia0"));
    // Making a character device needs a privilege, hence the branch that only prints. The minor
    // number 1 under the name nvidia0 shows that the numbers are read from the node itself and not
    // derived from its name.
    if (::mknod(machine.Path("dev/nvidia0").c_str(), S_IFCHR | 0666, makedev(195, 1)) == 0)
        EXPECT_THAT(PartValue(machine.Compute(), "device nodes"),
                    ::testing::StartsWith("nvidia0 195:1 mode="));
    else
        std::printf("[ SKIPPED  ] a character device: not possible for this user\n");
    EXPECT_EQ(PartValue(parts, "LD_PRELOAD"), "unset");
    EXPECT_THAT(PartValue(parts, "file " + machine.Path("etc/ld.so.preload")),
                ::testing::StartsWith("dev="));
    // Not just the list of preloaded libraries is covered but each file it names, since a rebuilt
    // library changes behaviour while the list stays the same. "faketime" is 8 bytes.
    EXPECT_THAT(PartValue(parts, "file " + machine.Path("usr/lib/libfaketime.so")),
                HasSubstr(" size=8 "));
    EXPECT_EQ(PartValue(parts, "CUDA_VISIBLE_DEVICES"), "unset");
    EXPECT_EQ(PartValue(parts, "CUDA_DEVICE_ORDER"), "unset");
    EXPECT_EQ(PartValue(parts, "boot"), "0b9c3fbe-6d0c-4b55-8f39-2b1b0a6c1f01");
}

// The root as the manager spells it, with or without closing slashes, or the machine's own
// "/" however it is asked for: one root, one set of parts (names joined without "//").
TEST(ProbeFingerprint, EverySpellingOfTheRootGivesOneFingerprint) {
    Machine machine;
    const Fingerprint::Parts parts = machine.Compute();
    // The machine's own variable is overridden for one round at a time. Equality covers the part
    // names too, so a doubled slash in a single "file" or "folder" name would fail.
    for (const std::string& spelt : {machine.Root() + "/", machine.Root() + "//"}) {
        SCOPED_TRACE(spelt);
        ScopedEnv fsroot("ZENTHO_FSROOT", spelt);
        EXPECT_EQ(machine.Compute(), parts);
    }
    // From here the fingerprint reads the real system, while nvprobe and LD_LIBRARY_PATH still lie
    // in the temporary tree. What the system holds is unknown, so results are compared with each
    // other and not with fixed values.
    ScopedEnv unset("ZENTHO_FSROOT");
    const Fingerprint::Parts own = machine.Compute();
    EXPECT_NE(PartValue(own, "file /etc/ld.so.cache"), "(no such part)");
    // An empty root and "/" both have to mean the same as no variable at all. Joining names
    // naively would turn "/" into "//etc/ld.so.cache".
    for (const char* spelt : {"", "/"}) {
        SCOPED_TRACE(std::string("ZENTHO_FSROOT=") + spelt);
        ScopedEnv fsroot("ZENTHO_FSROOT", spelt);
        EXPECT_EQ(machine.Compute(), own);
    }
}

// Part names with the machine's root left out: "file opt/driver/libcuda.so.1".
std::vector<std::string> Relative(std::vector<std::string> names, const std::string& root) {
    // The first occurrence of the root and its slash is cut from each name. Names without a path,
    // such as "boot", pass unchanged, so one table of expectations serves every temporary folder.
    for (auto& name : names) {
        const size_t at = name.find(root + "/");
        if (at != std::string::npos)
            name.erase(at, root.size() + 1);
    }
    return names;
}

TEST(ProbeFingerprint, EachPartChangedAloneChangesOnlyThatPart) {
    const std::string pci = "sys/devices/pci0000:00/0000:01:00.0/";
    const struct {
        const char* change;
        std::function<void(Machine&)> apply;
        // The complete list of parts that may differ, in any order. An empty list states that the
        // change must not cost a new probe.
        std::vector<std::string> changed;
    } rows[] = {
        {"another device id",
         [&](Machine& m) { m.Tree().WriteFile(pci + "device", "0x2208\n"); },
         {"adapter 0000:01:00.0"}},
        {"another board maker",
         [&](Machine& m) { m.Tree().WriteFile(pci + "subsystem_vendor", "0x1043\n"); },
         {"adapter 0000:01:00.0"}},
        {"another revision",
         [&](Machine& m) { m.Tree().WriteFile(pci + "revision", "0xa2\n"); },
         {"adapter 0000:01:00.0"}},
        {"the adapter handed to another driver (vfio-pci, for a virtual machine)",
         [&](Machine& m) { m.Tree().Symlink(pci + "driver", "../../../bus/pci/drivers/vfio-pci"); },
         {"adapter 0000:01:00.0"}},
        {"the adapter unbound from its driver",
         [&](Machine& m) { fs::remove(m.Path(pci + "driver")); },
         {"adapter 0000:01:00.0"}},
        {"a second NVIDIA adapter",
         [](Machine& m) { m.Tree().AddPciDevice("0000:02:00.0", 0x10de, 0x2206, 0x030200); },
         {"adapter 0000:02:00.0"}},
        {"the node of a second GPU (a container started with another GPU)",
         [](Machine& m) { m.Tree().WriteFile("dev/nvidia1", ""); },
         {"device nodes"}},
        {"the node of the only GPU gone (a container started without it)",
         [](Machine& m) { fs::remove(m.Path("dev/nvidia0")); },
         {"device nodes"}},
        {"the node of the GPU made private to another group",
         [](Machine& m) { ::chmod(m.Path("dev/nvidia0").c_str(), 0600); },
         {"device nodes"}},
        {"the unified memory nodes a first start makes change nothing",
         [](Machine& m) {
             // These nodes are made by the first use of CUDA, thus by the probe itself. If they
             // counted, the answer stored by that probe would already be out of date at the next
             // start.
             m.Tree().WriteFile("dev/nvidia-uvm", "").WriteFile("dev/nvidia-uvm-tools", "");
         },
         {}},
        {"another maker's adapter changes nothing",
         [](Machine& m) { m.Tree().AddPciDevice("0000:03:00.0", 0x1002, 0x73bf, 0x030000); },
         {}},
        {"a kernel module update",
         [](Machine& m) {
             // The text has the same length and the path is the same; the part changes because the
             // file's content is what is kept.
             m.Tree().WriteFile("proc/driver/nvidia/version",
                                "NVRM version: NVIDIA UNIX x86_64 Kernel Module  545.29.02\n");
         },
         {"kernel driver"}},
        {"the kernel module unloaded",
         [](Machine& m) { fs::remove(m.Path("proc/driver/nvidia/version")); },
         {"kernel driver"}},
        {"libcuda rewritten",
         [](Machine& m) { m.Tree().WriteFile("opt/driver/libcuda.so.1", "cuda 545!"); },
         {"file opt/driver/libcuda.so.1"}},
        {"libcuda touched",
         [](Machine& m) { Touch(m.Path("opt/driver/libcuda.so.1"), 10); },
         {"file opt/driver/libcuda.so.1"}},
        // Its change time moves: one needless probe, where leaving the change time out would
        // miss a rewrite that keeps size and modification time.
        {"a hard link to libcuda (a backup, a profiler's cache)",
         [](Machine& m) {
             fs::create_hard_link(m.Path("opt/driver/libcuda.so.1"), m.Path("opt/libcuda.kept"));
         },
         {"file opt/driver/libcuda.so.1"}},
        {"libcuda earlier on LD_LIBRARY_PATH",
         [](Machine& m) { m.Tree().WriteFile("opt/first/libcuda.so.1", "cuda 535"); },
         {"folder opt/first", "file opt/driver/libcuda.so.1", "library libcuda.so.1",
          "file opt/first/libcuda.so.1"}},
        {"ld.so.cache names another libnvidia-ml",
         [](Machine& m) {
             // The new library has the same content as the old one. What differs is its path, so
             // four parts follow from the cache alone and the fifth, usr/lib, from the new folder.
             m.Tree().WriteFile("usr/lib/nvidia-545/libnvidia-ml.so.1", "nvml 535");
             WriteBytes(m.Path("etc/ld.so.cache"),
                        LoaderCacheBytes(
                            {{"libnvidia-ml.so.1", "/usr/lib/nvidia-545/libnvidia-ml.so.1"}}));
         },
         // usr/lib, searched for libnvidia-encode, gained the folder nvidia-545
         {"file etc/ld.so.cache", "file usr/lib/nvidia/libnvidia-ml.so.1",
          "library libnvidia-ml.so.1", "folder usr/lib",
          "file usr/lib/nvidia-545/libnvidia-ml.so.1"}},
        {"libnvcuvid linked to a new file",
         [](Machine& m) {
             // The link's target holds the same bytes as the file it replaces. The "library" part
             // stays, because the path the loader opens is unchanged, while the "file" part
             // describes what that path now leads to.
             m.Tree().WriteFile("usr/lib/x86_64-linux-gnu/libnvcuvid.so.545", "nvcuvid 535");
             m.Tree().Symlink("usr/lib/x86_64-linux-gnu/libnvcuvid.so.1", "libnvcuvid.so.545");
         },
         // the folder is searched for libnvidia-encode too, and gained a file
         {"file usr/lib/x86_64-linux-gnu/libnvcuvid.so.1", "folder usr/lib/x86_64-linux-gnu"}},
        {"libnvidia-encode installed",
         [](Machine& m) { m.Tree().WriteFile("usr/lib/libnvidia-encode.so.1", "nvenc"); },
         {"folder usr/lib", "library libnvidia-encode.so.1", "file usr/lib/libnvidia-encode.so.1"}},
        {"a corrupt ld.so.cache",
         [](Machine& m) { WriteBytes(m.Path("etc/ld.so.cache"), "not a cache"); },
         {"file etc/ld.so.cache", "file usr/lib/nvidia/libnvidia-ml.so.1",
          "library libnvidia-ml.so.1"}},
        {"a shim preloaded in front of the driver",
         [](Machine& m) { ::setenv("LD_PRELOAD", m.Path("opt/shim/libcudashim.so").c_str(), 1); },
         {"LD_PRELOAD", "file opt/shim/libcudashim.so"}},
        {"the shim LD_PRELOAD names rebuilt",
         [](Machine& m) {
             ::setenv("LD_PRELOAD", ("libc.so.6 " + m.Path("opt/shim/libcudashim.so")).c_str(), 1);
             // This row makes a second comparison inside its change: with LD_PRELOAD already set,
             // the rebuilt shim alone must differ. The outer comparison then sees the variable and
             // the shim together. "libc.so.6" has no slash and leaves no part of its own in the
             // expected list.
             const Fingerprint::Parts before = m.Compute();
             Touch(m.Path("opt/shim/libcudashim.so"), 10);
             EXPECT_THAT(Fingerprint::Differences(before, m.Compute()),
                         ElementsAre("file " + m.Path("opt/shim/libcudashim.so")));
         },
         {"LD_PRELOAD", "file opt/shim/libcudashim.so"}},
        {"ld.so.preload names another library",
         [](Machine& m) { m.Tree().WriteFile("etc/ld.so.preload", "/opt/shim/libcudashim.so\n"); },
         {"file etc/ld.so.preload", "file usr/lib/libfaketime.so", "file opt/shim/libcudashim.so"}},
        {"the library ld.so.preload names rebuilt",
         [](Machine& m) { Touch(m.Path("usr/lib/libfaketime.so"), 10); },
         {"file usr/lib/libfaketime.so"}},
        {"CUDA_VISIBLE_DEVICES set empty",
         [](Machine&) { ::setenv("CUDA_VISIBLE_DEVICES", "", 1); },
         {"CUDA_VISIBLE_DEVICES"}},
        {"CUDA_VISIBLE_DEVICES set",
         [](Machine&) { ::setenv("CUDA_VISIBLE_DEVICES", "1", 1); },
         {"CUDA_VISIBLE_DEVICES"}},
        {"CUDA_DEVICE_ORDER set (an ordinal names another GPU)",
         [](Machine&) { ::setenv("CUDA_DEVICE_ORDER", "PCI_BUS_ID", 1); },
         {"CUDA_DEVICE_ORDER"}},
        {"nvprobe rebuilt", [](Machine& m) { Touch(m.Nvprobe(), 10); }, {"nvprobe"}},
        {"a reboot",
         [](Machine& m) {
             // An answer from before a reboot is not used again even if every file is the same.
             m.Tree().WriteFile("proc/sys/kernel/random/boot_id",
                                "5e0a9b1c-3f0d-4a8e-9d6b-7c1e2f3a4b5c\n");
         },
         {"boot"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.change);
        Machine machine;
        // Machine does not hold this variable itself, so the row that sets it needs this guard. It
        // must exist before the first fingerprint, which would otherwise take in the caller's
        // setting.
        ScopedEnv order("CUDA_DEVICE_ORDER");
        const Fingerprint::Parts before = machine.Compute();
        row.apply(machine);
        // The list has to match exactly: a part too many fails as well as a part too few. This
        // catches a change that spills over into unrelated parts.
        EXPECT_THAT(Relative(Fingerprint::Differences(before, machine.Compute()), machine.Root()),
                    ::testing::UnorderedElementsAreArray(row.changed));
        // A re-check looks at the stored parts and may name fewer differences than a full
        // computation. So the names are not compared here, only whether there is a difference at
        // all.
        EXPECT_EQ(Fingerprint::Differences(before, Fingerprint::Recheck(machine.Nvprobe(), before))
                      .empty(),
                  row.changed.empty())
            << "a hit, which only re-checks what is stored, sees it as well";
    }
}

// A library removed without ldconfig run after: the loader finds the cache's file gone and
// goes on to the system folders, so the library there is the one whose change counts.
TEST(ProbeFingerprint, ALoaderCacheEntryWhoseFileIsGoneLeadsOnToTheSystemFolders) {
    Machine machine;
    // The file goes but the loader cache still names it, which is the state a package leaves when
    // ldconfig has not been run.
    fs::remove(machine.Path("usr/lib/nvidia/libnvidia-ml.so.1"));
    machine.Tree().WriteFile("usr/lib/x86_64-linux-gnu/libnvidia-ml.so.1", "nvml 535");
    const Fingerprint::Parts before = machine.Compute();
    const std::string system = machine.Path("usr/lib/x86_64-linux-gnu/libnvidia-ml.so.1");
    EXPECT_EQ(PartValue(before, "library libnvidia-ml.so.1"), system);
    // The dead path stays in the fingerprint as "absent". Leaving it out would hide the file's
    // return, although the loader would then open it first.
    EXPECT_EQ(PartValue(before, "file " + machine.Path("usr/lib/nvidia/libnvidia-ml.so.1")),
              "absent");
    // The new text is one byte longer, 9 instead of 8, so the change does not hang on the clock's
    // resolution.
    machine.Tree().WriteFile("usr/lib/x86_64-linux-gnu/libnvidia-ml.so.1", "nvml 545!");
    const Fingerprint::Parts updated = machine.Compute();
    EXPECT_THAT(Fingerprint::Differences(before, updated), ElementsAre("file " + system));
    machine.Tree().WriteFile("usr/lib/nvidia/libnvidia-ml.so.1", "nvml 535");
    // The cache is searched before the system folders, so the resolved library itself changes
    // here, not just a file's data.
    EXPECT_THAT(Fingerprint::Differences(updated, machine.Compute()),
                ::testing::Contains("library libnvidia-ml.so.1"))
        << "the cache's file back in place is the one the loader opens";
    // The stored search stopped in the system folder, yet the re-check has to look at the path
    // recorded as absent as well.
    EXPECT_THAT(Fingerprint::Differences(updated, Fingerprint::Recheck(machine.Nvprobe(), updated)),
                ::testing::Contains("file " + machine.Path("usr/lib/nvidia/libnvidia-ml.so.1")));
}

TEST(ProbeFingerprint, HostileFilesNeitherBlockNorBreakIt) {
    Machine machine;
    // Opening a FIFO for reading normally blocks until someone writes. If the code read these
    // without checking, the test would hang here rather than fail.
    machine.Tree()
        .MakeFifo("proc/driver/nvidia/version")
        .MakeFifo("proc/sys/kernel/random/boot_id")
        .MakeFifo("etc/ld.so.cache")
        .MakeFifo("sys/devices/pci0000:00/0000:01:00.0/revision");
    const Fingerprint::Parts parts = machine.Compute();
    EXPECT_EQ(PartValue(parts, "kernel driver"), "absent");
    EXPECT_EQ(PartValue(parts, "boot"), "absent");
    // An unreadable field becomes "-" in its place, so the fields after it keep their positions
    // and the adapter is still listed.
    EXPECT_EQ(PartValue(parts, "adapter 0000:01:00.0"),
              "0x10de 0x2206 0x1458 0x403b - 0x030000 driver=nvidia");

    // A cache whose counts and offsets point past its end.
    std::string cache =
        LoaderCacheBytes({{"libnvidia-ml.so.1", "/usr/lib/nvidia/libnvidia-ml.so.1"}});
    // The largest signed 32-bit value. Written over the count at offset 20, it promises a table
    // far longer than the file; times 24 bytes it also overflows 32 bits, so a bounds check in
    // that width would be fooled.
    const uint32_t huge = 0x7fffffff;
    std::memcpy(cache.data() + 20, &huge, 4);
    WriteBytes(machine.Path("etc/ld.so.cache"), cache);
    EXPECT_EQ(PartValue(machine.Compute(), "library libnvidia-ml.so.1"), "absent");
    cache = LoaderCacheBytes({{"libnvidia-ml.so.1", "/usr/lib/nvidia/libnvidia-ml.so.1"}});
    // 48 is the first entry and 8 its path field, after the flags and the soname's offset. The
    // count is right this time and the soname matches, so the reader gets as far as following the
    // bad offset.
    std::memcpy(cache.data() + 48 + 8, &huge, 4);
    WriteBytes(machine.Path("etc/ld.so.cache"), cache);
    EXPECT_THAT(PartValue(machine.Compute(), "library libnvidia-ml.so.1"), "absent");
}

// `bytes` with a few random faults: bytes changed, a 32-bit field (a count, an offset) set
// to an edge value, or the end cut off.
std::string Mutated(std::string bytes, std::mt19937& random) {
    // The guard for zero avoids a division by zero. The slight bias of the remainder does not
    // matter here.
    const auto below = [&](size_t n) { return n ? static_cast<size_t>(random() % n) : 0; };
    // One to three faults. The loop also ends when a cut has left nothing, since there is no byte
    // to change in an empty string.
    for (int faults = 1 + static_cast<int>(below(3)); faults > 0 && !bytes.empty(); --faults) {
        switch (below(3)) {
            case 0:
                bytes[below(bytes.size())] = static_cast<char>(random());
                break;
            case 1:
                if (bytes.size() >= 4) {
                    // Values at which length checks tend to go wrong: zero, one, the signed and
                    // unsigned limits, the length itself and the last valid offset.
                    const uint32_t edges[] = {0u,
                                              1u,
                                              0x7fffffffu,
                                              0xffffffffu,
                                              static_cast<uint32_t>(bytes.size()),
                                              static_cast<uint32_t>(bytes.size() - 1)};
                    const uint32_t value = edges[below(std::size(edges))];
                    // The position is rounded down to a multiple of 4, where the fields of the
                    // cache lie. With 10 bytes, below(7) gives 0 to 6, so the field starts at 0 or
                    // 4 and its four bytes stay inside.
                    std::memcpy(bytes.data() + (below(bytes.size() - 3) & ~size_t(3)), &value, 4);
                }
                break;
            default:
                // The new length is below the old one and may be zero, so empty files are among
                // the cases.
                bytes.resize(below(bytes.size()));
        }
    }
    return bytes;
}

// What the fingerprint keeps of a one-line file: its bytes without the line's end.
std::string WithoutLineEnd(std::string text) {
    // A mutation can put a blank or a NUL at the end, or cut the line end off. The loop therefore
    // strips any run of these, not just one newline.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\0'))
        text.pop_back();
    return text;
}

TEST(ProbeFingerprint, MutatedLoaderCacheKernelVersionAndBootIdNeverMisleadIt) {
    Machine machine;
    SysfsTree store;
    const std::string loaderCache =
        LoaderCacheBytes({{"libc.so.6", "/usr/lib/x86_64-linux-gnu/libc.so.6"},
                          {"libnvidia-ml.so.1", "/usr/lib/nvidia/libnvidia-ml.so.1"},
                          {"libnvidia-encode.so.1", "/usr/lib/nvidia/libnvidia-encode.so.1"}});
    // The same entries behind an old-format part without entries, as ldconfig's compat mode.
    const std::string compat = std::string("ld.so-1.7.0\0\0\0\0\0", 16) + loaderCache;
    const std::string version = "NVRM version: NVIDIA UNIX x86_64 Kernel Module  535.104.05\n";
    const std::string boot = "0b9c3fbe-6d0c-4b55-8f39-2b1b0a6c1f01\n";
    // The seed is fixed and the generator's sequence is set by the standard, so a failing mutation
    // comes back under the same number. Adding a call that draws from it shifts all that follow.
    std::mt19937 random(20261225);
    Fingerprint::Parts previous;
    for (int i = 0; i < 800; ++i) {
        const std::string kernel = Mutated(version, random), bootId = Mutated(boot, random);
        // Odd rounds use the layout with the old-format part in front. Those 16 bytes hold 11 of
        // magic, a pad byte and a count of zero. The offsets need no change, as they count from
        // the start of the new-format part.
        WriteBytes(machine.Path("etc/ld.so.cache"), Mutated(i % 2 ? compat : loaderCache, random));
        WriteBytes(machine.Path("proc/driver/nvidia/version"), kernel);
        WriteBytes(machine.Path("proc/sys/kernel/random/boot_id"), bootId);
        const Fingerprint::Parts parts = machine.Compute();
        SCOPED_TRACE("mutation " + std::to_string(i));
        // The expected value comes from the very bytes written, faults included. A file cut to
        // nothing must give an empty value, not "absent".
        EXPECT_EQ(PartValue(parts, "kernel driver"), WithoutLineEnd(kernel));
        EXPECT_EQ(PartValue(parts, "boot"), WithoutLineEnd(bootId));
        // A broken cache may lead to no library or to another one, and both are accepted. What it
        // must not do is name a path where no file is.
        for (const auto& [part, value] : parts) {
            if (part.rfind("library ", 0) != 0 || value == "absent")
                continue;
            EXPECT_TRUE(fs::is_regular_file(value)) << part << " names a file that is not there";
        }
        // Whatever bytes it holds, it is stored and found again, and only under itself.
        ASSERT_EQ(ProbeCache::Store(store.Root(), "entry.json", parts, {}), "");
        // The parts now hold arbitrary bytes, line ends and NULs among them. An entry format that
        // split its text at such bytes would not give back what was stored.
        const ProbeCache::Lookup lookup = ProbeCache::Load(store.Root(), "entry.json", parts);
        EXPECT_TRUE(lookup.entry) << lookup.why;
        // Two rounds can happen to give equal parts, and then the entry rightly matches. So the
        // negative check is made only if they differ.
        if (!previous.empty() && previous != parts) {
            EXPECT_FALSE(ProbeCache::Load(store.Root(), "entry.json", previous).entry);
        }
        // Kept for the next round, where it stands for a machine that is no longer the present
        // one.
        previous = parts;
    }
}

// The Windows twin under gpusim, where DXGI and System32 answer from the profile. Skipped
// without a Windows build or Wine, as the simulator's Windows tests are.
std::map<std::string, std::string> WindowsFingerprint(const std::string& profile) {
    // The path handed over names no file, so the "nvprobe" part is predictable whatever the Wine
    // prefix holds.
    const SimResult run = RunUnderSim(
        profile,
        {ZENTHO_WINDOWS_BUILD_DIR "/bin/probe_fingerprint_print.exe", "C:\\no\\nvprobe.exe"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::map<std::string, std::string> parts;
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
        // A Windows program ends its lines with CR LF. The CR would otherwise stay on every value
        // and break the exact comparisons.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // The split is at the first " = ", so a value may contain the same text again. Lines
        // without it, such as output of Wine itself, are dropped.
        const size_t at = line.find(" = ");
        if (at != std::string::npos)
            parts[line.substr(0, at)] = line.substr(at + 3);
    }
    return parts;
}

TEST(ProbeFingerprintUnderWine, SeesTheProfilesAdaptersDriverVersionAndLibraries) {
    const bool wine = ::access("/usr/bin/wine64", X_OK) == 0 ||
                      ::access("/usr/bin/wine", X_OK) == 0 ||
                      ::access("/usr/lib/wine/wine64", X_OK) == 0;
    // Both the Windows program and a Wine launcher are needed. Without either the test is reported
    // as skipped, not passed.
    if (::access(ZENTHO_WINDOWS_BUILD_DIR "/bin/probe_fingerprint_print.exe", R_OK) != 0 || !wine)
        GTEST_SKIP() << "no Windows build in " ZENTHO_WINDOWS_BUILD_DIR " or no Wine";
    auto ampere = WindowsFingerprint("ampere-ga102");
    // The last five digits of the Windows version are the driver's own: 31.0.15.3604 is 536.04,
    // and 31.0.14.6109 below is 461.09, as its profile is called.
    EXPECT_EQ(ampere["adapter 1"], "0x10de 0x2206 0x0000 0x0000 umd=31.0.15.3604");
    // count() is used because operator[] would insert an empty value for the missing name.
    EXPECT_EQ(ampere.count("adapter 0"), 0u) << "the Intel adapter is not NVIDIA's";
    EXPECT_THAT(ampere["library nvcuda.dll"], HasSubstr("size="));
    EXPECT_EQ(ampere["CUDA_VISIBLE_DEVICES"], "unset");
    // The value is the path, a blank and the file's state. Cutting at the first blank works
    // because the path given above has none.
    EXPECT_EQ(ampere["nvprobe"].substr(ampere["nvprobe"].find(' ')), " absent");

    auto oldDriver = WindowsFingerprint("driver-461-09");
    EXPECT_THAT(oldDriver["adapter 1"], ::testing::EndsWith(" umd=31.0.14.6109"));
    auto twoGpus = WindowsFingerprint("multi-2gpu");
    EXPECT_THAT(twoGpus["adapter 0"], ::testing::StartsWith("0x10de 0x1d01 "));
    EXPECT_THAT(twoGpus["adapter 1"], ::testing::StartsWith("0x10de 0x2206 "));
    EXPECT_EQ(WindowsFingerprint("no-nvidia").count("adapter 1"), 0u);
    // The profile without the library must differ in this part, or installing the missing library
    // would not lead to a new probe.
    EXPECT_NE(WindowsFingerprint("fail-cuda-missing")["library nvcuda.dll"],
              ampere["library nvcuda.dll"]);
    EXPECT_NE(ampere["boot"], WindowsFingerprint("ampere-ga102")["boot"])
        << "each gpusim run is a Wine prefix's boot of its own";
}

class CacheFolder : public ::testing::Test {
protected:
    // Neither "cache" nor "probe" exists at this point, so a store has to make two levels of
    // folders.
    void SetUp() override { m_folder = m_tree.Root() + "/cache/probe"; }

    // A small but complete answer: the baseline document with a few fields set, so a loaded entry
    // has something other than defaults to show.
    ProbeCache::Entry Answered() const {
        ProbeCache::Entry entry;
        entry.status = "Answered";
        entry.answers = Proc::ProbeDocument::Baseline();
        entry.answers.gpuIndex = 1;
        entry.answers.encoderCodecs = {"h264"};
        return entry;
    }
    std::string EntryPath() const { return m_folder + "/" + m_name; }
    std::vector<std::string> FolderFiles() const {
        std::vector<std::string> names;
        for (const auto& file : fs::directory_iterator(m_folder))
            names.push_back(file.path().filename().string());
        return names;
    }

    SysfsTree m_tree;
    std::string m_folder;
    const std::string m_name = "nvprobe-test.json";
    // Two made-up parts are enough, as the store compares parts without knowing what they mean. A
    // value with blanks in it is among them on purpose of coverage for the text format.
    const Fingerprint::Parts m_parts = {{"boot", "1"}, {"nvprobe", "0.1 /bin/nvprobe"}};
};

// What is stored comes back (ProbeCacheFolderTest.cpp, for both platforms), to this user only.
TEST_F(CacheFolder, StoresForTheUserOnly) {
    ASSERT_EQ(ProbeCache::Store(m_folder, m_name, m_parts, Answered()), "");
    ASSERT_TRUE(ProbeCache::Load(m_folder, m_name, m_parts).entry);
    struct stat st;
    ASSERT_EQ(::stat(m_folder.c_str(), &st), 0);
    // The mode is checked without the file type bits. 0700 and 0600 leave the group and others
    // nothing, which does not depend on a umask that is set the usual way.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((m_tree.Root() + "/cache").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "missing parents are made private too";
    ASSERT_EQ(::stat(EntryPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CacheFolder, AnythingButAnOwnValidEntryIsIgnoredAndReplaced) {
    // The text comes from a real store under another name, so each broken entry below differs from
    // a good one by its own fault alone. EXPECT is used because ASSERT cannot stand in a lambda
    // that returns a value.
    const std::string valid = [&] {
        EXPECT_EQ(ProbeCache::Store(m_folder, "valid.json", m_parts, Answered()), "");
        std::ifstream in(m_folder + "/valid.json");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    // Whatever the row before left is removed first. Writing through a left-over link would change
    // valid.json, and a folder could not be written to at all.
    const auto replaceWith = [&](const std::string& text) {
        fs::remove_all(EntryPath());
        WriteBytes(EntryPath(), text);
    };
    // A text that is not found is reported here. Without this check a change of the entry format
    // could turn a row into a test of an unchanged entry.
    const auto edited = [&](const char* from, const std::string& to) {
        std::string text = valid;
        const size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, std::strlen(from), to);
    };
    const auto withDocument = [&](const std::string& document) {
        return CacheEntry::WithDocument(valid, document);
    };
    // Far deeper than the stack takes a copy or a print of it, well within the size limit.
    const size_t depth = 2'000'000;
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    const struct {
        const char* entry;
        // Some entries need a privilege or a file system feature, so each row makes its own and
        // says whether it could.
        std::function<bool()> make;  // false: cannot be made here
        const char* why;
    } rows[] = {
        {"not an entry",
         [&] {
             // Text without a known heading is no entry at all. The JSON object further below is
             // told apart from it, because it names its format.
             replaceWith("{\"format\": ");
             return true;
         },
         "no valid entry"},
        {"empty",
         [&] {
             replaceWith("");
             return true;
         },
         "no valid entry"},
        {"another format",
         [&] {
             replaceWith(edited("zentho-probe-cache 2\n", "zentho-probe-cache 3\n"));
             return true;
         },
         "another format"},
        {"an entry of format 1, a JSON object",
         [&] {
             // The document inside is the valid one, so nothing but the old layout can be the
             // reason for refusing it.
             replaceWith(
                 "{\"format\":\"zentho-probe-cache 1\",\"fingerprint\":[[\"boot\",\"1\"]],"
                 "\"stored_at_ms\":1,\"status\":\"Answered\",\"message\":\"\","
                 "\"details\":{},\"document\":" +
                 CacheEntry::Document(valid) + "}");
             return true;
         },
         "another format"},
        {"a fingerprint that is not pairs",
         [&] {
             // The heading of a part gives the length of its name and of its value: "part 4 1" is
             // 4 bytes of "boot" and 1 of "1". With the second length gone the part cannot be read
             // as a pair.
             replaceWith(edited("part 4 1\nboot\n1\n", "part 4\nboot\n1\n"));
             return true;
         },
         "no valid entry"},
        {"a document that is not an object",
         [&] {
             replaceWith(withDocument("[" + CacheEntry::Document(valid) + "]"));
             return true;
         },
         "no valid entry"},
        {"a document nested deeper than any nvprobe writes",
         [&] {
             // substr(1) drops the document's opening brace, so its own keys follow the deep one
             // in a single object. The rest stays valid, which leaves the depth as the reason for
             // refusal.
             replaceWith(
                 withDocument("{\"deep\":" + deep + "," + CacheEntry::Document(valid).substr(1)));
             return true;
         },
         "no valid entry"},
        {"stored at a time no clock holds (1970 plus 285 million years)",
         [&] {
             // The number fits a signed 64-bit integer of milliseconds, but not a clock that
             // counts in nanoseconds. Converting it without a range check would overflow and could
             // give a time that looks plausible.
             replaceWith(
                 CacheEntry::WithLine(valid, "stored_at_ms", "stored_at_ms 9000000000000000000"));
             return true;
         },
         "no valid entry"},
        {"stored before 1970",
         [&] {
             replaceWith(CacheEntry::WithLine(valid, "stored_at_ms", "stored_at_ms -1"));
             return true;
         },
         "no valid entry"},
        {"a symbolic link to a valid entry",
         [&] {
             // The target would pass every check, and it is this user's own file. The entry is
             // refused because the link is not followed.
             fs::remove_all(EntryPath());
             fs::create_symlink(m_folder + "/valid.json", EntryPath());
             return true;
         },
         "cannot open"},
        {"a FIFO",
         [&] {
             // A plain open for reading would wait here for a writer. The entry has to be refused
             // by its type instead.
             fs::remove_all(EntryPath());
             return ::mkfifo(EntryPath().c_str(), 0600) == 0;
         },
         "not a regular file"},
        {"a folder",
         [&] {
             fs::remove_all(EntryPath());
             return fs::create_directory(EntryPath());
         },
         "not a regular file"},
        {"a valid entry owned by another user",
         [&] {
             // The content is valid, so the owner is the one thing wrong. Giving a file away needs
             // a privilege, and without it the row is skipped.
             replaceWith(valid);
             return ::chown(EntryPath().c_str(), 65534, 65534) == 0;
         },
         "owned by another user"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.entry);
        if (!row.make()) {
            std::printf("[ SKIPPED  ] %s: not possible for this user\n", row.entry);
            continue;
        }
        // The name and the parts are those a hit would need, so the miss can come from the entry
        // alone, and the reason given has to be the row's own.
        const ProbeCache::Lookup lookup = ProbeCache::Load(m_folder, m_name, m_parts);
        EXPECT_FALSE(lookup.entry);
        EXPECT_THAT(lookup.why, HasSubstr(row.why));
        if (fs::is_directory(EntryPath()))
            fs::remove(EntryPath());  // a folder in the way is the one thing that stays
        // The bad entry is still in place, so this stores over a link, a FIFO or a foreign file.
        // The load after it shows that the bad one no longer stands in the way.
        ASSERT_EQ(ProbeCache::Store(m_folder, m_name, m_parts, Answered()), "");
        EXPECT_TRUE(ProbeCache::Load(m_folder, m_name, m_parts).entry) << "replaced";
    }
}

TEST_F(CacheFolder, AFolderThatCannotBeMadeIsAnErrorNotACrash) {
    // A plain file as the parent makes the folder impossible for every user. Taking away
    // permissions would not stop a test run as root.
    m_tree.WriteFile("plain-file", "x");
    const std::string folder = m_tree.Root() + "/plain-file/cache";
    // The store reports its failure as text that names the path, and the load gives a miss with a
    // reason. Neither throws, so a host can go on without a cache.
    EXPECT_THAT(ProbeCache::Store(folder, m_name, m_parts, Answered()), HasSubstr("plain-file"));
    EXPECT_THAT(ProbeCache::Load(folder, m_name, m_parts).why, HasSubstr("cannot open"));
}

TEST(ProbeCacheNames, OneEntryPerNvprobeAndVisibleDevices) {
    // The name depends on the variable, so the caller's own setting has to be out of the way
    // before the first name is made.
    ScopedEnv unset("CUDA_VISIBLE_DEVICES");
    const std::string a = ProbeCache::EntryName("/opt/a/nvprobe");
    EXPECT_EQ(a, ProbeCache::EntryName("/opt/a/nvprobe"));
    EXPECT_NE(a, ProbeCache::EntryName("/opt/b/nvprobe"));
    // Set over the guard above; the two are undone in reverse order at the end of the test. To
    // CUDA an empty list hides all GPUs, while an unset variable shows them all, so the answers
    // differ.
    ScopedEnv visible("CUDA_VISIBLE_DEVICES", "");
    EXPECT_NE(a, ProbeCache::EntryName("/opt/a/nvprobe")) << "empty is not unset";
}

// The simulated machine kept beside a cache folder, so that the runs that share the folder
// find the same library folders (a fresh machine is another machine to the fingerprint).
std::map<std::string, std::string> KeptMachine(const std::string& cache,
                                               std::map<std::string, std::string> env = {}) {
    // The machine lies beside the cache folder and not in it, because some tests list that folder
    // and take what they find for entries. A GPUSIM_ROOT given by the caller is overwritten.
    env["GPUSIM_ROOT"] = cache + ".machine";
    return env;
}

// Through the client: a host under gpusim asks for the answer twice, in two processes.
nlohmann::json CachedRun(const std::string& profile, const std::string& folder, SimResult& run,
                         const std::map<std::string, std::string>& env = {}) {
    // The run goes back through the reference, so that the caller can look at the journal and the
    // exit code as well as the answer. The parse does not throw on bad output; the failed exit
    // code above it in the report tells why.
    run = RunUnderSim(profile, {ToolPath("probe_cache_host"), folder, "60000"},
                      KeptMachine(folder, env));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return nlohmann::json::parse(run.out, nullptr, false);
}

nlohmann::json WithoutCacheMark(nlohmann::json out) {
    // These two keys tell a hit from a probe and differ by design. With them gone, two answers can
    // be compared as a whole.
    out.erase("cached");
    out.erase("cache_age_ms");
    return out;
}

TEST(CachedProbe, AHitMakesNoDriverCallAndAnswersAsTheProbeDid) {
    // One GPU, several GPUs, and a machine whose encoder fails. The last is still "Answered": a
    // refusal by the driver is an answer worth keeping, unlike a crash.
    for (const char* profile : {"ampere-ga102", "multi-4gpu", "fail-nvenc-12-0"}) {
        SCOPED_TRACE(profile);
        SysfsTree folder;
        const std::string cache = folder.Root() + "/cache";
        SimResult miss, hit;
        const nlohmann::json probed = CachedRun(profile, cache, miss);
        EXPECT_EQ(probed["status"], "Answered") << probed["message"];
        EXPECT_EQ(probed["cached"], false);
        // This shows that the journal records driver calls at all, without which the empty journal
        // of the hit would prove nothing.
        EXPECT_TRUE(miss.Called("cuInit")) << "the first start probes";

        const nlohmann::json stored = CachedRun(profile, cache, hit);
        EXPECT_EQ(stored["cached"], true);
        // The age may be 0 when both runs fall into one millisecond. The upper bound catches an
        // age given in the wrong unit or counted from the wrong start.
        EXPECT_GE(stored["cache_age_ms"].get<long>(), 0);
        EXPECT_LT(stored["cache_age_ms"].get<long>(), 60000);
        EXPECT_THAT(hit.journal, IsEmpty()) << "no driver call, no driver library loaded";
        EXPECT_THAT(hit.aliveAtExit, IsEmpty());
        EXPECT_EQ(WithoutCacheMark(stored), WithoutCacheMark(probed));
    }
}

TEST(CachedProbe, ADriverUpdateOrOtherVisibleDevicesProbeAgain) {
    // All runs share this one folder and machine, and their order matters: probe, hit, probe after
    // the driver changed, probe with a variable set, hit without it.
    SysfsTree folder;
    const std::string cache = folder.Root() + "/cache";
    SimResult run;
    EXPECT_EQ(CachedRun("ampere-ga102", cache, run)["cached"], false);
    EXPECT_EQ(CachedRun("ampere-ga102", cache, run)["cached"], true);
    const nlohmann::json updated = CachedRun("driver-461-09", cache, run);
    EXPECT_EQ(updated["cached"], false);
    // The new version shows that the answer comes from the new driver, and that the entry was not
    // merely marked as probed.
    EXPECT_EQ(updated["driver_version"], "461.09");
    EXPECT_TRUE(run.Called("cuInit"));
    // The entry stored just before was made without the variable, so it cannot answer here. This
    // run stores under another name and leaves that entry alone, which the last check depends on.
    EXPECT_EQ(CachedRun("driver-461-09", cache, run, {{"CUDA_VISIBLE_DEVICES", "0"}})["cached"],
              false);
    EXPECT_EQ(CachedRun("driver-461-09", cache, run)["cached"], true)
        << "each CUDA_VISIBLE_DEVICES keeps its own entry";
}

TEST(CachedProbe, NvprobeWithACacheFolderAnswersScriptsFromItToo) {
    // A decoder codec is looked up in the stored document's list of decoded codecs.
    for (const auto& [profile, requirement, status] :
         {std::make_tuple("ampere-ga102", "encoder", 0),
          std::make_tuple("fail-nvenc-12-0", "encoder", 1),
          std::make_tuple("ampere-ga102", "decoder=vp9", 0),
          std::make_tuple("ampere-ga102", "decoder=hevc", 1)}) {
        // The third value of a row is the expected exit code: 0 if the requirement is met, 1 if
        // not. Rows with 1 matter most, since a stored answer must refuse as well as it accepts.
        SCOPED_TRACE(std::string(profile) + " " + requirement);
        SysfsTree folder;
        const std::vector<std::string> command = {
            ToolPath("nvprobe"), "--cache", folder.Root() + "/cache", "--require", requirement};
        // The two runs are the same in all but time, and share one machine, so any difference in
        // result comes from the cache.
        const SimResult miss = RunUnderSim(profile, command, KeptMachine(folder.Root() + "/cache"));
        const SimResult hit = RunUnderSim(profile, command, KeptMachine(folder.Root() + "/cache"));
        EXPECT_EQ(miss.exitCode, status) << miss.err;
        EXPECT_EQ(hit.exitCode, status) << hit.err;
        // Scripts and logs see this text, so a stored answer has to give the same explanation as a
        // live one.
        EXPECT_EQ(hit.err, miss.err) << "the same unmet requirement";
        EXPECT_TRUE(miss.Called("cuInit"));
        EXPECT_THAT(hit.journal, IsEmpty());
        nlohmann::json probed = nlohmann::json::parse(miss.out, nullptr, false);
        nlohmann::json stored = nlohmann::json::parse(hit.out, nullptr, false);
        EXPECT_EQ(probed["cache"]["cached"], false);
        EXPECT_EQ(stored["cache"]["cached"], true);
        EXPECT_GE(stored["cache"]["age_ms"].get<long>(), 0);
        // The "cache" object holds the mark and the age, which have to differ. All the rest must
        // be equal, key by key.
        probed.erase("cache");
        stored.erase("cache");
        EXPECT_EQ(stored, probed);
    }
}

// The client finds nvprobe beside its library (lib/../bin/nvprobe) while nvprobe knows itself
// by its own path (bin/nvprobe): one file, so one entry whichever stores it first.
TEST(CachedProbe, TheClientAndNvprobeWithACacheFolderShareTheirEntry) {
    // Both orders are tried because each side works out the entry's name from its own spelling of
    // the path, and either could be the one that gets it wrong.
    for (const bool clientFirst : {true, false}) {
        SCOPED_TRACE(clientFirst ? "the client stores, nvprobe reads" : "nvprobe stores");
        SysfsTree folder;
        const std::string cache = folder.Root() + "/cache";
        const std::vector<std::string> command = {ToolPath("nvprobe"), "--cache", cache};
        SimResult run;
        if (clientFirst) {
            ASSERT_EQ(CachedRun("ampere-ga102", cache, run)["cached"], false);
            run = RunUnderSim("ampere-ga102", command, KeptMachine(cache));
            ASSERT_EQ(run.exitCode, 0) << run.err;
            EXPECT_EQ(nlohmann::json::parse(run.out, nullptr, false)["cache"]["cached"], true);
        } else {
            ASSERT_EQ(RunUnderSim("ampere-ga102", command, KeptMachine(cache)).exitCode, 0);
            EXPECT_EQ(CachedRun("ampere-ga102", cache, run)["cached"], true);
        }
        // In both branches `run` now holds the second start, the one that reads.
        EXPECT_EQ(run.journal.size(), 0u) << "the second start made no driver call";
        size_t entries = 0;
        // Two names for one nvprobe would leave two files here, even if each side found its own
        // again.
        for (const auto& file : fs::directory_iterator(cache)) entries += !file.is_directory();
        EXPECT_EQ(entries, 1u);
    }
}

// A stand-in nvprobe that counts its runs, then does what a broken driver makes it do.
class StandInNvprobe {
public:
    explicit StandInNvprobe(const std::string& body) {
        // The count goes to a file and not to standard output, so the body alone decides what the
        // client reads. It is written first, so a run that then crashes or hangs is counted too.
        m_tree.WriteFile("nvprobe", "#!/bin/sh\necho run >> " + m_tree.Root() + "/runs\n" + body);
        ::chmod(Path().c_str(), 0755);
    }
    std::string Path() const { return m_tree.Root() + "/nvprobe"; }
    std::string Cache() const { return m_tree.Root() + "/cache"; }
    // Worked out from the environment of the moment, as the client does: a test that changed
    // CUDA_VISIBLE_DEVICES between a probe and this call would get another file's name.
    std::string Entry() const { return Cache() + "/" + ProbeCache::EntryName(Path()); }
    int Runs() const {
        std::ifstream in(m_tree.Root() + "/runs");
        int runs = 0;
        for (std::string line; std::getline(in, line);) ++runs;
        return runs;
    }
    // The program and the cache folder are the same on each call, so repeated calls meet the same
    // entry. `retry` asks for a new run where a stored failure would be returned.
    Proc::OutOfProcessProbe Probe(int timeoutMs, bool retry = false) const {
        Proc::OutOfProcessProbeOptions options;
        options.nvprobePath = Path();
        options.cacheFolder = Cache();
        options.timeout = std::chrono::milliseconds(timeoutMs);
        options.retryStoredFailure = retry;
        return Proc::ProbeOutOfProcess(options);
    }

private:
    SysfsTree m_tree;
};

// A hit's handle holds its answer when the call returns, and cancelling it, or dropping it
// unread, changes nothing: there is no probe to stop.
TEST(CachedProbe, AHitsHandleIsReadyAtOnceAndACancelChangesNothing) {
    SysfsTree files;
    // The baseline document stands in for a driver's answer, so the script needs neither a GPU nor
    // the simulator.
    files.WriteFile("answers.json", Proc::ProbeDocument::Write(Proc::ProbeDocument::Baseline()));
    const StandInNvprobe nvprobe("cat '" + files.Root() + "/answers.json'\n");
    // This run fills the cache. Everything after it must be a hit, which the count of 1 at the end
    // confirms.
    ASSERT_EQ(nvprobe.Probe(30000).status, Proc::OutOfProcessProbe::Status::Answered);
    Proc::OutOfProcessProbeOptions options;
    options.nvprobePath = nvprobe.Path();
    options.cacheFolder = nvprobe.Cache();
    options.timeout = std::chrono::seconds(30);
    { const Proc::OutOfProcessProbeHandle dropped = Proc::ProbeOutOfProcessAsync(options); }
    Proc::OutOfProcessProbeHandle handle = Proc::ProbeOutOfProcessAsync(options);
    // Waiting for zero milliseconds only asks for the state. A handle whose work was still to be
    // done would give a timeout here.
    EXPECT_EQ(handle.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
    // The cancel comes before the answer is read, so it could still spoil it; the checks below
    // show that it does not.
    handle.cancel();
    const Proc::OutOfProcessProbe probe = handle.get();
    EXPECT_EQ(probe.status, Proc::OutOfProcessProbe::Status::Answered) << probe.message;
    EXPECT_TRUE(probe.cached);
    // Neither the dropped handle nor the cancelled one started a child.
    EXPECT_EQ(nvprobe.Runs(), 1);
}

// A document padded with a key no reader knows, within the size a document may take: read
// within the deadline when probed, stored without the padding, and a hit reads only that.
TEST(CachedProbe, APaddedDocumentIsReadOnceAndStoredWithoutItsPadding) {
    // A real answer from the simulator is the base, so the padded document is valid in everything
    // but its size.
    nlohmann::json answered =
        nlohmann::json::parse(RunUnderSim("ampere-ga102", {ToolPath("nvprobe"), "--json"}).out);
    answered.erase("loaded_libraries");  // the files of a machine that is gone
    std::string padded = answered.dump();
    std::string objects;
    // Each round adds 3 bytes until the sum is within 64 of the limit. It then exceeds limit - 64
    // by at most 2; one byte goes with the last comma and 13 come with the key and brackets, so
    // the result stays at least 50 bytes below the limit.
    while (objects.size() + padded.size() < Proc::ProbeDocument::kMaxDocumentBytes - 64)
        objects += "{},";
    objects.pop_back();
    // Inserted right after the opening brace. The closing comma joins it to the keys that follow,
    // and a reader passes through all the padding before it reaches anything it knows.
    padded.insert(1, "\"padding\":[" + objects + "],");
    SysfsTree files;
    files.WriteFile("padded.json", padded);
    const StandInNvprobe nvprobe("cat '" + files.Root() + "/padded.json'\n");
    // Generous: a sanitized build reads a padded megabyte in seconds.
    const int timeoutMs = 30000;
    // The order is part of the test: the first round has to probe and store, the second reads what
    // was stored.
    for (const bool cached : {false, true}) {
        SCOPED_TRACE(cached ? "hit" : "probe");
        const auto start = std::chrono::steady_clock::now();
        const auto probe = nvprobe.Probe(timeoutMs);
        EXPECT_EQ(probe.status, Proc::OutOfProcessProbe::Status::Answered) << probe.message;
        EXPECT_EQ(probe.cached, cached);
        EXPECT_TRUE(probe.encoderAvailable);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(timeoutMs));
    }
    // One run for two answers: the second came from the entry.
    EXPECT_EQ(nvprobe.Runs(), 1);
    // The entry is written from the fields that were read and not from nvprobe's text, so unknown
    // keys do not reach it. A tenth leaves ample room for the entry's own lines.
    EXPECT_LT(fs::file_size(nvprobe.Entry()), padded.size() / 10) << "the padding is not kept";
}

// nvprobe --cache reads a stored answer through the same reader as the client: an entry
// whose document breaks its schema is no entry, probed again and replaced, and --require on
// a stored answer judges as on a live one.
TEST(CachedProbe, NvprobeWithACacheFolderProbesAgainForAStoredDocumentThatBreaksItsSchema) {
    const struct {
        const char* name;
        // A JSON pointer to the value to spoil. One case breaks a value's content, the other its
        // type; both remain well-formed JSON.
        const char* at;
        nlohmann::json value;
    } cases[] = {
        {"schema-nonsense", "/schema_version", "nonsense"},
        {"codecs-a-number", "/encoder_codecs", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SysfsTree folder;
        const std::string cache = folder.Root() + "/cache";
        const std::vector<std::string> command = {ToolPath("nvprobe"), "--cache", cache,
                                                  "--require", "encoder"};
        // The first run stores a good entry, and exit code 0 confirms that the requirement is met
        // on this machine.
        ASSERT_EQ(RunUnderSim("ampere-ga102", command, KeptMachine(cache)).exitCode, 0);
        std::string entry;
        for (const auto& file : fs::directory_iterator(cache)) entry = file.path().string();
        // The entry is taken apart and rebuilt around the changed document, so its heading and
        // fingerprint still fit. What remains to refuse it is the schema.
        const std::string text = CacheEntry::Read(entry);
        nlohmann::json stored = nlohmann::json::parse(CacheEntry::Document(text));
        stored[nlohmann::json::json_pointer(c.at)] = c.value;
        WriteBytes(entry, CacheEntry::WithDocument(text, stored.dump()));

        const SimResult again = RunUnderSim("ampere-ga102", command, KeptMachine(cache));
        // The requirement is judged on the new probe. Judged on the spoiled entry, a number in
        // place of the codec list could not meet it.
        EXPECT_EQ(again.exitCode, 0) << again.err;
        EXPECT_TRUE(again.Called("cuInit")) << "no entry: probed again";
        EXPECT_EQ(nlohmann::json::parse(again.out, nullptr, false)["cache"]["cached"], false);
        // A third run, because the second one alone does not show that its answer was stored over
        // the bad entry.
        const SimResult hit = RunUnderSim("ampere-ga102", command, KeptMachine(cache));
        EXPECT_EQ(hit.exitCode, 0) << hit.err;
        EXPECT_THAT(hit.journal, IsEmpty()) << "the entry was replaced";
        const auto mark = nlohmann::json::parse(hit.out, nullptr, false)["cache"];
        EXPECT_EQ(mark["cached"], true);
        EXPECT_THAT(mark["stored_at"].get<std::string>(),
                    ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z"));
    }
}

TEST(CachedProbe, AStoredCrashOrTimeoutIsReturnedWithoutAChildUntilTheHostRetries) {
    using Status = Proc::OutOfProcessProbe::Status;
    const struct {
        const char* end;
        // The crash writes a line to standard error first, so the stored tail has content to
        // compare. The timeout uses exec, so the process that is killed is the sleep itself and no
        // child of the shell is left behind for 30 seconds.
        const char* body;
        Status status;
        // The crash gets far more time than it needs, and the hang far less than its 30 seconds,
        // so neither row can end the way of the other.
        int timeoutMs;
    } rows[] = {
        {"crash", "echo 'I probing' >&2; kill -SEGV $$\n", Status::Crashed, 60000},
        {"timeout", "exec sleep 30\n", Status::TimedOut, 300},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.end);
        const StandInNvprobe nvprobe(row.body);
        const auto once = nvprobe.Probe(row.timeoutMs);
        ASSERT_EQ(once.status, row.status) << once.message;
        EXPECT_FALSE(once.cached);
        // This run brings the count to two and stores it. It is still a live result, and the
        // stored one below is compared with it.
        const auto first = nvprobe.Probe(row.timeoutMs);
        EXPECT_FALSE(first.cached) << "once is not yet the machine's answer";
        EXPECT_EQ(nvprobe.Runs(), 2);
        const auto second = nvprobe.Probe(row.timeoutMs);
        EXPECT_EQ(second.status, row.status);
        EXPECT_TRUE(second.cached) << "twice in a row is";
        // All that a host may show or log about the failure has to survive the store, not just its
        // status.
        EXPECT_EQ(second.message, first.message);
        EXPECT_EQ(second.signal, first.signal);
        EXPECT_EQ(second.stderrTail, first.stderrTail);
        EXPECT_EQ(nvprobe.Runs(), 2) << "no child for a stored result";

        // The entry is still valid and would be returned; the flag alone makes this a run.
        const auto retried = nvprobe.Probe(row.timeoutMs, true);
        EXPECT_EQ(retried.status, row.status);
        EXPECT_FALSE(retried.cached);
        EXPECT_EQ(nvprobe.Runs(), 3) << "the host asked to retry";
        // Only a timeout depends on the time allowed. Something that did not finish in 300 ms may
        // well finish in 600, so the stored result says nothing about the longer wait.
        if (row.status == Status::TimedOut) {
            EXPECT_FALSE(nvprobe.Probe(row.timeoutMs * 2).cached)
                << "a longer timeout is not answered by a shorter one's end";
            EXPECT_EQ(nvprobe.Runs(), 4);
        }
    }
}

TEST(CachedProbe, AFailureOfNvprobeItselfIsNotStored) {
    // An ordinary exit with an error code is Failed, not Crashed: the tool ended by its own choice
    // and did not fall to the driver.
    const StandInNvprobe nvprobe("exit 3\n");
    EXPECT_EQ(nvprobe.Probe(60000).status, Proc::OutOfProcessProbe::Status::Failed);
    EXPECT_FALSE(nvprobe.Probe(60000).cached);
    EXPECT_EQ(nvprobe.Runs(), 2);
}

TEST(CachedProbe, ACorruptOrForeignEntryIsIgnoredAndReplaced) {
    const StandInNvprobe nvprobe("kill -SEGV $$\n");
    // Two live crashes and then a stored one. The checks are fatal because the rest of the test
    // needs an entry to damage.
    ASSERT_FALSE(nvprobe.Probe(60000).cached);
    ASSERT_FALSE(nvprobe.Probe(60000).cached);
    ASSERT_TRUE(nvprobe.Probe(60000).cached) << "a crash twice in a row is kept";
    const std::string whole = CacheEntry::Read(nvprobe.Entry());
    // Cutting the text in half keeps its heading, so the entry still looks like one of this format
    // until its end is missing.
    WriteBytes(nvprobe.Entry(), whole.substr(0, whole.size() / 2));
    // The count of failures was in the lost entry, so it starts again at one. Two more runs are
    // needed before a crash is returned, which makes 4 in all.
    EXPECT_FALSE(nvprobe.Probe(60000).cached);
    EXPECT_FALSE(nvprobe.Probe(60000).cached);
    EXPECT_EQ(nvprobe.Runs(), 4);
    EXPECT_TRUE(nvprobe.Probe(60000).cached) << "the corrupt entry was replaced";
    // Changing a file's owner needs a privilege. The checks before this point have already run, so
    // the skip leaves out the foreign entry alone.
    if (::chown(nvprobe.Entry().c_str(), 65534, 65534) != 0)
        GTEST_SKIP() << "this user cannot give a file away";
    // The entry's content is still whole and was returned a moment ago; its owner is the one thing
    // that changed.
    EXPECT_FALSE(nvprobe.Probe(60000).cached);
    EXPECT_EQ(nvprobe.Runs(), 5);
    struct stat st;
    ASSERT_EQ(::stat(nvprobe.Entry().c_str(), &st), 0);
    // The file now belongs to this user, so the foreign one was replaced and not written into,
    // which would have kept its owner.
    EXPECT_EQ(st.st_uid, ::geteuid()) << "replaced by an entry of this user";
}

}  // namespace
}  // namespace Zentho::Test
