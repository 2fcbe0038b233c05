// nvprobe's diagnosis on every bundled machine, read as a support engineer reads it: the
// summary's lines, the answers and the reasons never contradict each other, and the
// machines with a known trouble get the reason that names it.

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/Machines.h"
#include "support/SimRunner.h"

namespace Zentho::Test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// The summary's lines, without the heading; continuation lines stay lines of their own.
struct Summary {
    std::vector<std::string> lines;

    // The value of the line labelled `label` ("Works"), "" when there is none.
    std::string Value(const std::string& label) const {
        const std::string prefix = "  " + label + ":";
        for (const auto& line : lines) {
            if (line.rfind(prefix, 0) == 0) {
                const size_t start = line.find_first_not_of(' ', prefix.size());
                return start == std::string::npos ? "" : line.substr(start);
            }
        }
        return "";
    }
    bool Has(const std::string& label) const {
        const std::string prefix = "  " + label + ":";
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
    }
    std::string Text() const {
        std::string text;
        for (const auto& line : lines) text += line + "\n";
        return text;
    }
};

Summary ReadSummary(const std::string& out) {
    Summary summary;
    std::istringstream in(out.substr(out.find("\nSummary\n") + 9));
    for (std::string line; std::getline(in, line);) summary.lines.push_back(line);
    return summary;
}

struct Report {
    json answers;
    Summary summary;
    std::string text;  // the whole default text output
};

Report Probe(const std::string& profile) {
    const SimResult jsonRun =
        RunUnderSim(profile, {"env", "-u", "CUDA_VISIBLE_DEVICES", ToolPath("nvprobe"), "--json"});
    EXPECT_EQ(jsonRun.exitCode, 0) << jsonRun.err;
    const SimResult textRun =
        RunUnderSim(profile, {"env", "-u", "CUDA_VISIBLE_DEVICES", ToolPath("nvprobe")});
    EXPECT_EQ(textRun.exitCode, 0) << textRun.err;
    return {json::parse(jsonRun.out), ReadSummary(textRun.out), textRun.out};
}

std::string Code(const json& answers, const char* reason) {
    const json& reasons = answers.at("reasons");
    return reasons.contains(reason) ? reasons[reason].at("code").get<std::string>() : "";
}

void ExpectAgreement(const Report& r) {
    const json& a = r.answers;
    const json& reasons = a.at("reasons");
    const std::string works = r.summary.Value("Works");

    // Each capability's answer, its reason and the summary's "Works" line say the same.
    EXPECT_EQ(reasons.contains("acceleration"), !a["acceleration_available"].get<bool>());
    EXPECT_EQ(reasons.contains("encoder"), !a["encoder_available"].get<bool>());
    EXPECT_EQ(reasons.contains("decoder"), !a["decoder_available"].get<bool>());
    EXPECT_EQ(works.find("NVENC encodes") != std::string::npos, a["encoder_available"].get<bool>())
        << works;
    EXPECT_EQ(works.find("NVDEC decodes") != std::string::npos, a["decoder_available"].get<bool>())
        << works;
    EXPECT_EQ(works.rfind("CUDA", 0) == 0, !reasons.contains("cuda")) << works;
    EXPECT_EQ(r.summary.Value("Acceleration").rfind("available", 0) == 0,
              a["acceleration_available"].get<bool>());

    // CUDA cannot work where acceleration is not available, nor where it did not initialise.
    if (reasons.contains("acceleration")) {
        EXPECT_EQ(Code(a, "cuda"), Code(a, "acceleration"));
    }
    if (a["acceleration_disabled_by_driver"].get<bool>()) {
        EXPECT_EQ(Code(a, "cuda"), "cuda_init_failed");
    }
    if (!reasons.contains("cuda")) {
        EXPECT_TRUE(a["acceleration_available"].get<bool>());
        EXPECT_FALSE(a["acceleration_disabled_by_driver"].get<bool>());
    }

    // Every reason is in the summary, in its own words or as CUDA's.
    const std::string summary = r.summary.Text();
    for (const auto& [capability, reason] : reasons.items()) {
        SCOPED_TRACE(capability);
        if (capability != "acceleration" && capability != "cuda" &&
            reason["code"] == Code(a, "cuda")) {
            EXPECT_THAT(summary, HasSubstr("not without CUDA (above)"));
        } else {
            EXPECT_THAT(summary, HasSubstr(reason["text"].get<std::string>()));
        }
    }
    if (reasons.empty()) {
        EXPECT_FALSE(r.summary.Has("Does not work"));
    }

    // The known-bad answer has a line of its own, and no other says "driver update".
    EXPECT_EQ(r.summary.Value("Known-bad driver").rfind("yes", 0) == 0,
              a["need_to_update"].get<bool>());
    EXPECT_FALSE(r.summary.Has("Driver update"));

    // The chosen GPU's line names the device the answers chose, or says why none was.
    const json& devices = a["cuda_devices"];
    const auto chosen = std::find_if(devices.begin(), devices.end(),
                                     [](const json& d) { return d["chosen"].get<bool>(); });
    const std::string chosenLine = r.summary.Value("Chosen GPU");
    if (chosen != devices.end()) {
        EXPECT_EQ((*chosen)["ordinal"], a["gpu_index"]);
        EXPECT_EQ(chosenLine.rfind("CUDA device " + (*chosen)["ordinal"].dump(), 0), 0u)
            << chosenLine;
    } else {
        EXPECT_EQ(chosenLine.rfind("none", 0), 0u) << chosenLine;
        // Devices scored without a winner: the choice failed, and says why.
        EXPECT_EQ(reasons.contains("device"), !devices.empty());
    }
    // Every scored device is named, with its PCI bus id, unless the driver refused that.
    if (!reasons.contains("device")) {
        for (const auto& d : devices) {
            EXPECT_FALSE(d["name"].is_null()) << d;
            EXPECT_FALSE(d["pci_bus_id"].is_null()) << d;
        }
    }

    // The versions as fields agree with each other.
    if (!a["cuda_driver_api_version"].is_null()) {
        const int v = a["cuda_driver_api_version"];
        EXPECT_EQ(a["cuda_version"],
                  std::to_string(v / 1000) + "." + std::to_string(v % 1000 / 10));
        EXPECT_THAT(r.summary.Value("Driver offers"),
                    HasSubstr("CUDA " + a["cuda_version"].get<std::string>()));
    }
    if (!a["nvenc_api_version"].is_null()) {
        EXPECT_THAT(r.summary.Value("Driver offers"),
                    HasSubstr("NVENC API " + a["nvenc_api_version"].get<std::string>()));
    }

    // What became of CUDA_VISIBLE_DEVICES: the probe's values, told from the host's.
    const json& tried = a["cuda_visible_devices_tried"];
    EXPECT_EQ(a["cuda_visible_devices_at_start"], nullptr);  // the runs unset it
    if (tried.empty()) {
        EXPECT_EQ(a["cuda_visible_devices"], nullptr);
        EXPECT_FALSE(r.summary.Has("CUDA_VISIBLE_DEVICES"));
    } else {
        EXPECT_EQ(a["cuda_visible_devices"], tried.back());
        const std::string line = r.summary.Value("CUDA_VISIBLE_DEVICES");
        EXPECT_THAT(line, HasSubstr("set by the probe (it was unset"));
        for (const auto& value : tried) EXPECT_THAT(line, HasSubstr(value.get<std::string>()));
    }

    // A fault inside the driver is named wherever the log shows one.
    bool faulted = false;
    for (const auto& record : a["log"])
        faulted =
            faulted || record["text"].get<std::string>().find("SEH exception") != std::string::npos;
    EXPECT_EQ(reasons.contains("driver"), faulted);

    // The default text view is the summary alone: no log record before it.
    EXPECT_EQ(r.text.rfind("\nSummary\n", 0), 0u) << r.text.substr(0, 200);
}

// No line of the summary reads as the opposite of another: the library's acceleration
// answer beside what works, an engine's line beside Works, a device that "does not" beside
// its own line saying it was only refused, a device line without its reason.
void ExpectNoContradiction(const Report& r) {
    const std::string works = r.summary.Value("Works");
    const std::string acceleration = r.summary.Value("Acceleration");
    if (acceleration.rfind("available", 0) == 0) {
        EXPECT_TRUE(works.rfind("CUDA", 0) == 0 ||
                    acceleration.find("CUDA itself does not work") != std::string::npos)
            << acceleration << " beside Works: " << works;
    } else {
        EXPECT_TRUE(works == "nothing" || acceleration.find("still work") != std::string::npos)
            << acceleration << " beside Works: " << works;
    }
    EXPECT_EQ(r.summary.Value("NVENC encodes").rfind("nothing", 0) == 0,
              works.find("NVENC encodes") == std::string::npos);
    EXPECT_EQ(r.summary.Value("NVDEC decodes").rfind("nothing", 0) == 0,
              works.find("NVDEC decodes") == std::string::npos);
    // Each CUDA device's line says why it encodes or decodes nothing.
    static const std::regex nothing("(encodes|decodes) nothing(?! \\()");
    std::map<std::string, std::string> deviceLines;  // ordinal -> line
    for (const auto& line : r.summary.lines) {
        static const std::regex device("^    ([0-9]+)  .*");
        std::smatch m;
        if (std::regex_match(line, m, device)) {
            deviceLines[m[1]] = line;
            EXPECT_FALSE(std::regex_search(line, nothing)) << line;
        }
    }
    // "device N does not" only for a device that the driver did not merely refuse.
    static const std::regex doesNot("and device ([0-9]+) does not\\)");
    const std::string chosen = r.summary.Value("Chosen GPU");
    std::smatch m;
    if (std::regex_search(chosen, m, doesNot)) {
        const std::string line = deviceLines[m[1]];
        EXPECT_THAT(line, Not(HasSubstr("was refused"))) << chosen;
        EXPECT_THAT(line, Not(HasSubstr("got no CUDA context"))) << chosen;
    }
}

TEST(NvprobeDiagnosis, SummaryAnswersAndReasonsAgreeOnEveryBundledMachine) {
    const std::vector<std::string> profiles = BundledProfileNames();
    ASSERT_FALSE(profiles.empty());
    for (const auto& profile : profiles) {
        SCOPED_TRACE(profile);
        const Report r = Probe(profile);
        ExpectAgreement(r);
        ExpectNoContradiction(r);
    }
}

// " (UUID: GPU-...)" as nvprobe -L writes it for the GPU a profile puts at PCI bus `bus`
// ("01"): the simulator makes the UUID from the address.
std::string Uuid(const std::string& bus) {
    return " (UUID: GPU-67707573-696d-0000-" + bus + "00-000000000000)";
}

