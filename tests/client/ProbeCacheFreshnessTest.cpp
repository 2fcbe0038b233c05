// A stored answer is never stale and never a moment's state: every change the loader would
// see makes a miss, also through a hit's re-check, and the cache keeps neither an answer of
// busy sessions or a full GPU nor a crash or a timeout seen once.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Proc/Codecs/NvidiaProbeClient/ProbeCache.h"
#include "Proc/Codecs/NvidiaProbeClient/ProbeCachePolicy.h"
#include "Proc/Codecs/NvidiaProbeClient/ProbeClient.h"
#include "Proc/Codecs/NvidiaProbeClient/ProbeFingerprint.h"
#include "support/ScopedEnv.h"
#include "support/SimRunner.h"
#include "support/SysfsTree.h"

namespace Zentho::Test {
namespace {

namespace fs = std::filesystem;
namespace Fingerprint = Proc::Fingerprint;
namespace ProbeCache = Proc::ProbeCache;
namespace Policy = Proc::ProbeCache::Policy;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The start of a shared object as the loader reads it: ELF class, byte order, machine.
std::string ElfBytes(unsigned char elfClass, const std::string& filler) {
    // The header has a fixed 64 bytes, and what is not set below stays zero, so the file's size
    // depends on the filler alone. "cuda 535" and "cuda 545" both give 72 bytes, and
    // RewriteKeepingTimes needs such equal sizes.
    std::string bytes(64, '\0');
    // The literal is split after \x7f because a hex escape swallows the hex digits that follow it,
    // and the E of ELF is one.
    std::memcpy(bytes.data(),
                "\x7f"
                "ELF",
                4);
    bytes[4] = static_cast<char>(elfClass);
    bytes[5] = 1;    // little-endian
    bytes[6] = 1;    // version
    // The type and the machine are 16-bit little-endian fields at offsets 16 and 18. Both values
    // fit the low byte, so the high byte can stay zero.
    bytes[16] = 3;   // ET_DYN
    bytes[18] = 62;  // EM_X86_64
    return bytes + filler;
}
// The values of byte 4: 2 is a 64-bit object, 1 a 32-bit one. Taking 2 as the own class assumes a
// 64-bit test process.
const unsigned char kOwnClass = 2, kOtherClass = 1;

// A file's content replaced in place (same inode), its size and modification time kept.
void RewriteKeepingTimes(const std::string& path, const std::string& content) {
    // A failed ASSERT leaves only this helper, not the test that called it; the test runs on and
    // reports its own failures too.
    struct stat before;
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    // Content of another length would show in the file's size, and the callers would no longer
    // test a rewrite that size and times hide.
    ASSERT_EQ(static_cast<size_t>(before.st_size), content.size());
    {
        // Opening for both reading and writing does not truncate or recreate the file, so the
        // inode stays. The block closes the stream before the times are set back; a later flush
        // would move the modification time again.
        std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    // Both times go back to the nanosecond. The change time cannot be set this way and moves on,
    // so it is what a stat can still tell the rewrite by.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    struct stat after;
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// One NVIDIA GPU and libcuda found through LD_LIBRARY_PATH behind an empty folder.
class SearchMachine {
public:
    // ScopedEnv with a name alone leaves the variable unset. Holding CUDA_DEVICE_ORDER and
    // CUDA_VISIBLE_DEVICES here keeps the caller's own settings out of the fingerprint, and a
    // row's setenv does not carry over into the next row's machine.
    SearchMachine()
        : m_fsroot("ZENTHO_FSROOT", m_tree.Root()),
          m_libraryPath("LD_LIBRARY_PATH", Path("opt/first") + ":" + Path("opt/driver")),
          m_order("CUDA_DEVICE_ORDER"),
          m_visible("CUDA_VISIBLE_DEVICES") {
        // The README makes opt/first exist from the start, so it is a folder the loader really
        // searches, and finds no libcuda in, before it reaches opt/driver.
        m_tree.AddPciDevice("0000:01:00.0", 0x10de, 0x2206, 0x030000)
            .WriteFile("opt/first/README", "driver libraries go behind this folder")
            .WriteFile("opt/driver/libcuda.so.1", ElfBytes(kOwnClass, "cuda 535"))
            .WriteFile("bin/nvprobe", "nvprobe");
    }
    std::string Path(const std::string& relative) const { return m_tree.Root() + "/" + relative; }
    SysfsTree& Tree() { return m_tree; }
    std::string Nvprobe() const { return Path("bin/nvprobe"); }

private:
    // Declared first because the variables below are set from its root: members are built in this
    // order, and Path() already reads m_tree in the constructor's initializers.
    SysfsTree m_tree;
    ScopedEnv m_fsroot, m_libraryPath, m_order, m_visible;
};

// A missing part gives a text of its own instead of a failure, so a comparison prints it. It
// differs from "absent", which the fingerprint itself writes for a thing it looked for and did not
// find.
std::string PartValue(const Fingerprint::Parts& parts, const std::string& name) {
    for (const auto& [part, value] : parts) {
        if (part == name)
            return value;
    }
    return "(no such part)";
}

// The loader enters glibc-hwcaps/x86-64-v2 only on a processor of that level. On a lesser one the
// library put there is not opened, and the row that expects it cannot hold.
bool HasGlibcHwcapsV2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("x86-64-v2");
}

// Each row gets a machine and a store of its own, so changes do not add up. The row must first be
// a hit, then a miss after its change; the change must show both in a re-check of the stored parts
// and in a fingerprint computed anew.
TEST(FreshCache, EveryChangeTheLoaderWouldSeeIsAMissAlsoForAHit) {
    const struct {
        const char* change;
        std::function<void(SearchMachine&)> apply;
        // Null means the row runs on every machine.
        bool (*possible)();
        const char* opened;  // the library the loader opens then; null: the same as before
    } rows[] = {
        {"libcuda in a glibc-hwcaps subfolder, which the loader takes first",
         [](SearchMachine& m) {
             m.Tree().WriteFile("opt/driver/glibc-hwcaps/x86-64-v2/libcuda.so.1",
                                ElfBytes(kOwnClass, "cuda 545"));
         },
         HasGlibcHwcapsV2, "opt/driver/glibc-hwcaps/x86-64-v2/libcuda.so.1"},
        {"libcuda in the legacy tls subfolder",
         [](SearchMachine& m) {
             m.Tree().WriteFile("opt/driver/tls/libcuda.so.1", ElfBytes(kOwnClass, "cuda 545"));
         },
         nullptr, "opt/driver/tls/libcuda.so.1"},
        {"libcuda rewritten in place, size and modification time kept",
         [](SearchMachine& m) {
             // Path, inode, size and modification time all stay, so a fingerprint made of these
             // alone would call this a hit.
             RewriteKeepingTimes(m.Path("opt/driver/libcuda.so.1"),
                                 ElfBytes(kOwnClass, "cuda 545"));
         },
         nullptr, nullptr},
        {"a folder searched before the library gains one",
         [](SearchMachine& m) {
             // The stored library is untouched here. The change shows because the fingerprint also
             // covers a folder that was searched without success.
             m.Tree().WriteFile("opt/first/libcuda.so.1", ElfBytes(kOwnClass, "cuda 545"));
         },
         nullptr, "opt/first/libcuda.so.1"},
        {"CUDA_DEVICE_ORDER set: ordinals name other GPUs",
         [](SearchMachine&) { ::setenv("CUDA_DEVICE_ORDER", "PCI_BUS_ID", 1); }, nullptr, nullptr},
        {"the GPU's node no longer open to everyone",
         [](SearchMachine& m) {
             // The loop below has already made this node before the first fingerprint, so the
             // change under test is its mode and not its appearance.
             m.Tree().WriteFile("dev/nvidia0", "");
             ::chmod(m.Path("dev/nvidia0").c_str(), 0600);
         },
         nullptr, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.change);
        // A skipped row is printed rather than passed over in silence; GTEST_SKIP would end the
        // whole test and drop the rows after it.
        if (row.possible && !row.possible()) {
            std::printf("[ SKIPPED  ] %s: this processor has no such level\n", row.change);
            continue;
        }
        SearchMachine machine;
        // The row is picked by the word "node" in its description. Reword that text and the node
        // would be missing from the stored fingerprint, so the row would test a node that appears.
        if (std::string(row.change).find("node") != std::string::npos)
            machine.Tree().WriteFile("dev/nvidia0", "");
        // The entry goes into a tree apart from the machine's, so that storing it cannot alter a
        // folder the fingerprint looks at.
        SysfsTree store;
        const Fingerprint::Parts stored = Fingerprint::Compute(machine.Nvprobe());
        ASSERT_EQ(ProbeCache::Store(store.Root(), "entry.json", stored, {}), "");
        // Load hands the stored parts to the callback and compares them with what it returns.
        // Recheck looks again at the things those parts name, which is the path a real hit takes.
        const auto lookup = [&] {
            return ProbeCache::Load(store.Root(), "entry.json", [&](const Fingerprint::Parts& s) {
                return Fingerprint::Recheck(machine.Nvprobe(), s);
            });
        };
        ASSERT_TRUE(lookup().entry) << "an unchanged machine is a hit: " << lookup().why;
        row.apply(machine);
        const ProbeCache::Lookup after = lookup();
        EXPECT_FALSE(after.entry);
        EXPECT_THAT(after.why, HasSubstr("changed: "));
        // The same change seen by a full computation, as a new probe would store it, so the next
        // entry differs from the old one.
        const Fingerprint::Parts now = Fingerprint::Compute(machine.Nvprobe());
        EXPECT_THAT(Fingerprint::Differences(stored, now), Not(IsEmpty()));
        EXPECT_EQ(PartValue(now, "library libcuda.so.1"),
                  machine.Path(row.opened ? row.opened : "opt/driver/libcuda.so.1"))
            << "the file the loader opens";
    }
}

// The loader passes over a library of another ELF class; the one behind it is the one it
// opens, and a change to either is seen.
TEST(FreshCache, ALibraryOfAnotherClassInFrontIsPassedOverAndWatched) {
    SearchMachine machine;
    // The front library has class 1, so a search that went by file name alone would wrongly name
    // opt/first as the library opened.
    machine.Tree().WriteFile("opt/first/libcuda.so.1", ElfBytes(kOtherClass, "cuda 32bit"));
    const Fingerprint::Parts stored = Fingerprint::Compute(machine.Nvprobe());
    EXPECT_EQ(PartValue(stored, "library libcuda.so.1"), machine.Path("opt/driver/libcuda.so.1"));
    EXPECT_TRUE(
        Fingerprint::Differences(stored, Fingerprint::Recheck(machine.Nvprobe(), stored)).empty());

    // Both contents match the size of the file they replace: 64 plus 8 bytes for "cuda 545", 64
    // plus 10 for "cuda 32bit". The second row changes the class byte alone, which makes the front
    // library the one to open.
    const struct {
        const char* change;
        const char* file;
        std::string content;  // of the same size
    } rows[] = {
        {"the library behind it rewritten in place", "opt/driver/libcuda.so.1",
         ElfBytes(kOwnClass, "cuda 545")},
        {"the one in front rewritten to this class", "opt/first/libcuda.so.1",
         ElfBytes(kOwnClass, "cuda 32bit")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.change);
        // This machine's environment takes the place of the outer one's while it lives, so the
        // fingerprints below are those of the fresh tree.
        SearchMachine fresh;
        fresh.Tree().WriteFile("opt/first/libcuda.so.1", ElfBytes(kOtherClass, "cuda 32bit"));
        const Fingerprint::Parts before = Fingerprint::Compute(fresh.Nvprobe());
        RewriteKeepingTimes(fresh.Path(row.file), row.content);
        // Contains leaves room for further parts to differ, while the rewritten file must be named
        // in either row.
        EXPECT_THAT(Fingerprint::Differences(before, Fingerprint::Recheck(fresh.Nvprobe(), before)),
                    ::testing::Contains("file " + fresh.Path(row.file)));
    }
}

TEST(FreshCache, NvprobesOwnRunpathIsPartOfTheSearch) {
    const std::string nvprobe = ToolPath("nvprobe");
    SysfsTree root;
    // An empty root and no LD_LIBRARY_PATH leave the search path written into the real nvprobe
    // binary as the thing under test.
    ScopedEnv fsroot("ZENTHO_FSROOT", root.Root());
    ScopedEnv libraryPath("LD_LIBRARY_PATH");
    const Fingerprint::Parts parts = Fingerprint::Compute(nvprobe);
    const std::string searchPath = PartValue(parts, "nvprobe search path");
    // "RUNPATH " is 8 characters long, and the first folder runs from there to the first colon:
    // "RUNPATH $ORIGIN/../lib:/x" gives "$ORIGIN/../lib". Without a colon, npos minus 8 is still
    // far beyond the end, and substr takes the rest.
    ASSERT_THAT(searchPath, ::testing::StartsWith("RUNPATH ")) << "the build tree's lib folder";
    // As the loader expands it: $ORIGIN is the folder nvprobe is in.
    std::string first = searchPath.substr(8, searchPath.find(':') - 8);
    const std::string origin = "$ORIGIN";
    if (first.compare(0, origin.size(), origin) == 0) {
        // The path is resolved first because $ORIGIN stands for the folder of the real file, not
        // that of a link to it.
        const std::string self = Fingerprint::ResolvedPath(nvprobe);
        first = self.substr(0, self.rfind('/')) + first.substr(origin.size());
    }
    EXPECT_NE(PartValue(parts, "folder " + first), "(no such part)")
        << first << " is searched before the system folders";
}

// nvprobe reports the file each driver library was really loaded from; the stored answer
// names those files, and a hit looks at them again, whatever the search would have found.
TEST(FreshCache, TheFilesNvprobeLoadedAreWhatAHitLooksAt) {
    SysfsTree folder;
    const std::string cache = folder.Root() + "/cache";
    const std::string root = folder.Root() + "/machine";
    // GPUSIM_ROOT places the simulated machine in a known folder, so the paths nvprobe reports can
    // be foretold below.
    const SimResult run = RunUnderSim(
        "ampere-ga102", {ToolPath("probe_cache_host"), cache, "60000"}, {{"GPUSIM_ROOT", root}});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto document = nlohmann::json::parse(run.out, nullptr, false)["document"];
    const auto& loaded = document["loaded_libraries"];
    ASSERT_EQ(loaded.size(), 4u);
    EXPECT_EQ(loaded[0]["name"], "libcuda.so.1");
    // The root is made canonical because the temporary folder may itself be reached through a
    // link, and the reported path is expected in its real form.
    EXPECT_EQ(loaded[0]["path"], fs::canonical(root).string() + "/lib/libcuda.so.1");
    std::string entry;
    // One run leaves one entry, so the last name listed is the right one as long as nothing else
    // is put into this folder.
    for (const auto& file : fs::directory_iterator(cache)) entry = file.path().filename().string();
    Fingerprint::Parts stored;
    // The callback serves to copy the stored parts out. The assignment also returns them, so they
    // are compared with themselves and the load is a hit.
    ASSERT_TRUE(ProbeCache::Load(cache, entry, [&](const Fingerprint::Parts& parts) {
                    return stored = parts;
                }).entry);
    const auto has = [&](const std::string& name) {
        for (const auto& part : stored)
            if (part.first == name)
                return true;
        return false;
    };
    EXPECT_TRUE(has("loaded libcuda.so.1"));
    EXPECT_TRUE(has("file " + loaded[0]["path"].get<std::string>()));

    // The second half builds the same situation by hand: opt/elsewhere is on no search path, and
    // WithLoaded adds its library as one that nvprobe reported.
    SearchMachine machine;
    machine.Tree().WriteFile("opt/elsewhere/libcuda.so.1", ElfBytes(kOwnClass, "cuda 535"));
    const std::string file = machine.Path("opt/elsewhere/libcuda.so.1");
    const Fingerprint::Parts parts = Fingerprint::WithLoaded(
        Fingerprint::Compute(machine.Nvprobe()),
        {Fingerprint::Loaded("libcuda.so.1", file, *Fingerprint::IdentityOfFile(file))});
    EXPECT_TRUE(
        Fingerprint::Differences(parts, Fingerprint::Recheck(machine.Nvprobe(), parts)).empty());
    RewriteKeepingTimes(file, ElfBytes(kOwnClass, "cuda 545"));
    // ElementsAre asks for exactly this one difference: the library found by the search has not
    // changed, so the miss comes from the loaded file alone.
    EXPECT_THAT(Fingerprint::Differences(parts, Fingerprint::Recheck(machine.Nvprobe(), parts)),
                ::testing::ElementsAre("file " + file))
        << "a file the search does not reach, loaded all the same";
}

// ----- What is kept -----

Policy::Reason WithDetails(const char* code, std::map<std::string, std::string> details) {
    return {code, std::move(details)};
}

// The pairs show that the numeric code decides even without its name, that a failure without
// details is not momentary, and that a code counts only with its own reason: 2 is momentary for
// no_cuda_context but not for cuda_init_failed.
TEST(CachePolicy, OnlyTheMomentsReasonsAreOfTheMoment) {
    const struct {
        Policy::Reason reason;
        bool momentary;
    } rows[] = {
        {WithDetails("nvenc_session_failed",
                     {{"nvenc_status", "NV_ENC_ERR_OUT_OF_MEMORY"}, {"nvenc_status_code", "10"}}),
         true},
        {WithDetails("nvenc_session_failed", {{"nvenc_status_code", "10"}}), true},
        {WithDetails("nvenc_session_failed",
                     {{"nvenc_status", "NV_ENC_ERR_INVALID_VERSION"}, {"nvenc_status_code", "15"}}),
         false},
        {WithDetails("nvenc_session_failed", {}), false},
        {WithDetails("no_cuda_context",
                     {{"cuda_result", "CUDA_ERROR_OUT_OF_MEMORY"}, {"cuda_result_code", "2"}}),
         true},
        {WithDetails("no_cuda_context", {{"cuda_result_code", "46"}}), true},
        {WithDetails("no_cuda_context",
                     {{"cuda_result", "CUDA_ERROR_INVALID_DEVICE"}, {"cuda_result_code", "101"}}),
         false},
        {WithDetails("cuda_init_failed", {{"cuda_result_code", "2"}}), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.reason.code + " " + nlohmann::json(row.reason.details).dump());
        EXPECT_EQ(Policy::IsMomentary(row.reason), row.momentary);
    }
}

TEST(CachePolicy, AFailureIsKeptOnceSeenTwiceAndProbedAgainAfterADoublingDelay) {
    using std::chrono::minutes;
    // One fixed instant is used throughout, so the limits below are exact and do not depend on how
    // long the test takes.
    const auto now = Policy::Clock::now();
    ProbeCache::Entry crash;
    crash.status = "Crashed";
    const ProbeCache::Entry once = Policy::CountedFailure(crash, std::nullopt, now);
    EXPECT_FALSE(Policy::Returnable(once, now));
    // Each count builds on the entry before it. The same status raises the count, so passing
    // std::nullopt or another status here would start again at one.
    const ProbeCache::Entry twice = Policy::CountedFailure(crash, once, now);
    EXPECT_TRUE(Policy::Returnable(twice, now));
    // The delay's end is exclusive: returned at 9 minutes, probed at 10. The third failure doubles
    // this to 20, counted from its own time.
    EXPECT_TRUE(Policy::Returnable(twice, now + minutes(9)));
    EXPECT_FALSE(Policy::Returnable(twice, now + minutes(10))) << "probed again after ten minutes";
    const ProbeCache::Entry thrice = Policy::CountedFailure(crash, twice, now);
    EXPECT_TRUE(Policy::Returnable(thrice, now + minutes(19)));
    EXPECT_FALSE(Policy::Returnable(thrice, now + minutes(20)));

    ProbeCache::Entry timeout;
    timeout.status = "TimedOut";
    EXPECT_FALSE(Policy::Returnable(Policy::CountedFailure(timeout, twice, now), now))
        << "a timeout after crashes is its first";

    // The delay for n failures is 10 minutes times 2 to the power n - 2: 10 for two, 80 for five.
    // The array starts at n = 2 because a single failure is not returned at all.
    const minutes delays[] = {minutes(10), minutes(20), minutes(40), minutes(80)};
    for (int n = 2; n < 6; ++n) EXPECT_EQ(Policy::RetryDelay(n), delays[n - 2]) << n;
    // Thirty failures would give 10 times 2 to the 28th minutes, so the cap of 1440 applies. A
    // million doublings fit no integer, so the cap has to take effect before the arithmetic
    // overflows.
    EXPECT_EQ(Policy::RetryDelay(30), minutes(24 * 60)) << "at most a day";
    EXPECT_EQ(Policy::RetryDelay(1000000), minutes(24 * 60));

    ProbeCache::Entry uncounted = twice;
    uncounted.failuresInARow.reset();
    EXPECT_FALSE(Policy::Returnable(uncounted, now)) << "a failure without its count";
}

TEST(CachePolicy, ASigkillIsSomeoneElses) {
    // A SIGKILL the client did not send comes from outside, for example the kernel's out-of-memory
    // killer, and tells nothing about the driver. A SIGSEGV is the process's own fault and counts
    // as a crash.
    EXPECT_TRUE(Policy::KilledByAnother("Crashed", SIGKILL));
    EXPECT_FALSE(Policy::KilledByAnother("Crashed", SIGSEGV));
    EXPECT_FALSE(Policy::KilledByAnother("TimedOut", SIGKILL)) << "the client's own kill";
}

// A stand-in nvprobe that counts its runs.
class StandIn {
public:
    explicit StandIn(const std::string& body) {
        // The run is recorded before the body starts, so a run that is killed or crashes is
        // counted as well.
        m_tree.WriteFile("nvprobe", "#!/bin/sh\necho run >> " + m_tree.Root() + "/runs\n" + body);
        ::chmod((m_tree.Root() + "/nvprobe").c_str(), 0755);
    }
    // Before the first run the file does not exist; the stream then yields no line, and the count
    // is 0.
    int Runs() const {
        std::ifstream in(m_tree.Root() + "/runs");
        int runs = 0;
        for (std::string line; std::getline(in, line);) ++runs;
        return runs;
    }
    Proc::OutOfProcessProbe Probe() const {
        Proc::OutOfProcessProbeOptions options;
        options.nvprobePath = m_tree.Root() + "/nvprobe";
        options.cacheFolder = m_tree.Root() + "/cache";
        options.timeout = std::chrono::seconds(60);
        return Proc::ProbeOutOfProcess(options);
    }

private:
    SysfsTree m_tree;
};

TEST(FreshCache, AKillTheClientDidNotSendIsNeverStored) {
    const StandIn nvprobe("kill -KILL $$\n");
    // Three runs are needed: a crash is returned from the cache after two in a row, so the third
    // would be cached if this kill were counted as one.
    for (int i = 0; i < 3; ++i) {
        const auto probe = nvprobe.Probe();
        EXPECT_EQ(probe.status, Proc::OutOfProcessProbe::Status::Crashed) << probe.message;
        EXPECT_FALSE(probe.cached) << "run " << i;
    }
    EXPECT_EQ(nvprobe.Runs(), 3);
}

// Under gpusim, on a machine kept between runs: an answer made while every session was taken
// or the GPU's memory was full is the moment's.
TEST(FreshCache, AnAnswerOfBusySessionsOrAFullGpuIsReturnedAndNotStored) {
    for (const char* profile : {"fail-nvenc-session", "fail-context", "ampere-ga102"}) {
        SCOPED_TRACE(profile);
        // The healthy profile is the control. It shows that the second run can be a hit here, so a
        // miss in the other two is due to their momentary failure.
        const bool kept = std::string(profile) == "ampere-ga102";
        SysfsTree folder;
        const std::string cache = folder.Root() + "/cache";
        // Both runs share one machine. A fresh one would change the fingerprint, and the second
        // run would then miss whatever the storing rule says.
        const std::map<std::string, std::string> env = {{"GPUSIM_ROOT", cache + ".machine"}};
        const std::vector<std::string> host = {ToolPath("probe_cache_host"), cache, "60000"};
        const SimResult first = RunUnderSim(profile, host, env);
        const SimResult second = RunUnderSim(profile, host, env);
        ASSERT_EQ(first.exitCode, 0) << first.err;
        const auto answer = nlohmann::json::parse(second.out, nullptr, false);
        EXPECT_EQ(answer["status"], "Answered");
        EXPECT_EQ(answer["cached"], kept);
        // An empty journal means that no driver call was made, which is independent evidence
        // beside the "cached" mark.
        EXPECT_EQ(second.journal.empty(), kept) << "a moment's answer is probed again";

        // nvprobe gets a cache folder and a machine of its own, so that the entry the client has
        // just stored cannot answer for it.
        const std::vector<std::string> script = {ToolPath("nvprobe"), "--cache", cache + "-nvprobe",
                                                 "--require", "encoder"};
        const std::map<std::string, std::string> scriptEnv = {
            {"GPUSIM_ROOT", cache + "-nvprobe.machine"}};
        // This run fills the cache. Its exit code is not looked at, since an encoder requirement
        // is not met in the failing profiles.
        RunUnderSim(profile, script, scriptEnv);
        const SimResult again = RunUnderSim(profile, script, scriptEnv);
        EXPECT_EQ(again.journal.empty(), kept) << "nvprobe --cache keeps the same rule";
        EXPECT_EQ(nlohmann::json::parse(again.out, nullptr, false)["cache"]["cached"], kept);
    }
}

}  // namespace
}  // namespace Zentho::Test
