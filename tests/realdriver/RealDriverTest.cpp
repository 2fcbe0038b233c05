// NVIDIA's own user-space driver libraries (the 535 driver that scripts/setup.sh
// --real-driver unpacks) in place of the simulator's fakes. Without a GPU and its kernel
// module they load, answer what needs no device and fail the rest, as on a machine whose
// module is missing. ctest puts their folder first on LD_LIBRARY_PATH; gpusim puts its
// fakes before it, so a library a profile says is "system" is the real one.

#include <dlfcn.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Proc/Codecs/NvidiaManager/DriverTables.h"
#include "core/EntryPoints.h"
#include "core/Vocabulary.h"
#include "realdriver/LoaderEntryPoints.h"
#include "support/ProbeRun.h"
#include "support/SimRunner.h"

// What NVIDIA's libraries allocate for themselves (at load, in cuInit, in nvmlInit) and keep
// until the process ends is theirs, not a leak of the probe's: without a GPU no context,
// session or decoder exists that the probe could fail to release.
constexpr char kDriverLeaks[] =
    "leak:libcuda.so\n"
    "leak:libnvcuvid.so\n"
    "leak:libnvidia-encode.so\n"
    "leak:libnvidia-ml.so\n"
    "leak:libnvidia-ptxjitcompiler.so\n";

// LeakSanitizer's suppressions for this process, which its runtime looks up by name.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return kDriverLeaks;
}