// The reasons' codes, capability by capability (the others absent), and what the summary
// says and never says.
void ExpectReasons(const Report& r, const std::map<std::string, std::string>& expected,
                   const std::vector<std::string>& says,
                   const std::vector<std::string>& neverSays) {
    std::map<std::string, std::string> codes;
    for (const auto& [capability, reason] : r.answers["reasons"].items())
        codes[capability] = reason["code"];
    EXPECT_EQ(codes, expected);
    const std::string summary = r.summary.Text();
    for (const auto& text : says) EXPECT_THAT(summary, HasSubstr(text));
    for (const auto& text : neverSays) EXPECT_THAT(summary, Not(HasSubstr(text)));
}

// A machine written as a bundled one and the fields that differ from it.
std::string Like(const char* base, json fields) {
    fields["description"] = std::string("a variant of ") + base;
    fields["base"] = base;
    return WriteTempProfile(fields);
}

// Machines whose advice has to fix the machine: the library named where it is the cause
// (missing, stale, not the driver's), a newer driver only where the driver is older than
// the first with NVENC API 12.1, CUDA's own result deciding the advice, and each device's
// line saying why it scores as it does.
TEST(NvprobeDiagnosis, TheAdviceFixesTheMachine) {
    struct Case {
        const char* name;
        std::string profile;
        std::map<std::string, std::string> codes;  // capability -> code; the others absent
        std::vector<std::string> says;             // in the summary
        std::vector<std::string> neverSays;        // nowhere in the summary
    };
    const std::string newer = "or newer";
    const std::string noDriverBlame = "install or repair the NVIDIA display driver";
    const json rtx4090AtItsLimit = {
        {"gpus",
         {{{"like", "ada-ad102"},
           {"pci_address", "0000:01:00.0"},
           {"nvenc", {{"max_sessions", 3}, {"sessions_in_use", 3}}}},
          {{"like", "ampere-ga102"}, {"pci_address", "0000:02:00.0"}}}}};
    const Case cases[] = {
        // A container without the utility capability: NVML is missing, the rest is there.
        {"NVML missing",
         Like("ampere-ga102", {{"libraries", {{"nvml", "missing"}}}}),
         {{"acceleration", "nvml_library_missing"},
          {"cuda", "nvml_library_missing"},
          {"encoder", "nvml_library_missing"},
          {"decoder", "nvml_library_missing"}},
         {"libnvidia-ml.so.1 does not load (libnvidia-ml.so.1: cannot open shared object file",
          "the library names the GPUs through it, so the probe stops there, before CUDA, NVDEC "
          "and NVENC: install libnvidia-ml.so.1 of the driver's version 535.104.05 "
          "(libnvidia-ml1 on Debian, libnvidia-compute-535 on Ubuntu); in a container, add the "
          "utility capability"},
         {noDriverBlame, newer}},
        {"libnvcuvid missing",
         Like("ampere-ga102", {{"libraries", {{"nvcuvid", "missing"}}}}),
         {{"decoder", "nvdec_library_missing"}},
         {"NVDEC: libnvcuvid.so.1 does not load (",
          "it is missing, though the display driver "
          "535.104.05 is installed, so NVDEC cannot be used: install libnvcuvid.so.1 of the "
          "driver's version 535.104.05 (libnvcuvid1 on Debian, libnvidia-decode-535 on Ubuntu); "
          "in a container, add the video capability"},
         {newer}},
        // A container without the video capability: both video libraries.
        {"both video libraries missing",
         Like("ampere-ga102", {{"libraries", {{"nvcuvid", "missing"}, {"nvenc", "missing"}}}}),
         {{"encoder", "nvenc_library_missing"}, {"decoder", "nvdec_library_missing"}},
         {"NVENC: libnvidia-encode.so.1 does not load (", "NVDEC: libnvcuvid.so.1 does not load (",
          "encodes nothing (no NVENC library); decodes nothing (no NVDEC library)"},
         {newer, "lacks a function"}},
        {"a stale libnvidia-encode offering API 11.1",
         Like("ampere-ga102", {{"nvenc", {{"max_api_version", "11.1"}}}}),
         {{"encoder", "nvenc_library_stale"}},
         {"libnvidia-encode.so.1, loaded from /lib/libnvidia-encode.so.1, offers NVENC API 11.1 "
          "where 12.1 is needed: it is a stale copy, not the display driver 535.104.05's"},
         {newer}},
        {"the same on a driver before 530.41.03",
         "fail-nvenc-12-0",
         {{"encoder", "nvenc_api_too_old"}},
         {"530.41.03 on Linux, or newer"},
         {"stale"}},
        {"libnvcuvid without its capability query",
         "fail-nvdec-no-caps",
         {{"decoder", "nvdec_library_stale"}},
         {"libnvcuvid.so.1, loaded from /lib/libnvcuvid.so.1, has no cuvidGetDecoderCaps"},
         {newer}},
        {"libnvidia-encode without its version query",
         "fail-nvenc-no-max-version",
         {{"encoder", "nvenc_library_missing"}},
         {"libnvidia-encode.so.1, loaded from /lib/libnvidia-encode.so.1, lacks a function the "
          "library needs: it is a stale or mismatched copy",
          // The device's line gives the reason's cause, not a missing library.
          "    0  NVIDIA GeForce RTX 3080: encodes nothing (libnvidia-encode.so.1 lacks a "
          "function the library needs: a stale or mismatched copy); decodes "},
         {newer, "no NVENC library"}},
        // CUDA's own result decides: not the nvidia-uvm advice for a libcuda that does not
        // match the kernel module.
        {"libcuda not the kernel module's",
         Like("ampere-ga102", {{"cuda", {{"init", "CUDA_ERROR_SYSTEM_DRIVER_MISMATCH"}}}}),
         {{"cuda", "cuda_init_failed"},
          {"encoder", "cuda_init_failed"},
          {"decoder", "cuda_init_failed"}},
         {"(cuInit: CUDA_ERROR_SYSTEM_DRIVER_MISMATCH, 803)",
          "libcuda.so.1, loaded from /lib/libcuda.so.1, does not match the kernel module "
          "535.104.05: install libcuda.so.1 of the driver's version 535.104.05 (libcuda1 on "
          "Debian",
          "available (the CUDA driver is loaded, its API above 8.1), the library's answer; but "
          "CUDA itself does not work (see CUDA above)"},
         {"nvidia-uvm"}},
        {"no context: out of memory",
         "fail-context",
         {{"cuda", "no_cuda_context"},
          {"encoder", "no_cuda_context"},
          {"decoder", "no_cuda_context"}},
         {"(cuCtxCreate: CUDA_ERROR_OUT_OF_MEMORY, 2): its memory is taken",
          "encodes nothing (it got no CUDA context: cuCtxCreate returned "
          "CUDA_ERROR_OUT_OF_MEMORY, 2)"},
         {"compute mode"}},
        {"no context: exclusive-process mode",
         Like("ampere-ga102", {{"gpus",
                                {{{"like", "ampere-ga102"},
                                  {"context_create", "CUDA_ERROR_DEVICE_UNAVAILABLE"}}}}}),
         {{"cuda", "no_cuda_context"},
          {"encoder", "no_cuda_context"},
          {"decoder", "no_cuda_context"}},
         {"(cuCtxCreate: CUDA_ERROR_DEVICE_UNAVAILABLE, 46): it is in exclusive-process compute "
          "mode"},
         {}},
        // The engine's own answer: a list without a codec, a list of others, a capability
        // query refused.
        {"an encoder that lists no codec",
         "fail-no-encoder-guids",
         {{"encoder", "no_codec_offered"}},
         {"NVENC offers none of the codecs the library asks about (h264, av1) on the chosen GPU: "
          "nvEncGetEncodeGUIDs listed no codec at all"},
         {}},
        {"an encoder that lists HEVC only",
         Like("ampere-ga102",
              {{"gpus",
                {{{"like", "ampere-ga102"}, {"nvenc", {{"codecs", {{{"codec", "hevc"}}}}}}}}}}),
         {{"encoder", "no_codec_offered"}},
         {"nvEncGetEncodeGUIDs listed 1 codec, none of those: the GPU's encoder has none of "
          "them"},
         {"reinstall"}},
        {"NVDEC's capability query refused",
         Like("ampere-ga102", {{"faults",
                                {{{"call", "cuvidGetDecoderCaps"},
                                  {"kind", "error"},
                                  {"result", "CUDA_ERROR_NOT_SUPPORTED"}}}}}),
         {{"decoder", "no_codec_offered"}},
         {"cuvidGetDecoderCaps returned CUDA_ERROR_NOT_SUPPORTED, 801, refusing the question "
          "rather than answering it"},
         {}},
        // The model list's verdict is the library's; NVENC's refusal then is not blamed on an
        // old driver.
        {"GeForce MX450",
         Like("ampere-ga102", {{"gpus",
                                {{{"like", "ampere-ga102"},
                                  {"name", "NVIDIA GeForce MX450"},
                                  {"nvenc", nullptr}}}}}),
         {{"encoder", "nvenc_session_failed"}, {"decoder", "excluded_by_gpu_model"}},
         {"the library's model list excludes NVIDIA GeForce MX450 from NVDEC: it decides by the "
          "GPU's name",
          "so either NVIDIA GeForce MX450 has no NVENC of its own, or libnvidia-encode.so.1"},
         {"not built into", "install a driver that supports", newer}},
        // The GPU not chosen was only refused a session.
        {"an RTX 4090 at its session limit beside a free RTX 3080",
         Like("multi-2gpu", rtx4090AtItsLimit),
         {},
         {"Chosen GPU:       CUDA device 1, NVIDIA GeForce RTX 3080 (it encodes H.264; device 0 "
          "may too, but its encoder session was refused: nvEncOpenEncodeSessionEx returned "
          "NV_ENC_ERR_OUT_OF_MEMORY, 10)",
          "    0  NVIDIA GeForce RTX 4090: encodes nothing (its encoder session was refused: "
          "nvEncOpenEncodeSessionEx returned NV_ENC_ERR_OUT_OF_MEMORY, 10; NVML counts 3 "
          "encoder sessions open on it); decodes av1"},
         {"device 0 does not"}},
        // A GPU handed to a virtual machine.
        {"the only GPU bound to vfio-pci",
         Like("ampere-ga102", {{"pci",
                                {{{"address", "0000:01:00.0"},
                                  {"vendor", "0x10de"},
                                  {"device", "0x2206"},
                                  {"class", "0x030000"},
                                  {"driver", "vfio-pci"}}}},
                               {"gpus", json::array()},
                               {"nvml", {{"init", "NVML_ERROR_DRIVER_NOT_LOADED"}}}}),
         {{"acceleration", "gpu_bound_to_other_driver"},
          {"cuda", "gpu_bound_to_other_driver"},
          {"encoder", "gpu_bound_to_other_driver"},
          {"decoder", "gpu_bound_to_other_driver"}},
         {"0000:01:00.0 is bound to vfio-pci, not to nvidia, so the NVIDIA driver has no GPU to "
          "answer for",
          "PCI 0000:01:00.0: bound to vfio-pci, not nvidia"},
         {"modprobe nvidia", "reinstall"}},
        {"a GPU bound to vfio-pci beside one on nvidia",
         Like("multi-2gpu", {{"pci",
                              {{{"address", "0000:01:00.0"},
                                {"vendor", "0x10de"},
                                {"device", "0x1d01"},
                                {"class", "0x030000"}},
                               {{"address", "0000:02:00.0"},
                                {"vendor", "0x10de"},
                                {"device", "0x2206"},
                                {"class", "0x030000"},
                                {"driver", "vfio-pci"}}}},
                             {"gpus", {{{"like", "pascal-gp108"}}}}}),
         {{"encoder", "excluded_by_gpu_model"}},
         {"    GPU 0: NVIDIA GeForce GT 1030" + Uuid("01") + " (PCI 0000:01:00.0",
          "    PCI 0000:02:00.0: bound to vfio-pci, not nvidia, so the NVIDIA driver does not "
          "see it"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Report r = Probe(c.profile);
        ExpectAgreement(r);
        ExpectNoContradiction(r);
        ExpectReasons(r, c.codes, c.says, c.neverSays);
    }
}

// The reasons that name a library carry it as facts: its name, where it was loaded from, its
// version and the loader's reason; a refused context carries the call and its result.
TEST(NvprobeDiagnosis, ALibraryOrACallThatIsTheCauseIsInTheDetails) {
    const json nvml =
        Probe(Like("ampere-ga102", {{"libraries", {{"nvml", "missing"}}}})).answers["reasons"];
    EXPECT_EQ(nvml["acceleration"]["library"], "libnvidia-ml.so.1");
    EXPECT_EQ(nvml["acceleration"]["library_path"], nullptr);
    EXPECT_EQ(nvml["acceleration"]["library_error"],
              "libnvidia-ml.so.1: cannot open shared object file: No such file or directory");

    const json stale = Probe("fail-nvdec-no-caps").answers["reasons"]["decoder"];
    EXPECT_EQ(stale["library"], "libnvcuvid.so.1");
    EXPECT_EQ(stale["library_path"], "/lib/libnvcuvid.so.1") << "a path on the machine";
    EXPECT_EQ(stale["library_version"], nullptr) << "the fake's file name carries none";
    EXPECT_FALSE(stale.contains("library_error"));

    const json context = Probe("fail-context").answers["reasons"]["cuda"];
    EXPECT_EQ(context["call"], "cuCtxCreate");
    EXPECT_EQ(context["cuda_result"], "CUDA_ERROR_OUT_OF_MEMORY");
    EXPECT_EQ(context["cuda_result_code"], 2);

    json vfio = BundledProfile("multi-2gpu");
    vfio["pci"][0]["driver"] = "vfio-pci";
    vfio["pci"][1]["driver"] = "nouveau";
    vfio["gpus"] = json::array();
    vfio["nvml"]["init"] = "NVML_ERROR_DRIVER_NOT_LOADED";
    const json bound = Probe(WriteTempProfile(vfio)).answers["reasons"]["acceleration"];
    EXPECT_EQ(bound["code"], "gpu_bound_to_other_driver");
    EXPECT_EQ(bound["bound_drivers"],
              json({{"0000:01:00.0", "vfio-pci"}, {"0000:02:00.0", "nouveau"}}));
}

// The document carries what nvprobe read of the machine: each GPU's UUID (NVML's) and the
// sessions open on it where one was refused, each CUDA device's UUID (CUDA's), the display
// functions with their bound drivers; a stored document (--cache) gives them back as they
// were written.
TEST(NvprobeDiagnosis, TheDocumentCarriesUuidsSessionsAndBoundDrivers) {
    json machine = BundledProfile("multi-2gpu");
    // The GT 1030's refusal (it has no NVENC) is why sessions are counted; the RTX 3080
    // still has one free, so the answer is no moment's and is stored.
    machine["gpus"][1]["nvenc"]["max_sessions"] = 3;
    machine["gpus"][1]["nvenc"]["sessions_in_use"] = 2;
    machine["pci"].push_back({{"address", "0000:03:00.0"},
                              {"vendor", "0x10de"},
                              {"device", "0x2204"},
                              {"class", "0x030000"},
                              {"driver", "vfio-pci"}});
    const std::string profile = WriteTempProfile(machine);
    char folder[] = "/tmp/nvprobe-cache-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string cache = std::string(folder) + "/cache";
    std::vector<json> documents;
    for (int run = 0; run < 2; ++run) {
        // The same simulated machine for both runs, as a stored answer needs.
        const SimResult result = RunUnderSim(
            profile, {"env", "-u", "CUDA_VISIBLE_DEVICES", ToolPath("nvprobe"), "--cache", cache},
            {{"GPUSIM_ROOT", std::string(folder) + "/machine"}});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        documents.push_back(json::parse(result.out));
    }
    EXPECT_EQ(documents[1]["cache"]["cached"], true);
    EXPECT_EQ(documents[0]["gpu_offers"], documents[1]["gpu_offers"]);
    EXPECT_EQ(documents[0]["gpu_offers"].size(), 2u);
    for (const json& j : documents) {
        SCOPED_TRACE(j["cache"].dump());
        EXPECT_EQ(j["gpus"], json::parse(R"([
            {"name": "NVIDIA GeForce GT 1030", "uuid": "GPU-67707573-696d-0000-0100-000000000000",
             "encoder_sessions_in_use": null},
            {"name": "NVIDIA GeForce RTX 3080", "uuid": "GPU-67707573-696d-0000-0200-000000000000",
             "encoder_sessions_in_use": 2}])"));
        EXPECT_EQ(j["cuda_devices"][0]["uuid"], j["gpus"][0]["uuid"]);
        EXPECT_EQ(j["cuda_devices"][1]["uuid"], j["gpus"][1]["uuid"]);
        EXPECT_EQ(j["display_functions"], json::parse(R"([
            {"address": "0000:01:00.0", "vendor": "0x10de", "driver": "nvidia"},
            {"address": "0000:02:00.0", "vendor": "0x10de", "driver": "nvidia"},
            {"address": "0000:03:00.0", "vendor": "0x10de", "driver": "vfio-pci"}])"));
    }
    std::filesystem::remove_all(folder);
}

// Beyond the library's answers, each GPU is asked what NVENC encodes (every codec it lists)
// and what NVDEC decodes of the codecs outside the library's table; the answers are marked
// as the GPU's, and the library's own stay as they are.
TEST(NvprobeDiagnosis, WhatEachGpuOffersBeyondTheLibrarysAnswersIsTheGpus) {
    const Report r = Probe("multi-4gpu");
    const json& offers = r.answers["gpu_offers"];
    ASSERT_EQ(offers.size(), 4u) << offers.dump();
    // The machine as the fakes see it, its GPUs' "like" resolved.
    const json machine = json::parse(RunCommand({ToolPath("gpusim"), "show", "multi-4gpu"}).out);
    for (size_t i = 0; i < offers.size(); ++i) {
        SCOPED_TRACE(i);
        const json& offer = offers[i];
        EXPECT_EQ(offer["ordinal"], static_cast<int>(i));
        // Every codec the profile's NVENC lists, with its limits.
        std::vector<std::string> listed;
        const json& gpu = machine.at("gpus").at(i);
        if (gpu.contains("nvenc"))
            for (const auto& codec : gpu["nvenc"]["codecs"]) listed.push_back(codec["codec"]);
        std::vector<std::string> offered;
        for (const auto& [codec, limits] : offer["encoder_codecs"].items())
            offered.push_back(codec);
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(offered, listed);
        // Every chroma format and depth of the codecs outside the library's table that the
        // profile's NVDEC decodes, and no other.
        const std::set<std::string> outside = {"hevc", "mpeg4", "vc1", "h264_svc", "h264_mvc"};
        std::map<std::string, std::map<std::string, std::set<int>>> decodes, offeredDecodes;
        for (const auto& entry : gpu.value("nvdec", json::array())) {
            if (!outside.count(entry["codec"]))
                continue;
            for (const int depth : entry["bit_depths"])
                decodes[entry["codec"]][entry.value("chroma", "420")].insert(depth);
        }
        for (const auto& [codec, chromas] : offer["decoder_codecs"].items())
            for (const auto& [chroma, limits] : chromas.items())
                for (const int depth : limits["bit_depths"])
                    offeredDecodes[codec][chroma].insert(depth);
        EXPECT_EQ(offeredDecodes, decodes);
    }
    // The library's answers are its own: HEVC is still no encoder codec of it.
    EXPECT_THAT(r.answers["encoder_codecs"].dump(), Not(HasSubstr("hevc")));
    EXPECT_THAT(r.summary.Value("H.265/HEVC"),
                HasSubstr("outside the library's answers (NVENC is asked about h264, av1 only"));
    EXPECT_THAT(r.summary.Value("H.265/HEVC"),
                HasSubstr("the chosen GPU's own answer: NVENC encodes hevc up to "));
    EXPECT_EQ(r.summary.Value("GPU offers"),
              "the GPUs' own answers to nvprobe, beyond the library's");
    EXPECT_THAT(r.summary.Text(), HasSubstr("\n    CUDA device 3: NVENC encodes h264 up to "));

    // The GT 710's NVDEC has no HEVC: said as the GPU's answer, not "may still handle it".
    EXPECT_THAT(Probe("kepler-gk208").summary.Value("H.265/HEVC"),
                ::testing::EndsWith("the chosen GPU's own answer: NVDEC does not decode it"));
}

// A codec GUID nvprobe has no name for is listed by its GUID with its limits, not dropped,
// and NVDEC is asked about each chroma format a codec outside the library's table has: here
// a GPU of the newest generation, whose NVDEC decodes HEVC 4:2:2, and one that decodes MVC.
TEST(NvprobeDiagnosis, AnEncoderGuidWithoutANameAndEveryChromaFormatAreTheGpusOffers) {
    json machine = BundledProfile("ada-ad102");
    json& gpu = machine["gpus"][0];
    gpu["nvenc"]["codecs"].push_back(
        {{"guid", "{12345678-9abc-4def-8123-456789abcdef}"},
         {"caps", {{"WIDTH_MAX", 8192}, {"HEIGHT_MAX", 4096}, {"SUPPORT_10BIT_ENCODE", 1}}}});
    gpu["nvdec"].push_back({{"codec", "hevc"},
                            {"chroma", "422"},
                            {"bit_depths", {8, 10}},
                            {"min_width", 144},
                            {"min_height", 144},
                            {"max_width", 8192},
                            {"max_height", 8192},
                            {"output_formats", {"nv12"}}});
    gpu["nvdec"].push_back({{"codec", "h264_mvc"},
                            {"bit_depths", {8}},
                            {"min_width", 48},
                            {"min_height", 16},
                            {"max_width", 4096},
                            {"max_height", 4096},
                            {"output_formats", {"nv12"}}});
    const Report r = Probe(WriteTempProfile(machine));
    const json& offer = r.answers["gpu_offers"].at(0);
    const char* const guid = "{12345678-9ABC-4DEF-8123-456789ABCDEF}";
    EXPECT_EQ(offer["encoder_codecs"][guid],
              json({{"max_width", 8192}, {"max_height", 4096}, {"10bit", true}}));
    EXPECT_EQ(offer["decoder_codecs"]["hevc"]["422"],
              json({{"max_width", 8192}, {"max_height", 8192}, {"bit_depths", {8, 10}}}));
    EXPECT_EQ(offer["decoder_codecs"]["h264_mvc"]["420"],
              json({{"max_width", 4096}, {"max_height", 4096}, {"bit_depths", {8}}}));
    EXPECT_FALSE(offer["decoder_codecs"].contains("h264_svc"));
    // The library's own answers know nothing of them.
    EXPECT_THAT(r.answers["encoder_codecs"].dump(), Not(HasSubstr(guid)));
    EXPECT_FALSE(r.answers["decoder_codecs"].contains("h264_mvc"));
    const std::string text = r.summary.Text();
    EXPECT_THAT(text, HasSubstr(", av1 up to 8192x8192 (10-bit), " + std::string(guid) +
                                " up to 8192x4096 (10-bit); NVDEC"));
    EXPECT_THAT(text, HasSubstr("hevc 4:2:2 8/10-bit up to 8192x8192, hevc 4:4:4 "));
    EXPECT_THAT(text, HasSubstr("h264_mvc 4:2:0 8-bit up to 4096x4096"));
    EXPECT_THAT(r.summary.Value("H.265/HEVC"),
                HasSubstr("NVDEC decodes hevc 4:2:0 8/10/12-bit up to 8192x8192 and hevc 4:2:2 "
                          "8/10-bit up to 8192x8192 and hevc 4:4:4"));
}

// Each device's offer says whether NVENC and NVDEC answered, refused (no context, no session,
// a refused list or every query refused) or were never asked (the library or its entry point
// missing), so an empty list of a refused question is not read as "offers nothing".
TEST(NvprobeDiagnosis, AnOfferTellsARefusedQuestionFromOneNotAsked) {
    json nvenc = BundledProfile("ampere-ga102");
    nvenc["libraries"]["nvenc"] = "missing";
    json caps = BundledProfile("ampere-ga102");
    caps["faults"] = json::array({{{"call", "cuvidGetDecoderCaps"},
                                   {"kind", "error"},
                                   {"result", "CUDA_ERROR_NOT_SUPPORTED"}}});
    json list = BundledProfile("ampere-ga102");
    list["faults"] = json::array({{{"call", "nvEncGetEncodeGUIDs"},
                                   {"kind", "error"},
                                   {"result", "NV_ENC_ERR_INVALID_PARAM"}}});
    const struct {
        std::string profile;
        const char* encoder;
        const char* decoder;
        json encoderCall, decoderCall;  // [call, result name, result code], or null
        const char* line;               // in the summary's line for CUDA device 0
    } cases[] = {
        {"ampere-ga102", "answered", "answered", nullptr, nullptr, "NVENC encodes h264 up to "},
        {"fail-no-encoder-guids", "answered", "answered", nullptr, nullptr,
         "NVENC encodes nothing; NVDEC"},
        {"fail-nvenc-session",
         "refused",
         "answered",
         {"nvEncOpenEncodeSessionEx", "NV_ENC_ERR_OUT_OF_MEMORY", 10},
         nullptr,
         "NVENC: nvEncOpenEncodeSessionEx returned NV_ENC_ERR_OUT_OF_MEMORY, 10; NVDEC, asked "
         "about"},
        {"fail-nvenc-instance",
         "refused",
         "answered",
         {"NvEncodeAPICreateInstance", "NV_ENC_ERR_NO_ENCODE_DEVICE", 1},
         nullptr,
         "NVENC: NvEncodeAPICreateInstance returned NV_ENC_ERR_NO_ENCODE_DEVICE, 1; "},
        {WriteTempProfile(list),
         "refused",
         "answered",
         {"nvEncGetEncodeGUIDs", "NV_ENC_ERR_INVALID_PARAM", 8},
         nullptr,
         "NVENC: nvEncGetEncodeGUIDs returned NV_ENC_ERR_INVALID_PARAM, 8; "},
        {"fail-context",
         "refused",
         "refused",
         {"cuCtxCreate", "CUDA_ERROR_OUT_OF_MEMORY", 2},
         {"cuCtxCreate", "CUDA_ERROR_OUT_OF_MEMORY", 2},
         "NVENC: cuCtxCreate returned CUDA_ERROR_OUT_OF_MEMORY, 2; NVDEC: cuCtxCreate returned "
         "CUDA_ERROR_OUT_OF_MEMORY, 2"},
        {WriteTempProfile(caps),
         "answered",
         "refused",
         nullptr,
         {"cuvidGetDecoderCaps", "CUDA_ERROR_NOT_SUPPORTED", 801},
         "; NVDEC: cuvidGetDecoderCaps returned CUDA_ERROR_NOT_SUPPORTED, 801"},
        {"fail-nvdec-no-caps", "answered", "not_asked", nullptr, nullptr,
         "NVENC encodes h264 up to "},
        {WriteTempProfile(nvenc), "not_asked", "answered", nullptr, nullptr,
         "NVDEC, asked about hevc"},
        // An NVENC older than the API nvprobe opens is not asked, and the line says why.
        {"kepler-gk208", "not_asked", "answered", nullptr, nullptr,
         "NVENC not asked: the driver's NVENC API 8.1 is older than 12.1; NVDEC, asked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        const Report r = Probe(c.profile);
        const json& offers = r.answers["gpu_offers"];
        ASSERT_FALSE(offers.empty());
        EXPECT_EQ(offers[0]["encoder_answer"], c.encoder);
        EXPECT_EQ(offers[0]["decoder_answer"], c.decoder);
        const std::pair<const char*, const json*> sides[] = {{"encoder", &c.encoderCall},
                                                             {"decoder", &c.decoderCall}};
        for (const auto& [side, call] : sides) {
            SCOPED_TRACE(side);
            const std::string key = side;
            const json expected =
                call->is_null() ? json::array({nullptr, nullptr, nullptr}) : *call;
            EXPECT_EQ(json::array({offers[0][key + "_call"], offers[0][key + "_result"],
                                   offers[0][key + "_result_code"]}),
                      expected);
        }
        if (std::string(c.encoder) != "answered") {
            EXPECT_EQ(offers[0]["encoder_codecs"], json::object());
        }
        const std::string text = r.summary.Text();
        const size_t at = text.find("\n    CUDA device 0: ");
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_THAT(text.substr(at, text.find('\n', at + 1) - at), HasSubstr(c.line));
        EXPECT_THAT(text, Not(HasSubstr("refused nvprobe's questions")));
    }
    // The A100 of a multi-GPU machine, which has no NVENC: the call and the driver's status.
    const Report many = Probe("multi-4gpu");
    const json& offer = many.answers["gpu_offers"].at(2);
    EXPECT_EQ(offer["encoder_call"], "nvEncOpenEncodeSessionEx");
    EXPECT_EQ(offer["encoder_result"], "NV_ENC_ERR_UNSUPPORTED_DEVICE");
    EXPECT_THAT(many.summary.Text(),
                HasSubstr("    CUDA device 2: NVENC: nvEncOpenEncodeSessionEx returned "
                          "NV_ENC_ERR_UNSUPPORTED_DEVICE, 2; NVDEC, asked about"));
}

// The host's CUDA_VISIBLE_DEVICES that hides a GPU is said with its value, though the probe
// did not set it; the hybrid laptop is told; the -v log line about a Windows setting gets
// its Linux explanation beside it, the line itself unchanged.
TEST(NvprobeDiagnosis, TheSummaryTellsWhatTheHostSetAndWhatTheMachineIs) {
    const SimResult hidden =
        RunUnderSim("multi-2gpu", {ToolPath("nvprobe")}, {{"CUDA_VISIBLE_DEVICES", "0"}});
    ASSERT_EQ(hidden.exitCode, 0) << hidden.err;
    EXPECT_EQ(ReadSummary(hidden.out).Value("CUDA_VISIBLE_DEVICES"),
              "0 (set by the host): it hides NVIDIA GeForce RTX 3080 from CUDA");

    EXPECT_EQ(Probe("turing-tu117-laptop").summary.Value("Laptop"),
              "yes, hybrid: the NVIDIA GPU beside an integrated one (PCI 0000:00:02.0)");
    EXPECT_EQ(Probe("ampere-ga102").summary.Value("Laptop"), "no");

    const SimResult verbose = RunUnderSim(
        "fail-cuinit", {"env", "-u", "CUDA_VISIBLE_DEVICES", ToolPath("nvprobe"), "-v"});
    ASSERT_EQ(verbose.exitCode, 0) << verbose.err;
    EXPECT_THAT(verbose.out,
                HasSubstr("\nI   GPU Acceleration is disabled in driver options\n  (nvprobe: the "
                          "Linux driver has no such option: cuInit found no GPU it may use "
                          "(CUDA_ERROR_NO_DEVICE); see CUDA in the summary)\n"));
    const SimResult json = RunUnderSim(
        "fail-cuinit", {"env", "-u", "CUDA_VISIBLE_DEVICES", ToolPath("nvprobe"), "--json"});
    EXPECT_THAT(json.out, Not(HasSubstr("nvprobe:"))) << "the log keeps the library's records";
}

// The machines whose trouble has a name of its own: the reason that names it, and what
// it says to do.
TEST(NvprobeDiagnosis, EachKnownTroubleGetsItsOwnReason) {
    struct Case {
        const char* profile;
        std::map<std::string, std::string> codes;  // capability -> code; the others absent
        std::vector<std::string> says;             // in the summary
        std::vector<std::string> neverSays;        // nowhere in the summary
    };
    const Case cases[] = {
        // A Kepler board: no driver that offers NVENC 12.1 supports it.
        {"kepler-gk208",
         {{"encoder", "nvenc_api_too_old"}},
         {"no driver gives GeForce GT 710 (compute capability 3.5) an encoder",
          "compute capability 3.5, chosen"},
         {"install"}},
        {"fail-nvenc-12-0",
         {{"encoder", "nvenc_api_too_old"}},
         {"install an NVIDIA display driver from 531.61 on Windows, 530.41.03 on "
          "Linux, or newer",
          "  Known-bad driver: no"},
         {}},
        {"fail-nvenc-instance",
         {{"encoder", "nvenc_instance_failed"}},
         {"the NVENC library refused to start", "reinstall the display driver"},
         {"other programs may be using"}},
        {"fail-cuinit",
         {{"cuda", "cuda_init_failed"},
          {"encoder", "cuda_init_failed"},
          {"decoder", "cuda_init_failed"}},
         {"with CUDA_VISIBLE_DEVICES unset, then with each value the probe set itself "
          "(0; 1; 0,1; 2; 0,1,2): the nvidia-uvm kernel module may not be loaded (modprobe "
          "nvidia-uvm, or nvidia-modprobe -u -c 0, creates /dev/nvidia-uvm), or this user may "
          "not open /dev/nvidia* (a container needs them passed in)"},
         // Linux's driver has no setting that switches CUDA off.
         {"hides every GPU", "settings"}},
        {"fail-context",
         {{"cuda", "no_cuda_context"},
          {"encoder", "no_cuda_context"},
          {"decoder", "no_cuda_context"}},
         {"created no context"},
         {}},
        {"fail-cuinit-only-visible-1",
         {},
         {"1, set by the probe (it was unset; it tried 0; 1): it hides NVIDIA GeForce GT 1030 "
          "from CUDA"},
         {}},
        {"fault-device-get-ordinal-1",
         {{"device", "device_query_failed"}},
         {"scoring the CUDA devices stopped at device 1: cuDeviceGet for CUDA device 1 returned "
          "CUDA_ERROR_INVALID_DEVICE, 101",
          "devices never scored: 1, 2 (NVIDIA A100-SXM4-40GB), 3 (NVIDIA GeForce RTX 4090)"},
         {"no CUDA device was scored"}},
        {"fault-driver-version",
         {{"driver", "driver_fault"}},
         {"crashed inside NvAPI_GetDisplayDriverVersion; the fault was contained"},
         {}},
        {"fail-nvml",
         {{"acceleration", "kernel_driver_not_loaded"},
          {"cuda", "kernel_driver_not_loaded"},
          {"encoder", "kernel_driver_not_loaded"},
          {"decoder", "kernel_driver_not_loaded"}},
         {"NVML_ERROR_DRIVER_NOT_LOADED, 9", "modprobe nvidia"},
         {"no NVIDIA driver answers"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        const Report r = Probe(c.profile);
        ExpectReasons(r, c.codes, c.says, c.neverSays);
    }
}

TEST(NvprobeDiagnosis, ReasonDetailsCarryTheFactsBehindThem) {
    const json kepler = Probe("kepler-gk208").answers["reasons"]["encoder"];
    EXPECT_EQ(kepler["driver_update_helps"], false);
    EXPECT_EQ(kepler["driver_max_version"], "8.1");
    EXPECT_EQ(Probe("fail-nvenc-12-0").answers["reasons"]["encoder"]["driver_update_helps"], true);

    const json device = Probe("fault-device-get-ordinal-1").answers["reasons"]["device"];
    EXPECT_EQ(device["call"], "cuDeviceGet");
    EXPECT_EQ(device["ordinal"], 1);
    EXPECT_EQ(device["cuda_result"], "CUDA_ERROR_INVALID_DEVICE");
    EXPECT_EQ(device["unscored_from"], 1);
    EXPECT_EQ(device["device_count"], 4);

    const json driver = Probe("fault-driver-version").answers["reasons"]["driver"];
    EXPECT_EQ(driver["call"], "NvAPI_GetDisplayDriverVersion");

    const json nvml = Probe("fail-nvml").answers;
    EXPECT_EQ(nvml["kernel_module"]["nvml_init_result"], 9);
    EXPECT_EQ(nvml["reasons"]["acceleration"]["nvml_result"], "NVML_ERROR_DRIVER_NOT_LOADED");
}

// A refused encoder session is told by what nvEncOpenEncodeSessionEx returned: only the
// session limit (NV_ENC_ERR_OUT_OF_MEMORY) passes once other programs end; the others call
// for a newer driver (only where the display driver is older than the first with NVENC API
// 12.1), the driver's own NVENC library, another GPU, or a repaired driver.
TEST(NvprobeDiagnosis, ARefusedEncoderSessionIsToldByTheStatusTheDriverReturned) {
    struct Case {
        json status;                         // what the open call returns, as the profile says it
        const char* driver;                  // the display driver's version
        const char* name;                    // the reason's nvenc_status; null when it has none
        int number;                          // its nvenc_status_code
        std::vector<std::string> says;       // in the reason's text
        std::vector<std::string> neverSays;  // nowhere in the reason's text
    };
    const std::vector<std::string> waiting = {"other programs may be using", "try again"};
    const std::vector<std::string> newerDriver = {"530.41.03 on Linux, or newer"};
    const std::string library =
        "libnvidia-encode.so.1, loaded from /lib/libnvidia-encode.so.1, does not match the "
        "display driver: install libnvidia-encode.so.1 of the driver's version 535.104.05";
    const Case cases[] = {
        {"NV_ENC_ERR_OUT_OF_MEMORY",
         "535.104.05",
         "NV_ENC_ERR_OUT_OF_MEMORY",
         10,
         waiting,
         {"reinstall"}},
        // The library lists API 12.1 but refuses it for a session: too old, on an old
        // driver; on a driver that offers 12.1, not the driver's own library.
        {"NV_ENC_ERR_INVALID_VERSION",
         "525.60.11",
         "NV_ENC_ERR_INVALID_VERSION",
         15,
         {"too old for the NVENC API 12.1", "530.41.03 on Linux, or newer"},
         waiting},
        {"NV_ENC_ERR_INVALID_VERSION",
         "535.104.05",
         "NV_ENC_ERR_INVALID_VERSION",
         15,
         {"libnvidia-encode.so.1, loaded from /lib/libnvidia-encode.so.1, refuses NVENC API 12.1 "
          "sessions, which the display driver 535.104.05 offers: it is a stale or mismatched "
          "copy: install libnvidia-encode.so.1 of the driver's version 535.104.05"},
         newerDriver},
        {"NV_ENC_ERR_NO_ENCODE_DEVICE",
         "525.60.11",
         "NV_ENC_ERR_NO_ENCODE_DEVICE",
         1,
         {"the GPU offers no NVENC to this driver", "530.41.03 on Linux, or newer"},
         waiting},
        {"NV_ENC_ERR_NO_ENCODE_DEVICE",
         "535.104.05",
         "NV_ENC_ERR_NO_ENCODE_DEVICE",
         1,
         {"the display driver 535.104.05 supports every GPU the library's model list gives "
          "NVENC, so either NVIDIA GeForce RTX 3080 has no NVENC of its own, or " +
          library},
         newerDriver},
        {"NV_ENC_ERR_UNSUPPORTED_DEVICE",
         "535.104.05",
         "NV_ENC_ERR_UNSUPPORTED_DEVICE",
         2,
         {library},
         newerDriver},
        {"NV_ENC_ERR_INVALID_DEVICE",
         "535.104.05",
         "NV_ENC_ERR_INVALID_DEVICE",
         4,
         {"reinstall or update the NVIDIA display driver, then restart"},
         waiting},
        {"NV_ENC_ERR_INCOMPATIBLE_CLIENT_KEY",
         "535.104.05",
         "NV_ENC_ERR_INCOMPATIBLE_CLIENT_KEY",
         21,
         {"reinstall or update the NVIDIA display driver, then restart"},
         waiting},
        {"NV_ENC_ERR_GENERIC",
         "535.104.05",
         "NV_ENC_ERR_GENERIC",
         20,
         {"reinstall or update the NVIDIA display driver, then restart"},
         waiting},
        // A status NVENC's header does not name is shown by its number.
        {4242,
         "535.104.05",
         nullptr,
         4242,
         {"(nvEncOpenEncodeSessionEx: status 4242)", "reinstall"},
         waiting},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status.dump() + " on " + c.driver);
        json machine = BundledProfile("ampere-ga102");
        machine["nvml"]["driver_version"] = c.driver;
        // Other programs hold sessions, as on a GPU whose sessions run out.
        machine["gpus"][0]["nvenc"]["sessions_in_use"] = 4;
        machine["faults"] = {
            {{"call", "nvEncOpenEncodeSessionEx"}, {"kind", "error"}, {"result", c.status}}};
        const Report r = Probe(WriteTempProfile(machine));
        ExpectAgreement(r);
        const json& reason = r.answers["reasons"]["encoder"];
        EXPECT_EQ(reason["code"], "nvenc_session_failed");
        EXPECT_EQ(reason.value("nvenc_status", json()), c.name ? json(c.name) : json());
        EXPECT_EQ(reason.value("nvenc_status_code", json()), c.number);
        const std::string text = reason.value("text", "");
        if (c.name) {
            EXPECT_THAT(text, HasSubstr(std::string("(nvEncOpenEncodeSessionEx: ") + c.name + ", " +
                                        std::to_string(c.number) + ")"));
        }
        for (const auto& words : c.says) EXPECT_THAT(text, HasSubstr(words));
        for (const auto& words : c.neverSays) EXPECT_THAT(text, Not(HasSubstr(words)));
    }
}

// On two GPUs the reason tells the chosen one's refusal, not the status of a GPU scored
// before it: here the GT 1030, without NVENC, refuses as a device, and the RTX 3080 that
// is chosen for its decoder is at its session limit.
TEST(NvprobeDiagnosis, ARefusedEncoderSessionIsTheChosenGpus) {
    json machine = BundledProfile("multi-2gpu");
    machine["gpus"][1]["nvenc"]["open_session"] = "NV_ENC_ERR_OUT_OF_MEMORY";
    machine["gpus"][1]["nvenc"]["sessions_in_use"] = 3;
    const Report r = Probe(WriteTempProfile(machine));
    ExpectAgreement(r);
    const json& reason = r.answers["reasons"]["encoder"];
    EXPECT_EQ(reason["code"], "nvenc_session_failed");
    EXPECT_EQ(reason.value("nvenc_status", json()), "NV_ENC_ERR_OUT_OF_MEMORY") << reason.dump();
    EXPECT_THAT(reason.value("text", ""), HasSubstr("other programs may be using"));
    EXPECT_THAT(r.summary.Value("Chosen GPU"), HasSubstr("RTX 3080"));
}

// A session refused for memory is blamed on other programs' sessions only where NVML does not
// count none open: at the limit it is, with none open it is the GPU's memory or the driver,
// and where the count could not be read the advice stays the session limit's.
TEST(NvprobeDiagnosis, ASessionRefusedForMemoryIsAdvisedByTheSessionsNvmlCounts) {
    json unread = BundledProfile("fail-nvenc-session-memory");
    unread["faults"].push_back({{"call", "nvmlDeviceGetEncoderStats"},
                                {"kind", "error"},
                                {"result", "NVML_ERROR_UNKNOWN"}});
    const struct {
        std::string profile;
        json sessions;  // gpus[0].encoder_sessions_in_use
        const char* device;
        const char* advice;
        const char* neverSays;
    } cases[] = {
        {"fail-nvenc-session", 5, "NVML counts 5 encoder sessions open on it",
         "other programs may be using every session the GPU allows; try again when they have "
         "ended",
         "NVML counts no encoder session"},
        {"fail-nvenc-session-memory", 0, "NVML counts 0 encoder sessions open on it",
         "NVML counts no encoder session open on NVIDIA GeForce RTX 3080, so it is not other "
         "programs' sessions: the GPU's memory, or the driver, refused it: check the GPU's "
         "memory use with nvidia-smi",
         "other programs may be using"},
        {WriteTempProfile(unread), nullptr,
         "its encoder session was refused: "
         "nvEncOpenEncodeSessionEx returned "
         "NV_ENC_ERR_OUT_OF_MEMORY, 10); decodes",
         "other programs may be using every session the GPU allows", "NVML counts no"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        const Report r = Probe(c.profile);
        ExpectAgreement(r);
        ExpectNoContradiction(r);
        EXPECT_EQ(r.answers["gpus"].at(0)["encoder_sessions_in_use"], c.sessions);
        EXPECT_EQ(Code(r.answers, "encoder"), "nvenc_session_failed");
        const std::string summary = r.summary.Text();
        EXPECT_THAT(summary, HasSubstr(c.device));
        EXPECT_THAT(r.answers["reasons"]["encoder"]["text"].get<std::string>(),
                    HasSubstr(c.advice));
        EXPECT_THAT(summary, Not(HasSubstr(c.neverSays)));
    }
}

// H.265/HEVC outside the library's answers: where nothing could be asked the line says why,
// never that the GPU may still handle it.
TEST(NvprobeDiagnosis, TheHevcLineSaysWhyTheGpuWasNotAsked) {
    const struct {
        const char* profile;
        const char* says;
    } cases[] = {
        {"no-nvidia", "not asked: there is no NVIDIA GPU to ask; outside the library's answers"},
        {"fail-nvml", "not asked: CUDA does not work (see CUDA above), so no GPU could be asked"},
        {"fail-context",
         "not asked: CUDA does not work (see CUDA above), so no GPU could be asked"},
        {"fail-nvenc-session",
         "the chosen GPU's own answer: NVENC not known (nvEncOpenEncodeSessionEx returned "
         "NV_ENC_ERR_OUT_OF_MEMORY, 10), NVDEC decodes hevc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        const Report r = Probe(c.profile);
        EXPECT_THAT(r.summary.Value("H.265/HEVC"), HasSubstr(c.says));
        EXPECT_THAT(r.summary.Text(), Not(HasSubstr("may still handle it")));
    }
}

// The host's own CUDA_VISIBLE_DEVICES is told from the values the probe set.
TEST(NvprobeDiagnosis, TheHostsVisibleDevicesAreToldFromTheProbes) {
    const SimResult run = RunUnderSim("fail-cuinit", {ToolPath("nvprobe"), "--json"},
                                      {{"CUDA_VISIBLE_DEVICES", "7"}});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const json j = json::parse(run.out);
    EXPECT_EQ(j["cuda_visible_devices_at_start"], "7");
    EXPECT_EQ(j["cuda_visible_devices_tried"], json({"0", "1", "0,1", "2", "0,1,2"}));
    EXPECT_EQ(j["reasons"]["cuda"]["visible_devices_at_start"], "7");
    EXPECT_THAT(j["reasons"]["cuda"]["text"].get<std::string>(),
                HasSubstr("set to 7 by the host, then with each value the probe set itself"));
    EXPECT_THAT(j["reasons"]["cuda"]["text"].get<std::string>(),
                HasSubstr("the host's CUDA_VISIBLE_DEVICES=7 hides every GPU"));

    // An empty value, which hides every GPU, is called so.
    const SimResult empty =
        RunUnderSim("fail-cuinit", {ToolPath("nvprobe"), "--json"}, {{"CUDA_VISIBLE_DEVICES", ""}});
    EXPECT_THAT(json::parse(empty.out)["reasons"]["cuda"]["text"].get<std::string>(),
                HasSubstr("with CUDA_VISIBLE_DEVICES set empty by the host, then"));
    const SimResult summary =
        RunUnderSim("ampere-ga102", {ToolPath("nvprobe")}, {{"CUDA_VISIBLE_DEVICES", ""}});
    EXPECT_EQ(ReadSummary(summary.out).Value("CUDA_VISIBLE_DEVICES"),
              "0, set by the probe (it was empty; it tried 0); a host using CUDA itself must set "
              "the same before its first CUDA call");
}

// A driver's texts reach the terminal only with their control characters escaped: a name
// can neither clear the screen nor forge a log line.
TEST(NvprobeDiagnosis, TextModeEscapesControlCharactersOfDriverTexts) {
    json machine = BundledProfile("ampere-ga102");
    machine["gpus"][0]["name"] = "RTX\x1b[2J\r\nE forged\x7f\xc2\x9b";
    const std::string profile = WriteTempProfile(machine);
    for (const char* mode : {"", "-v", "-L"}) {
        SCOPED_TRACE(mode);
        std::vector<std::string> command = {ToolPath("nvprobe")};
        if (*mode)
            command.push_back(mode);
        const SimResult run = RunUnderSim(profile, command);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
        EXPECT_EQ(run.out.find('\r'), std::string::npos);
        EXPECT_EQ(run.out.find('\x7f'), std::string::npos);
        EXPECT_EQ(run.out.find("\xc2\x9b"), std::string::npos);
        EXPECT_EQ(run.out.find("\nE forged"), std::string::npos);
        EXPECT_THAT(run.out, HasSubstr("RTX\\x1b[2J\\r\\nE forged\\x7f\\u009b"));
    }
    // JSON keeps the text as the driver gave it, escaped by JSON itself.
    const SimResult run = RunUnderSim(profile, {ToolPath("nvprobe"), "--json"});
    EXPECT_EQ(json::parse(run.out)["gpus"][0]["name"], "RTX\x1b[2J\r\nE forged\x7f\xc2\x9b");
}

TEST(NvprobeDiagnosis, ListGpusGivesOneLinePerGpu) {
    struct Case {
        const char* profile;
        std::string out;
    };
    const Case cases[] = {
        {"multi-2gpu", "GPU 0: NVIDIA GeForce GT 1030" + Uuid("01") +
                           " (PCI 0000:01:00.0, CUDA device 0, compute capability 6.1)\n"
                           "GPU 1: NVIDIA GeForce RTX 3080" +
                           Uuid("02") +
                           " (PCI 0000:02:00.0, CUDA device 1, compute capability 8.6, chosen)\n"},
        // CUDA sees only the GPU the probe left visible; NVML names the other too.
        {"fail-cuinit-only-visible-1",
         "GPU 0: NVIDIA GeForce GT 1030" + Uuid("01") +
             " (PCI 0000:01:00.0, no CUDA device)\n"
             "GPU 1: NVIDIA GeForce RTX 3080" +
             Uuid("02") + " (PCI 0000:02:00.0, CUDA device 0, compute capability 8.6, chosen)\n"},
        // NVML's name ran on past its end: still the one GPU CUDA sees.
        {"fault-unterminated-name",
         "GPU 0: NVIDIA GeForce RTX 3080NVIDIA GeForce RTX 3080NVIDIA GeForce RT" + Uuid("01") +
             " (PCI 0000:01:00.0, CUDA device 0, compute capability 8.6, chosen)\n"},
        // CUDA counts device 1 but does not name it: it may be GPU 1, so GPU 1 is not said
        // to have no CUDA device.
        {"fault-device-get-ordinal-1",
         "GPU 0: NVIDIA GeForce GTX 960" + Uuid("01") +
             " (PCI 0000:01:00.0, CUDA device 0, compute capability 5.2)\n"
             "GPU 1: NVIDIA GeForce RTX 3080" +
             Uuid("02") +
             " (CUDA device not known: a CUDA device below could not be named)\n"
             "GPU 2: NVIDIA A100-SXM4-40GB" +
             Uuid("03") +
             " (PCI 0000:03:00.0, CUDA device 2, compute capability 8.0)\n"
             "GPU 3: NVIDIA GeForce RTX 4090" +
             Uuid("04") +
             " (PCI 0000:04:00.0, CUDA device 3, compute capability 8.9)\n"
             "GPU -: (name not read) (CUDA device 1, not readable: cuDeviceGet returned "
             "CUDA_ERROR_INVALID_DEVICE, 101)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        const SimResult run = RunUnderSim(
            c.profile, {"env", "-u", "CUDA_VISIBLE_DEVICES", ToolPath("nvprobe"), "-L"});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out, c.out);
    }
    // As nvidia-smi -L where no driver answers: nothing listed is a failure, said on stderr.
    const struct {
        const char* profile;
        const char* err;
    } none[] = {
        {"no-nvidia", "nvprobe: no GPU to list: no NVIDIA display adapter found\n"},
        {"fail-nvml", "nvprobe: no GPU to list: the NVIDIA kernel module is not loaded (NVML: "},
    };
    for (const auto& c : none) {
        SCOPED_TRACE(c.profile);
        const SimResult run = RunUnderSim(c.profile, {ToolPath("nvprobe"), "-L"});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
}

// The command line's edges: what --cache and --log-fd exclude, said in their own words, a
// reader gone from stdout or from the log's pipe, NVML's results by name.
TEST(NvprobeDiagnosis, UsageAndOutputEdgesAreSaidInOneLine) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* err;
    } usage[] = {
        {"--cache with -L",
         {"--cache", "/nonexistent/cache", "-L"},
         "nvprobe: --cache prints the JSON document, which excludes --list-gpus (try --help)\n"},
        {"--cache with -v",
         {"-v", "--cache", "/nonexistent/cache"},
         "nvprobe: --cache prints the JSON document, which excludes --verbose (try --help)\n"},
        {"--json with -L",
         {"--json", "-L"},
         "nvprobe: --json, --verbose and --list-gpus exclude each other (try --help)\n"},
        {"the log into the document",
         {"--log-fd", "1", "--json"},
         "nvprobe: --log-fd 1 writes where the JSON document goes (standard output) (try "
         "--help)\n"},
    };
    for (const auto& c : usage) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> command = {ToolPath("nvprobe")};
        command.insert(command.end(), c.args.begin(), c.args.end());
        const SimResult run = RunCommand(command);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, "");
    }
    // Another descriptor of the same pipe is the same place.
    const SimResult dup = RunUnderSim(
        "ampere-ga102", {"sh", "-c", "exec \"$0\" --json --log-fd 3 3>&1", ToolPath("nvprobe")});
    EXPECT_EQ(dup.exitCode, 2);
    EXPECT_THAT(dup.err, HasSubstr("--log-fd 3 writes where the JSON document goes"));

    // A pipe whose reader has gone before nvprobe writes: one line, status 4, no SIGPIPE.
    const char* closedPipe =
        "import os, subprocess, sys\n"
        "r, w = os.pipe()\n"
        "os.close(r)\n"
        "log = '--log-fd' in sys.argv\n"
        "out = subprocess.DEVNULL if log else w\n"
        "sys.exit(subprocess.call(sys.argv[1:] + (['%d' % w] if log else []), stdout=out,\n"
        "                         pass_fds=[w]))\n";
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* err;
    } broken[] = {
        {"stdout", {"--json"}, "nvprobe: cannot write the output: Broken pipe\n"},
        {"the log's pipe",
         {"--json", "--log-fd"},
         "nvprobe: cannot write the log records to --log-fd "},
    };
    for (const auto& c : broken) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> command = {"python3", "-c", closedPipe, ToolPath("nvprobe")};
        command.insert(command.end(), c.args.begin(), c.args.end());
        const SimResult run = RunUnderSim("ampere-ga102", command);
        EXPECT_EQ(run.exitCode, 4) << run.err;
        EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
        EXPECT_THAT(run.err, ::testing::EndsWith(": Broken pipe\n"));
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }

    // NVML's newest result has its name too.
    json invalidState = BundledProfile("ampere-ga102");
    invalidState["nvml"]["init"] = 29;
    EXPECT_THAT(Probe(WriteTempProfile(invalidState))
                    .answers["reasons"]["acceleration"]["text"]
                    .get<std::string>(),
                HasSubstr("(NVML: NVML_ERROR_INVALID_STATE, 29)"));
}

