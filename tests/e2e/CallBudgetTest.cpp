// The driver calls of one probe, entry point by entry point, on machines with 1, 4 and 16
// identical GPUs. The probe's time is these calls (a context costs tens of milliseconds on
// a real driver), so the budget is the algorithm's: a change that adds a context, a session
// or a query per device, or asks anything new, fails here with the counts that moved.

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/MachineProfiles.h"
#include "support/SimRunner.h"

namespace Zentho::Test {
namespace {

// Calls per entry point as perGpu * N + fixed, for N GeForce RTX 3080s. The RTX 3080
// encodes H.264 (and HEVC, which the manager has no NVENC row for) and decodes every codec
// the manager asks about.
struct Budget {
    const char* call;
    int perGpu;
    int fixed;
};

// The 7 codecs of the decoder table, each asked about 12 (chroma format, bit depth) groups
// that have pixel formats: 84 questions per decoder-codec query.
constexpr int kDecoderCodecs = 7;
constexpr int kDecoderFormatGroups = 12;
constexpr int kDecoderCodecQuery = kDecoderCodecs * kDecoderFormatGroups;
// Width, height and 10 bits, for the one codec of the encoder table the chosen GPU encodes.
constexpr int kEncoderCapsQuery = 3 * 1;
// nvprobe's own questions once the probe has ended, what each GPU offers beyond the
// library's answers: per device a context and an encoder session, width, height and 10 bits
// of each codec NVENC lists (H.264 and HEVC), and of the five codecs outside the decoder
// table each chroma format and depth it can carry: HEVC three depths in three chroma
// formats, MPEG-4, VC-1, H.264 SVC and MVC 8-bit 4:2:0.
constexpr int kGpuOffersEncoderCaps = 3 * 2;
constexpr int kGpuOffersDecoderQuery = 3 * 3 + 4;

const Budget kBudget[] = {
    // NVAPI over NVML: the GPU list is read twice (the names, then the system type), each
    // time with a handle per GPU; a name per GPU. Then nvprobe's own NVML questions once the
    // probe has ended, as nvidia-smi -L asks them: a handle, the name and the UUID per GPU,
    // between an init and a shutdown of their own.
    {"nvmlInit_v2", 0, 1 + 1},
    {"nvmlDeviceGetCount_v2", 0, 2 + 1},
    {"nvmlDeviceGetHandleByIndex_v2", 2 + 1, 0},
    {"nvmlDeviceGetName", 1 + 1, 0},
    {"nvmlDeviceGetUUID", 1, 0},
    {"nvmlSystemGetDriverVersion", 0, 1},
    {"nvmlShutdown", 0, 1 + 1},
    // Once when the driver is loaded, once before the devices are scored.
    {"cuInit", 0, 2},
    {"cuDriverGetVersion", 0, 1},
    {"cuDeviceGetCount", 0, 1},
    // Every ordinal while scoring, then the chosen one; then nvprobe's own naming of every
    // device once the probe has ended (a handle, the name, the PCI bus id, the two compute
    // capability attributes and the UUID per device).
    {"cuDeviceGet", 1 + 1 + 1, 1},
    {"cuDeviceGetName", 1, 1},
    {"cuDeviceGetPCIBusId", 1, 0},
    {"cuDeviceGetAttribute", 2, 0},
    {"cuDeviceGetUuid", 1, 0},
    // A probe context per query: the decoder and the encoder query of every device while
    // scoring, then four for the chosen device (encoder codecs, decoder codecs, decoder
    // limits, encoder limits); then one per device for nvprobe's own questions.
    {"cuCtxCreate_v2", 2 + 1, 4},
    {"cuCtxDestroy_v2", 2 + 1, 4},
    // An encoder session per encoder query: one per device while scoring, two for the
    // chosen device (its codecs, its limits).
    {"NvEncodeAPIGetMaxSupportedVersion", 0, 1},
    {"NvEncodeAPICreateInstance", 1 + 1, 2},
    {"nvEncOpenEncodeSessionEx", 1 + 1, 2},
    {"nvEncGetEncodeGUIDCount", 1 + 1, 2},
    {"nvEncGetEncodeGUIDs", 1 + 1, 2},
    {"nvEncDestroyEncoder", 1 + 1, 2},
    {"nvEncGetEncodeCaps", kGpuOffersEncoderCaps, kEncoderCapsQuery},
    // A decoder-codec query per device while scoring and one for the chosen device, then
    // one 4:2:0 8-bit question per codec for the chosen device's limits.
    {"cuvidGetDecoderCaps", kDecoderCodecQuery + kGpuOffersDecoderQuery,
     kDecoderCodecQuery + kDecoderCodecs},
};

// The simulator's own events are not driver calls.
bool IsDriverCall(const std::string& call) {
    return call != "load" && call != "unload" && call != "profile-error";
}

std::map<std::string, int> CallsPerEntryPoint(const SimResult& run) {
    std::map<std::string, int> counts;
    for (const auto& entry : run.journal) {
        if (IsDriverCall(entry.call))
            ++counts[entry.call];
    }
    return counts;
}

TEST(CallBudget, OneProbeMakesTheAlgorithmsCallsAndNoOthers) {
    const nlohmann::json ampere = BundledProfile("ampere-ga102");
    for (const int gpus : {1, 4, 16}) {
        SCOPED_TRACE(std::to_string(gpus) + " GPUs");
        const std::string profile = WriteTempProfile(WithIdenticalGpus(ampere, gpus));
        const SimResult run = RunUnderSim(profile, {ToolPath("nvprobe"), "--json"});
        ASSERT_EQ(run.exitCode, 0) << run.err;

        std::map<std::string, int> expected;
        for (const Budget& budget : kBudget)
            expected[budget.call] = budget.perGpu * gpus + budget.fixed;
        EXPECT_EQ(CallsPerEntryPoint(run), expected);

        // Each driver library once, NVML again for nvprobe's own questions (the NVAPI layer
        // lets it go once it has read the GPU list), and nothing left alive.
        std::map<std::string, int> loads;
        for (const auto& library : run.Loads()) ++loads[library];
        EXPECT_EQ(loads, (std::map<std::string, int>{{"libcuda.so.1", 1},
                                                     {"libnvcuvid.so.1", 1},
                                                     {"libnvidia-encode.so.1", 1},
                                                     {"libnvidia-ml.so.1", 2}}));
        EXPECT_EQ(run.aliveAtExit.at("contexts"), 0);
        EXPECT_EQ(run.aliveAtExit.at("sessions"), 0);
    }
}

// The driver is installed (every fake library is there to be opened) but the machine has
// no NVIDIA adapter: the adapter scan must end the probe before any driver library is
// opened, so the journal stays empty.
TEST(CallBudget, WithoutAnNvidiaAdapterNoDriverLibraryIsOpened) {
    nlohmann::json machine = BundledProfile("no-nvidia");
    machine.erase("libraries");
    const SimResult run = RunUnderSim(WriteTempProfile(machine), {ToolPath("nvprobe"), "--json"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_FALSE(nlohmann::json::parse(run.out).at("initialized"));
    EXPECT_TRUE(run.Loads().empty());
    EXPECT_TRUE(run.journal.empty()) << run.journal.front().raw;
    EXPECT_TRUE(run.aliveAtExit.empty());
}

}  // namespace
}  // namespace Zentho::Test
