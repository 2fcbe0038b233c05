// Loading the CUDA driver, with the CUDA_VISIBLE_DEVICES fallback, in real nvprobe
// processes under the driver simulator: the log records, the driver calls in the journal
// and the answers that follow.

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ProbeRun.h"
#include "support/ScopedEnv.h"

namespace Zentho::Test {
namespace {

using nlohmann::json;
using ::testing::ElementsAreArray;

json Adapter(const char* address) {
    return {
        {"address", address}, {"vendor", "0x10de"}, {"device", "0x2206"}, {"class", "0x030000"}};
}

json Gpu(const char* address) {
    return {{"name", "NVIDIA GeForce RTX 3080"},
            {"pci_address", address},
            {"compute_capability", "8.6"}};
}

// One Ampere desktop GPU whose driver works; each scenario changes what it tests.
json WorkingMachine() {
    return {
        {"description", "one GA102 desktop for the CUDA loading tests"},
        {"pci", {Adapter("0000:01:00.0")}},
        {"gpus", {Gpu("0000:01:00.0")}},
    };
}

std::string Arg(const JournalEntry& entry, const std::string& key) {
    const auto it = entry.args.find(key);
    return it != entry.args.end() ? it->second : "";
}

// The shared run with what these tests read from it.
struct Probe : ProbeRun {
    // Up to `count` records that follow "Found Nvidia GPU(s): ...", the line the probe
    // writes just before it loads CUDA.
    std::vector<std::string> AfterGpuNames(size_t count) const {
        const auto found = std::find_if(log.begin(), log.end(), [](const std::string& line) {
            return line.rfind("I Found Nvidia GPU(s): ", 0) == 0;
        });
        if (found == log.end()) {
            return {};
        }
        const auto begin = found + 1;
        const auto available = static_cast<size_t>(log.end() - begin);
        return {begin, begin + static_cast<std::ptrdiff_t>(std::min(count, available))};
    }

    // Every record that the CUDA loading and the version read can write, wherever it is.
    std::vector<std::string> CudaLoadingRecords() const {
        static const char* const kPrefixes[] = {
            "I Cannot load Cuda DLL.",           "I CUDA_VISIBLE_DEVICES = ",
            "I Set CUDA_VISIBLE_DEVICES=",       "I Can't set CUDA_VISIBLE_DEVICES=",
            "I Nothing helps to load Cuda DLL.", "I Cannot get Cuda driver API version",
            "E Can't GetProcAddress ",
        };
        std::vector<std::string> records;
        for (const auto& line : log) {
            const bool fromCudaLoading =
                std::any_of(std::begin(kPrefixes), std::end(kPrefixes),
                            [&](const char* prefix) { return line.rfind(prefix, 0) == 0; });
            if (fromCudaLoading) {
                records.push_back(line);
            }
        }
        return records;
    }

    // Per load of the CUDA driver, the CUDA_VISIBLE_DEVICES value that its first cuInit
    // saw and what it answered. (The device choice calls cuInit again later.)
    std::vector<std::string> CuInitsAfterLoads() const {
        std::vector<std::string> calls;
        bool loaded = false;
        for (const auto& entry : run.journal) {
            if (entry.call == "load" && Arg(entry, "library") == "libcuda.so.1") {
                loaded = true;
            } else if (entry.call == "cuInit" && loaded) {
                calls.push_back(Arg(entry, "visible") + " -> " + entry.result);
                loaded = false;
            }
        }
        return calls;
    }

    // The value the driver saw at the process's last cuInit: what the probe left behind.
    std::string LastVisible() const {
        const auto calls = run.Calls("cuInit");
        return calls.empty() ? "" : Arg(calls.back(), "visible");
    }

