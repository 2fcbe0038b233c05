// The driver simulator seen by a real client: each case runs gpusim_client (nv-codec-headers'
// loaders, NVML through dlopen) under `gpusim run` in its own process and checks the driver's
// answers and the journal against the profile.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/Machines.h"
#include "support/SimRunner.h"

namespace Zentho::Test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// CUresult, NVENCSTATUS and nvmlReturn_t values the cases expect.
constexpr int kCudaInvalidValue = 1, kCudaNotInitialized = 3, kCudaNoDevice = 100,
              kCudaInvalidDevice = 101, kCudaInvalidContext = 201, kCudaNotSupported = 801,
              kCudaUnknown = 999;
constexpr int kEncUnsupportedDevice = 2, kEncInvalidDevice = 4, kEncInvalidPtr = 6,
              kEncInvalidParam = 8, kEncOutOfMemory = 10, kEncInvalidVersion = 15;
// The same number stands for different results in each API: 3 is not-initialised for CUDA but
// not-supported for NVML, and 10 and 15 belong to NVENC alone here. An expectation therefore has
// to use the constant of the library whose answer it checks.
constexpr int kNvmlUninitialized = 1, kNvmlNotSupported = 3, kNvmlInsufficientSize = 7,
              kNvmlDriverNotLoaded = 9;

// One run seen from both sides: `sim` holds what the runner collected around the process (exit
// code, output, journal, objects alive at exit), `out` what the client itself printed as JSON.
struct ClientRun {
    SimResult sim;
    // A discarded JSON value when the last output line does not parse, and looking up a key in it
    // then throws. The cases mostly assert on sim.exitCode first, so that a failed run shows its
    // stderr instead.
    json out;
};

// Runs the client with CUDA_VISIBLE_DEVICES unset, or set to `visible`: never the value the
// test itself happens to run with.
ClientRun Client(const std::string& profile, const std::vector<std::string>& args,
                 const std::optional<std::string>& visible = std::nullopt,
                 const std::map<std::string, std::string>& env = {}) {
    // `env` first takes the variable out of the inherited environment and then applies the
    // assignments, so Client(p, {"devices"}, "1") runs: env -u CUDA_VISIBLE_DEVICES
    // CUDA_VISIBLE_DEVICES=1 gpusim_client devices.
    std::vector<std::string> command = {"env", "-u", "CUDA_VISIBLE_DEVICES"};
    // An optional and not a plain string, because unset and empty differ: an empty value is still
    // passed on and hides every device, while nullopt leaves the variable out altogether.
    if (visible)
        command.push_back("CUDA_VISIBLE_DEVICES=" + *visible);
    // The program must come after the assignments, since `env` takes the first word without an
    // equals sign as the command, and everything after it as that command's arguments.
    command.push_back(ToolPath("gpusim_client"));
    command.insert(command.end(), args.begin(), args.end());
    ClientRun run{RunUnderSim(profile, command, env), json()};
    // Only the last line is the answer, so other output may come before it. For "log\n{\"a\":1}\n"
    // `end` is 10, the closing brace, `start` is 3, the newline before the object, and the text
    // from index 4 is parsed. The trailing newline is white space to the parser. Output of a
    // single line has no earlier newline and is taken from 0.
    const auto end = run.sim.out.find_last_not_of('\n');
    const auto start = run.sim.out.rfind('\n', end);
    const std::string last = run.sim.out.substr(start == std::string::npos ? 0 : start + 1);
    // The `false` turns parse exceptions off. A client killed in the middle of a call may print
    // nothing that parses, and the fault case must still be able to look at its exit code and
    // journal.
    run.out = json::parse(last, nullptr, false);
    return run;
}

// Returns a reference into `profile`, so a caller that passes a temporary has to copy the result
// in the same statement, as the `const json gpu = Gpu(BundledProfile(...), 0)` lines do. An index
// past the last GPU throws.
const json& Gpu(const json& profile, size_t index) {
    return profile.at("gpus").at(index);
}

// The profile's decoder entry for codec/chroma/depth, or null.
const json* NvdecEntry(const json& gpu, const std::string& codec, const std::string& chroma,
                       int depth) {
    // One codec and chroma may have several depths in a single entry, so the depth is searched
    // inside `bit_depths` and the first entry that lists it wins. The returned pointer points into
    // `gpu` and is good only as long as that value lives unchanged.
    for (const auto& entry : gpu.at("nvdec")) {
        if (entry.at("codec") == codec && entry.at("chroma") == chroma) {
            for (const auto& d : entry.at("bit_depths")) {
                if (d == depth)
                    return &entry;
            }
        }
    }
    // Null is an expected answer and not an error: the decoder case turns it into "supported must
    // be 0".
    return nullptr;
}

// The client reports each loader's return code, where 0 means loaded. Apart from the full and the
// empty machine, each profile breaks one thing, which shows that a fault in one library leaves the
// loaders of the others working.
TEST(SimulatorLoaders, EachLoaderFindsWhatTheProfileProvides) {
    struct Case {
        const char* profile;
        // What the loaders should find: three tables that load or do not, and for the decoder also
        // whether the optional caps entry point was resolved.
        bool cuda, cuvid, cuvidCaps, nvenc;
    } cases[] = {
        {"ampere-ga102", true, true, true, true},
        {"no-nvidia", false, false, false, false},
        {"fail-cuda-missing", false, true, true, true},
        // cuvidGetDecoderCaps is optional to the loader: the table loads without it.
        {"fail-nvdec-no-caps", true, true, false, true},
        // NvEncodeAPIGetMaxSupportedVersion is mandatory: the loader refuses the library.
        {"fail-nvenc-no-max-version", true, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        const ClientRun run = Client(c.profile, {"load"});
        ASSERT_EQ(run.sim.exitCode, 0) << run.sim.err;
        // Both sides are booleans, so a library that loads although the profile takes it away
        // fails the case just as one that does not load although it should.
        EXPECT_EQ(run.out["cuda_load"] == 0, c.cuda);
        EXPECT_EQ(run.out["cuvid_load"] == 0, c.cuvid);
        EXPECT_EQ(run.out["cuvid_has_caps"].get<bool>(), c.cuvidCaps);
        EXPECT_EQ(run.out["nvenc_load"] == 0, c.nvenc);
    }
}

// The profile's own GPU names serve as identities. For "3,1" the client's device 0 must carry the
// name of the profile's GPU 3 and its device 1 that of GPU 1, so both the selection and the order
// of the list are checked.
TEST(SimulatorCuda, VisibleDevicesRenumberAtInit) {
    const json profile = BundledProfile("multi-4gpu");
    auto name = [&](size_t i) { return Gpu(profile, i).at("name").get<std::string>(); };
    struct Case {
        const char* visible;  // null: unset
        int init;
        // Profile indices in the order in which the client should see them; empty when cuInit
        // fails.
        std::vector<size_t> gpus;
    } cases[] = {
        {nullptr, 0, {0, 1, 2, 3}}, {"2", 0, {2}},
        {"3,1", 0, {3, 1}},         {"1,x,3", 0, {1}},  // an invalid entry ends the list
        {"1,7,2", 0, {1}},                              // so does an ordinal the machine lacks
        {"0,0,1", 0, {0}},                              // and a repeated one
        {"", kCudaNoDevice, {}},                        // empty hides every device
        {"x", kCudaNoDevice, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.visible ? std::string("CUDA_VISIBLE_DEVICES=") + c.visible : "unset");
        // The two calls keep a null pointer away from std::string, which cannot be built from one,
        // and keep the unset row apart from the row with an empty string.
        const ClientRun run = c.visible ? Client("multi-4gpu", {"devices"}, std::string(c.visible))
                                        : Client("multi-4gpu", {"devices"});
        ASSERT_EQ(run.sim.exitCode, 0) << run.sim.err;
        EXPECT_EQ(run.out["cuInit"], c.init);
        // Checked for the failing rows too, where the client has to report a count of 0. The
        // assertion also guards the loop below from indexing devices the client did not print.
        ASSERT_EQ(run.out["count"], c.gpus.size());
        for (size_t i = 0; i < c.gpus.size(); ++i) {
            EXPECT_EQ(run.out["devices"][i]["name"], name(c.gpus[i]));
        }
        // Asking for a device past the count gives the invalid-device code only after a successful
        // cuInit; before that the calls answer not-initialised, so the failing rows leave this
        // out.
        if (c.init == 0) {
            EXPECT_EQ(run.out["cuDeviceGet_beyond"], kCudaInvalidDevice);
        }
    }
}

// Each entry point is called on a freshly loaded library without cuInit. The calls that need the
// driver's state must answer 3, and must do so in place of the errors they would give for bad
// arguments or an absent context.
TEST(SimulatorCuda, CallsBeforeInitFailWithNotInitialized) {
    const ClientRun run = Client("ampere-ga102", {"before-init"});
    ASSERT_EQ(run.sim.exitCode, 0) << run.sim.err;
    EXPECT_EQ(run.out["cuDeviceGetCount"], kCudaNotInitialized);
    EXPECT_EQ(run.out["cuDeviceGet"], kCudaNotInitialized);
    EXPECT_EQ(run.out["cuCtxCreate"], kCudaNotInitialized);
    EXPECT_EQ(run.out["cuCtxGetCurrent"], kCudaNotInitialized);
    // The version and the error names need no initialisation.
    EXPECT_EQ(run.out["cuDriverGetVersion"], 0);
    // The driver version has to come from the profile even here, so the profile must already be
    // readable before cuInit.
    EXPECT_EQ(run.out["version"], BundledProfile("ampere-ga102")["cuda"]["driver_api_version"]);
    EXPECT_EQ(run.out["error_name"], "CUDA_ERROR_UNKNOWN");
}

// The client makes two contexts on the main thread, pops one, and then works with the same
// contexts from a second thread. A stack shared by the process would show the main thread's
// context to the other thread, and the other thread's push would change what is current on the
// main one.
TEST(SimulatorCuda, EachThreadHasItsOwnContextStack) {
    const ClientRun run = Client("ampere-ga102", {"contexts"});
    ASSERT_EQ(run.sim.exitCode, 0) << run.sim.err;
    const json& o = run.out;
    EXPECT_TRUE(o["current_after_create"]);
    EXPECT_EQ(o["pop"], 0);
    // The stack is last in, first out: the pop hands back b, the context on top, and a below it
    // becomes current again.
    EXPECT_TRUE(o["popped_is_b"]);
    EXPECT_TRUE(o["current_after_pop_is_a"]);
    EXPECT_TRUE(o["other_thread_starts_empty"]);
    // Popping an empty stack is an error and not a success with a null context.
    EXPECT_EQ(o["other_thread_pop_empty"], kCudaInvalidContext);
    EXPECT_EQ(o["other_thread_push_b"], 0);
    EXPECT_TRUE(o["other_thread_current_is_b"]);
    // The second thread has pushed b by now, yet the main thread must still see its own current
    // context.
    EXPECT_TRUE(o["main_thread_unchanged"]);
    EXPECT_EQ(o["destroy_a"], 0);
    EXPECT_EQ(o["current_after_destroy"], 0) << "destroying the current context pops it";
    // A destroyed handle stays known as dead: using it again for a destroy or a push gives an
    // invalid-context error and does not touch freed memory or another context.
    EXPECT_EQ(o["destroy_a_again"], kCudaInvalidContext);
    EXPECT_EQ(o["push_destroyed"], kCudaInvalidContext);
    EXPECT_EQ(o["destroy_b"], 0);
    // The simulator's own count agrees with the client's return codes: a and b were both
    // destroyed, and the refused second destroy of a did not count as another one.
    EXPECT_EQ(run.sim.aliveAtExit.at("contexts"), 0);
}

// Runs over the bundled profiles by name, so a new profile is covered as soon as it is listed,
// without a change here.
TEST(SimulatorCuda, ComputeCapabilityAndAttributesAgreeWithEveryProfile) {
    for (const auto& name : BundledProfileNames()) {
        const json profile = BundledProfile(name);
        // Leaves out profiles in which CUDA is not meant to answer plainly: no GPU, a library that
        // is not "present" (an absent field counts as present), a forced cuInit result, or
        // injected faults. These have cases of their own.
        const bool usable = !profile["gpus"].empty() &&
                            profile.value("/libraries/cuda"_json_pointer, "present") == "present" &&
                            !profile.contains("/cuda/init"_json_pointer) &&
                            !profile.contains("faults");
        if (!usable)
            continue;
        SCOPED_TRACE(name);
        const ClientRun run = Client(name, {"devices"});
        ASSERT_EQ(run.sim.exitCode, 0) << run.sim.err;
        const json& out = run.out;
        // An assertion, because the loop indexes the client's devices by the profile's count.
        ASSERT_EQ(out["count"], profile["gpus"].size());
        for (size_t i = 0; i < profile["gpus"].size(); ++i) {
            const json& gpu = Gpu(profile, i);
            EXPECT_EQ(out["devices"][i]["name"], gpu["name"]);
            // The compute capability is read twice by the client, once directly and once through
            // device attributes. Both must give the profile's text, so that a program sees the
            // same generation whichever way it asks.
            EXPECT_EQ(out["devices"][i]["cc"], gpu["compute_capability"]);
            EXPECT_EQ(out["devices"][i]["cc_attributes"], gpu["compute_capability"]);
        }
    }
}

// The client makes one attempt with the environment as it is and one more for each argument,
// setting the variable to it first. Two arguments therefore give three attempts in one process,
// and only a library that reads the variable afresh after each load can pass the third.
TEST(SimulatorCuda, DriverReadsVisibleDevicesAgainAfterAReload) {
    // cuInit succeeds only with CUDA_VISIBLE_DEVICES=1: unset, then 0, then 1.
    const ClientRun run = Client("fail-cuinit-only-visible-1", {"reload", "0", "1"});
    const SimResult& sim = run.sim;
    ASSERT_EQ(sim.exitCode, 0) << sim.err;
    const json& out = run.out;
    ASSERT_EQ(out["attempts"].size(), 3u);
    EXPECT_EQ(out["attempts"][0]["cuInit"], kCudaNoDevice);
    EXPECT_EQ(out["attempts"][1]["cuInit"], kCudaNoDevice);
    EXPECT_EQ(out["attempts"][2]["cuInit"], 0);
    EXPECT_EQ(out["attempts"][2]["count"], 1);
    // The return codes alone would not show that the library was really loaded anew; the journal
    // must hold one load for each attempt.
    const auto loads = sim.Loads();
    EXPECT_EQ(std::count(loads.begin(), loads.end(), "libcuda.so.1"), 3);
}

// A library that vanishes mid-run, as in a driver update: it loads twice, and the load
// before the failing one removes the file, so that every later load fails.
TEST(SimulatorLoaders, ALibraryFailsToLoadFromTheNamedLoadOn) {
    // "cuda": 3 means that the third load is the first to fail. Smaller than 2 is refused by the
    // profile check, since a library failing from its first load is described as missing instead.
    const std::string profile =
        WriteTempProfile({{"description", "RTX 3080 whose CUDA library vanishes after two loads"},
                          {"base", "ampere-ga102"},
                          {"load_fails_from", {{"cuda", 3}}}});
    // Three arguments give four attempts: loads 1 and 2 succeed, 3 and 4 fail. The fourth is there
    // to show that the failure lasts.
    const ClientRun run = Client(profile, {"reload", "0", "1", "2"});
    ASSERT_EQ(run.sim.exitCode, 0) << run.sim.err;
    std::vector<bool> loaded;
    for (const auto& attempt : run.out["attempts"]) loaded.push_back(attempt["load"] == 0);
    EXPECT_EQ(loaded, (std::vector<bool>{true, true, false, false}));
    const auto loads = run.sim.Loads();
    // A load that fails runs no code of the library and so leaves no line: four attempts, two load
    // records.
    EXPECT_EQ(std::count(loads.begin(), loads.end(), "libcuda.so.1"), 2);
    const auto vanished = run.sim.Calls("vanish");
    // The removal is recorded once, although two later loads run into it.
    ASSERT_EQ(vanished.size(), 1u);
    EXPECT_EQ(vanished[0].args.at("library"), "libcuda.so.1");
    EXPECT_EQ(vanished[0].args.at("removed"), "yes");
}

// A call that the loaders resolve but the simulator does not imitate must still exist and answer
// an error, so that a program fails in an orderly way and the journal names the call it depended
// on.
TEST(SimulatorCuda, UnmodelledCallsAnswerNotSupported) {
    const ClientRun run = Client("ampere-ga102", {"unmodelled"});
    ASSERT_EQ(run.sim.exitCode, 0) << run.sim.err;
    EXPECT_EQ(run.out["cuMemAlloc"], kCudaNotSupported);
    EXPECT_EQ(run.out["cuMemcpy2D"], kCudaNotSupported);
    // The journal uses the exported symbol, cuMemAlloc_v2, to which the CUDA headers map the plain
    // name cuMemAlloc. A search for the plain name would find nothing.
    const auto calls = run.sim.Calls("cuMemAlloc_v2");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args.at("modelled"), "no");
    EXPECT_EQ(calls[0].result, "CUDA_ERROR_NOT_SUPPORTED");
}

