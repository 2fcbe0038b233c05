// The whole probe beside the programs a user would otherwise ask: nvprobe --json, GStreamer's
// nvcodec plugin registering, and FFmpeg starting NVENC and CUVID, on the same simulated
// machine with a realistic driver latency, for several GPU counts; then the same answer a
// second time, warm: nvprobe --cache beside GStreamer with its registry in place. Prints per
// machine the median wall times, each program's ratio to the probe, the driver calls each
// made, the time a replay of the same driver sleeps takes and what is left (the program's own
// work), and plots cold and warm wall time against GPU count.
//
//   probe_vs_peers [--repetitions N] [--plot FILE.png] [--latencies FILE.json]
//
// Each program runs under `gpusim run`, timed from inside it (gpusim's own set-up is not
// counted), and the programs take turns within every repetition. The timed runs keep no
// journal (writing it costs each call, the more to the program that makes more); the calls
// are counted in one further run of each program with the journal on.

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/SimRunner.h"
#include "core/Variables.h"
#include "support/MachineProfiles.h"

namespace {

namespace fs = std::filesystem;
using GpuSim::Client::JournalEntry;
using GpuSim::Client::SimResult;
using nlohmann::json;

// What a category of driver work is made of; the categories say what dominates a probe.
const std::pair<const char*, std::vector<std::string>> kCategories[] = {
    {"init", {"cuInit", "nvmlInit_v2"}},
    {"contexts",
     {"cuCtxCreate_v2", "cuCtxDestroy_v2", "cuDevicePrimaryCtxRetain",
      "cuDevicePrimaryCtxRelease"}},
    {"sessions", {"nvEncOpenEncodeSessionEx", "nvEncDestroyEncoder"}},
    {"queries",
     {"cuvidGetDecoderCaps", "nvEncGetEncodeCaps", "nvEncGetEncodeGUIDCount", "nvEncGetEncodeGUIDs",
      "nvEncGetEncodeProfileGUIDCount", "nvEncGetEncodeProfileGUIDs", "nvEncGetInputFormatCount",
      "nvEncGetInputFormats", "nvEncGetEncodePresetConfigEx", "cuDeviceGetAttribute",
      "cuDeviceComputeCapability"}},
};

const char* CategoryOf(const std::string& call) {
    for (const auto& [name, calls] : kCategories) {
        if (std::find(calls.begin(), calls.end(), call) != calls.end())
            return name;
    }
    return "other";
}

struct Options {
    int repetitions = 5;
    std::string plot = "probe_vs_peers.png";
    std::string latencies = std::string(ZENTHO_SOURCE_DIR) + "/bench/latencies.json";
};

// A scratch folder for the machines, journals, registries and the sample stream.
class Scratch {
public:
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "probe_vs_peers.XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("cannot create a temporary folder");
        m_dir = pattern;
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }
    std::string Path(const std::string& name) const { return (m_dir / name).string(); }

private:
    fs::path m_dir;
};

// One program as the benchmark runs it.
struct Program {
    std::string name;
    std::vector<std::string> command;
    // Added to the environment of each run; "{run}" is replaced by a name unique to the run.
    std::map<std::string, std::string> env;
};

struct Run {
    double wallMs = 0;
    std::map<std::string, int> calls;   // per entry point; counted runs only
    std::vector<JournalEntry> journal;  // counted runs only
};

bool OnPath(const std::string& tool) {
    return GpuSim::Client::RunCommand({"sh", "-c", "command -v " + tool}).exitCode == 0;
}

// Ends the benchmark with the message, through main, so that the scratch folder goes too.
[[noreturn]] void Fail(const std::string& message) {
    throw std::runtime_error(message);
}

// GStreamer's plugin folder on Debian (multiarch) and elsewhere.
std::string FindNvcodecPlugin() {
    for (const char* dir : {"/usr/lib/x86_64-linux-gnu/gstreamer-1.0", "/usr/lib64/gstreamer-1.0",
                            "/usr/lib/gstreamer-1.0"}) {
        const fs::path plugin = fs::path(dir) / "libgstnvcodec.so";
        if (fs::exists(plugin))
            return plugin.string();
    }
    return {};
}