namespace Zentho::Test {
namespace {

// The same for the processes the tests start, through LSAN_OPTIONS (which they inherit).
const bool g_childSuppressions = [] {
    const std::string path = ::testing::TempDir() + "nvidia-driver-leaks.supp";
    std::ofstream(path) << kDriverLeaks;
    return ::setenv("LSAN_OPTIONS", ("suppressions=" + path).c_str(), 1) == 0;
}();

using nlohmann::json;
using ::testing::IsEmpty;
using ::testing::Not;

const char kCuda[] = "libcuda.so.1";
const char kNvcuvid[] = "libnvcuvid.so.1";
const char kNvenc[] = "libnvidia-encode.so.1";
const char kNvml[] = "libnvidia-ml.so.1";

// A CUresult by its name, for messages a reader can follow.
std::string CudaResult(long long code) {
    const char* name = GpuSim::CudaErrorName(static_cast<int>(code));
    return name ? name : std::to_string(code);
}

std::string RealLibrary(const std::string& soname) {
    return std::string(ZENTHO_NVIDIA_DRIVER_DIR) + "/" + soname;
}

std::string Resolved(const std::string& path) {
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

// The defined dynamic symbols of a library, as nm lists them, without version suffixes.
std::set<std::string> DynamicSymbols(const std::string& path) {
    std::set<std::string> symbols;
    const std::string command = "nm -D --defined-only '" + path + "' 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) {
        ADD_FAILURE() << "cannot run " << command;
        return symbols;
    }
    char line[1024];
    while (std::fgets(line, sizeof line, pipe.get())) {
        std::istringstream fields(line);
        std::string field, name;
        while (fields >> field) name = field;
        name = name.substr(0, name.find('@'));
        if (!name.empty())
            symbols.insert(name);
    }
    if (symbols.empty())
        ADD_FAILURE() << "no dynamic symbols in " << path << " (nm -D)";
    return symbols;
}

// The library that exports a modelled entry point; empty for NVENC's session calls, which
// the driver hands out in a function list and exports under no name.
std::string ExportingLibrary(const GpuSim::EntryPoint& entry) {
    const std::string name = entry.name;
    switch (entry.api) {
        case GpuSim::Api::Cuda:
            return name.rfind("cuvid", 0) == 0 ? kNvcuvid : kCuda;
        case GpuSim::Api::Nvml:
            return kNvml;
        case GpuSim::Api::Nvenc:
            return name.rfind("NvEncodeAPI", 0) == 0 ? kNvenc : "";
    }
    return "";
}

// The NVML calls the NVAPI layer resolves by name: every "nvml..." literal of its source.
std::vector<std::string> NvapiLayerNvmlCalls() {
    std::ifstream in(std::string(ZENTHO_SOURCE_DIR) + "/Imports/NvApi/src/NvApiNvml.cpp");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::regex literal("\"(nvml[A-Za-z0-9_]+)\"");
    std::vector<std::string> names;
    for (std::sregex_iterator it(text.begin(), text.end(), literal), end; it != end; ++it)
        names.push_back((*it)[1]);
    return names;
}

struct NameSource {
    std::string what;     // where the names come from
    std::string library;  // the real library that must export them
    std::vector<std::string> names;
};

std::vector<NameSource> EntryPointsTheProjectAssumes() {
    std::vector<NameSource> sources;
    for (const auto& [library, names] : LoaderEntryPoints())
        sources.push_back({"nv-codec-headers' loader", library, names});

    std::map<std::string, std::vector<std::string>> modelled;
    std::size_t count = 0;
    const GpuSim::EntryPoint* entries = GpuSim::EntryPoints(&count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string library = ExportingLibrary(entries[i]);
        if (!library.empty())
            modelled[library].push_back(entries[i].name);
    }
    for (const auto& [library, names] : modelled)
        sources.push_back({"the simulator's modelled entry points", library, names});

    sources.push_back({"the NVAPI layer's NVML calls", kNvml, NvapiLayerNvmlCalls()});

    for (const char* library : {kCuda, kNvcuvid, kNvenc, kNvml}) {
        const std::set<std::string> exported = DynamicSymbols(SimLibraryDir() + "/" + library);
        sources.push_back({"the fake's exports", library, {exported.begin(), exported.end()}});
    }
    return sources;
}

// Every name the loaders resolve, the simulator models, the NVAPI layer calls and a fake
// exports is one the real library exports, under the same name and version suffix: a fake
// must not accept a call the real driver would not have, and a loader must not need one.
TEST(RealDriverLibraries, ExportEveryEntryPointTheProjectAssumes) {
    std::map<std::string, std::set<std::string>> real;
    for (const char* library : {kCuda, kNvcuvid, kNvenc, kNvml})
        real[library] = DynamicSymbols(RealLibrary(library));

    const std::vector<NameSource> sources = EntryPointsTheProjectAssumes();
    std::set<std::string> covered;
    for (const NameSource& source : sources) {
        SCOPED_TRACE(source.what + ", " + source.library);
        ASSERT_EQ(real.count(source.library), 1u) << "no real library of that name is fetched";
        EXPECT_THAT(source.names, Not(IsEmpty()));
        std::vector<std::string> missing;
        for (const std::string& name : source.names) {
            if (real[source.library].count(name) == 0)
                missing.push_back(name);
        }
        EXPECT_THAT(missing, IsEmpty());
        covered.insert(source.library);
    }
    EXPECT_EQ(covered.size(), real.size()) << "a fetched library that nothing is checked against";
}

// The real NVENC and NVDEC libraries through the manager's loaders, twice: the second load
// releases what the first loaded and loads afresh.
TEST(RealDriverLibraries, NvencAndNvdecLoadThroughTheLoadersAndLoadAgain) {
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("load " + std::to_string(round));
        NvencFunctions* nvenc = nullptr;
        ASSERT_TRUE(Proc::LoadNvencFunctions(nvenc));
        ASSERT_NE(nvenc, nullptr);
        ASSERT_NE(nvenc->NvEncodeAPIGetMaxSupportedVersion, nullptr);
        Dl_info info{};
        ASSERT_NE(
            ::dladdr(reinterpret_cast<void*>(nvenc->NvEncodeAPIGetMaxSupportedVersion), &info), 0);
        EXPECT_EQ(Resolved(info.dli_fname), Resolved(RealLibrary(kNvenc)));
        // The 535 driver offers the NVENC API these headers declare, device or not.
        uint32_t version = 0;
        EXPECT_EQ(nvenc->NvEncodeAPIGetMaxSupportedVersion(&version), NV_ENC_SUCCESS);
        EXPECT_EQ(version,
                  static_cast<uint32_t>((NVENCAPI_MAJOR_VERSION << 4) | NVENCAPI_MINOR_VERSION));

        CuvidFunctions* cuvid = nullptr;
        ASSERT_TRUE(Proc::LoadCuvidFunctions(cuvid));
        ASSERT_NE(cuvid, nullptr);
        ASSERT_NE(cuvid->cuvidGetDecoderCaps, nullptr);
        ASSERT_NE(::dladdr(reinterpret_cast<void*>(cuvid->cuvidGetDecoderCaps), &info), 0);
        EXPECT_EQ(Resolved(info.dli_fname), Resolved(RealLibrary(kNvcuvid)));
        // Without a device the capability query fails cleanly.
        CUVIDDECODECAPS caps{};
        caps.eCodecType = cudaVideoCodec_H264;
        caps.eChromaFormat = cudaVideoChromaFormat_420;
        caps.nBitDepthMinus8 = 0;
        EXPECT_EQ(CudaResult(cuvid->cuvidGetDecoderCaps(&caps)), "CUDA_ERROR_NO_DEVICE");
    }
}

// A bundled desktop with one NVIDIA GPU, with the named libraries not faked.
json MachineWithSystem(std::initializer_list<const char*> libraries) {
    json profile = {{"description", "ampere-ga102 with some of NVIDIA's own driver libraries"},
                    {"base", "ampere-ga102"},
                    {"libraries", json::object()}};
    for (const char* library : libraries) profile["libraries"][library] = "system";
    return profile;
}

// The version the real CUDA library itself reports, asked directly.
int RealCudaDriverVersion() {
    void* library = ::dlopen(RealLibrary(kCuda).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return -1;
    int version = -1;
    auto* get = reinterpret_cast<tcuDriverGetVersion*>(::dlsym(library, "cuDriverGetVersion"));
    if (!get || get(&version) != CUDA_SUCCESS)
        version = -1;
    ::dlclose(library);
    return version;
}

// The real CUDA library under the simulated NVML: it reports its version, cuInit finds no
// device, and the visible-device fallback walks every value, reloading the real library
// each time, before the probe goes on without CUDA; the process ends normally.
TEST(RealDriverLibraries, RealCudaWalksTheWholeVisibleDeviceFallback) {
    // Every 535 driver implements CUDA 12.2.
    EXPECT_EQ(RealCudaDriverVersion(), 12020);

    const ProbeRun probe = RunProbe(MachineWithSystem({"cuda"}));
    EXPECT_TRUE(InOrder(probe.log,
                        {"I Cannot load Cuda DLL. Trying to set another Cuda visible device.",
                         "I Set CUDA_VISIBLE_DEVICES=0", "I Set CUDA_VISIBLE_DEVICES=1",
                         "I Set CUDA_VISIBLE_DEVICES=0,1", "I Set CUDA_VISIBLE_DEVICES=2",
                         "I Set CUDA_VISIBLE_DEVICES=0,1,2", "I Nothing helps to load Cuda DLL."}));
    EXPECT_FALSE(probe.run.Called("cuInit")) << "a fake CUDA library answered";
    json reasons = probe.Answer("reasons");
    EXPECT_EQ(reasons["cuda"]["cuda_result"], "CUDA_ERROR_NO_DEVICE");
    // NVML answers and CUDA finds no device: on Linux that is CUDA's own device files, not
    // a setting (the Linux driver has none that switches CUDA off).
    EXPECT_THAT(reasons["cuda"]["text"].get<std::string>(),
                ::testing::HasSubstr("the nvidia-uvm kernel module may not be loaded"));
    EXPECT_THAT(reasons["cuda"]["text"].get<std::string>(),
                ::testing::Not(::testing::HasSubstr("settings")));
    // Loaded and new enough, but it initialises nothing to encode or decode with.
    EXPECT_EQ(probe.Answer("acceleration_available"), true);
    EXPECT_EQ(probe.Answer("acceleration_disabled_by_driver"), true);
    EXPECT_EQ(probe.Answer("encoder_available"), false);
    EXPECT_EQ(probe.Answer("decoder_available"), false);

    // What the probe recorded on its way, and the threads left once it is done, beside the
    // same machine with the fake CUDA library.
    const ProbeRun real = RunProbe(MachineWithSystem({"cuda"}), {}, {ToolPath("facts_client")});
    EXPECT_EQ(real.Answer("driver_api_version"), RealCudaDriverVersion());
    ASSERT_TRUE(real.Answer("cu_init_result").is_number());
    EXPECT_EQ(CudaResult(real.Answer("cu_init_result").get<long long>()), "CUDA_ERROR_NO_DEVICE");
    EXPECT_EQ(real.Answer("cuda_library_loaded"), true);
    const ProbeRun fake = RunProbe(MachineWithSystem({}), {}, {ToolPath("facts_client")});
    ASSERT_TRUE(fake.Answer("threads_after_probe").is_number());
    EXPECT_EQ(real.Answer("threads_after_probe"), fake.Answer("threads_after_probe"))
        << "the real CUDA library left a thread running";
}

// The real NVENC and NVDEC libraries over the simulated CUDA driver, as after a partial
// driver update: they answer what needs no device, refuse the simulated contexts, and the
// probe ends normally with neither an encoder nor a decoder.
TEST(RealDriverLibraries, RealNvencAndNvdecOverTheSimulatedCudaFindNothing) {
    const ProbeRun probe = RunProbe(MachineWithSystem({"nvenc", "nvcuvid"}));
    EXPECT_TRUE(
        InOrder(probe.log, {"I Loaded NVENC version 12.1", "E Failed to open NVENC session"}))
        << ::testing::PrintToString(probe.log);
    EXPECT_FALSE(probe.run.Called("NvEncodeAPIGetMaxSupportedVersion"))
        << "a fake NVENC library answered";
    EXPECT_FALSE(probe.run.Called("cuvidGetDecoderCaps")) << "a fake NVDEC library answered";
    EXPECT_TRUE(probe.run.Called("cuInit")) << "the simulated CUDA library was not used";
    EXPECT_EQ(probe.Answer("encoder_available"), false);
    EXPECT_EQ(probe.Answer("decoder_available"), false);
    ExpectScopedContextsAndSessions(probe.run);

    // The real library finds no encoder behind the simulated context and says so, in one
    // of the two device statuses (which one depends on whether the real NVDEC library is
    // loaded too); neither is a session limit that waiting would lift. The simulated display
    // driver is 535.104.05, which supports the GPU: the library is named, and its file's
    // version, the Debian package's, is not the driver's.
    struct Case {
        std::initializer_list<const char*> system;
        const char* status;
        int code;
    };
    const Case cases[] = {
        {{"nvenc", "nvcuvid"}, "NV_ENC_ERR_UNSUPPORTED_DEVICE", NV_ENC_ERR_UNSUPPORTED_DEVICE},
        {{"nvenc"}, "NV_ENC_ERR_NO_ENCODE_DEVICE", NV_ENC_ERR_NO_ENCODE_DEVICE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        const json encoder = RunProbe(MachineWithSystem(c.system)).Answer("reasons")["encoder"];
        EXPECT_EQ(encoder["code"], "nvenc_session_failed") << encoder.dump(2);
        EXPECT_EQ(encoder["nvenc_status"], c.status);
        EXPECT_EQ(encoder["nvenc_status_code"], c.code);
        const std::string text = encoder.value("text", "");
        EXPECT_EQ(encoder["library"], "libnvidia-encode.so.1");
        ASSERT_TRUE(encoder["library_version"].is_string()) << encoder.dump(2);
        const std::string version = encoder["library_version"];
        EXPECT_NE(version, "535.104.05");
        EXPECT_THAT(text, ::testing::HasSubstr("libnvidia-encode.so.1, loaded from "));
        EXPECT_THAT(text, ::testing::HasSubstr("(version " + version +
                                               "), is not the display driver 535.104.05's own: "
                                               "install libnvidia-encode.so.1"));
        EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("other programs may be using")));
        EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("or newer")));
    }
}

// The real NVML without a kernel module: the probe says it cannot initialise NVAPI and
// nothing else, ends normally, and tells why from what NVML answered.
TEST(RealDriverLibraries, RealNvmlWithoutAKernelModuleStopsTheProbe) {
    const ProbeRun probe = RunProbe(MachineWithSystem({"nvml"}));
    EXPECT_EQ(probe.log, std::vector<std::string>{"I Can't initialize NVAPI"});
    EXPECT_FALSE(probe.run.Called("nvmlInit_v2")) << "a fake NVML library answered";
    EXPECT_FALSE(probe.run.Called("cuInit")) << "the probe went on past NVAPI";
    EXPECT_EQ(probe.Answer("initialized"), false);
    EXPECT_EQ(probe.Answer("acceleration_available"), false);
    json reasons = probe.Answer("reasons");
    EXPECT_EQ(reasons["acceleration"]["code"], "kernel_driver_not_loaded") << reasons.dump(2);
    EXPECT_EQ(reasons["acceleration"]["nvml_result"], "NVML_ERROR_DRIVER_NOT_LOADED");
    EXPECT_EQ(reasons["acceleration"]["proc_version_file"], false);
}

}  // namespace
}  // namespace Zentho::Test