// The limit is compared as major and minor together: with a maximum of 12.1, version 12.2 is
// refused although its major number fits, and 11.1 is accepted although its minor number is no
// help in telling. The second profile moves the limit to 12.0, so that 12.1 changes sides.
TEST(SimulatorNvenc, AcceptsEveryApiVersionUpToTheDriversMaximum) {
    struct Case {
        const char* profile;
        const char* max;
        // The keys are also the client's arguments, so the versions asked and the versions checked
        // cannot drift apart.
        std::map<std::string, int> expected;  // version asked -> result of instance and session
    } cases[] = {
        {"ampere-ga102",
         "12.1",
         {{"11.1", 0},
          {"12.0", 0},
          {"12.1", 0},
          {"12.2", kEncInvalidVersion},
          {"13.0", kEncInvalidVersion}}},
        {"fail-nvenc-12-0", "12.0", {{"11.1", 0}, {"12.0", 0}, {"12.1", kEncInvalidVersion}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        std::vector<std::string> args = {"nvenc-versions"};
        for (const auto& [version, result] : c.expected) args.push_back(version);
        const ClientRun run = Client(c.profile, args);
        ASSERT_EQ(run.sim.exitCode, 0) << run.sim.err;
        EXPECT_EQ(run.out["max"], c.max);
        for (const auto& [version, result] : c.expected) {
            SCOPED_TRACE(version);
            EXPECT_EQ(run.out[version]["instance"], result);
            // A session is opened through the function table that the instance call fills in, so
            // it is only looked at where that call succeeded.
            if (result == 0) {
                EXPECT_EQ(run.out[version]["session"], 0);
            }
        }
        EXPECT_EQ(run.out["unmarked_instance"], kEncInvalidVersion);
        // Every session the client opened for an accepted version has been closed again; the
        // refused ones must not have left one behind.
        EXPECT_EQ(run.sim.aliveAtExit.at("sessions"), 0);
    }
}

// Separates the ways in which a context can be wrong. A null one is a bad pointer, 6. A destroyed
// one and a value that was never a context are both an invalid device, 4, so the simulator has to
// look the handle up and must not follow it.
TEST(SimulatorNvenc, SessionNeedsALiveCudaContext) {
    const ClientRun run = Client("ampere-ga102", {"session-context"});
    ASSERT_EQ(run.sim.exitCode, 0) << run.sim.err;
    EXPECT_EQ(run.out["null"], kEncInvalidPtr);
    EXPECT_EQ(run.out["destroyed"], kEncInvalidDevice);
    EXPECT_EQ(run.out["never_made"], kEncInvalidDevice);
    EXPECT_EQ(run.out["live"], 0);
    // An orphan is a session whose context was destroyed first. Its queries fail, but destroying
    // it must still succeed, or a program that tears down in this order could not release it.
    EXPECT_EQ(run.out["orphan_query"], kEncInvalidDevice);
    EXPECT_EQ(run.out["orphan_destroy"], 0);
    // The journal tells that this session outlived its context.
    const auto destroys = run.sim.Calls("nvEncDestroyEncoder");
    // Guards back() below, which needs a non-empty list. The last destroy is the orphan's, and its
    // journal line carries the state of the context at that moment.
    ASSERT_FALSE(destroys.empty());
    EXPECT_EQ(destroys.back().args.at("ctx_alive"), "no");
}

// The three boards offer different codecs, which sends the same three questions down both paths
// below: limits from the profile for an offered codec, a refusal for one that is not.
TEST(SimulatorNvenc, QueriesAnswerFromTheProfileAndRefuseCodecsNotOffered) {
    for (const char* name : {"ampere-ga102", "ada-ad102", "maxwell-gm107"}) {
        SCOPED_TRACE(name);
        const json gpu = Gpu(BundledProfile(name), 0);
        const ClientRun run = Client(name, {"encode"});
        ASSERT_EQ(run.sim.exitCode, 0) << run.sim.err;
        ASSERT_EQ(run.out["session"], 0);
        std::vector<std::string> offered;
        // Collected in the profile's order and compared as a list, so the driver must report its
        // codec GUIDs in that order as well.
        for (const auto& codec : gpu["nvenc"]["codecs"]) offered.push_back(codec["codec"]);
        EXPECT_EQ(run.out["guids"].get<std::vector<std::string>>(), offered);
        for (const char* codec : {"h264", "hevc", "av1"}) {
            SCOPED_TRACE(codec);
            const json& answer = run.out[codec];
            // Stays null when the board does not offer the codec; otherwise it points into `gpu`,
            // which outlives the loop.
            const json* caps = nullptr;
            for (const auto& c : gpu["nvenc"]["codecs"]) {
                if (c["codec"] == codec)
                    caps = &c["caps"];
            }
            if (!caps) {
                // The refusal is an invalid-parameter error from each of the three queries and not
                // a success with a value of 0, which a caller would read as a limit.
                EXPECT_EQ(answer["16"]["rc"], kEncInvalidParam);
                EXPECT_EQ(answer["profile_count"], kEncInvalidParam);
                EXPECT_EQ(answer["format_count"], kEncInvalidParam);
                continue;
            }
            // The client keys its answers by the number of the queried capability; the fields on
            // the right show which one each number is. 16 and 17 are the maximum width and height,
            // 39 the 10-bit support.
            EXPECT_EQ(answer["16"]["value"], (*caps)["WIDTH_MAX"]);
            EXPECT_EQ(answer["17"]["value"], (*caps)["HEIGHT_MAX"]);
            EXPECT_EQ(answer["39"]["value"], (*caps)["SUPPORT_10BIT_ENCODE"]);
            EXPECT_EQ(answer["profile_count"], 0);
        }
    }
}

// Two ways of having nothing to encode with. A board without an encoder refuses the session
// itself, while the profile without encoder GUIDs opens one and then lists no codecs. A program
// has to handle both, since a successful session does not prove a usable codec.
TEST(SimulatorNvenc, BoardsWithoutAnEncoderRefuseTheSession) {
    for (const char* name : {"pascal-gp108", "ampere-ga100-datacenter"}) {
        SCOPED_TRACE(name);
        const ClientRun run = Client(name, {"encode"});
        EXPECT_EQ(run.out["session"], kEncUnsupportedDevice);
    }
    const ClientRun empty = Client("fail-no-encoder-guids", {"encode"});
    EXPECT_EQ(empty.out["session"], 0);
    EXPECT_EQ(empty.out["guids"].size(), 0u);
}

// The caps query takes no device: it answers for the GPU of the current context. The machine with
// two GPUs is therefore asked once on each ordinal, and the answers are compared with that GPU's
// own profile entry.
TEST(SimulatorNvdec, CapsFollowTheProfileForTheCurrentContextsGpu) {
    // cudaVideoCodec: H264 4, HEVC 8, AV1 11; chroma: 420 1, 444 3.
    struct Query {
        // The numbers go to the client, the names look up the profile; each row must hold the same
        // format in both.
        int codec, chroma, depth;
        const char* codecName;
        const char* chromaName;
    };
    const std::vector<Query> queries = {{4, 1, 8, "h264", "420"},
                                        {4, 1, 10, "h264", "420"},
                                        {8, 3, 12, "hevc", "444"},
                                        {11, 1, 10, "av1", "420"}};
    struct Case {
        const char* profile;
        int ordinal;
    } cases[] = {{"ampere-ga102", 0}, {"multi-2gpu", 0}, {"multi-2gpu", 1}, {"maxwell-gm107", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.profile) + " ordinal " + std::to_string(c.ordinal));
        const json gpu = Gpu(BundledProfile(c.profile), static_cast<size_t>(c.ordinal));
        std::vector<std::string> args = {"decode", std::to_string(c.ordinal)};
        // Flattens the queries into triples. For ordinal 0 the client gets: decode 0 4 1 8 4 1 10
        // 8 3 12 11 1 10. It answers in the same order, so the index into `queries` is also the
        // index into its results.
        for (const auto& q : queries) {
            for (int v : {q.codec, q.chroma, q.depth}) args.push_back(std::to_string(v));
        }
        const ClientRun run = Client(c.profile, args);
        ASSERT_EQ(run.sim.exitCode, 0) << run.sim.err;
        // The client first asks without a current context, where there is no GPU to answer for.
        EXPECT_EQ(run.out["without_context"], kCudaInvalidContext);
        ASSERT_EQ(run.out["queries"].size(), queries.size());
        for (size_t i = 0; i < queries.size(); ++i) {
            const auto& q = queries[i];
            SCOPED_TRACE(std::string(q.codecName) + " " + q.chromaName + " " +
                         std::to_string(q.depth));
            const json& answer = run.out["queries"][i];
            // A format the decoder lacks is no failed call: the result is still 0, and the answer
            // is in the `supported` flag.
            EXPECT_EQ(answer["rc"], 0);
            const json* entry = NvdecEntry(gpu, q.codecName, q.chromaName, q.depth);
            EXPECT_EQ(answer["supported"], entry ? 1 : 0);
            // The size limits are compared only for supported formats, because the profile has no
            // entry to compare them with otherwise.
            if (!entry)
                continue;
            EXPECT_EQ(answer["min_width"], (*entry)["min_width"]);
            EXPECT_EQ(answer["min_height"], (*entry)["min_height"]);
            EXPECT_EQ(answer["max_width"], (*entry)["max_width"]);
            EXPECT_EQ(answer["max_height"], (*entry)["max_height"]);
        }
    }
}

// Uses one well-behaved client and one that leaks, so the counts at exit are shown to be 0 for the
// first and to follow real objects for the second.
TEST(SimulatorJournal, RecordsCallsThreadsAndWhatIsAliveAtExit) {
    const ClientRun clean = Client("ampere-ga102", {"encode"});
    ASSERT_EQ(clean.sim.exitCode, 0) << clean.sim.err;
    EXPECT_EQ(clean.sim.aliveAtExit.at("contexts"), 0);
    EXPECT_EQ(clean.sim.aliveAtExit.at("sessions"), 0);
    const auto names = clean.sim.Calls("cuDeviceGet");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].args.at("ordinal"), "0");
    EXPECT_EQ(names[0].result, "CUDA_SUCCESS");
    // Every session is opened on a context made earlier, by the same thread.
    std::set<std::string> contexts;
    // Goes through the journal in order and collects contexts on the way, so a session line that
    // comes before its context's creation finds nothing in the set. Contexts are not taken out
    // when destroyed: this checks that the handle was made, not that it is still alive.
    for (const auto& entry : clean.sim.journal) {
        if (entry.call == "cuCtxCreate_v2" && entry.result == "CUDA_SUCCESS") {
            contexts.insert(entry.args.at("ctx"));
        }
        if (entry.call == "nvEncOpenEncodeSessionEx") {
            // The session's line names the same handle text as the creation's line; only equal
            // spelling in both lets the two be matched.
            EXPECT_EQ(contexts.count(entry.args.at("ctx")), 1u) << entry.raw;
            EXPECT_EQ(entry.args.at("api"), "12.1");
        }
        // This client uses one thread, so every line must carry the first line's thread mark.
        EXPECT_EQ(entry.thread, clean.sim.journal.front().thread) << entry.raw;
    }
    // ElementsAre also fixes the order and forbids extra entries: CUDA is loaded before the
    // encoder library, and neither is loaded twice.
    EXPECT_THAT(clean.sim.Loads(), ::testing::ElementsAre("libcuda.so.1", "libnvidia-encode.so.1"));

    // This client leaves without destroying what it made; one context and one session must be
    // reported as alive.
    const ClientRun leak = Client("ampere-ga102", {"leak"});
    ASSERT_EQ(leak.out["session"], 0);
    EXPECT_EQ(leak.sim.aliveAtExit.at("contexts"), 1);
    EXPECT_EQ(leak.sim.aliveAtExit.at("sessions"), 1);
}