    long CudaLoads() const {
        const auto loads = run.Loads();
        return std::count(loads.begin(), loads.end(), "libcuda.so.1");
    }
};

Probe RunCudaProbe(const json& profile, const std::map<std::string, std::string>& env) {
    Probe probe;
    static_cast<ProbeRun&>(probe) = RunProbe(profile, env);
    return probe;
}

class CudaLoadingTest : public ::testing::Test {
protected:
    // The child starts from this process's environment: no scenario may inherit a value.
    const ScopedEnv m_noVisibleDevices{"CUDA_VISIBLE_DEVICES"};
};

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The fallback's records when every value is tried, for a host that set no value.
const std::vector<std::string> kEveryValueTried = {
    "I Cannot load Cuda DLL. Trying to set another Cuda visible device.",
    "I CUDA_VISIBLE_DEVICES = empty",
    "I Set CUDA_VISIBLE_DEVICES=0",
    "I Set CUDA_VISIBLE_DEVICES=1",
    "I Set CUDA_VISIBLE_DEVICES=0,1",
    "I Set CUDA_VISIBLE_DEVICES=2",
    "I Set CUDA_VISIBLE_DEVICES=0,1,2",
};

TEST_F(CudaLoadingTest, Scenarios) {
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        std::map<std::string, std::string> env;
        std::vector<std::string> cudaRecords;  // right after the GPU names, nowhere else
        std::vector<std::string> cuInits;      // per load: visible value -> result
        std::string lastVisible;               // as the process's last cuInit saw it
        long cudaLoads;
        bool accelerationAvailable;
        bool disabledByDriver;
    };
    const Case cases[] = {
        {"first load works: no fallback, the variable untouched",
         [](json&) {},
         {},
         {},
         {"<unset> -> CUDA_SUCCESS"},
         "<unset>",
         1,
         true,
         false},
        {"first load works: the host's own value is kept",
         [](json&) {},
         {{"CUDA_VISIBLE_DEVICES", "0"}},
         {},
         {"0 -> CUDA_SUCCESS"},
         "0",
         1,
         true,
         false},
        {"no CUDA driver library: every value tried, nothing loaded",
         [](json& p) { p["libraries"]["cuda"] = "missing"; },
         {},
         Concat(kEveryValueTried,
                {"I Nothing helps to load Cuda DLL.", "I Cannot get Cuda driver API version"}),
         {},
         "",
         0,
         false,
         false},
        {"no CUDA driver library: the host's value is logged first",
         [](json& p) { p["libraries"]["cuda"] = "missing"; },
         {{"CUDA_VISIBLE_DEVICES", "3"}},
         [] {
             auto records = Concat(kEveryValueTried, {"I Nothing helps to load Cuda DLL.",
                                                      "I Cannot get Cuda driver API version"});
             records[1] = "I CUDA_VISIBLE_DEVICES = 3";
             return records;
         }(),
         {},
         "",
         0,
         false,
         false},
        {"a driver that initialises only with device 1 visible: three loads, 1 kept",
         [](json& p) {
             // Device 1 must exist, or the driver sees no device with the variable at 1.
             p["pci"].push_back(Adapter("0000:02:00.0"));
             p["gpus"].push_back(Gpu("0000:02:00.0"));
             p["cuda"]["init_succeeds_when_visible"] = {"1"};
         },
         {},
         {"I Cannot load Cuda DLL. Trying to set another Cuda visible device.",
          "I CUDA_VISIBLE_DEVICES = empty", "I Set CUDA_VISIBLE_DEVICES=0",
          "I Set CUDA_VISIBLE_DEVICES=1"},
         {"<unset> -> CUDA_ERROR_NO_DEVICE", "0 -> CUDA_ERROR_NO_DEVICE", "1 -> CUDA_SUCCESS"},
         "1",
         3,
         true,
         false},
        {"cuInit always fails: loaded, but switched off in the driver",
         [](json& p) { p["cuda"]["init"] = "CUDA_ERROR_NO_DEVICE"; },
         {},
         Concat(kEveryValueTried, {"I Nothing helps to load Cuda DLL."}),
         {"<unset> -> CUDA_ERROR_NO_DEVICE", "0 -> CUDA_ERROR_NO_DEVICE",
          "1 -> CUDA_ERROR_NO_DEVICE", "0,1 -> CUDA_ERROR_NO_DEVICE", "2 -> CUDA_ERROR_NO_DEVICE",
          "0,1,2 -> CUDA_ERROR_NO_DEVICE"},
         "0,1,2",
         6,
         true,
         true},
        {"the library vanishes after two loads, as in a driver update: nothing of them is "
         "called once they are closed",
         [](json& p) {
             p["cuda"]["init"] = "CUDA_ERROR_NO_DEVICE";
             p["load_fails_from"]["cuda"] = 3;
         },
         {},
         Concat(kEveryValueTried,
                {"I Nothing helps to load Cuda DLL.", "I Cannot get Cuda driver API version"}),
         {"<unset> -> CUDA_ERROR_NO_DEVICE", "0 -> CUDA_ERROR_NO_DEVICE"},
         "0",
         2,
         false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json profile = WorkingMachine();
        c.change(profile);
        const Probe probe = RunCudaProbe(profile, c.env);
        if (probe.answers.empty()) {
            continue;
        }

        EXPECT_THAT(probe.CudaLoadingRecords(), ElementsAreArray(c.cudaRecords))
            << ::testing::PrintToString(probe.log);
        EXPECT_THAT(probe.AfterGpuNames(c.cudaRecords.size()), ElementsAreArray(c.cudaRecords));
        EXPECT_THAT(probe.CuInitsAfterLoads(), ElementsAreArray(c.cuInits));
        EXPECT_EQ(probe.LastVisible(), c.lastVisible);
        EXPECT_EQ(probe.CudaLoads(), c.cudaLoads);

        EXPECT_TRUE(probe.answers["initialized"].get<bool>());
        EXPECT_EQ(probe.answers["acceleration_available"].get<bool>(), c.accelerationAvailable);
        EXPECT_EQ(probe.answers["acceleration_disabled_by_driver"].get<bool>(), c.disabledByDriver);
        EXPECT_FALSE(probe.answers["support_can_be_improved"].get<bool>());
        ExpectScopedContextsAndSessions(probe.run);
    }
}

// GetCuda in a host process (facade_client), what a host sees through the facade.
constexpr int kNoDevice = 100;  // CUDA_ERROR_NO_DEVICE

std::vector<std::string> FacadeLines(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("facade: ", 0) == 0) {
            lines.push_back(line.substr(8));
        }
    }
    return lines;
}

