// The whole probe beside the programs a user would otherwise ask: nvprobe --json, GStreamer's
// nvcodec plugin registering, and FFmpeg starting NVENC and CUVID, on the same simulated
// machine with a realistic driver latency, for several GPU counts. Prints per machine the
// median wall times, each peer's ratio to the probe and the driver calls each made (from the
// simulator's journal), and plots wall time against GPU count.
//
//   probe_vs_peers [--repetitions N] [--plot FILE.png] [--latencies FILE.json]
//
// Each program runs under `gpusim run`, timed from inside it (gpusim's own set-up is not
// counted), and the programs take turns within every repetition.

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
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/SimRunner.h"
#include "support/MachineProfiles.h"

namespace {

namespace fs = std::filesystem;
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
    std::map<std::string, int> calls;  // per entry point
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

// Runs the program once under gpusim, timed by this executable's own --time mode from inside.
Run RunOnce(const Program& program, const std::string& profile, const Scratch& scratch,
            int serial) {
    const std::string id = std::to_string(serial);
    const std::string timing = scratch.Path("time-" + id);
    const std::string journal = scratch.Path("journal-" + id);
    std::vector<std::string> command = {
        GpuSim::Client::ToolPath("gpusim"),          "run",    profile, "--",
        fs::read_symlink("/proc/self/exe").string(), "--time", timing,  "--"};
    command.insert(command.end(), program.command.begin(), program.command.end());
    std::map<std::string, std::string> env = {{"GPUSIM_JOURNAL", journal}};
    for (const auto& [key, value] : program.env) env[key] = Replace(value, "{run}", id);

    SimResult result = GpuSim::Client::RunCommand(command, env);
    if (program.name == "nvprobe --json" && result.exitCode != 0)
        Fail("nvprobe failed under " + profile + ": " + result.err);
    std::ifstream in(journal);
    std::stringstream text;
    text << in.rdbuf();
    GpuSim::Client::ParseJournal(text.str(), result);

    Run run;
    std::ifstream(timing) >> run.wallMs;
    for (const auto& entry : result.journal) {
        if (entry.call != "load" && entry.call != "unload")
            ++run.calls[entry.call];
    }
    if (run.calls.empty() || run.wallMs <= 0)
        Fail(program.name + " never reached the driver under " + profile + ": " + result.err);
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

    // Two processes' rows as one: each paid its own driver start.
    Row Plus(const std::string& sum, const Row& other) const {
        Row total{sum, wallMs + other.wallMs, calls, modelledMs};
        for (const auto& [call, count] : other.calls) total.calls[call] += count;
        for (const auto& [category, ms] : other.modelledMs) total.modelledMs[category] += ms;
        return total;
    }
};

// Per program: wall time, its ratio to the probe's, the calls, and what the latencies make
// of them per category; "rest" is the wall time the driver's latencies do not explain (the
// program's own work, its start included, and the simulator's).
void PrintMachine(int gpus, const std::string& gpuName, int repetitions,
                  const std::vector<Row>& rows) {
    std::cout << "\n" << gpus << " x " << gpuName << " (median of " << repetitions << " runs)\n";
    std::cout << std::left << std::setw(22) << "program" << std::right << std::setw(9) << "wall ms"
              << std::setw(11) << "x nvprobe" << std::setw(8) << "calls" << std::setw(10)
              << "contexts" << std::setw(10) << "sessions" << std::setw(9) << "queries"
              << "   driver ms: init contexts sessions queries, rest\n";
    const double ours = rows.front().wallMs;
    for (const Row& row : rows) {
        double driver = 0;
        std::ostringstream modelled;
        modelled << std::fixed << std::setprecision(0);
        for (const char* category : {"init", "contexts", "sessions", "queries"}) {
            const auto it = row.modelledMs.find(category);
            const double ms = it == row.modelledMs.end() ? 0.0 : it->second;
            driver += ms;
            modelled << std::setw(category[0] == 'i' ? 4 : 9) << ms;
        }
        modelled << "," << std::setw(5) << row.wallMs - driver;
        std::cout << std::left << std::setw(22) << row.name << std::right << std::fixed
                  << std::setprecision(1) << std::setw(9) << row.wallMs << std::setprecision(2)
                  << std::setw(11) << row.wallMs / ours << std::setw(8) << Total(row.calls)
                  << std::setw(10)
                  << Count(row.calls, "cuCtxCreate_v2") +
                         Count(row.calls, "cuDevicePrimaryCtxRetain")
                  << std::setw(10) << Count(row.calls, "nvEncOpenEncodeSessionEx") << std::setw(9)
                  << Total(row.calls, "queries") << "   " << modelled.str() << "\n";
    }
}

void Plot(const std::string& png, const std::string& data, const std::vector<int>& gpuCounts,
          const Scratch& scratch) {
    std::ostringstream tics;
    for (size_t i = 0; i < gpuCounts.size(); ++i) tics << (i ? ", " : "") << gpuCounts[i];
    const std::string script = scratch.Path("plot.gp");
    std::ofstream(script) << "set terminal pngcairo size 800,500 font ',11'\n"
                          << "set output '" << png << "'\n"
                          << "set title 'Probe time on a simulated driver (median wall time)'\n"
                          << "set xlabel 'NVIDIA GPUs'\n"
                          << "set ylabel 'milliseconds'\n"
                          << "set logscale x 2\n"
                          << "set xrange [0.8:" << gpuCounts.back() * 1.25 << "]\n"
                          << "set yrange [0:*]\n"
                          << "set xtics (" << tics.str() << ")\n"
                          << "set key left top\n"
                          << "set grid\n"
                          << "plot '" << data << "' using 1:2 with linespoints lw 2 title "
                          << "'nvprobe --json', '' using 1:3 with linespoints lw 2 title "
                          << "'GStreamer nvcodec registering', '' using 1:4 with linespoints "
                          << "lw 2 title 'FFmpeg NVENC + CUVID start'\n";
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

        std::vector<std::vector<double>> times(programs.size());
        std::vector<std::map<std::string, int>> calls(programs.size());
        for (int rep = 0; rep < options.repetitions; ++rep) {
            // Each repetition starts with the next program, so none always runs first.
            for (size_t k = 0; k < programs.size(); ++k) {
                const size_t p = (rep + k) % programs.size();
                const Run run = RunOnce(programs[p], profile, scratch, ++serial);
                times[p].push_back(run.wallMs);
                calls[p] = run.calls;
            }
        }

        std::vector<Row> rows;
        for (size_t p = 0; p < programs.size(); ++p)
            rows.push_back({programs[p].name, Median(times[p]), calls[p],
                            ModelledDriverMs(calls[p], latencies)});
        // FFmpeg's NVENC and CUVID start are two processes; a user asking both pays both.
        const Row ffmpeg = rows[2].Plus("FFmpeg NVENC + CUVID", rows[3]);
        rows.push_back(ffmpeg);

        PrintMachine(gpus, base["gpus"][0].value("name", "GPU"), options.repetitions, rows);
        plotData << gpus << " " << rows[0].wallMs << " " << rows[1].wallMs << " " << ffmpeg.wallMs
                 << "\n";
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
    try {
        return Benchmark(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "probe_vs_peers: " << e.what() << "\n";
        return 1;
    }
}