// The journal separates its fields with blanks, so a name containing blanks has to be quoted. The
// parsed argument comes back without quotes while the raw line still has them.
TEST(SimulatorJournal, QuotedNamesSurviveTheRoundTrip) {
    const ClientRun run = Client("turing-tu117-laptop", {"devices"});
    const auto names = run.sim.Calls("cuDeviceGetName");
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names[0].args.at("name"), "NVIDIA GeForce GTX 1650 with Max-Q Design");
    EXPECT_THAT(names[0].raw, HasSubstr("name=\"NVIDIA GeForce GTX 1650 with Max-Q Design\""));
}

// The variable is set to "1" on purpose. CUDA would show one GPU for it; NVML must go on listing
// both, in the profile's order.
TEST(SimulatorNvml, AnswersNamesAndVersionAfterInit) {
    const json profile = BundledProfile("multi-2gpu");
    const ClientRun run = Client("multi-2gpu", {"nvml"}, std::string("1"));
    ASSERT_EQ(run.sim.exitCode, 0) << run.sim.err;
    EXPECT_EQ(run.out["count_before_init"], kNvmlUninitialized);
    EXPECT_EQ(run.out["init"], 0);
    // NVML lists every GPU, whatever CUDA_VISIBLE_DEVICES says.
    ASSERT_EQ(run.out["count"], 2);
    EXPECT_EQ(run.out["names"][0], Gpu(profile, 0)["name"]);
    EXPECT_EQ(run.out["names"][1], Gpu(profile, 1)["name"]);
    EXPECT_EQ(run.out["driver"], profile["nvml"]["driver_version"]);
    // A buffer too short for the version gives an error of its own, so that a caller can tell it
    // from a driver that has no answer.
    EXPECT_EQ(run.out["driver_small_buffer"], kNvmlInsufficientSize);
    EXPECT_EQ(run.out["shutdown"], 0);
    // The library is back in its state from before init: the second shutdown gets the same answer
    // as the first count.
    EXPECT_EQ(run.out["shutdown_again"], kNvmlUninitialized);

    // A failing init is reported both as a code and as NVML's text for it.
    const ClientRun failing = Client("fail-nvml", {"nvml"});
    EXPECT_EQ(failing.out["init"], kNvmlDriverNotLoaded);
    EXPECT_EQ(failing.out["init_text"], "Driver Not Loaded");
}

// The UUID lets a program match a CUDA device with an NVML one although their numbering differs.
// It must therefore be the same in both APIs and must not depend on which GPUs are visible.
TEST(SimulatorNvml, CudaAndNvmlGiveEachGpuOneUuidMadeFromItsPciAddress) {
    json profile = BundledProfile("multi-2gpu");
    const ClientRun nvml = Client("multi-2gpu", {"nvml"});
    ASSERT_EQ(nvml.sim.exitCode, 0) << nvml.sim.err;
    const std::vector<std::string> fromAddress = {"GPU-67707573-696d-0000-0100-000000000000",
                                                  "GPU-67707573-696d-0000-0200-000000000000"};
    // Guards the literals above, which were written for these addresses. Bus 01 gives 0100 in the
    // fourth group and bus 02 gives 0200; the rest of the two UUIDs is equal.
    ASSERT_EQ(Gpu(profile, 1)["pci_address"], "0000:02:00.0");
    EXPECT_EQ(nvml.out["uuids"].get<std::vector<std::string>>(), fromAddress);
    // CUDA renumbers the visible GPUs; the UUID stays the GPU's.
    const ClientRun cuda = Client("multi-2gpu", {"devices"}, std::string("1"));
    ASSERT_EQ(cuda.out["count"], 1);
    // With only GPU 1 visible it is CUDA's device 0, and still carries the second UUID.
    EXPECT_EQ(cuda.out["devices"][0]["uuid"], fromAddress[1]);

    // A profile's own UUID, in both APIs.
    const std::string own = "GPU-3c1a2e9f-0d4b-4e6a-9b7c-5f8e1d2a3b4c";
    // Changes the second GPU only, and through a local copy of the profile; the bundled one is
    // untouched.
    profile["gpus"][1]["uuid"] = own;
    const std::string path = WriteTempProfile(profile);
    EXPECT_EQ(Client(path, {"nvml"}).out["uuids"][1], own);
    EXPECT_EQ(Client(path, {"devices"}, std::string("1")).out["devices"][0]["uuid"], own);
}

// Sessions of other processes are given by the profile, not opened. They count against the limit:
// with a limit of 3, three in use leave no room and two leave room for exactly one, the client's.
TEST(SimulatorNvml, EncoderStatsCountOtherProcessesSessionsAgainstTheLimit) {
    json profile = BundledProfile("ampere-ga102");
    profile["gpus"][0]["nvenc"]["max_sessions"] = 3;
    profile["gpus"][0]["nvenc"]["sessions_in_use"] = 3;
    const std::string full = WriteTempProfile(profile);
    const ClientRun stats = Client(full, {"nvml"});
    ASSERT_EQ(stats.sim.exitCode, 0) << stats.sim.err;
    // Compared as a whole object, so a wrong frame rate or latency beside a right session count
    // fails too.
    EXPECT_EQ(stats.out["encoder_stats"][0],
              json({{"result", 0}, {"sessions", 3}, {"fps", 0}, {"latency", 0}}));
    EXPECT_EQ(Client(full, {"encode"}).out["session"], kEncOutOfMemory)
        << "the GPU is at its limit";

    // `profile` has changed only now and is written out again; the file in `full` keeps the
    // earlier value.
    profile["gpus"][0]["nvenc"]["sessions_in_use"] = 2;
    EXPECT_EQ(Client(WriteTempProfile(profile), {"encode"}).out["session"], 0);
    // No encoder, nothing to count.
    EXPECT_EQ(Client("pascal-gp108", {"nvml"}).out["encoder_stats"][0]["result"],
              kNvmlNotSupported);
}

