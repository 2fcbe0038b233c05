// The simulator's Windows side seen by a real Windows client: each case runs
// gpusim_win_client.exe (from the Windows build) under `gpusim run`, which runs it under
// Wine with the Windows fakes in its prefix's system32, and checks what the fakes answered
// and what the journal holds. Skipped when the Windows build or Wine is absent.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/Machines.h"
#include "support/SimRunner.h"

namespace Zentho::Test {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr int kDllNotFound = 126;  // ERROR_MOD_NOT_FOUND

std::string WindowsBuildDir() {
    return ZENTHO_WINDOWS_BUILD_DIR;
}

std::string Client() {
    return WindowsBuildDir() + "/bin/gpusim_win_client.exe";
}

bool HaveWine() {
    for (const char* wine : {"/usr/bin/wine64", "/usr/bin/wine", "/usr/lib/wine/wine64"}) {
        if (::access(wine, X_OK) == 0)
            return true;
    }
    return false;
}

class WindowsSim : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access(Client().c_str(), R_OK) != 0)
            GTEST_SKIP() << "no Windows build in " << WindowsBuildDir();
        if (!HaveWine())
            GTEST_SKIP() << "Wine is not installed";
    }
};

struct ClientRun {
    SimResult sim;
    json out;
};

ClientRun RunClient(const std::string& profile, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> command = {Client()};
    command.insert(command.end(), args.begin(), args.end());
    ClientRun run{RunUnderSim(profile, command, env), json()};
    const auto end = run.sim.out.find_last_not_of('\n');
    const auto start = end == std::string::npos ? end : run.sim.out.rfind('\n', end);
    const std::string last = run.sim.out.substr(start == std::string::npos ? 0 : start + 1);
    run.out = json::parse(last, nullptr, false);
    return run;
}

TEST_F(WindowsSim, NvapiAnswersFromTheProfile) {
    struct Case {
        const char* profile;
        std::vector<std::string> names;
        unsigned version;
        const char* branch;
        int systemType;  // NV_SYSTEM_TYPE: 1 laptop, 2 desktop
    } cases[] = {
        {"ampere-ga102", {"NVIDIA GeForce RTX 3080"}, 53604, "535.104.05", 2},
        {"turing-tu117-laptop",
         {"NVIDIA GeForce GTX 1650 with Max-Q Design"},
         53604,
         "535.104.05",
         1},
        {"multi-2gpu",
         {"NVIDIA GeForce GT 1030", "NVIDIA GeForce RTX 3080"},
         53604,
         "535.104.05",
         2},
        {"driver-461-09", {"NVIDIA GeForce RTX 3080"}, 46109, "461.09", 2},
        // A legacy driver: names without the "NVIDIA " prefix.
        {"kepler-gk208", {"GeForce GT 710"}, 39157, "390.157", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        const ClientRun run = RunClient(c.profile, {"nvapi"});
        ASSERT_EQ(run.sim.exitCode, 0) << run.sim.err;
        EXPECT_EQ(run.out["initialize"], 0);
        EXPECT_EQ(run.out["initialize_message"], "NVAPI_OK: success");
        EXPECT_EQ(run.out["names"], json(c.names));
        EXPECT_EQ(run.out["version"], c.version);
        EXPECT_EQ(run.out["branch"], c.branch);
        EXPECT_EQ(run.out["system_type"], c.systemType);
        EXPECT_EQ(run.out["unload"], 0);
        EXPECT_EQ(run.out["unknown_id"], false);
        // NVAPI answers from the simulated NVML, whose calls the journal shows.
        EXPECT_THAT(run.sim.Loads(), ElementsAre("nvapi64.dll"));
        EXPECT_TRUE(run.sim.Called("nvmlSystemGetDriverVersion"));
    }
}

TEST_F(WindowsSim, NvapiFailuresAreTheDriversStatuses) {
    // fail-nvml: nvmlInit_v2 fails with NVML_ERROR_DRIVER_NOT_LOADED.
    const ClientRun run = RunClient("fail-nvml", {"nvapi"});
    ASSERT_EQ(run.sim.exitCode, 0) << run.sim.err;
    EXPECT_EQ(run.out["initialize"], -6);  // NVAPI_NVIDIA_DEVICE_NOT_FOUND
    EXPECT_EQ(run.out["initialize_message"],
              "NVAPI_NVIDIA_DEVICE_NOT_FOUND: no NVIDIA driver or GPU");
    EXPECT_EQ(run.out["gpus_status"], -4);  // NVAPI_API_NOT_INITIALIZED
    EXPECT_EQ(run.out["unload"], -4);
}

TEST_F(WindowsSim, SegfaultFaultIsAnAccessViolationInsideNvapi) {
    const ClientRun run = RunClient("fault-driver-version", {"nvapi"});
    EXPECT_EQ(run.sim.exitCode, 3) << run.sim.err;  // the client's status after the fault
    EXPECT_EQ(run.out["exception"], "access violation");
    EXPECT_EQ(run.out["module"], "nvapi64.dll");
    const auto calls = run.sim.Calls("nvmlSystemGetDriverVersion");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].result, "SIGSEGV");
}