// The completion offers what may come next: nothing after --log-fd (a descriptor), no
// second output mode, codecs after --require=encoder= as one word or as bash breaks it.
TEST(NvprobeDiagnosis, TheCompletionOffersWhatMayComeNext) {
    auto complete = [](const std::vector<std::string>& words) {
        std::vector<std::string> command = {
            "bash",
            "-c",
            "source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _nvprobe;"
            " echo \"${COMPREPLY[*]}\"",
            "_",
            std::string(ZENTHO_SOURCE_DIR) + "/tools/completion/nvprobe",
            "nvprobe"};
        command.insert(command.end(), words.begin(), words.end());
        const SimResult run = RunCommand(command);
        EXPECT_EQ(run.err, "");
        return run.out.substr(0, run.out.find('\n'));
    };
    const struct {
        std::vector<std::string> words;
        std::string offered;
    } cases[] = {
        {{"--log-fd", ""}, ""},
        {{"-L", "--"}, "--quiet --require --log-fd --help --version"},
        {{"--json", "--"}, "--cache --quiet --require --log-fd --help --version"},
        {{"--cache", "/tmp", "--j"}, "--json"},
        {{"-v", "--v"}, "--version"},
        {{"--require=encoder=h"}, "--require=encoder=h264 --require=encoder=hevc"},
        {{"--require", "=", "decoder", "=", "v"}, "vp8 vp9 vc1"},
        {{"--require=de"}, "--require=decoder"},
        {{"--"},
         "--json --verbose --list-gpus --cache --capture --quiet --require --log-fd --help "
         "--version"},
        {{"--capture", "--"}, "--capture-ids --capture-deadline"},
        {{"--capture", "--capture-ids", "--"}, "--capture-deadline"},
        {{"--capture-deadline", ""}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        EXPECT_EQ(complete(c.words), c.offered);
    }
}

TEST(NvprobeDiagnosis, RequireOneCodec) {
    struct Case {
        const char* profile;
        const char* requirement;
        int exitCode;
        std::string err;
    };
    const Case cases[] = {
        {"ada-ad102", "encoder=av1", 0, ""},
        {"ampere-ga102", "decoder=av1", 0, ""},
        {"ampere-ga102", "encoder=av1", 1,
         "nvprobe: requirement not met: encoder=av1: NVENC does not offer av1 on the chosen GPU "
         "(it offers h264)\n"},
        {"ampere-ga102", "decoder=hevc", 1,
         "nvprobe: requirement not met: decoder=hevc: the library does not ask NVDEC about hevc, "
         "so it never offers it; the chosen GPU offers it outside the library's answers (NVDEC "
         "decodes hevc 4:2:0 and 4:4:4 up to 8192x8192)\n"},
        // Outside the library's answers on a GPU whose NVDEC has no HEVC either.
        {"kepler-gk208", "decoder=hevc", 1,
         "nvprobe: requirement not met: decoder=hevc: the library does not ask NVDEC about hevc, "
         "so it never offers it\n"},
        // A missing engine is the reason, whatever the codec.
        {"pascal-gp108", "encoder=h264", 1,
         "nvprobe: requirement not met: encoder=h264: the library's model list excludes NVIDIA "
         "GeForce GT 1030 from NVENC: it decides by the GPU's name, before asking the driver, so "
         "no driver changes that\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.profile) + " " + c.requirement);
        const SimResult run =
            RunUnderSim(c.profile, {ToolPath("nvprobe"), "-q", "--require", c.requirement});
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, "");
    }
    for (const char* bad : {"encoder=h266", "cuda=h264", "decoder=", "=h264"}) {
        SCOPED_TRACE(bad);
        const SimResult run = RunCommand({ToolPath("nvprobe"), "--require", bad});
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.err,
                  std::string("nvprobe: unknown requirement '") + bad + "' (try --help)\n");
    }
    const SimResult both = RunCommand({ToolPath("nvprobe"), "--json", "-L"});
    EXPECT_EQ(both.exitCode, 2);
}