TEST(SimulatorFaults, InjectedFaultsHappenInsideTheNamedCall) {
    // A segfault inside nvmlSystemGetDriverVersion kills the unguarded client.
    // (A sanitizer build would report the fault itself and exit 1: let the signal through.)
    const ClientRun crash =
        Client("fault-driver-version", {"nvml"}, std::nullopt,
               {{"ASAN_OPTIONS", "handle_segv=0"}, {"TSAN_OPTIONS", "handle_segv=0"}});
    // A process killed by a signal is reported as 128 plus the signal's number, which is 139 for
    // SIGSEGV on Linux.
    EXPECT_EQ(crash.sim.exitCode, 128 + SIGSEGV);
    ASSERT_FALSE(crash.sim.Calls("nvmlSystemGetDriverVersion").empty());
    // The line has to reach the journal before the fault is raised, since the process does not
    // come back from the call. It names the signal in the place of a result.
    EXPECT_EQ(crash.sim.Calls("nvmlSystemGetDriverVersion").back().result, "SIGSEGV");

    json profile = BundledProfile("ampere-ga102");
    // Three faults at once, each on another call, so that the nvml and reload runs below can share
    // one profile. The last one carries "nth": 1 and hits only the first cuInit.
    profile["faults"] = {
        {{"call", "nvmlDeviceGetCount_v2"}, {"kind", "count"}, {"value", 100}},
        {{"call", "nvmlDeviceGetName"}, {"kind", "unterminated"}},
        {{"call", "cuInit"}, {"kind", "error"}, {"result", "CUDA_ERROR_UNKNOWN"}, {"nth", 1}},
    };
    const std::string path = WriteTempProfile(profile);

    const ClientRun nvml = Client(path, {"nvml"});
    ASSERT_EQ(nvml.sim.exitCode, 0) << nvml.sim.err;
    // The profile has a single GPU, so a count of 100 makes the client walk far past the real
    // ones. The handles beyond them must be refused, which shows as a null name.
    EXPECT_EQ(nvml.out["count"], 100);
    EXPECT_EQ(nvml.out["terminated"][0], false);
    // Without a terminator the name fills the buffer up to the stated length and must stop there;
    // the client checks the bytes behind it.
    EXPECT_TRUE(nvml.out["name_past_buffer_untouched"]) << "the driver wrote past the length";
    EXPECT_TRUE(nvml.out["names"][1].is_null()) << "no handle beyond the real GPUs";

    // One argument gives two attempts in the same process. The second cuInit succeeds, so the
    // numbering of calls goes on across the reload; starting again at 1 would make the fault hit
    // twice.
    const ClientRun reload = Client(path, {"reload", "0"});
    EXPECT_EQ(reload.out["attempts"][0]["cuInit"], kCudaUnknown);
    EXPECT_EQ(reload.out["attempts"][1]["cuInit"], 0) << "only the first call fails";

    json growing = BundledProfile("ampere-ga102");
    growing["faults"] = {{{"call", "nvEncGetEncodeGUIDs"}, {"kind", "count"}, {"value", 5}}};
    const ClientRun guids = Client(WriteTempProfile(growing), {"encode"});
    // The raised count changes only the number reported. The list holds the two codecs this board
    // really has, so the fake must not fill five entries into an array made for fewer.
    EXPECT_EQ(guids.out["guids_written"], 5) << "the reported count, larger than the array";
    EXPECT_EQ(guids.out["guids"].size(), 2u);

    // A fault can be limited to calls with given arguments.
    const ClientRun width = Client("fault-encoder-width-query", {"encode"});
    // The fault names both the codec and the capability. The height of the same codec and the
    // width of another one still answer, which shows that both conditions have to hold.
    EXPECT_EQ(width.out["h264"]["16"]["rc"], kEncInvalidParam);
    EXPECT_EQ(width.out["h264"]["17"]["rc"], 0);
    EXPECT_EQ(width.out["hevc"]["16"]["rc"], 0);

    json matched = BundledProfile("multi-4gpu");
    matched["faults"] = {{{"call", "cuDeviceGet"},
                          {"kind", "error"},
                          {"result", "CUDA_ERROR_INVALID_DEVICE"},
                          {"match", {{"ordinal", 1}}}}};
    const ClientRun devices = Client(WriteTempProfile(matched), {"devices"});
    // Four GPUs give five calls, as the client also asks for one ordinal past the end. Ordinal 1
    // fails through the fault; the last failure is the driver's normal answer for ordinal 4.
    // Ordinals 2 and 3 succeed, so the fault is bound to the argument and not to everything after
    // it.
    std::vector<std::string> results;
    for (const auto& call : devices.sim.Calls("cuDeviceGet")) results.push_back(call.result);
    EXPECT_THAT(results,
                ::testing::ElementsAre("CUDA_SUCCESS", "CUDA_ERROR_INVALID_DEVICE", "CUDA_SUCCESS",
                                       "CUDA_SUCCESS", "CUDA_ERROR_INVALID_DEVICE"));
}