TEST_F(WindowsSim, DxgiPresentsTheProfilesDisplayAdapters) {
    struct Adapter {
        unsigned vendor, device;
        bool software;
    };
    struct Case {
        const char* profile;
        std::vector<Adapter> adapters;  // in the profile's order, the software one last
    } cases[] = {
        {"ampere-ga102", {{0x8086, 0x3e92, false}, {0x10de, 0x2206, false}, {0x1414, 0x8c, true}}},
        {"no-nvidia", {{0x8086, 0x3e92, false}, {0x1414, 0x8c, true}}},
        {"multi-2gpu", {{0x10de, 0x1d01, false}, {0x10de, 0x2206, false}, {0x1414, 0x8c, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        const ClientRun run = RunClient(c.profile, {"dxgi"});
        ASSERT_EQ(run.sim.exitCode, 0) << run.sim.err;
        const json& adapters = run.out["adapters"];
        ASSERT_EQ(adapters.size(), c.adapters.size()) << run.out.dump();
        for (size_t i = 0; i < c.adapters.size(); ++i) {
            EXPECT_EQ(adapters[i]["vendor"], c.adapters[i].vendor) << i;
            EXPECT_EQ(adapters[i]["device"], c.adapters[i].device) << i;
            EXPECT_EQ(adapters[i]["software"], c.adapters[i].software) << i;
        }
    }
}

TEST_F(WindowsSim, MissingLibrariesAndVariants) {
    const std::vector<std::string> dlls = {"nvcuda.dll", "nvapi64.dll", "nvcuvid.dll",
                                           "nvEncodeAPI64.dll", "dxgi.dll"};
    const std::string decoderCaps = "nvcuvid.dll:cuvidGetDecoderCaps";
    const std::string maxVersion = "nvEncodeAPI64.dll:NvEncodeAPIGetMaxSupportedVersion";
    struct Case {
        const char* profile;
        std::set<std::string> missing;
        json decoderCaps, maxVersion;  // the variants' entry points: found, or the load error
    } cases[] = {
        {"ampere-ga102", {}, true, true},
        {"fail-cuda-missing", {"nvcuda.dll"}, true, true},
        {"no-nvidia",
         {"nvcuda.dll", "nvapi64.dll", "nvcuvid.dll", "nvEncodeAPI64.dll"},
         kDllNotFound,
         kDllNotFound},
        {"fail-nvdec-no-caps", {}, false, true},
        {"fail-nvenc-no-max-version", {}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        std::vector<std::string> args = {"load"};
        args.insert(args.end(), dlls.begin(), dlls.end());
        args.push_back(decoderCaps);
        args.push_back(maxVersion);
        const ClientRun run = RunClient(c.profile, args);
        ASSERT_EQ(run.sim.exitCode, 0) << run.sim.err;
        for (const std::string& dll : dlls) {
            SCOPED_TRACE(dll);
            EXPECT_EQ(run.out[dll], c.missing.count(dll) ? json(kDllNotFound) : json("ok"));
        }
        EXPECT_EQ(run.out[decoderCaps], c.decoderCaps);
        EXPECT_EQ(run.out[maxVersion], c.maxVersion);
    }
}

TEST_F(WindowsSim, LoadersRoundTripLeavesNothingAliveAndSeesTheEnvironment) {
    const ClientRun run = RunClient("multi-2gpu", {"cuda"}, {{"CUDA_VISIBLE_DEVICES", "1"}});
    ASSERT_EQ(run.sim.exitCode, 0) << run.sim.err;
    EXPECT_EQ(run.out["cuda_load"], 0);
    EXPECT_EQ(run.out["init"], 0);
    EXPECT_EQ(run.out["devices"], 1);
    EXPECT_EQ(run.out["decoder_caps"], 0);
    EXPECT_EQ(run.out["session"], 0);  // the RTX 3080 has NVENC; the GT 1030 has none
    EXPECT_THAT(run.sim.Loads(), ElementsAre("nvcuda.dll", "nvcuvid.dll", "nvEncodeAPI64.dll"));
    const auto init = run.sim.Calls("cuInit");
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0].args.at("visible"), "1");
    EXPECT_EQ(run.sim.aliveAtExit.at("contexts"), 0);
    EXPECT_EQ(run.sim.aliveAtExit.at("sessions"), 0);
    EXPECT_EQ(run.sim.aliveAtExit.at("decoders"), 0);
}

// The processes whose environment names `prefix` as their Wine prefix.
std::vector<std::string> ProcessesIn(const std::string& prefix) {
    std::vector<std::string> found;
    DIR* proc = ::opendir("/proc");
    while (dirent* entry = proc ? ::readdir(proc) : nullptr) {
        std::ifstream in(std::string("/proc/") + entry->d_name + "/environ");
        std::string environ((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (environ.find("WINEPREFIX=" + prefix + '\0') != std::string::npos)
            found.push_back(entry->d_name);
    }
    if (proc)
        ::closedir(proc);
    return found;
}

TEST_F(WindowsSim, NoWineProcessOutlivesTheRun) {
    // --keep leaves the prefix for a look, but never its processes.
    const SimResult kept =
        RunCommand({ToolPath("gpusim"), "run", "ampere-ga102", "--keep", "--", Client(), "dxgi"});
    ASSERT_EQ(kept.exitCode, 0) << kept.err;
    const std::string marker = "gpusim: Wine prefix kept in ";
    const auto at = kept.err.find(marker);
    ASSERT_NE(at, std::string::npos) << kept.err;
    const std::string prefix =
        kept.err.substr(at + marker.size(), kept.err.find('\n', at) - at - marker.size());
    EXPECT_THAT(ProcessesIn(prefix), ::testing::IsEmpty());
    RunCommand({"rm", "-rf", prefix});
    const std::string machine = "gpusim: machine kept in ";
    const auto root = kept.err.find(machine);
    if (root != std::string::npos) {
        RunCommand({"rm", "-rf",
                    kept.err.substr(root + machine.size(),
                                    kept.err.find('\n', root) - root - machine.size())});
    }
}

// The program starts with its prefix's server already up, one that gpusim started to last
// the whole run: Wine's loader, left to start one, starts a server that quits as soon as no
// process is connected. A stand-in for wine64, first on PATH, writes down the servers of
// the prefix it is given before it becomes the real one.
TEST_F(WindowsSim, TheProgramFindsItsPrefixsServerUpAndNoneOutlivesTheRun) {
    char dir[] = "/tmp/gpusim-wine-server.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string notes = std::string(dir) + "/servers";
    const std::string wine = std::string(dir) + "/wine64";
    std::ofstream(wine) << R"sh(#!/bin/sh
for real in /usr/lib/wine/wine64 /usr/bin/wine64 /usr/bin/wine; do
  [ -x "$real" ] && break
done
# gpusim asks for Wine's version before it has a prefix.
[ -n "$WINEPREFIX" ] || exec "$real" "$@"
for environ in /proc/[0-9]*/environ; do
  process=${environ%/environ}
  case $(readlink "$process/exe") in
    */wineserver*)
      if tr '\0' '\n' < "$environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
        echo "$(tr '\0' ' ' < "$process/cmdline")" >> "$SERVER_NOTES"
      fi ;;
  esac
done
echo "prefix $WINEPREFIX" >> "$SERVER_NOTES"
exec "$real" "$@"
)sh";
    ::chmod(wine.c_str(), 0755);
    const char* path = std::getenv("PATH");
    const SimResult run =
        RunUnderSim("ampere-ga102", {Client(), "dxgi"},
                    {{"PATH", std::string(dir) + ":" + (path ? path : "/usr/bin:/bin")},
                     {"SERVER_NOTES", notes}});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::ifstream in(notes);
    std::vector<std::string> servers;
    std::string prefix;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("prefix ", 0) == 0)
            prefix = line.substr(7);
        else
            servers.push_back(line);
    }
    ASSERT_FALSE(prefix.empty()) << "the stand-in for wine64 did not run";
    // One server, persistent for a while rather than the loader's -p0.
    ASSERT_EQ(servers.size(), 1u) << ::testing::PrintToString(servers);
    EXPECT_THAT(servers[0], ::testing::ContainsRegex("wineserver[0-9]* -p[1-9]"));
    EXPECT_THAT(ProcessesIn(prefix), ::testing::IsEmpty());
    EXPECT_NE(::access(prefix.c_str(), F_OK), 0) << "the prefix was left behind";
    RunCommand({"rm", "-rf", dir});
}