// The probe and its peers, ready to run; a missing tool ends the benchmark with what to
// install.
std::vector<Program> Programs(const Scratch& scratch) {
    for (const char* tool : {"ffmpeg", "gst-inspect-1.0", "gnuplot"}) {
        if (!OnPath(tool))
            Fail(std::string(tool) + " is not installed (scripts/setup.sh --bench installs it)");
    }
    const std::string plugin = FindNvcodecPlugin();
    if (plugin.empty())
        Fail("GStreamer's nvcodec plugin is not installed (scripts/setup.sh --bench)");
    // Only the nvcodec plugin on GStreamer's path, so that registering is its work alone.
    const std::string pluginDir = scratch.Path("gst-plugins");
    fs::create_directory(pluginDir);
    fs::create_symlink(plugin, fs::path(pluginDir) / "libgstnvcodec.so");

    // A two-frame H.264 stream for the CUVID decoder, made by FFmpeg's software encoder.
    const std::string sample = scratch.Path("sample.h264");
    const SimResult made = GpuSim::Client::RunCommand(
        {"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
         "-frames:v", "2", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-f", "h264", sample});
    if (made.exitCode != 0)
        Fail("FFmpeg cannot make the H.264 sample: " + made.err);

    const std::vector<std::string> ffmpeg = {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error"};
    auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    return {
        {"nvprobe --json", {GpuSim::Client::ToolPath("nvprobe"), "--json"}, {}},
        // The registry is fresh for every run: GStreamer caches what the plugin found. Not
        // forking keeps the plugin's registration in the timed process.
        {"GStreamer nvcodec",
         {"gst-inspect-1.0", "nvcodec"},
         {{"GST_REGISTRY", scratch.Path("registry-{run}.bin")},
          {"GST_REGISTRY_FORK", "no"},
          {"GST_PLUGIN_PATH", ""},
          {"GST_PLUGIN_SYSTEM_PATH", pluginDir}}},
        // Both start until the simulator stops them (no preset configuration, no parser).
        {"FFmpeg h264_nvenc",
         with(ffmpeg, {"-f", "lavfi", "-i", "nullsrc=s=320x240:d=0.04", "-pix_fmt", "yuv420p",
                       "-c:v", "h264_nvenc", "-f", "null", "-"}),
         {}},
        {"FFmpeg h264_cuvid",
         with(ffmpeg, {"-c:v", "h264_cuvid", "-i", sample, "-f", "null", "-"}),
         {}},
    };
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at))
        text.replace(at, from.size(), to);
    return text;
}

// Runs the program once under gpusim, timed by this executable's own --time mode from inside;
// with `counted`, the journal is on and its calls are kept.
Run RunOnce(const Program& program, const std::string& profile, const Scratch& scratch, int serial,
            bool counted) {
    const std::string id = std::to_string(serial);
    const std::string timing = scratch.Path("time-" + id);
    const std::string journal = scratch.Path("journal-" + id);
    std::vector<std::string> command = {
        GpuSim::Client::ToolPath("gpusim"),          "run",    profile, "--",
        fs::read_symlink("/proc/self/exe").string(), "--time", timing,  "--"};
    command.insert(command.end(), program.command.begin(), program.command.end());
    std::map<std::string, std::string> env;
    if (counted)
        env[GpuSim::Variables::kJournal] = journal;
    for (const auto& [key, value] : program.env) env[key] = Replace(value, "{run}", id);

    SimResult result = GpuSim::Client::RunCommand(command, env);
    if (program.name.rfind("nvprobe", 0) == 0 && result.exitCode != 0)
        Fail(program.name + " failed under " + profile + ": " + result.err);
    Run run;
    std::ifstream(timing) >> run.wallMs;
    if (run.wallMs <= 0)
        Fail(program.name + " did not run under " + profile + ": " + result.err);
    if (!counted)
        return run;
    std::ifstream in(journal);
    std::stringstream text;
    text << in.rdbuf();
    GpuSim::Client::ParseJournal(text.str(), result);
    for (const auto& entry : result.journal) {
        if (entry.call != "load" && entry.call != "unload")
            ++run.calls[entry.call];
    }
    run.journal = result.journal;
    return run;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The driver's latencies: each call's, and the smaller one of a call repeated after it
// succeeded (a second cuInit answers at once).
struct Latencies {
    json first;
    json repeated;

    explicit Latencies(const json& setup)
        : first(setup.at("latency_ms")),
          repeated(setup.value("latency_repeat_ms", json::object())) {}
    void ApplyTo(json& machine) const {
        machine["latency_ms"] = first;
        if (!repeated.empty())
            machine["latency_repeat_ms"] = repeated;
    }
};

// The sleeps the simulated driver made for these calls, in their order: a call's latency,
// or its repeat latency once the same entry point has answered with success before.
std::vector<double> DriverSleeps(const std::vector<JournalEntry>& journal,
                                 const Latencies& latencies) {
    std::vector<double> sleeps;
    std::set<std::string> succeeded;
    for (const auto& entry : journal) {
        if (!latencies.first.contains(entry.call))
            continue;
        const bool again = succeeded.count(entry.call) > 0;
        sleeps.push_back(
            again ? latencies.repeated.value(entry.call, latencies.first[entry.call].get<double>())
                  : latencies.first[entry.call].get<double>());
        const std::string& result = entry.result;
        if (result.size() >= 7 && result.compare(result.size() - 7, 7, "SUCCESS") == 0)
            succeeded.insert(entry.call);
    }
    return sleeps;
}

// What the latencies say the calls cost, per category (every first call taken as a success).
std::map<std::string, double> ModelledDriverMs(const std::map<std::string, int>& calls,
                                               const Latencies& latencies) {
    std::map<std::string, double> perCategory;
    for (const auto& [call, count] : calls) {
        const double first = latencies.first.value(call, 0.0);
        const double again = latencies.repeated.value(call, first);
        perCategory[CategoryOf(call)] += first + again * (count - 1);
    }
    return perCategory;
}

int Total(const std::map<std::string, int>& calls, const char* category = nullptr) {
    int total = 0;
    for (const auto& [call, count] : calls) {
        if (!category || std::string(CategoryOf(call)) == category)
            total += count;
    }
    return total;
}

int Count(const std::map<std::string, int>& calls, const char* call) {
    const auto it = calls.find(call);
    return it == calls.end() ? 0 : it->second;
}

struct Row {
    std::string name;
    double wallMs;
    std::map<std::string, int> calls;
    std::map<std::string, double> modelledMs;  // per category
    double replayMs;                           // the same sleeps, replayed by a bare process
    size_t reference;                          // the row of the probe it is compared with

    // Two processes' rows as one: each paid its own driver start.
    Row Plus(const std::string& sum, const Row& other) const {
        Row total{sum,        wallMs + other.wallMs,     calls,
                  modelledMs, replayMs + other.replayMs, reference};
        for (const auto& [call, count] : other.calls) total.calls[call] += count;
        for (const auto& [category, ms] : other.modelledMs) total.modelledMs[category] += ms;
        return total;
    }
};

// Per program: wall time, its ratio to the probe's (cold rows to nvprobe --json, warm rows to
// nvprobe --cache), the calls, what the latencies make of them per category, the replay of
// those sleeps, and "rest": the wall time the replay does not explain (the program's own
// work beyond a bare process start, and the simulator's).
void PrintMachine(int gpus, const std::string& gpuName, int repetitions,
                  const std::vector<Row>& rows) {
    std::cout << "\n" << gpus << " x " << gpuName << " (median of " << repetitions << " runs)\n";
    std::cout << std::left << std::setw(34) << "program" << std::right << std::setw(9) << "wall ms"
              << std::setw(11) << "x nvprobe" << std::setw(7) << "calls" << std::setw(9)
              << "contexts" << std::setw(9) << "sessions" << std::setw(8) << "queries"
              << std::setw(11) << "replay ms" << std::setw(9) << "rest ms"
              << "   modelled ms: init contexts sessions queries\n";
    for (const Row& row : rows) {
        std::ostringstream modelled;
        modelled << std::fixed << std::setprecision(0);
        for (const char* category : {"init", "contexts", "sessions", "queries"}) {
            const auto it = row.modelledMs.find(category);
            modelled << std::setw(category[0] == 'i' ? 4 : 9)
                     << (it == row.modelledMs.end() ? 0.0 : it->second);
        }
        std::cout << std::left << std::setw(34) << row.name << std::right << std::fixed
                  << std::setprecision(1) << std::setw(9) << row.wallMs << std::setprecision(2)
                  << std::setw(11) << row.wallMs / rows[row.reference].wallMs << std::setw(7)
                  << Total(row.calls) << std::setw(9)
                  << Count(row.calls, "cuCtxCreate_v2") +
                         Count(row.calls, "cuDevicePrimaryCtxRetain")
                  << std::setw(9) << Count(row.calls, "nvEncOpenEncodeSessionEx") << std::setw(8)
                  << Total(row.calls, "queries") << std::setprecision(1) << std::setw(11)
                  << row.replayMs << std::setw(9) << row.wallMs - row.replayMs << "   "
                  << modelled.str() << "\n";
    }
}

void Plot(const std::string& png, const std::string& data, const std::vector<int>& gpuCounts,
          const Scratch& scratch) {
    std::ostringstream tics;
    for (size_t i = 0; i < gpuCounts.size(); ++i) tics << (i ? ", " : "") << gpuCounts[i];
    const std::string script = scratch.Path("plot.gp");
    std::ofstream(script)
        << "set terminal pngcairo size 800,500 font ',11'\n"
        << "set output '" << png << "'\n"
        << "set title 'Probe time on a simulated driver, cold and warm (median wall time)'\n"
        << "set xlabel 'NVIDIA GPUs'\n"
        << "set ylabel 'milliseconds'\n"
        << "set logscale x 2\n"
        << "set logscale y 10\n"
        << "set xrange [0.8:" << gpuCounts.back() * 1.25 << "]\n"
        << "set yrange [1:*]\n"
        << "set xtics (" << tics.str() << ")\n"
        << "set key left top\n"
        << "set grid\n"
        << "plot '" << data << "' using 1:2 with linespoints lw 2 title "
        << "'nvprobe --json', '' using 1:3 with linespoints lw 2 title "
        << "'GStreamer nvcodec registering', '' using 1:4 with linespoints "
        << "lw 2 title 'FFmpeg NVENC + CUVID start', '' using 1:5 with "
        << "linespoints lw 2 dt 2 title 'nvprobe --cache (warm)', '' using 1:6 "
        << "with linespoints lw 2 dt 2 title 'GStreamer nvcodec (warm registry)'\n";
    const SimResult drawn = GpuSim::Client::RunCommand({"gnuplot", script});
    if (drawn.exitCode != 0)
        Fail("gnuplot failed: " + drawn.err);
}

int TimeCommand(const std::string& file, char** argv) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The simulated driver sleeps in the measured program; the kernel's default timer
        // slack (50 us, inherited across exec) would add to every one of its thousands of
        // short sleeps, the more to the program that makes more calls.
        ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        ::execvp(argv[0], argv);
        ::_exit(127);
    }
    int status = 0;
    while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const std::chrono::duration<double, std::milli> elapsed =
        std::chrono::steady_clock::now() - start;
    std::ofstream(file) << elapsed.count() << "\n";
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Sleeps each duration of the file in turn, as the simulated driver does (sleep_for), so that
// the replay pays the same timer overshoot per sleep as the program did.
int Replay(const std::string& file) {
    std::ifstream in(file);
    double ms = 0;
    while (in >> ms) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms));
    return 0;
}