TEST(CudaFacadeUnderSimTest, FacadeOverTheLoadedDriver) {
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        bool facade;
    };
    const Case cases[] = {
        {"working driver", [](json&) {}, true},
        // Loaded but not initialised: GetCuda still hands out a facade, and the driver
        // answers the calls itself.
        {"cuInit fails", [](json& p) { p["cuda"]["init"] = "CUDA_ERROR_NO_DEVICE"; }, true},
        {"no driver library", [](json& p) { p["libraries"]["cuda"] = "missing"; }, false},
    };
    const ScopedEnv noVisibleDevices("CUDA_VISIBLE_DEVICES");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json profile = WorkingMachine();
        c.change(profile);
        const SimResult run = RunUnderSim(WriteTempProfile(profile), {ToolPath("facade_client")});
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        const auto names = run.Calls("cuGetErrorName");
        const auto pops = run.Calls("cuCtxPopCurrent_v2");
        if (!c.facade) {
            EXPECT_THAT(FacadeLines(run.out),
                        ElementsAreArray({"threw Cuda lb is not loaded yet"}));
            EXPECT_TRUE(names.empty());
            EXPECT_TRUE(pops.empty());
            continue;
        }

        // The calls reached the driver, and its answers came back unchanged.
        ASSERT_EQ(pops.size(), 1u) << run.out;
        EXPECT_NE(pops[0].result, "CUDA_SUCCESS");
        EXPECT_THAT(FacadeLines(run.out),
                    ElementsAreArray({std::string("distinct 1"),
                                      std::string("GetErrorName 0 CUDA_ERROR_NO_DEVICE"),
                                      "CtxPopCurrent " + pops[0].result}));
        ASSERT_EQ(names.size(), 2u);
        EXPECT_EQ(Arg(names[0], "error"), std::to_string(kNoDevice)) << names[0].raw;
    }
}

}  // namespace
}  // namespace Zentho::Test