// NVML answering at all proves the kernel module is loaded; when it fails, its result and
// the module's /proc file tell a module that is not loaded from a driver that is broken.
TEST(NvprobeDiagnosis, KernelModuleIsToldFromWhatNvmlAnswersAndTheProcFile) {
    struct Case {
        const char* name;
        const char* base;
        json nvmlInit;       // null: as the profile has it
        bool removeVersion;  // the machine loses /proc/driver/nvidia/version
        const char* cudaCode;
        const char* says;
    };
    const Case cases[] = {
        {"NVML fails, module file there", "ampere-ga102", "NVML_ERROR_UNKNOWN", false,
         "driver_not_answering", "no NVIDIA driver answers (NVML: NVML_ERROR_UNKNOWN, 999)"},
        {"NVML fails, no module file", "ampere-ga102", "NVML_ERROR_UNKNOWN", true,
         "kernel_driver_not_loaded",
         "(NVML: NVML_ERROR_UNKNOWN, 999; /proc/driver/nvidia/version is missing)"},
        {"user-mode driver newer than the module", "ampere-ga102",
         "NVML_ERROR_LIB_RM_VERSION_MISMATCH", false, "driver_not_answering",
         "the old kernel module still runs (NVML: NVML_ERROR_LIB_RM_VERSION_MISMATCH, 18): "
         "restart the machine"},
        // NVML answers, so the missing file says nothing: the cause is CUDA's own.
        {"NVML answers, no module file", "fail-cuinit", nullptr, true, "cuda_init_failed",
         "cuInit: CUDA_ERROR_NO_DEVICE, 100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json machine = BundledProfile(c.base);
        if (!c.nvmlInit.is_null())
            machine["nvml"]["init"] = c.nvmlInit;
        const std::string script =
            std::string(c.removeVersion ? "rm \"$ZENTHO_FSROOT/proc/driver/nvidia/version\" && "
                                        : "") +
            "exec \"$0\" --json";
        const SimResult run =
            RunUnderSim(WriteTempProfile(machine), {"/bin/sh", "-c", script, ToolPath("nvprobe")});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const json j = json::parse(run.out);
        EXPECT_EQ(j["kernel_module"]["version_line"].is_null(), c.removeVersion);
        EXPECT_EQ(Code(j, "cuda"), c.cudaCode);
        EXPECT_THAT(j["reasons"]["cuda"]["text"].get<std::string>(), HasSubstr(c.says));
    }
}

// nvprobe's own calls after the probe meet a driver that crashes in them: the fault is
// contained, the device stays unnamed where the driver did not answer, and nothing more is
// asked.
TEST(NvprobeDiagnosis, ADriverThatCrashesWhileNvprobeNamesTheDevicesIsContained) {
    json machine = BundledProfile("multi-2gpu");
    machine["faults"] = {{{"call", "cuDeviceGetPCIBusId"}, {"kind", "segfault"}}};
    const SimResult run = RunUnderSim(WriteTempProfile(machine), {ToolPath("nvprobe"), "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const json j = json::parse(run.out);
    EXPECT_EQ(j["cuda_devices"][0]["name"], "NVIDIA GeForce GT 1030");
    EXPECT_EQ(j["cuda_devices"][0]["pci_bus_id"], nullptr);
    EXPECT_EQ(j["cuda_devices"][0]["compute_capability"], nullptr);
    // Device 1 keeps the name the library read for the device it chose, and nothing more.
    EXPECT_EQ(j["cuda_devices"][1]["name"], "NVIDIA GeForce RTX 3080");
    EXPECT_EQ(j["cuda_devices"][1]["pci_bus_id"], nullptr);
    EXPECT_EQ(j["cuda_devices"][1]["chosen"], true);
    EXPECT_EQ(run.Calls("cuDeviceGetPCIBusId").size(), 1u);
    EXPECT_EQ(j["gpu_index"], 1);
}

// A name longer than NVML's 64-byte buffer comes back cut, here inside a character: the
// text shows the lone byte escaped, and the GPU is still the CUDA device whose whole name
// begins with it.
TEST(NvprobeDiagnosis, ANameTheDriverCutInsideACharacterStaysTextAndFindsItsDevice) {
    std::string accents;
    for (int i = 0; i < 30; ++i) accents += "\xc3\xa9";  // U+00E9
    json machine = BundledProfile("ampere-ga102");
    machine["gpus"][0]["name"] = "NVIDIA X" + accents;
    const SimResult run =
        RunUnderSim(WriteTempProfile(machine),
                    {"env", "-u", "CUDA_VISIBLE_DEVICES", ToolPath("nvprobe"), "-L"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "GPU 0: NVIDIA X" + accents.substr(0, 54) + "\\xc3" + Uuid("01") +
                           " (PCI 0000:01:00.0, CUDA device 0, compute capability 8.6, "
                           "chosen)\n");
}

// Two GPUs of one name: NVML's and CUDA's UUIDs tell which CUDA device is which GPU, in any
// order CUDA_VISIBLE_DEVICES gives them, and each GPU is listed once. Without NVML's UUIDs
// the order tells it only while CUDA sees them all in it: under the host's
// CUDA_VISIBLE_DEVICES the list does not pair them, and shows each CUDA device with its own
// PCI bus id.
TEST(NvprobeDiagnosis, IdenticalGpusArePairedByUuidAndNeverByAnOrderCudaVisibleDevicesChanged) {
    struct Case {
        const char* visible;  // nullptr: unset
        bool uuids;           // NVML answers nvmlDeviceGetUUID
        std::string out;
    };
    const std::string unknown = "CUDA device not known: CUDA sees ";
    const std::string first = "GPU 0: NVIDIA GeForce RTX 3080" + Uuid("01") + " (";
    const std::string second = "GPU 1: NVIDIA GeForce RTX 3080" + Uuid("02") + " (";
    const Case cases[] = {
        {nullptr, true,
         first + "PCI 0000:01:00.0, CUDA device 0, compute capability 8.6)\n" + second +
             "PCI 0000:02:00.0, CUDA device 1, compute capability 8.6, chosen)\n"},
        {"0,1", true,
         first + "PCI 0000:01:00.0, CUDA device 0, compute capability 8.6)\n" + second +
             "PCI 0000:02:00.0, CUDA device 1, compute capability 8.6, chosen)\n"},
        {"1,0", true,
         first + "PCI 0000:01:00.0, CUDA device 1, compute capability 8.6, chosen)\n" + second +
             "PCI 0000:02:00.0, CUDA device 0, compute capability 8.6)\n"},
        {"1", true,
         first + "PCI 0000:01:00.0, no CUDA device)\n" + second +
             "PCI 0000:02:00.0, CUDA device 0, compute capability 8.6, chosen)\n"},
        {nullptr, false,
         "GPU 0: NVIDIA GeForce RTX 3080 (PCI 0000:01:00.0, CUDA device 0, compute capability "
         "8.6)\n"
         "GPU 1: NVIDIA GeForce RTX 3080 (PCI 0000:02:00.0, CUDA device 1, compute capability "
         "8.6, chosen)\n"},
        // CUDA device 0 is GPU 1 (bus 2), not GPU 0.
        {"1", false,
         "GPU 0: NVIDIA GeForce RTX 3080 (" + unknown +
             "1 of the 2 GPUs of this name, listed below)\n" + "GPU 1: NVIDIA GeForce RTX 3080 (" +
             unknown + "1 of the 2 GPUs of this name, listed below)\n" +
             "GPU -: NVIDIA GeForce RTX 3080 (UUID: GPU-67707573-696d-0000-0200-000000000000) "
             "(PCI 0000:02:00.0, CUDA device 0, compute capability 8.6, chosen)\n"},
    };
    json noUuids = BundledProfile("multi-2gpu-identical");
    noUuids["faults"] = {
        {{"call", "nvmlDeviceGetUUID"}, {"kind", "error"}, {"result", "NVML_ERROR_NOT_SUPPORTED"}}};
    const std::string withoutUuids = WriteTempProfile(noUuids);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.visible ? c.visible : "unset") +
                     (c.uuids ? ", with UUIDs" : ", without NVML's UUIDs"));
        const std::string profile = c.uuids ? "multi-2gpu-identical" : withoutUuids;
        const SimResult run = c.visible ? RunUnderSim(profile, {ToolPath("nvprobe"), "-L"},
                                                      {{"CUDA_VISIBLE_DEVICES", c.visible}})
                                        : RunUnderSim(profile, {"env", "-u", "CUDA_VISIBLE_DEVICES",
                                                                ToolPath("nvprobe"), "-L"});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out, c.out);
    }
}