// The answers are odd on purpose: success without a value, a code that has no name, and counts at
// the edge of their type. The client must still end normally, and the journal must record what was
// answered.
TEST(SimulatorFaults, AnyInjectedAnswerLeavesTheFakesStanding) {
    struct Case {
        const char* name;
        // One entry of the profile's `faults` array, put into a copy of an otherwise healthy
        // profile.
        json fault;
        const char* mode;  // of the client
        const char* call;  // whose journal lines are checked
        const char* result;
        // Kept as text because the sign is part of the check: the largest unsigned value must read
        // 4294967295 and not -1, while the device count, a signed int, must read -1.
        const char* count;  // the count= the journal shows, or null
    } cases[] = {
        // Success without an answer: nothing is looked up, not even the codec.
        {"caps query answering success",
         {{"call", "nvEncGetEncodeCaps"}, {"kind", "error"}, {"result", "NV_ENC_SUCCESS"}},
         "encode",
         "nvEncGetEncodeCaps",
         "NV_ENC_SUCCESS",
         nullptr},
        {"caps query answering a code without a name",
         {{"call", "nvEncGetEncodeCaps"}, {"kind", "error"}, {"result", 12345}},
         "encode",
         "nvEncGetEncodeCaps",
         "12345",
         nullptr},
        {"GUID list reporting the largest uint32_t",
         {{"call", "nvEncGetEncodeGUIDs"}, {"kind", "count"}, {"value", 4294967295u}},
         "encode",
         "nvEncGetEncodeGUIDs",
         "NV_ENC_SUCCESS",
         "4294967295"},
        {"device count reporting a negative int",
         {{"call", "cuDeviceGetCount"}, {"kind", "count"}, {"value", -1}},
         "devices",
         "cuDeviceGetCount",
         "CUDA_SUCCESS",
         "-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json profile = BundledProfile("ampere-ga102");
        // json::array makes a list of one fault for certain. Bare braces around a single JSON
        // value can be taken as a copy of that value instead.
        profile["faults"] = json::array({c.fault});
        const ClientRun run = Client(WriteTempProfile(profile), {c.mode});
        ASSERT_EQ(run.sim.exitCode, 0) << run.sim.err;
        const auto calls = run.sim.Calls(c.call);
        // Without a call in the journal the loop below would pass without checking anything.
        ASSERT_FALSE(calls.empty());
        for (const auto& call : calls) {
            EXPECT_EQ(call.result, c.result) << call.raw;
            EXPECT_EQ(call.args.count("value"), 0u) << "an injected error answers nothing";
            if (c.count) {
                EXPECT_EQ(call.args.at("count"), c.count) << call.raw;
            }
        }
    }
}

// Sixteen threads make contexts and sessions at the same time. Lost updates in the simulator's
// shared tables would show as failed calls or as objects still counted at exit.
TEST(SimulatorThreads, ContextsAndSessionsFromManyThreadsStayConsistent) {
    const ClientRun run = Client("ada-ad102", {"threads", "16"});
    ASSERT_EQ(run.sim.exitCode, 0) << run.sim.err;
    EXPECT_EQ(run.out["failures"], 0);
    EXPECT_EQ(run.sim.aliveAtExit.at("contexts"), 0);
    EXPECT_EQ(run.sim.aliveAtExit.at("sessions"), 0);
    // A set, as a thread may make more than one context. Sixteen different marks prove that the
    // work really was spread over the threads.
    std::set<std::string> threads;
    for (const auto& entry : run.sim.Calls("cuCtxCreate_v2")) threads.insert(entry.thread);
    EXPECT_EQ(threads.size(), 16u);
}

// Each row makes one change to a valid profile, so the message can only come from that change.
// Both `gpusim check` and `gpusim run` have to refuse the file.
TEST(SimulatorProfiles, BadProfilesAreRefusedNamingFileAndField) {
    struct Case {
        const char* name;
        const char* pointer;  // JSON pointer of the field to change; empty: see `remove`
        json value;
        bool remove;
        // Only the start of the message after the file name, field path first; what follows it is
        // not compared.
        const char* expected;
    } cases[] = {
        {"missing description", "/description", nullptr, true,
         "description: required field is missing"},
        {"misspelt field", "/gpuz", json::array(), false, "gpuz: unknown field"},
        {"a library failing from its first load (that is \"missing\")",
         "/load_fails_from",
         {{"cuda", 1}},
         false,
         "load_fails_from.cuda: expected an integer from 2"},
        {"a load failure of a library gpusim does not fake",
         "/load_fails_from",
         {{"nvapi", 2}},
         false,
         "load_fails_from.nvapi: unknown field"},
        {"vendor without 0x", "/pci/1/vendor", "10de", false,
         "pci[1].vendor: expected 4 lower-case hex digits"},
        {"compute capability not a version", "/gpus/0/compute_capability", "eight", false,
         "gpus[0].compute_capability: expected \"MAJOR.MINOR\""},
        {"GPU on an address that is not listed", "/gpus/0/pci_address", "0000:09:00.0", false,
         "gpus[0].pci_address: expected the address of an entry of \"pci\""},
        {"NVENC version without minor", "/nvenc/max_api_version", "12", false,
         "nvenc.max_api_version: expected \"MAJOR.MINOR\""},
        {"unknown result name", "/cuda/init", "CUDA_ERROR_NOPE", false,
         "cuda.init: expected a result code name"},
        {"unknown decoder codec", "/gpus/0/nvdec/0/codec", "h266", false,
         "gpus[0].nvdec[0].codec: expected one of"},
        {"unknown NVENC capability", "/gpus/0/nvenc/codecs/0/caps/WIDTH_MAXX", 1, false,
         "gpus[0].nvenc.codecs[0].caps.WIDTH_MAXX: unknown NVENC capability"},
        {"unknown fault kind", "/faults", json::array({{{"call", "cuInit"}, {"kind", "explode"}}}),
         false, "faults[0].kind: expected one of segfault, error, count, unterminated"},
        {"fault on a name the simulator does not know", "/faults",
         json::array({{{"call", "cuInt"}, {"kind", "segfault"}}}), false,
         "faults[0].call: expected the name of an entry point the simulator models"},
        {"count fault on a call without a count", "/faults",
         json::array({{{"call", "cuInit"}, {"kind", "count"}, {"value", 3}}}), false,
         "faults[0].kind: a count fault needs a call that reports a count"},
        {"negative latency",
         "/latency_ms",
         {{"cuInit", -5}},
         false,
         "latency_ms.cuInit: expected a number of milliseconds from 0"},
        {"text where a number belongs", "/chassis_type", "laptop", false,
         "chassis_type: expected an integer"},
        {"two PCI devices at one address", "/pci/1/address", "0000:00:02.0", false,
         "pci[1].address: address listed twice"},
        {"a driver name with a blank", "/pci/1/driver", "vfio pci", false,
         "pci[1].driver: expected a kernel driver's name"},
        {"a driver that is no text", "/pci/1/driver", 7, false, "pci[1].driver: expected a text"},
        {"a GPU on a function bound to another driver", "/pci/1/driver", "vfio-pci", false,
         "gpus[0].pci_address: expected a function bound to nvidia, got 0000:01:00.0, bound to "
         "vfio-pci"},
        {"a UUID without its GPU- prefix", "/gpus/0/uuid", "67707573-696d-0000-0100-000000000000",
         false, "gpus[0].uuid: expected \"GPU-\" and 32 lower-case hex digits"},
        {"a UUID in capitals", "/gpus/0/uuid", "GPU-67707573-696D-0000-0100-000000000000", false,
         "gpus[0].uuid: expected \"GPU-\""},
        {"sessions in use beyond any GPU's", "/gpus/0/nvenc/sessions_in_use", 1001, false,
         "gpus[0].nvenc.sessions_in_use: expected an integer from 0 to 1000"},
        {"a codec GUID without its braces",
         "/gpus/0/nvenc/codecs/2",
         {{"guid", "12345678-9abc-4def-8123-456789abcdef"}},
         false,
         "gpus[0].nvenc.codecs[2].guid: expected a GUID as NVIDIA writes it"},
        {"a codec GUID grouped wrongly",
         "/gpus/0/nvenc/codecs/2",
         {{"guid", "{1234567-89abc-4def-8123-456789abcdef}"}},
         false,
         "gpus[0].nvenc.codecs[2].guid: expected a GUID as NVIDIA writes it"},
        {"a codec GUID with a letter past f",
         "/gpus/0/nvenc/codecs/2",
         {{"guid", "{12345678-9abc-4def-8123-456789abcdeg}"}},
         false,
         "gpus[0].nvenc.codecs[2].guid: expected a GUID as NVIDIA writes it"},
        {"a codec given by name and by GUID", "/gpus/0/nvenc/codecs/0/guid",
         "{12345678-9abc-4def-8123-456789abcdef}", false,
         "gpus[0].nvenc.codecs[0].guid: expected either \"codec\" or \"guid\", not both"},
        {"a named codec listed again by its GUID",
         "/gpus/0/nvenc/codecs/2",
         {{"guid", "{6bc82762-4e63-4ca4-aa85-1e50f321f6bf}"}},
         false,
         "gpus[0].nvenc.codecs[2].guid: codec listed twice"},
        {"profiles on a codec given by its GUID",
         "/gpus/0/nvenc/codecs/2",
         {{"guid", "{12345678-9abc-4def-8123-456789abcdef}"}, {"profiles", {"main"}}},
         false,
         "gpus[0].nvenc.codecs[2].profiles: expected no profiles on a codec given by its GUID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json profile = BundledProfile("ampere-ga102");
        // Parsed here once for both branches. Numbers in the pointer are array indices, as in
        // /gpus/0/uuid.
        const json::json_pointer pointer(c.pointer);
        if (c.remove) {
            // A value cannot erase itself, so the field is erased from its parent: for
            // /description the parent is the whole document and back() is "description". at()
            // throws if a row names a parent that does not exist.
            profile.at(pointer.parent_pointer()).erase(pointer.back());
        } else {
            // Assigning through a pointer also creates what is not there. /gpuz adds a new field,
            // and /gpus/0/nvenc/codecs/2 appends a third codec, because this board has two, at 0
            // and 1.
            profile[pointer] = c.value;
        }
        const std::string path = WriteTempProfile(profile);
        const SimResult check = RunCommand({ToolPath("gpusim"), "check", path});
        EXPECT_EQ(check.exitCode, 1);
        // The message must begin with the file's path, then the field, so that a reader with
        // several profiles knows which one to open.
        EXPECT_THAT(check.err, HasSubstr(path + ": " + c.expected));
        // `true` would exit with 0, so 125 shows that it was not started and that the refusal is
        // gpusim's own. `check` uses 1 for the same mistake.
        const SimResult run = RunUnderSim(path, {"true"});
        EXPECT_EQ(run.exitCode, 125) << "gpusim refuses to run a bad profile";
    }
}

// A fresh folder of its own for a test's files, removed when the test program ends.
std::string FreshDir(const std::string& tag) {
    // Remembers the folders that were made and removes them in its destructor.
    struct Folders {
        std::vector<std::string> paths;
        ~Folders() {
            for (const auto& path : paths) {
                // The overload with an error code does not throw; an exception leaving a
                // destructor would end the program.
                std::error_code ignored;
                std::filesystem::remove_all(path, ignored);
            }
        }
    };
    // Made at the first call and destroyed at normal program exit, so the files of a failed case
    // remain only until then.
    static Folders folders;
    // mkdtemp replaces the six X characters in place with a unique ending, which is why the
    // pattern has to be a writable string and not a literal.
    std::string pattern = std::string(::testing::TempDir()) + "/gpusim-" + tag + ".XXXXXX";
    char real[PATH_MAX];
    // As gpusim names it in its messages.
    if (!::mkdtemp(pattern.data()) || !::realpath(pattern.c_str(), real))
        return std::string();
    // Reached only when both calls succeeded. On failure the result is an empty string, which
    // callers test before they build paths from it.
    folders.paths.push_back(real);
    return real;
}

std::string WriteText(const std::string& path, const std::string& text) {
    // The stream is a temporary and is destroyed at the end of this statement, which flushes and
    // closes the file. A gpusim started next reads the complete text. An existing file is
    // replaced, which lets loops reuse one name.
    std::ofstream(path) << text;
    return path;
}

// A profile with a base is merged over it: objects field by field, null removes a field, anything
// else replaces. `gpusim show` prints the result, and the fakes must come to the same one on their
// own.
TEST(SimulatorProfiles, AProfileOnABaseIsItsBasePatched) {
    const std::string dir = FreshDir("base");
    ASSERT_FALSE(dir.empty());
    // A bundled base by name, a field changed, one removed; then a file on that file.
    const json first = {{"description", "first"},
                        {"base", "ampere-ga102"},
                        {"nvml", {{"driver_version", "999.01"}}},
                        {"cuda", {{"init", "CUDA_ERROR_UNKNOWN"}}},
                        {"chassis_type", nullptr}};
    WriteText(dir + "/first.json", first.dump());
    // A chain of two: second.json stands on first.json beside it, which stands on a bundled
    // profile. The changes made in the middle must still be there at the end.
    const std::string second =
        WriteText(dir + "/second.json", R"({"description": "second", "base": "first.json"})");
    const SimResult show = RunCommand({ToolPath("gpusim"), "show", second});
    ASSERT_EQ(show.exitCode, 0) << show.err;
    const json merged = json::parse(show.out);
    const json ampere = BundledProfile("ampere-ga102");
    EXPECT_EQ(merged["description"], "second");
    // `base` is used up by the merge. `chassis_type` is gone as well, since the null in first.json
    // removes the inherited value and does not leave a null behind.
    EXPECT_FALSE(merged.contains("base"));
    EXPECT_FALSE(merged.contains("chassis_type"));
    EXPECT_EQ(merged["nvml"]["driver_version"], "999.01");
    // The added field stands next to driver_api_version, which only the bundled profile has;
    // replacing the whole `cuda` object would have lost it.
    EXPECT_EQ(merged["cuda"]["init"], "CUDA_ERROR_UNKNOWN");
    EXPECT_EQ(merged["cuda"]["driver_api_version"], ampere.at("cuda").at("driver_api_version"))
        << "objects merge field by field";
    EXPECT_EQ(merged["gpus"], ampere["gpus"]);
    // The fakes resolve the same chain.
    const ClientRun run = Client(second, {"nvml"});
    ASSERT_EQ(run.sim.exitCode, 0) << run.sim.err;
    EXPECT_EQ(run.out["driver"], "999.01");
    EXPECT_EQ(run.out["names"][0], ampere["gpus"][0]["name"]);

    struct Case {
        const char* name;
        std::map<std::string, std::string> files;  // in `dir`; the first is checked
        std::string expected;                      // after "FILE: "
    };
    std::string deepChain = R"({"description": "d", "base": "chain0.json"})";
    std::map<std::string, std::string> chain = {{"top.json", deepChain}};
    // chain0 to chain9 each name the next file, and chain10 names the bundled profile. top.json
    // thus stands on twelve bases, eleven files and ampere-ga102, well past the limit of eight.
    for (int i = 0; i < 10; ++i) {
        chain["chain" + std::to_string(i) + ".json"] =
            R"({"base": "chain)" + std::to_string(i + 1) + R"(.json"})";
    }
    chain["chain10.json"] = R"({"base": "ampere-ga102"})";
    const Case cases[] = {
        {"a cycle",
         {{"a.json", R"({"description": "a", "base": "b.json"})"},
          {"b.json", R"({"description": "b", "base": "a.json"})"}},
         "base: expected a chain of bases without a cycle"},
        {"no bundled profile of that name",
         {{"a.json", R"({"description": "a", "base": "ampere-ga999"})"}},
         "base: expected the name of a bundled profile, got \"ampere-ga999\""},
        {"a base that is no text",
         {{"a.json", R"({"description": "a", "base": 7})"}},
         "base: expected the name of a bundled profile or the path of a profile, got 7"},
        {"bases ten deep", chain, "base: expected at most 8 base profiles"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder for each case, because the cases use the same file names with different
        // contents.
        const std::string caseDir = FreshDir("bases");
        // The whole chain has to exist before the check starts; otherwise a missing base would be
        // reported instead of the mistake meant.
        for (const auto& [file, text] : c.files) WriteText(caseDir + "/" + file, text);
        const std::string path =
            caseDir + "/" + (c.files.count("top.json") ? "top.json" : "a.json");
        const SimResult check = RunCommand({ToolPath("gpusim"), "check", path});
        EXPECT_EQ(check.exitCode, 1);
        EXPECT_THAT(check.err, HasSubstr(c.expected));
        EXPECT_EQ(RunUnderSim(path, {"true"}).exitCode, 125);
    }
    // A mistake inside a base is reported in the base's file.
    const std::string broken = FreshDir("broken-base");
    // The mistake is in the base, while top.json itself is well formed.
    WriteText(broken + "/base.json", R"({"description": "b", "pci": [], "gpus": [], "gpuz": 1})");
    const std::string top =
        WriteText(broken + "/top.json", R"({"description": "t", "base": "base.json"})");
    const SimResult check = RunCommand({ToolPath("gpusim"), "check", top});
    // The path in front of the field is base.json's. Naming top.json would send the reader to a
    // file that has no such field.
    EXPECT_THAT(check.err, HasSubstr(broken + "/base.json: gpuz: unknown field"));
}

// `like` does for one GPU entry what `base` does for a profile: it takes a GPU of another profile,
// chosen by `gpu`, and merges the entry's own fields over it. The two helper fields do not appear
// in the result.
TEST(SimulatorProfiles, AGpuEntryStandsOnABundledProfilesGpu) {
    const std::string dir = FreshDir("like");
    ASSERT_FALSE(dir.empty());
    json machine = BundledProfile("multi-2gpu");
    machine["description"] = "like";
    // The first entry takes GPU 3 and drops its address with a null; the second takes GPU 0 by
    // default and gets an address of this machine. An address that is kept must be one of the
    // machine's own `pci` entries, and the borrowed GPU brings that of another machine.
    machine["gpus"] = json::array(
        {{{"like", "multi-4gpu"}, {"gpu", 3}, {"name", "Renamed"}, {"pci_address", nullptr}},
         {{"like", "ampere-ga102"}, {"pci_address", "0000:02:00.0"}}});
    const std::string path = WriteText(dir + "/like.json", machine.dump());
    const SimResult show = RunCommand({ToolPath("gpusim"), "show", path});
    ASSERT_EQ(show.exitCode, 0) << show.err;
    const json gpus = json::parse(show.out).at("gpus");
    // The expected entries are built by hand from the bundled profiles and compared whole, so a
    // leftover `like` or `gpu` field would show as a difference.
    json renamed = Gpu(BundledProfile("multi-4gpu"), 3);
    renamed["name"] = "Renamed";
    renamed.erase("pci_address");
    EXPECT_EQ(gpus[0], renamed) << "the named GPU, the entry's fields merged over it";
    json second = Gpu(BundledProfile("ampere-ga102"), 0);
    second["pci_address"] = "0000:02:00.0";
    EXPECT_EQ(gpus[1], second) << "GPU 0 when the entry names none";
    // The fakes resolve the same entries.
    const ClientRun run = Client(path, {"nvml"});
    ASSERT_EQ(run.sim.exitCode, 0) << run.sim.err;
    EXPECT_EQ(run.out["names"], json::array({"Renamed", second["name"]}));

    struct Case {
        const char* name;
        // Put in place of entry 0 only; entry 1 stays valid, so the message has to name gpus[0].
        json gpu;              // the first GPU entry of a copy of multi-2gpu
        std::string expected;  // after "FILE: "
    };
    const Case cases[] = {
        {"a GPU the profile does not have",
         {{"like", "ampere-ga102"}, {"gpu", 1}},
         "gpus[0].gpu: expected an integer from 0 to 0 (a GPU of \"ampere-ga102\"), got 1"},
        {"an index that is no whole number",
         {{"like", "multi-4gpu"}, {"gpu", "1"}},
         "gpus[0].gpu: expected an integer from 0 to 3"},
        {"a profile without GPUs",
         {{"like", "no-nvidia"}},
         "gpus[0].like: expected a profile with a GPU, got \"no-nvidia\""},
        {"no bundled profile of that name",
         {{"like", "ampere-ga999"}},
         "gpus[0].like: expected the name of a bundled profile, got \"ampere-ga999\""},
        {"a like that is no text",
         {{"like", 3}},
         "gpus[0].like: expected the name of a bundled profile or the path of a profile, got 3"},
        {"itself",
         {{"like", "self.json"}},
         "gpus[0].like: expected a chain of bases without a cycle"},
        {"a misspelt field over the GPU",
         {{"like", "ampere-ga102"}, {"nmae", "x"}},
         "gpus[0].nmae: unknown field"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json profile = machine;
        profile["gpus"][0] = c.gpu;
        // The name is the same for each case because one of them refers to its own file: an entry
        // like "self.json" inside self.json is a cycle, just as a profile that is its own base.
        const std::string file = WriteText(dir + "/self.json", profile.dump());
        const SimResult check = RunCommand({ToolPath("gpusim"), "check", file});
        EXPECT_EQ(check.exitCode, 1);
        EXPECT_THAT(check.err, HasSubstr(file + ": " + c.expected));
        EXPECT_EQ(RunUnderSim(file, {"true"}).exitCode, 125);
    }
}

// Each referred profile is read once, so breadth does not multiply with depth: 40 GPUs per
// level like the level below, three levels deep, once took many seconds.
TEST(SimulatorProfiles, GpusLikeGpusLikeGpusAreReadOncePerProfile) {
    const std::string dir = FreshDir("fan-out");
    ASSERT_FALSE(dir.empty());
    constexpr size_t kBreadth = 40;
    // The profile the next level refers to. It moves up with each turn: level1 refers to
    // ampere-ga102, level2 to level1.json, level3 to level2.json, and after the loop it names the
    // top file, level3.json.
    std::string below = "ampere-ga102";
    for (int level = 1; level <= 3; ++level) {
        json profile = BundledProfile("no-nvidia");
        profile["description"] = "level " + std::to_string(level);
        // The entries are equal. The address is removed, since 40 GPUs cannot all keep the one
        // they inherit.
        profile["gpus"] =
            json(std::vector<json>(kBreadth, {{"like", below}, {"pci_address", nullptr}}));
        below = "level" + std::to_string(level) + ".json";
        WriteText(dir + "/" + below, profile.dump());
    }
    // A monotonic clock, so that a change of the system time during the run cannot spoil the
    // measurement.
    const auto start = std::chrono::steady_clock::now();
    const SimResult show = RunCommand({ToolPath("gpusim"), "show", dir + "/" + below});
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
    ASSERT_EQ(show.exitCode, 0) << show.err;
    const json gpus = json::parse(show.out).at("gpus");
    ASSERT_EQ(gpus.size(), kBreadth);
    json expected = Gpu(BundledProfile("ampere-ga102"), 0);
    expected.erase("pci_address");
    // The last entry stands for the rest: it has passed through all three levels and must still be
    // the original GPU without its address.
    EXPECT_EQ(gpus[kBreadth - 1], expected);
    EXPECT_LT(seconds.count(), 10.0) << "a generous deadline: it takes a fraction of a second";

    // A profile read once through a short chain still counts in full in a longer one: the
    // GPU's chain first (top, c4 ... c8, ampere-ga102: 7 profiles), then the base's.
    for (int i = 0; i <= 8; ++i) {
        WriteText(
            dir + "/c" + std::to_string(i) + ".json",
            R"({"base": ")" +
                (i == 8 ? std::string("ampere-ga102") : "c" + std::to_string(i + 1) + ".json") +
                R"("})");
    }
    // The files from c4 on make up six profiles: c4 to c8 and ampere-ga102. Through c2 they follow
    // top, c2 and c3, which makes 9; through c1 one more comes first, which makes 10. Remembering
    // only that c4 was read without trouble, and not how long its own chain is, would accept both.
    const struct {
        const char* base;
        bool accepted;
    } chains[] = {{"c2.json", true}, {"c1.json", false}};  // 9 profiles, the most; then 10
    for (const auto& c : chains) {
        SCOPED_TRACE(c.base);
        // The same file is written again for each row; only its `base` differs.
        const std::string top =
            WriteText(dir + "/top.json", json({{"description", "top"},
                                               {"base", c.base},
                                               {"gpus", json::array({{{"like", "c4.json"}}})}})
                                             .dump());
        const SimResult check = RunCommand({ToolPath("gpusim"), "check", top});
        if (c.accepted) {
            EXPECT_EQ(check.exitCode, 0) << check.err;
        } else {
            EXPECT_EQ(check.exitCode, 1);
            EXPECT_THAT(check.err, HasSubstr("base: expected at most 8 base profiles"));
        }
    }
}

// True when `text` is UTF-8 throughout, as nlohmann's writer judges it.
bool IsUtf8(const std::string& text) {
    try {
        // With its default settings the writer throws a type_error at the first byte sequence that
        // is not UTF-8. The written text itself is not needed.
        json(text).dump();
        return true;
    } catch (const json::type_error&) {
        return false;
    }
}

// `count` PCI devices at distinct addresses.
json ManyPciDevices(size_t count) {
    json devices = json::array();
    for (size_t i = 0; i < count; ++i) {
        // Wide enough for the 12 characters of an address and the terminator.
        char address[16];
        // The bits of the index are the address: the lowest three are the function, the next five
        // the device, the next eight the bus. Index 1023 gives 0000:03:1f.7. Up to 65536 devices
        // this repeats no address, so the duplicate check does not hide the limit on their number.
        std::snprintf(address, sizeof address, "0000:%02zx:%02zx.%zu", (i >> 8) & 0xff,
                      (i >> 3) & 0x1f, i & 7);
        devices.push_back({{"address", address},
                           {"vendor", "0x8086"},
                           {"device", "0x1234"},
                           {"class", "0x020000"}});
    }
    return devices;
}

// Each bad file must end in a short message and the usual exit code, whatever its type, size or
// nesting. A reader that blocks on the FIFO or recurses without a bound would hang or crash here
// instead.
TEST(SimulatorProfiles, HostileProfilesAreRefusedWithoutHangingOrCrashing) {
    const std::string dir = FreshDir("hostile");
    ASSERT_FALSE(dir.empty());
    const std::string ampere = BundledProfile("ampere-ga102").dump();
    const std::string fifo = dir + "/fifo.json";
    // Nobody opens the other end. Opening a FIFO for reading normally waits for a writer, so its
    // type has to be looked at without waiting.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string unreadable = WriteText(dir + "/unreadable.json", ampere);
    ::chmod(unreadable.c_str(), 0);
    // Mode 0 does not stop root from reading, so under root the file would simply be accepted.
    const bool root = ::geteuid() == 0;  // reads any file: no unreadable case
    // nested("[", "]", 2) gives [[1]]. It is built as text because a value nested this deep should
    // not have to pass through the test's own JSON library.
    auto nested = [](const std::string& open, const std::string& close, size_t levels) {
        std::string text;
        for (size_t i = 0; i < levels; ++i) text += open;
        text += "1";
        for (size_t i = 0; i < levels; ++i) text += close;
        return text;
    };
    // Replaces the top-level field `key` of ampere-ga102 with raw JSON text.
    auto withField = [&](const std::string& key, const std::string& raw) {
        // The field first gets a marker, which is then replaced in the written text. The raw text
        // may thus be something a JSON value cannot hold, such as 1e500. A key that is not in the
        // profile is added.
        json profile = json::parse(ampere);
        profile[key] = "@@";
        std::string text = profile.dump();
        // The 4 characters replaced are the marker with its quotes, so the raw text stands as a
        // value of its own and not inside a string.
        text.replace(text.find("\"@@\""), 4, raw);
        return text;
    };
    // 1048576 characters. This is below the 8 MiB limit on the file, so the messages about long
    // keys and texts are reached; the size case uses 9 MiB.
    const std::string megabyte(1 << 20, 'a');
    struct Case {
        const char* name;
        std::string path;
        // Empty for a file that must be accepted: limits are tested from both sides, as with 1024
        // PCI devices, which pass, and 40000, which do not.
        std::string expected;  // after "PATH: "
    };
    std::vector<Case> cases = {
        {"a directory", dir, "(file): expected a regular file, got a directory"},
        {"a FIFO, which must not block the reader", fifo,
         "(file): expected a regular file, got a FIFO"},
        {"a device", "/dev/zero", "(file): expected a regular file, got a device"},
        {"no such file", dir + "/none.json",
         "(file): expected a readable file: No such file or directory"},
        {"nesting 100000 deep in a known field",
         WriteText(dir + "/deep-known.json", withField("gpus", nested("[", "]", 100000))),
         "gpus[0][0][0]"},
        {"nesting 100000 deep in an unknown field",
         WriteText(dir + "/deep-unknown.json", withField("zzz", nested("{\"k\": ", "}", 100000))),
         "zzz.k.k.k"},
        {"nesting without an end", WriteText(dir + "/deep-open.json", std::string(100000, '[')),
         "[0][0][0]"},
        {"an integer beyond 64 bits",
         WriteText(dir + "/huge.json", withField("chassis_type", "184467440737095516150")),
         "chassis_type: expected an integer from 1 to 36, got 1.844674407370955e+20"},
        {"the largest 64-bit unsigned integer",
         WriteText(dir + "/u64.json", withField("chassis_type", "18446744073709551615")),
         "chassis_type: expected an integer from 1 to 36, got 18446744073709551615"},
        {"a count beyond the call's type",
         WriteText(dir + "/count.json",
                   withField("faults", R"([{"call": "nvEncGetEncodeGUIDs", "kind": "count",
                                            "value": 4294967296}])")),
         "faults[0].value: expected an integer from 0 to 4294967295, got 4294967296"},
        {"a megabyte-long key", WriteText(dir + "/long-key.json", withField(megabyte, "1")),
         std::string(57, 'a') + "...: unknown field"},
        {"a megabyte-long text",
         WriteText(dir + "/long-text.json", withField("description", "\"" + megabyte + "\"")), ""},
        {"a syntax error",
         WriteText(dir + "/syntax.json", "{\n  \"description\": \"x\",\n  oops\n}"),
         "(syntax): not valid JSON: parse error at line 3, column 3"},
        {"a megabyte-long text where a short one belongs",
         WriteText(dir + "/long-vendor.json",
                   withField("pci", R"([{"address": "0000:01:00.0", "vendor": ")" + megabyte +
                                        R"(", "device": "0x2206", "class": "0x030000"}])")),
         "pci[0].vendor: expected 4 lower-case hex digits after 0x such as \"0x10de\", got \"" +
             std::string(57, 'a') + "...\""},
        {"a number beyond double's range",
         WriteText(dir + "/overflow.json", withField("description", "1e500")),
         "description: expected a value a profile can hold: number overflow parsing '1e500'"},
        {"a number beyond double's range inside an array",
         WriteText(dir + "/overflow-array.json", withField("zzz", "[1, {\"k\": 2}, -1e999]")),
         "zzz[2]: expected a value a profile can hold"},
        {"more PCI devices than any machine has",
         WriteText(dir + "/many-pci.json", withField("pci", ManyPciDevices(40000).dump())),
         "pci: expected at most 1024 PCI devices, got 40000"},
        {"as many PCI devices as a profile may have, which is no mistake",
         WriteText(dir + "/most-pci.json", withField("pci", ManyPciDevices(1024).dump())), ""},
        {"more GPUs than any machine has",
         WriteText(dir + "/many-gpus.json",
                   withField("gpus",
                             json(std::vector<json>(257, json::parse(ampere)["gpus"][0])).dump())),
         "gpus: expected at most 256 GPUs, got 257"},
        {"a file beyond the size a profile may have",
         WriteText(dir + "/huge-file.json",
                   withField("description", "\"" + std::string(9 << 20, 'a') + "\"")),
         "(file): expected a file of at most 8 MiB, got a larger one"},
        {"a latency for a call the simulator does not model",
         WriteText(dir + "/latency.json", withField("latency_repeat_ms", R"({"cuMemAlloc": 1})")),
         "latency_repeat_ms.cuMemAlloc: expected the name of an entry point the simulator models"},
    };
    if (!root)
        cases.push_back({"an unreadable file", unreadable,
                         "(file): expected a readable file: Permission denied"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SimResult check = RunCommand({ToolPath("gpusim"), "check", c.path});
        if (c.expected.empty()) {
            // A long description, or the most PCI devices, is no mistake.
            EXPECT_EQ(check.exitCode, 0) << check.err.substr(0, 300);
            continue;
        }
        EXPECT_EQ(check.exitCode, 1);
        EXPECT_THAT(check.err, HasSubstr(c.path + ": " + c.expected)) << check.err.substr(0, 300);
        // The inputs run to megabytes. Long keys and texts appear as 57 characters and three dots,
        // 60 in all, so the whole message stays short whatever the profile holds.
        EXPECT_LT(check.err.size(), 600u) << "messages quote a bounded prefix";
        const SimResult run = RunUnderSim(c.path, {"true"});
        EXPECT_EQ(run.exitCode, 125) << run.err.substr(0, 300);
    }
    // Fractions of a millisecond and repeat latencies are no mistake either.
    const std::string latencies =
        WriteText(dir + "/latencies.json",
                  withField("latency_ms", R"({"cuInit": 0.2, "nvEncGetEncodeCaps": 0.05})")
                      .insert(1, R"("latency_repeat_ms": {"cuInit": 0.01}, )"));
    // The second latency field was inserted as text at index 1, right behind the document's
    // opening brace, hence the comma at its end.
    const SimResult check = RunCommand({ToolPath("gpusim"), "check", latencies});
    EXPECT_EQ(check.exitCode, 0) << check.err;

    // What the messages quote of the profile is UTF-8, cut between characters.
    const std::string euros = [] {
        std::string text;
        // Each of these characters takes three bytes, so a cut counted in bytes could fall inside
        // one. 200 of them are 600 bytes.
        for (int i = 0; i < 200; ++i) text += "\xe2\x82\xac";  // U+20AC
        return text;
    }();
    // The expected cut is 57 * 3 = 171 bytes, that is 57 whole characters: the limit counts
    // characters, as it does for plain letters.
    const struct {
        const char* name;
        std::string text;
        std::string expected;
    } quoting[] = {
        {"bytes that are no UTF-8 where the parser stops", "{\"description\": \"\xff\xfe\"}",
         "(syntax): not valid JSON"},
        {"a long run of three-byte characters where the parser stops",
         "{\"description\": \"" + euros + "\x01\"}", "(syntax): not valid JSON"},
        {"a long key of three-byte characters", withField(euros, "1"),
         std::string(euros, 0, 57 * 3) + "...: unknown field"},
        {"a text cut inside its characters",
         withField("pci", R"([{"address": ")" + euros + R"("}])"),
         "pci[0].address: expected a PCI address such as \"0000:01:00.0\", got \"" +
             std::string(euros, 0, 57 * 3) + "...\""},
    };
    for (const auto& c : quoting) {
        SCOPED_TRACE(c.name);
        const std::string path = WriteText(dir + "/quoting.json", c.text);
        const SimResult refused = RunCommand({ToolPath("gpusim"), "check", path});
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_THAT(refused.err, HasSubstr(path + ": " + c.expected));
        // Checked on the complete message, because the JSON parser's own error text may repeat
        // bytes of the file.
        EXPECT_TRUE(IsUtf8(refused.err)) << refused.err;
    }
}