// The folders of the MinGW runtime DLLs the Windows build's programs need, as its
// configuration found them, for WINEPATH.
std::string WindowsRuntimePath() {
    std::ifstream cache(WindowsBuildDir() + "/CMakeCache.txt");
    const std::string key = "ZENTHO_MINGW_RUNTIME_DIRS:STRING=";
    for (std::string line; std::getline(cache, line);) {
        if (line.compare(0, key.size(), key) == 0)
            return line.substr(key.size());
    }
    return std::string();
}

// The Windows nvprobe.exe against the Windows fakes gives what the Linux nvprobe gives
// against the Linux ones (tests/golden): the same answers and log texts, the call stack of a
// contained crash aside. The Windows suite runs this on every bundled profile; the
// Linux nvprobe's answers there are GoldenTest's.
class WindowsNvprobe : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (::access(Nvprobe().c_str(), R_OK) != 0)
            GTEST_SKIP() << "no nvprobe.exe in " << WindowsBuildDir();
        if (!HaveWine())
            GTEST_SKIP() << "Wine is not installed";
    }
    static std::string Nvprobe() { return WindowsBuildDir() + "/bin/nvprobe.exe"; }
};

TEST_P(WindowsNvprobe, AnswersAsTheLinuxNvprobe) {
    const std::string& profile = GetParam();
    // The golden answers were taken without it.
    ::unsetenv("CUDA_VISIBLE_DEVICES");
    const SimResult run =
        RunUnderSim(profile, {Nvprobe(), "--json"}, {{"WINEPATH", WindowsRuntimePath()}});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out.find('\r'), std::string::npos) << "lines end in LF, as on Linux";
    const json raw = json::parse(run.out, nullptr, false);
    // The program's version, which the golden answers leave out, is the Linux build's.
    EXPECT_EQ(raw.is_object() ? raw.value("version", "") : "", ZENTHO_VERSION);
    // A contained fault names the driver library it happened in first.
    const std::string seh = "SEH exception occurred. Call stack: ";
    for (const json& record : raw.value("log", json::array())) {
        const std::string text = record.value("text", "");
        if (text.rfind(seh, 0) == 0) {
            EXPECT_THAT(text, ::testing::StartsWith(seh + "nvapi64.dll+0x"));
        }
    }
    json answers = NormalisedProbeAnswers(raw);
    std::ifstream in(std::string(ZENTHO_SOURCE_DIR) + "/tests/golden/" + profile + ".json");
    ASSERT_TRUE(in);
    json expected = json::parse(in);
    // The one answer that differs by design: Windows drivers report no version text, so the
    // Windows library writes the version number as "major.minor" (53604 as "536.04"), where
    // Linux passes the driver's own text on ("535.104.05").
    if (expected["driver_version"].is_string()) {
        const std::string logged = "  Display driver version: ";
        for (const json& record : expected["log"]) {
            const std::string text = record.value("text", "");
            if (text.compare(0, logged.size(), logged) == 0) {
                const unsigned number = std::stoul(text.substr(logged.size()));
                char windowsText[16];
                std::snprintf(windowsText, sizeof windowsText, "%u.%02u", number / 100,
                              number % 100);
                expected["driver_version"] = windowsText;
            }
        }
    }
    // Linux's kernel module is its own: Windows reports none, and where Linux blames the
    // module not being loaded, Windows can only say that no driver answers.
    // And so are the causes that keep cuInit from a GPU: Linux's driver has no setting that
    // switches CUDA off, Windows' control panel has.
    const std::string linuxCauses =
        "the nvidia-uvm kernel module may not be loaded (modprobe nvidia-uvm, or "
        "nvidia-modprobe -u -c 0, creates /dev/nvidia-uvm), or this user may not open "
        "/dev/nvidia* (a container needs them passed in)";
    const std::string windowsCauses = "CUDA may be switched off in the NVIDIA driver's settings";
    expected["kernel_module"] = nullptr;
    // So is what nvprobe reads of the machine beside the driver: the display functions'
    // bound drivers (sysfs), and NVML's own UUIDs and session counts (Windows drivers ship
    // NVML as nvml.dll, which the simulator does not fake).
    expected["display_functions"] = json::array();
    for (json& gpu : expected["gpus"]) {
        gpu["uuid"] = nullptr;
        gpu["encoder_sessions_in_use"] = nullptr;
    }
    for (auto& [capability, reason] : expected["reasons"].items()) {
        if (reason["code"] == "kernel_driver_not_loaded" &&
            answers["reasons"].contains(capability) &&
            answers["reasons"][capability]["code"] == "driver_not_answering")
            reason = answers["reasons"][capability];
        // A reason that names a driver library names the platform's: Windows' DLL, where it
        // was loaded from, and that reinstalling the driver brings it.
        const json* windows =
            answers["reasons"].contains(capability) ? &answers["reasons"][capability] : nullptr;
        if (reason.contains("library") && windows && (*windows)["code"] == reason["code"]) {
            for (const char* key : {"library", "library_path", "library_version", "library_error"})
                reason.erase(key);
            for (const char* key : {"library", "library_path", "library_version", "library_error"})
                if (windows->contains(key))
                    reason[key] = (*windows)[key];
            reason["text"] = (*windows)["text"];
            EXPECT_THAT(reason["text"].get<std::string>(),
                        ::testing::HasSubstr(reason.value("library", std::string("(none)"))));
        }
        // An encoder session refused for memory is blamed on other programs' sessions unless
        // NVML counts none open, which only Linux reads.
        if (reason["code"] == "nvenc_session_failed" && windows &&
            (*windows)["code"] == reason["code"] &&
            reason["text"].get<std::string>().find("NVML counts no encoder session open") !=
                std::string::npos) {
            EXPECT_THAT((*windows)["text"].get<std::string>(),
                        ::testing::HasSubstr("other programs may be using every session"));
            reason["text"] = (*windows)["text"];
        }
        std::string text = reason["text"];
        const size_t causes = text.find(linuxCauses);
        if (reason["code"] == "cuda_init_failed" && causes != std::string::npos)
            reason["text"] = text.replace(causes, linuxCauses.size(), windowsCauses);
    }
    EXPECT_EQ(answers, expected) << "nvprobe.exe --json on " << profile << " (is "
                                 << WindowsBuildDir() << " built from these sources?):\n"
                                 << answers.dump(2);
    // dxgi.dll, loaded on every machine, brings the journal's closing line.
    ASSERT_EQ(run.aliveAtExit.size(), 3u) << "no closing journal line";
    for (const auto& [kind, alive] : run.aliveAtExit) EXPECT_EQ(alive, 0) << kind;
}