// Runs the replay of `sleeps` `repetitions` times, timed as the programs are; the median.
double ReplayMs(const std::vector<double>& sleeps, int repetitions, const Scratch& scratch,
                int serial) {
    const std::string file = scratch.Path("sleeps-" + std::to_string(serial));
    {
        std::ofstream out(file);
        for (const double ms : sleeps) out << ms << "\n";
    }
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<double> times;
    for (int rep = 0; rep < repetitions; ++rep) {
        const std::string timing = file + ".time";
        GpuSim::Client::RunCommand({self, "--time", timing, "--", self, "--replay", file});
        double ms = 0;
        std::ifstream(timing) >> ms;
        times.push_back(ms);
    }
    return Median(times);
}

Options ParseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--repetitions" && hasValue)
            options.repetitions = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--plot" && hasValue)
            options.plot = fs::absolute(argv[++i]).string();
        else if (arg == "--latencies" && hasValue)
            options.latencies = argv[++i];
        else
            Fail("usage: probe_vs_peers [--repetitions N] [--plot FILE.png] [--latencies FILE]");
    }
    options.plot = fs::absolute(options.plot).string();
    return options;
}

int Benchmark(int argc, char** argv) {
    const Options options = ParseOptions(argc, argv);
    std::ifstream in(options.latencies);
    if (!in)
        Fail("cannot read " + options.latencies);
    const json setup = json::parse(in);
    const Latencies latencies(setup);
    const json base = GpuSim::Client::BundledProfile(setup.at("base_profile"));
    const std::vector<int> gpuCounts = setup.at("gpu_counts");

    const Scratch scratch;
    const std::vector<Program> programs = Programs(scratch);

    std::cout << "Driver latencies (ms, estimates from "
              << fs::path(options.latencies).filename().string() << "):";
    for (auto it = latencies.first.begin(); it != latencies.first.end(); ++it) {
        std::cout << (it == latencies.first.begin() ? " " : ", ") << it.key() << " " << it.value();
        if (latencies.repeated.contains(it.key()))
            std::cout << " (repeated: " << latencies.repeated[it.key()] << ")";
    }
    std::cout << "\n";

    const std::string data = scratch.Path("plot.dat");
    std::ofstream plotData(data);
    int serial = 0;
    for (const int gpus : gpuCounts) {
        json machine = Zentho::Test::WithIdenticalGpus(base, gpus);
        latencies.ApplyTo(machine);
        const std::string profile = scratch.Path("machine-" + std::to_string(gpus) + ".json");
        std::ofstream(profile) << machine.dump(2) << "\n";

        // The warm programs: nvprobe answering from its cache, GStreamer from its registry,
        // each filled by one cold run first.
        const std::string cache = scratch.Path("cache-" + std::to_string(gpus));
        // The stored answer is valid on the machine it was stored on: every run of nvprobe
        // --cache gets the same simulated root, as a host's starts get the same machine.
        const std::map<std::string, std::string> warmRegistry = {
            {"GST_REGISTRY", scratch.Path("registry-warm-" + std::to_string(gpus) + ".bin")},
            {"GST_REGISTRY_FORK", "no"},
            {"GST_PLUGIN_PATH", ""},
            {"GST_PLUGIN_SYSTEM_PATH", programs[1].env.at("GST_PLUGIN_SYSTEM_PATH")}};
        const std::vector<Program> warm = {
            {"nvprobe --cache (warm)",
             {GpuSim::Client::ToolPath("nvprobe"), "--cache", cache},
             {{GpuSim::Variables::kRoot, scratch.Path("root-" + std::to_string(gpus))}}},
            {"GStreamer nvcodec (warm registry)", programs[1].command, warmRegistry},
            // What a host that encodes pays: loading an element runs the plugin's whole
            // registration again, registry or not.
            {"GStreamer nvh264enc (warm registry)", {"gst-inspect-1.0", "nvh264enc"}, warmRegistry},
        };
        for (const Program& program : warm) RunOnce(program, profile, scratch, ++serial, false);
        std::vector<Program> all = programs;
        all.insert(all.end(), warm.begin(), warm.end());

        std::vector<std::vector<double>> times(all.size());
        for (int rep = 0; rep < options.repetitions; ++rep) {
            // Each repetition starts with the next program, so none always runs first.
            for (size_t k = 0; k < all.size(); ++k) {
                const size_t p = (rep + k) % all.size();
                times[p].push_back(RunOnce(all[p], profile, scratch, ++serial, false).wallMs);
            }
        }
        std::vector<Row> rows;
        for (size_t p = 0; p < all.size(); ++p) {
            const Run counted = RunOnce(all[p], profile, scratch, ++serial, true);
            if (p < programs.size() && counted.calls.empty())
                Fail(all[p].name + " never reached the driver under " + profile);
            const double replay = ReplayMs(DriverSleeps(counted.journal, latencies),
                                           options.repetitions, scratch, ++serial);
            rows.push_back({all[p].name, Median(times[p]), counted.calls,
                            ModelledDriverMs(counted.calls, latencies), replay, 0});
        }
        // FFmpeg's NVENC and CUVID start are two processes; a user asking both pays both.
        const Row ffmpeg = rows[2].Plus("FFmpeg NVENC + CUVID", rows[3]);
        rows.insert(rows.begin() + programs.size(), ffmpeg);
        const size_t warmProbe = programs.size() + 1;
        for (size_t p = warmProbe; p < rows.size(); ++p) rows[p].reference = warmProbe;
        const Row& warmNvprobe = rows[warmProbe];
        const Row& warmGstreamer = rows[warmProbe + 1];

        PrintMachine(gpus, base["gpus"][0].value("name", "GPU"), options.repetitions, rows);
        plotData << gpus << " " << rows[0].wallMs << " " << rows[1].wallMs << " " << ffmpeg.wallMs
                 << " " << warmNvprobe.wallMs << " " << warmGstreamer.wallMs << "\n";
    }
    plotData.close();
    Plot(options.plot, data, gpuCounts, scratch);
    std::cout << "\nPlot: " << options.plot << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 3 && std::string(argv[1]) == "--time" && std::string(argv[3]) == "--")
        return TimeCommand(argv[2], argv + 4);
    if (argc == 3 && std::string(argv[1]) == "--replay")
        return Replay(argv[2]);
    try {
        return Benchmark(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "probe_vs_peers: " << e.what() << "\n";
        return 1;
    }
}