// A driver has nowhere to report a bad profile, so the fakes answer like one that found no working
// hardware and leave the reason in the journal. The launcher would refuse this file with 125,
// which is why the client is started without it.
TEST(SimulatorProfiles, FakesFailLikeABrokenDriverWithABadProfile) {
    // In a folder of its own: builds of other types may run this test at the same time.
    const std::string dir = FreshDir("broken");
    const std::string path = dir + "/gpusim-broken.json";
    // The array of GPUs is opened and not closed, which is a syntax error and so fails before any
    // field is looked at.
    std::ofstream(path) << "{\"description\": \"broken\", \"pci\": [], \"gpus\": [}\n";
    const std::string journal = dir + "/gpusim-broken.journal";
    std::remove(journal.c_str());
    // Without the launcher: the fakes on LD_LIBRARY_PATH, the profile named directly.
    const std::map<std::string, std::string> env = {{"LD_LIBRARY_PATH", SimLibraryDir()},
                                                    {"GPUSIM_PROFILE", path},
                                                    {"GPUSIM_JOURNAL", journal}};
    const SimResult devices = RunCommand({ToolPath("gpusim_client"), "devices"}, env);
    // The client itself must run to its end: a broken profile is an error code from cuInit, not a
    // crash or an exit from inside the library.
    ASSERT_EQ(devices.exitCode, 0) << devices.err;
    EXPECT_EQ(json::parse(devices.out)["cuInit"], kCudaNoDevice);
    EXPECT_EQ(devices.err, "") << "the fakes never print";
    // NVML reports the same bad profile in its own way, as a driver that is not loaded.
    const SimResult nvml = RunCommand({ToolPath("gpusim_client"), "nvml"}, env);
    EXPECT_EQ(json::parse(nvml.out)["init"], kNvmlDriverNotLoaded);
    std::ifstream in(journal);
    std::stringstream text;
    text << in.rdbuf();
    SimResult parsed;
    // Without the launcher nothing has parsed the journal for us, so its text is read and put into
    // an otherwise empty result.
    ParseJournal(text.str(), parsed);
    const auto errors = parsed.Calls("profile-error");
    ASSERT_FALSE(errors.empty());
    EXPECT_THAT(errors[0].args.at("message"), HasSubstr(path + ": (syntax): not valid JSON"));
    std::remove(journal.c_str());
    std::remove(path.c_str());
}