INSTANTIATE_TEST_SUITE_P(BundledProfiles, WindowsNvprobe, ::testing::ValuesIn(GoldenProfileNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return TestNameOf(info.param);
                         });

// nvcuda.dll vanishes after two loads during the visible-device fallback, as in a driver
// update: the fake is renamed away while loaded, later loads find nothing, and nvprobe.exe
// ends normally without calling into a closed library.
TEST(WindowsNvprobeFallback, ACudaLibraryThatVanishesMidFallbackIsNotCalledAgain) {
    const std::string nvprobe = WindowsBuildDir() + "/bin/nvprobe.exe";
    if (::access(nvprobe.c_str(), R_OK) != 0)
        GTEST_SKIP() << "no nvprobe.exe in " << WindowsBuildDir();
    if (!HaveWine())
        GTEST_SKIP() << "Wine is not installed";
    ::unsetenv("CUDA_VISIBLE_DEVICES");
    const std::string profile =
        WriteTempProfile({{"description", "RTX 3080 whose nvcuda.dll vanishes after two loads"},
                          {"base", "ampere-ga102"},
                          {"cuda", {{"init", "CUDA_ERROR_NO_DEVICE"}}},
                          {"load_fails_from", {{"cuda", 3}}}});
    const SimResult run =
        RunUnderSim(profile, {nvprobe, "--json"}, {{"WINEPATH", WindowsRuntimePath()}});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto vanished = run.Calls("vanish");
    ASSERT_EQ(vanished.size(), 1u);
    EXPECT_EQ(vanished[0].args.at("removed"), "yes");
    const auto loads = run.Loads();
    EXPECT_EQ(std::count(loads.begin(), loads.end(), "nvcuda.dll"), 2);
    const json answers = json::parse(run.out, nullptr, false);
    ASSERT_TRUE(answers.is_object()) << run.out;
    EXPECT_EQ(answers["acceleration_available"], false);
}