// The catalogue tells by the GPU's name whether it has NVENC and NVDEC: a driver that names
// no GPU, or not the one that has them, leaves them off, which is not the GPU lacking them.
TEST(NvprobeDiagnosis, AGpuTheDriverDoesNotNameIsNotSaidToLackTheEngines) {
    struct Case {
        const char* name;
        json machine;
        std::vector<const char*> engines;  // whose reason is gpu_not_named
        const char* says;
    };
    json lost = BundledProfile("ampere-ga102");
    lost["faults"] = {
        {{"call", "nvmlDeviceGetName"}, {"kind", "error"}, {"result", "NVML_ERROR_GPU_IS_LOST"}}};
    json longName = BundledProfile("ampere-ga102");
    longName["gpus"][0]["name"] = std::string(10240, 'N');  // too long for NVML's buffer
    json oneListed = BundledProfile("multi-2gpu");
    oneListed["faults"] = {{{"call", "nvmlDeviceGetCount_v2"}, {"kind", "count"}, {"value", 1}}};
    const Case cases[] = {
        {"no name", lost, {"encoder", "decoder"}, "the display driver named no GPU"},
        {"a name too long", longName, {"encoder", "decoder"}, "the display driver named no GPU"},
        // NVML lists the GT 1030 only; CUDA sees the RTX 3080 as well.
        {"the GPU with NVENC not listed",
         oneListed,
         {"encoder"},
         "the display driver lists only NVIDIA GeForce GT 1030, without NVENC, and the library "
         "decides by those names; CUDA also sees NVIDIA GeForce RTX 3080 (CUDA device 1), which "
         "the display driver does not list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SimResult run =
            RunUnderSim(WriteTempProfile(c.machine),
                        {"env", "-u", "CUDA_VISIBLE_DEVICES", ToolPath("nvprobe"), "--json"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const json j = json::parse(run.out);
        for (const char* engine : c.engines) {
            SCOPED_TRACE(engine);
            EXPECT_EQ(j["reasons"][engine]["code"], "gpu_not_named");
            EXPECT_THAT(j["reasons"][engine]["text"].get<std::string>(), HasSubstr(c.says));
        }
    }
}

// More GPUs than NVAPI lists (64): CUDA's devices past them are listed as CUDA names them,
// the chosen one too, and none is left unnamed.
TEST(NvprobeDiagnosis, AMachineWithMoreGpusThanNvapiListsShowsEveryCudaDevice) {
    std::vector<std::string> names(65, "NVIDIA GeForce RTX 3080");
    const std::string profile = WriteTempProfile(Machine(names));
    const SimResult run =
        RunUnderSim(profile, {"env", "-u", "CUDA_VISIBLE_DEVICES", ToolPath("nvprobe"), "-L"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("\nGPU 63: NVIDIA GeForce RTX 3080" + Uuid("40") +
                                   " (PCI 0000:40:00.0, CUDA device 63, compute capability "
                                   "8.6)\n"));
    EXPECT_THAT(run.out, HasSubstr("\nGPU -: NVIDIA GeForce RTX 3080" + Uuid("41") +
                                   " (PCI 0000:41:00.0, CUDA device 64, compute capability 8.6, "
                                   "chosen)\n"));
    const SimResult summary =
        RunUnderSim(profile, {"env", "-u", "CUDA_VISIBLE_DEVICES", ToolPath("nvprobe")});
    EXPECT_THAT(summary.out, Not(HasSubstr("name not read")));
}

// The host's CUDA_VISIBLE_DEVICES, in the forms users write it, leaves CUDA only the GPU
// without NVENC: the reason is the hidden GPU, not a busy encoder.
TEST(NvprobeDiagnosis, AnEngineOnlyOnAGpuHiddenFromCudaIsTheReason) {
    struct Case {
        const char* visible;
        const char* says;  // in the encoder's reason
    };
    const char* const kProbeFellBack =
        "; the probe set CUDA_VISIBLE_DEVICES=0, since CUDA did not initialise with the host's "
        "CUDA_VISIBLE_DEVICES=";
    const Case cases[] = {
        {"-1", kProbeFellBack},
        {"", kProbeFellBack},
        {"GPU-8f6c1b2a-1111-2222-3333-444455556666", kProbeFellBack},
        {"MIG-GPU-8f6c1b2a-1111-2222-3333-444455556666/1/0", kProbeFellBack},
        {"7", kProbeFellBack},
        {"garbage", kProbeFellBack},
        // The driver ends the list at the repeat.
        {"0,0", "; CUDA_VISIBLE_DEVICES=0,0, set by the host, hides"},
        {"0", "; CUDA_VISIBLE_DEVICES=0, set by the host, hides"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("CUDA_VISIBLE_DEVICES=") + c.visible);
        const SimResult run = RunUnderSim("multi-2gpu", {ToolPath("nvprobe"), "--json"},
                                          {{"CUDA_VISIBLE_DEVICES", c.visible}});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const json reason = json::parse(run.out)["reasons"]["encoder"];
        EXPECT_EQ(reason["code"], "gpu_hidden_from_cuda");
        EXPECT_EQ(reason["chosen_gpu"], "NVIDIA GeForce GT 1030");
        EXPECT_EQ(reason["hidden_gpus"], json({"NVIDIA GeForce RTX 3080"}));
        const std::string text = reason["text"];
        EXPECT_EQ(text.rfind("NVENC is not built into the chosen GPU, NVIDIA GeForce GT 1030; ", 0),
                  0u)
            << text;
        EXPECT_THAT(text, HasSubstr(c.says));
        EXPECT_THAT(text, HasSubstr("hides NVIDIA GeForce RTX 3080 from CUDA: set "
                                    "CUDA_VISIBLE_DEVICES to include that GPU"));

        const SimResult required =
            RunUnderSim("multi-2gpu", {ToolPath("nvprobe"), "-q", "--require", "encoder"},
                        {{"CUDA_VISIBLE_DEVICES", c.visible}});
        EXPECT_EQ(required.exitCode, 1);
        EXPECT_EQ(required.err, "nvprobe: requirement not met: encoder: " + text + "\n");
    }
    // Hiding the GPU without NVENC hides nothing the probe needs.
    const SimResult run =
        RunUnderSim("multi-2gpu", {ToolPath("nvprobe"), "--json"}, {{"CUDA_VISIBLE_DEVICES", "1"}});
    EXPECT_FALSE(json::parse(run.out)["reasons"].contains("encoder")) << run.out;
}

}  // namespace
}  // namespace Zentho::Test