// Compares the listing with the names the test support finds, and lets gpusim validate all of
// them.
TEST(SimulatorProfiles, EveryBundledProfileIsListedAndValid) {
    const SimResult list = RunCommand({ToolPath("gpusim"), "list"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    const auto names = BundledProfileNames();
    // A lower bound that catches a profile folder that was not found or is nearly empty; the loop
    // below would pass over no names at all.
    EXPECT_GE(names.size(), 20u);
    std::vector<std::string> command = {ToolPath("gpusim"), "check"};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const std::string description = BundledProfile(name).at("description");
        EXPECT_THAT(list.out, HasSubstr(description));
        // All names go into one command, so a single exit code covers them and the message names
        // the file at fault.
        command.push_back(name);
    }
    const SimResult check = RunCommand(command);
    EXPECT_EQ(check.exitCode, 0) << check.err;
}

// Takes the example out of the documentation and uses it as it stands, so that a change to the
// profile format cannot leave the documented text behind.
TEST(SimulatorDocs, TheDocumentedCompleteProfileIsValidAndAnswers) {
    std::ifstream in(std::string(ZENTHO_SOURCE_DIR) + "/docs/simulator.md");
    std::stringstream text;
    text << in.rdbuf();
    const std::string doc = text.str();
    const size_t section = doc.find("### A complete profile");
    ASSERT_NE(section, std::string::npos);
    // Searched from the heading on, since earlier sections may hold JSON blocks of their own.
    const size_t start = doc.find("```json\n", section);
    // The opening fence with its language name and newline is 8 characters long. Searching behind
    // it keeps that fence from being found as the closing one.
    const size_t end = doc.find("```\n", start + 8);
    ASSERT_NE(start, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    // The text between the fences, without either. A parse error throws here and fails the case.
    const json profile = json::parse(doc.substr(start + 8, end - start - 8));
    const std::string path = WriteTempProfile(profile);
    const SimResult check = RunCommand({ToolPath("gpusim"), "check", path});
    EXPECT_EQ(check.exitCode, 0) << check.err;
    const ClientRun run = Client(path, {"nvml"});
    ASSERT_EQ(run.sim.exitCode, 0) << run.sim.err;
    EXPECT_EQ(run.out["names"][0], profile["gpus"][0]["name"]);
    EXPECT_EQ(run.out["driver"], profile["nvml"]["driver_version"]);
}

// The script prints the temporary root first and then what a program would find there, and ends
// with a status of its own. The launcher has to hand through both the output and the 7.
TEST(SimulatorLauncher, BuildsTheMachineRunsTheCommandAndCleansUp) {
    const SimResult run = RunUnderSim(
        "turing-tu117-laptop",
        {"sh", "-c",
         "d=$ZENTHO_FSROOT/sys/bus/pci/devices/0000:01:00.0; echo $ZENTHO_FSROOT; "
         "cat $d/class $d/vendor $d/device $ZENTHO_FSROOT/sys/class/dmi/id/chassis_type; "
         "ls ${LD_LIBRARY_PATH%%:*}; echo $GPUSIM_PROFILE; exit 7"});
    EXPECT_EQ(run.exitCode, 7);
    std::istringstream out(run.out);
    std::string root, line;
    std::getline(out, root);
    // Everything after the root, in the order of the script: class, vendor, device, chassis type,
    // the sorted listing of the library folder, and the profile's path.
    std::vector<std::string> rest;
    while (std::getline(out, line)) rest.push_back(line);
    EXPECT_THAT(rest, ::testing::ElementsAre("0x030200", "0x10de", "0x1f9d", "10", "libcuda.so.1",
                                             "libgpusim-core.so", "libnvcuvid.so.1",
                                             "libnvidia-encode.so.1", "libnvidia-ml.so.1",
                                             ::testing::EndsWith("/turing-tu117-laptop.json")));
    struct stat st;
    // The folder existed while the command ran, as the lines above prove, and must be gone once
    // gpusim has returned.
    EXPECT_NE(::stat(root.c_str(), &st), 0) << "the temporary machine is removed";

    const SimResult none = RunUnderSim("no-nvidia", {"sh", "-c", "ls ${LD_LIBRARY_PATH%%:*}"});
    // The fakes' common library is there even on a machine without a GPU; only the driver's
    // libraries follow the profile.
    EXPECT_EQ(none.out, "libgpusim-core.so\n") << "a missing library is missing";

    // Which entry points a library exports is settled when it is built, so a profile that lacks
    // one is served by linking another build of the library.
    const SimResult variant = RunUnderSim(
        "fail-nvdec-no-caps", {"sh", "-c", "readlink ${LD_LIBRARY_PATH%%:*}/libnvcuvid.so.1"});
    EXPECT_THAT(variant.out, HasSubstr("variants/no-decoder-caps/libnvcuvid.so.1"));

    // The shell kills itself, and gpusim reports it as a shell would, with 128 plus the signal's
    // number. The codes below tell the other failures apart: 125 for a profile that cannot be
    // used, 2 for a wrong command line, 127 for a command that cannot be found.
    EXPECT_EQ(RunUnderSim("ampere-ga102", {"sh", "-c", "kill -SEGV $$"}).exitCode, 128 + SIGSEGV);
    const SimResult missing = RunUnderSim("no-such-profile", {"true"});
    EXPECT_EQ(missing.exitCode, 125);
    EXPECT_THAT(missing.err, HasSubstr("no bundled profile named 'no-such-profile'"));
    EXPECT_EQ(RunCommand({ToolPath("gpusim"), "run", "ampere-ga102"}).exitCode, 2);
    EXPECT_EQ(RunUnderSim("ampere-ga102", {"/nonexistent/command"}).exitCode, 127);
}

// Run without the helper, because the words of the command line are what is being tested.
TEST(SimulatorLauncher, KeepGoesBeforeOrAfterTheProfileAndTheCommandAfterDashes) {
    struct Case {
        const char* name;
        std::vector<std::string> words;  // after "gpusim run"
        int status;
        // Empty means that gpusim must print nothing, which is stricter than not looking at it.
        std::string err;  // a part of what gpusim says
    };
    const std::string show = "echo $ZENTHO_FSROOT";
    const Case cases[] = {
        {"--keep before the profile",
         {"--keep", "ampere-ga102", "--", "sh", "-c", show},
         0,
         "gpusim: machine kept in "},
        {"--keep after the profile",
         {"ampere-ga102", "--keep", "--", "sh", "-c", show},
         0,
         "gpusim: machine kept in "},
        {"no --keep", {"ampere-ga102", "--", "sh", "-c", show}, 0, ""},
        {"a command without --",
         {"ampere-ga102", "nvprobe"},
         2,
         "gpusim: missing -- before the command 'nvprobe'"},
        {"no profile", {"--keep", "--", "true"}, 2, "gpusim: run needs a PROFILE"},
        {"an unknown option",
         {"ampere-ga102", "--kept", "--", "true"},
         2,
         "gpusim: unknown option '--kept'"},
        {"nothing after --", {"ampere-ga102", "--"}, 2, "gpusim: run needs '--' and a command"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> command = {ToolPath("gpusim"), "run"};
        command.insert(command.end(), c.words.begin(), c.words.end());
        const SimResult run = RunCommand(command);
        EXPECT_EQ(run.exitCode, c.status) << run.err;
        if (c.err.empty()) {
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_THAT(run.err, HasSubstr(c.err));
        }
        // A refused command line builds no machine, so there is no root to look for.
        if (c.status != 0)
            continue;
        // The command's only output line is the root, without its newline.
        const std::string root = run.out.substr(0, run.out.find('\n'));
        ASSERT_FALSE(root.empty());
        // Among the rows that succeed, only those with --keep expect a message, so the message
        // tells which machines should remain.
        const bool kept = !c.err.empty();
        // A file inside the machine is tested and not only its folder, so a kept machine has to be
        // kept with its contents.
        EXPECT_EQ(std::filesystem::exists(root + "/sys/class/dmi/id/chassis_type"), kept);
        if (kept) {
            EXPECT_THAT(run.err, HasSubstr(root));
            // gpusim leaves a kept machine to its user, here the test.
            std::filesystem::remove_all(root);
        }
    }
}

TEST(SimulatorLauncher, CompletionHandsTheCommandAfterDashesToItsOwnCompletion) {
    // Completes the last of the words (after "gpusim"), with gpusim's and nvprobe's
    // completions loaded and a command of a word list's.
    auto complete = [](const std::vector<std::string>& words) {
        // The word "_" fills $0, so $1 and $2 are the two completion files, and after `shift 2`
        // the remaining words are the command line to complete. The cursor is on the last of them:
        // for "gpusim run ampere-ga1" there are three words and COMP_CWORD is 2.
        std::vector<std::string> command = {
            "bash",
            "-c",
            "source \"$1\"; source \"$2\"; complete -W 'alpha beta' wordy; shift 2;"
            " COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _gpusim; echo \"${COMPREPLY[*]}\"",
            "_",
            std::string(ZENTHO_SOURCE_DIR) + "/tools/completion/gpusim",
            std::string(ZENTHO_SOURCE_DIR) + "/tools/completion/nvprobe",
            ToolPath("gpusim")};
        command.insert(command.end(), words.begin(), words.end());
        const SimResult run = RunCommand(command);
        EXPECT_EQ(run.err, "");
        // Several offers are printed on one line with blanks between them, which is how the rows
        // below write them.
        return run.out.substr(0, run.out.find('\n'));
    };
    struct Case {
        const char* name;
        std::vector<std::string> words;
        // The complete answer, compared for equality, so an extra offer fails a row too.
        std::string offered;
    } cases[] = {
        {"a profile after run", {"run", "ampere-ga1"}, "ampere-ga100-datacenter ampere-ga102"},
        {"a profile after --keep",
         {"run", "--keep", "ampere-ga1"},
         "ampere-ga100-datacenter ampere-ga102"},
        {"--keep after the profile", {"run", "ampere-ga102", "--k"}, "--keep"},
        {"the command's own options", {"run", "ampere-ga102", "--", "nvprobe", "--j"}, "--json"},
        {"the command's own values",
         {"run", "--keep", "ampere-ga102", "--", "nvprobe", "--require", "enc"},
         "encoder"},
        {"a word list's command", {"run", "ampere-ga102", "--keep", "--", "wordy", "al"}, "alpha"},
        {"a command without a completion: files",
         {"run", "ampere-ga102", "--", "no-such-command",
          std::string(ZENTHO_SOURCE_DIR) + "/tools/completion/gpu"},
         std::string(ZENTHO_SOURCE_DIR) + "/tools/completion/gpusim"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(complete(c.words), c.offered);
    }
}

// A FIFO would block a writer until somebody reads. The launcher refuses such a journal; the
// fakes, which have nobody to tell, must go on answering without it.
TEST(SimulatorJournal, AJournalThatIsNoRegularFileNeitherBlocksNorTakesLines) {
    const std::string dir = FreshDir("journal");
    ASSERT_FALSE(dir.empty());
    const std::string fifo = dir + "/journal.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const SimResult refused = RunCommand({ToolPath("gpusim"), "run", "ampere-ga102", "--", "true"},
                                         {{"GPUSIM_JOURNAL", fifo}});
    // Refused before the command starts, with the same status as a bad profile.
    EXPECT_EQ(refused.exitCode, 125);
    EXPECT_THAT(refused.err,
                HasSubstr("GPUSIM_JOURNAL: expected a regular file or a new one, got " + fifo));
    // The fakes on their own, with nobody reading the FIFO, then with a reader.
    const std::map<std::string, std::string> env = {
        {"LD_LIBRARY_PATH", SimLibraryDir()},
        {"GPUSIM_PROFILE", WriteTempProfile(BundledProfile("ampere-ga102"))},
        {"GPUSIM_JOURNAL", fifo}};
    const SimResult alone = RunCommand({ToolPath("gpusim_client"), "devices"}, env);
    // No reader is present here. A plain open for writing would wait for one, so a normal exit
    // shows that the fakes did not do that.
    ASSERT_EQ(alone.exitCode, 0) << alone.err;
    EXPECT_EQ(json::parse(alone.out)["cuInit"], 0);
    // O_NONBLOCK lets the open return at once although there is no writer yet. From here on the
    // fakes could write into the FIFO if they tried.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const SimResult read = RunCommand({ToolPath("gpusim_client"), "devices"}, env);
    EXPECT_EQ(read.exitCode, 0) << read.err;
    char buffer[64];
    // With the client gone and the FIFO empty, read gives 0. Any line written while the reader was
    // open would still be waiting and give more than 0.
    EXPECT_LE(::read(reader, buffer, sizeof buffer), 0) << "no journal line went into the FIFO";
    ::close(reader);
    // A journal that does not exist yet is made.
    const std::string fresh = dir + "/fresh.journal";
    EXPECT_EQ(RunCommand({ToolPath("gpusim"), "run", "ampere-ga102", "--",
                          ToolPath("gpusim_client"), "devices"},
                         {{"GPUSIM_JOURNAL", fresh}})
                  .exitCode,
              0);
    // The refusal is about the type of file only: a path that does not exist yet is made and gets
    // lines.
    EXPECT_TRUE(std::filesystem::file_size(fresh) > 0);
}

// The script prints each function's address and the last part of its driver link. It also follows
// the link, so one that leads nowhere prints "dangling" and cannot pass as a right name.
TEST(SimulatorLauncher, EachPciFunctionIsLinkedToItsBoundDriverAsSysfsLinksIt) {
    // Where sysfs points each function's `driver` link, by name; "-" for no link.
    const std::string script =
        "for d in $ZENTHO_FSROOT/sys/bus/pci/devices/*; do"
        "  if [ -L $d/driver ]; then"
        "    t=$(readlink $d/driver); [ -d $d/driver ] || t=dangling;"
        "  else t=-; fi;"
        "  echo ${d##*/} ${t##*/};"
        "done";
    // A machine whose second board is handed to a virtual machine and which also has an Intel
    // display with a driver of its own.
    json vfio = BundledProfile("multi-2gpu");
    vfio["pci"][1]["driver"] = "vfio-pci";  // the RTX 3080, handed to a virtual machine
    // Appended last, yet expected first in the output, because the shell expands the pattern in
    // sorted order.
    vfio["pci"].push_back({{"address", "0000:00:02.0"},
                           {"vendor", "0x8086"},
                           {"device", "0x3e92"},
                           {"class", "0x030000"},
                           {"driver", "i915"}});
    // A GPU must sit on a function bound to nvidia, so the profile would be refused with the entry
    // left in. The PCI function itself stays and is still listed.
    vfio["gpus"].erase(1);
    const struct {
        const char* name;
        std::string profile;
        // The exact output, with a newline after each function, so that a function too many or too
        // few is noticed as well.
        const char* links;
    } rows[] = {
        {"the module loaded: nvidia on NVIDIA's display functions only", "ampere-ga102",
         "0000:00:02.0 -\n0000:01:00.0 nvidia\n"},
        {"no module, no link", "fail-nvml", "0000:00:02.0 -\n0000:01:00.0 -\n"},
        {"the profile's drivers", WriteTempProfile(vfio),
         "0000:00:02.0 i915\n0000:01:00.0 nvidia\n0000:02:00.0 vfio-pci\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const SimResult run = RunUnderSim(row.profile, {"sh", "-c", script});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out, row.links);
    }
}

// The version file belongs to the kernel module and not to the libraries. It is there when only
// the CUDA library is missing, and absent on the machine without a GPU and on the one where NVML
// finds no driver.
TEST(SimulatorLauncher, KernelModuleVersionFileOnlyWhereTheModuleWouldLoad) {
    const struct {
        const char* profile;
        const char* version;  // nullptr: no version file
    } rows[] = {
        {"ampere-ga102", "535.104.05"},
        {"driver-461-09", "461.09"},
        {"fail-cuda-missing", "535.104.05"},
        {"fail-nvml", nullptr},
        {"no-nvidia", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.profile);
        const SimResult run =
            RunUnderSim(row.profile, {"sh", "-c", "cat $ZENTHO_FSROOT/proc/driver/nvidia/version"});
        // `cat` fails on a file that does not exist, so a non-zero status is the expected result
        // for these rows.
        if (!row.version) {
            EXPECT_NE(run.exitCode, 0) << run.out;
            continue;
        }
        ASSERT_EQ(run.exitCode, 0) << run.err;
        // Two blanks stand before and after the version, as in the driver's own file. The second
        // pair also ends the number, so 535.104.05 cannot match a longer one that begins the same
        // way.
        EXPECT_THAT(run.out,
                    ::testing::StartsWith("NVRM version: NVIDIA UNIX x86_64 Kernel Module  " +
                                          std::string(row.version) + "  "));
    }
}

}  // namespace
}  // namespace Zentho::Test