TEST_F(WindowsSim, FakesComeFromGpusimWindowsFakesOrTheProgramsTree) {
    // A program outside any build tree finds the fakes only through the variable.
    char dir[] = "/tmp/gpusim-win-client.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string alone = std::string(dir) + "/client.exe";
    ASSERT_EQ(RunCommand({"cp", Client(), alone}).exitCode, 0);
    const std::string fakes = WindowsBuildDir() + "/lib/gpusim";
    struct Case {
        const char* name;
        std::string program;
        std::map<std::string, std::string> env;
        int status;  // 125: gpusim's own failure
    } cases[] = {
        {"the build tree's", Client(), {}, 0},
        {"the variable's", alone, {{"GPUSIM_WINDOWS_FAKES", fakes}}, 0},
        {"none beside it", alone, {}, 125},
        {"a folder without them", Client(), {{"GPUSIM_WINDOWS_FAKES", "/nonexistent"}}, 125},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SimResult run = RunUnderSim("ampere-ga102", {c.program, "dxgi"}, c.env);
        EXPECT_EQ(run.exitCode, c.status) << run.err;
        if (c.status == 125)
            EXPECT_THAT(run.err, HasSubstr("Windows fake driver libraries"));
        else
            EXPECT_THAT(run.Loads(), ElementsAre("dxgi.dll"));
    }
    ::unlink(alone.c_str());
    ::rmdir(dir);
}

}  // namespace
}  // namespace Zentho::Test
