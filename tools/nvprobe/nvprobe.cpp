// nvprobe: runs the NVIDIA acceleration probe on this machine and prints what it found,
// for a person (a summary; with --verbose the log records and every answer before it; with
// -L one line per GPU) or for a program (--json).

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <glog/logging.h>
#include <nlohmann/json.hpp>

#include "CachedAnswer.h"
#include "Capture.h"
#include "CoreUtils/Environment.h"
#include "CudaDevices.h"
#include "Descendants.h"
#include "Diagnosis.h"
#include "Document.h"
#include "LoadedLibraries.h"
#include "LogStream.h"
#include "Platform.h"
#include "Proc/Codecs/NvidiaManager/NvidiaManager.h"
#include "Proc/Codecs/NvidiaManager/ProbeFacts.h"
#include "Proc/Codecs/NvidiaProbeClient/ProbeDocument.h"
#include "Stdout.h"
#include "Summary.h"

namespace {

using Zentho::Nvprobe::Diagnosis;
using Zentho::Nvprobe::Dump;
using Zentho::Proc::NvidiaManager;

constexpr int kExitOk = 0;
constexpr int kExitRequirementMissing = 1;
constexpr int kExitUsage = 2;
constexpr int kExitProbeFailed = 3;
constexpr int kExitOutputFailed = 4;

const char kUsage[] =
    "Usage: nvprobe [-v | --json | -L] [--quiet] [--require WHAT]... [--log-fd N]\n"
    "               [--cache DIR [--retry]]\n"
    "       nvprobe --capture [FILE] [--capture-ids] [--capture-deadline SECONDS]\n"
    "\n"
    "Probes this machine for NVIDIA hardware acceleration (CUDA, NVDEC, NVENC) and\n"
    "prints a summary: what works, what does not and why, the GPUs and the driver.\n"
    "With --verbose it prints three blocks: the probe's log records as they come, every\n"
    "answer of the library (Answers), then the summary (Summary). With --json it prints\n"
    "one JSON document with every answer, the reasons and the log records.\n"
    "\n"
    "  -v, --verbose      the log records and every answer before the summary\n"
    "  --json             print one JSON document on stdout\n"
    "  -L, --list-gpus    one line per GPU, as nvidia-smi -L begins it, then what nvprobe\n"
    "                     knows: GPU 0: NAME (UUID: GPU-...) (PCI 0000:01:00.0, CUDA device\n"
    "                     0, compute capability 8.6, chosen); exits 1 when none is listed\n"
    "  -q, --quiet        print nothing but errors (for the exit status of --require)\n"
    "  --require WHAT     exit with status 1 unless WHAT is usable: encoder (NVENC\n"
    "                     encodes a codec), decoder (NVDEC decodes a codec), cuda (CUDA\n"
    "                     works), or one codec: encoder=CODEC, decoder=CODEC (h264,\n"
    "                     hevc, av1, vp8, vp9, mpeg1video, mpeg2video, mpeg4, mjpeg,\n"
    "                     vc1); may be given several times\n"
    "  --log-fd N         also write each log record, as it is written, to the open\n"
    "                     descriptor N (on Windows a handle value): one JSON object\n"
    "                     {\"severity\", \"text\"} a line; not where --json writes\n"
    "  --cache DIR        print the document stored in DIR by an earlier run while the\n"
    "                     driver, the GPUs, CUDA_VISIBLE_DEVICES and the boot are the\n"
    "                     same (no driver is loaded then), else probe and store it;\n"
    "                     prints the JSON document, the document's \"cache\" says which\n"
    "  --retry            with --cache: probe again when the stored result is a crash\n"
    "                     or a timeout\n"
    "  --capture [FILE]   write a driver simulator profile of this machine (for\n"
    "                     gpusim run FILE) to FILE or stdout instead of probing\n"
    "  --capture-ids      keep the GPUs' UUIDs in the capture\n"
    "  --capture-deadline SECONDS\n"
    "                     a driver call of the capture still running after SECONDS\n"
    "                     (default 30) is written as a hang, and the capture ends\n"
    "  -h, --help         show this text\n"
    "  -V, --version      show the version\n"
    "\n"
    "Exit status: 0 when the probe ran (whatever it found), 1 when a --require is not\n"
    "met or -L lists no GPU, 2 for a usage error, 3 when the probe itself failed (out of\n"
    "memory), 4 when the output or the --log-fd records could not be written.\n";

// "encoder", "decoder" or "cuda", with a codec for the first two when one was named.
struct Requirement {
    std::string what;
    std::string codec;  // empty: any
    std::string Text() const { return codec.empty() ? what : what + "=" + codec; }
};

struct Options {
    bool json = false;
    bool cacheJson = false;  // --cache prints the document, without --json given
    bool quiet = false;
    bool verbose = false;
    bool listGpus = false;
    std::vector<Requirement> requirements;
    std::optional<long> logDescriptor;
    std::string cacheFolder;
    bool retry = false;
    bool capture = false;
    std::string captureFile;  // empty: stdout
    bool captureIds = false;
    std::optional<long> captureDeadline;  // seconds
};

// The system's reason for the first failed write to stdout, kept until it can be reported.
class OutputState {
public:
    void Check() {
        if (!std::cout && m_error == 0)
            m_error = errno != 0 ? errno : EIO;
    }
    void Closed() {
        std::cout.setstate(std::ios::badbit);
        m_error = EBADF;
    }
    bool Failed() const { return m_error != 0; }
    std::string Reason() const {
        return m_error == EBADF ? std::string("standard output is closed")
                                : std::generic_category().message(m_error);
    }

private:
    int m_error = 0;
};

OutputState g_output;

const char* SeverityName(google::LogSeverity severity) {
    switch (severity) {
        case google::GLOG_INFO:
            return "INFO";
        case google::GLOG_WARNING:
            return "WARNING";
        case google::GLOG_ERROR:
            return "ERROR";
        default:
            return "FATAL";
    }
}

// Collects every record; in text mode also prints each one as it arrives, so that a
// probe that hangs or crashes inside a driver still shows how far it got.
class RecordSink : public google::LogSink {
public:
    explicit RecordSink(bool echo) : m_echo(echo) {}

    void send(google::LogSeverity severity, const char*, const char*, int,
              const google::LogMessageTime&, const char* message, size_t length) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string text(message, length);
        if (m_echo) {
            std::cout << SeverityName(severity)[0] << ' ' << Zentho::Nvprobe::Printable(text)
                      << '\n';
            // The record stays as the library wrote it; nvprobe's own word goes beside it.
            if (const char* note = Zentho::Nvprobe::LogRecordNote(text))
                std::cout << "  (nvprobe: " << note << ")\n";
            std::cout << std::flush;
            g_output.Check();
        }
        m_records.emplace_back(SeverityName(severity), std::move(text));
    }

    std::vector<Zentho::Proc::ProbeAnswers::LogRecord> Records() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_records;
    }

private:
    const bool m_echo;
    mutable std::mutex m_mutex;
    std::vector<Zentho::Proc::ProbeAnswers::LogRecord> m_records;
};

bool Contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// A --require value; nothing when it names no capability or codec.
std::optional<Requirement> ParseRequirement(const std::string& text) {
    const size_t equals = text.find('=');
    Requirement requirement{text.substr(0, equals),
                            equals == std::string::npos ? "" : text.substr(equals + 1)};
    if (requirement.what != "encoder" && requirement.what != "decoder" &&
        requirement.what != "cuda")
        return std::nullopt;
    if (equals == std::string::npos)
        return requirement;
    if (requirement.what == "cuda" || !Contains(Zentho::Nvprobe::AllCodecs(), requirement.codec))
        return std::nullopt;
    return requirement;
}

// What nvprobe asks itself once the probe has ended: the environment it left and, when
// CUDA initialised, every device's name, PCI bus id and compute capability.
void Inspect(const NvidiaManager& manager, const Zentho::Proc::ProbeFacts& facts,
             Zentho::Nvprobe::Inspection& inspection) {
    inspection.visibleDevicesAtEnd = Zentho::Core::Utils::GetEnvVariable("CUDA_VISIBLE_DEVICES");
    inspection.kernelModule = Zentho::Nvprobe::ReadKernelModule();
    inspection.pciFunctions = Zentho::Nvprobe::DisplayFunctions();
    for (const auto library : Zentho::Nvprobe::LibrariesToInspect(facts, inspection.kernelModule))
        inspection.libraries[library] = Zentho::Nvprobe::FindDriverLibrary(library);
    if (facts.nvapiInitialized)
        inspection.nvmlGpus = Zentho::Nvprobe::AskNvml(facts.nvencSessionFailed);
    if (facts.cudaLibraryLoaded && !manager.AccelerationDisabledByDriver() && facts.cudaDeviceCount)
        inspection.devices = Zentho::Nvprobe::NameCudaDevices(*facts.cudaDeviceCount);
    // Last: the questions that open contexts and sessions of nvprobe's own. An NVENC older
    // than the API nvprobe opens would refuse every question for its version alone.
    const bool nvencSpeaksOurApi =
        facts.nvencLibraryLoaded &&
        !(facts.nvencMaxVersion && *facts.nvencMaxVersion < Zentho::Nvprobe::kRequiredNvencVersion);
    if (!inspection.devices.empty())
        inspection.offers = Zentho::Nvprobe::AskGpuOffers(*facts.cudaDeviceCount, nvencSpeaksOurApi,
                                                          facts.nvdecCapsQueryFound);
}

int UsageError(const std::string& message) {
    std::cerr << "nvprobe: " << message << " (try --help)\n";
    return kExitUsage;
}

int ReportOutputFailure() {
    std::cerr << "nvprobe: cannot write the output: " << g_output.Reason() << '\n';
    return kExitOutputFailed;
}

// Writes `text` on stdout and returns the exit status of a command that only prints it.
int PrintOnly(const std::string& text) {
    std::cout << text << std::flush;
    g_output.Check();
    return g_output.Failed() ? ReportOutputFailure() : kExitOk;
}

// Parses the command line into `options`; a status to exit with when the command is
// answered already (help, version, usage error).
std::optional<int> ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h")
            return PrintOnly(kUsage);
        if (arg == "--version" || arg == "-V")
            return PrintOnly(std::string("nvprobe ") + ZENTHO_VERSION + '\n');
        if (arg == "--json") {
            options.json = true;
        } else if (arg == "--quiet" || arg == "-q") {
            options.quiet = true;
        } else if (arg == "--verbose" || arg == "-v") {
            options.verbose = true;
        } else if (arg == "--list-gpus" || arg == "-L") {
            options.listGpus = true;
        } else if (arg == "--require" || arg.rfind("--require=", 0) == 0) {
            std::string what;
            if (arg == "--require") {
                if (i + 1 >= argc)
                    return UsageError("--require needs encoder, decoder or cuda");
                what = argv[++i];
            } else {
                what = arg.substr(std::strlen("--require="));
            }
            const std::optional<Requirement> requirement = ParseRequirement(what);
            if (!requirement)
                return UsageError("unknown requirement '" + what + "'");
            options.requirements.push_back(*requirement);
        } else if (arg == "--log-fd") {
            if (i + 1 >= argc)
                return UsageError("--log-fd needs a descriptor");
            options.logDescriptor = Zentho::Nvprobe::OpenLogDescriptor(argv[++i]);
            if (!options.logDescriptor)
                return UsageError(std::string("--log-fd ") + argv[i] +
                                  ": not a descriptor open for writing");
        } else if (arg == "--cache") {
            if (i + 1 >= argc || !*argv[i + 1])
                return UsageError("--cache needs a folder");
            options.cacheFolder = argv[++i];
            options.cacheJson = true;
        } else if (arg == "--retry") {
            options.retry = true;
        } else if (arg == "--capture") {
            options.capture = true;
            if (i + 1 < argc && argv[i + 1][0] != '-')
                options.captureFile = argv[++i];
        } else if (arg == "--capture-ids") {
            options.captureIds = true;
        } else if (arg == "--capture-deadline") {
            char* end = nullptr;
            const long seconds = i + 1 < argc ? std::strtol(argv[i + 1], &end, 10) : 0;
            if (i + 1 >= argc || *end != '\0' || seconds < 1 || seconds > 3600)
                return UsageError("--capture-deadline needs a number of seconds from 1 to 3600");
            options.captureDeadline = seconds;
            ++i;
        } else {
            return UsageError("unknown argument '" + arg + "'");
        }
    }
    if (options.retry && options.cacheFolder.empty())
        return UsageError("--retry needs --cache");
    if ((options.captureIds || options.captureDeadline) && !options.capture)
        return UsageError("--capture-ids and --capture-deadline need --capture");
    if (options.capture &&
        (options.json || options.verbose || options.listGpus || options.quiet ||
         !options.requirements.empty() || options.logDescriptor || !options.cacheFolder.empty()))
        return UsageError(
            "--capture writes a profile instead of probing: it takes no option of the probe");
    if (int(options.json) + int(options.verbose) + int(options.listGpus) > 1)
        return UsageError("--json, --verbose and --list-gpus exclude each other");
    if (options.cacheJson && (options.verbose || options.listGpus))
        return UsageError(std::string("--cache prints the JSON document, which excludes ") +
                          (options.verbose ? "--verbose" : "--list-gpus"));
    options.json = options.json || options.cacheJson;
    // The log's lines would run into the document.
    if (options.logDescriptor && options.json && !options.quiet &&
        Zentho::Nvprobe::WritesToStdout(*options.logDescriptor))
        return UsageError("--log-fd " + std::to_string(*options.logDescriptor) +
                          " writes where the JSON document goes (standard output)");
    return std::nullopt;
}

// Why each requirement is not met by `answers`, on stderr; the exit status.
int CheckRequirements(const Options& options, const Zentho::Proc::ProbeAnswers& answers) {
    int status = kExitOk;
    for (const Requirement& requirement : options.requirements) {
        const std::string unmet = Zentho::Proc::ProbeDocument::UnmetRequirement(
            answers, requirement.what, requirement.codec);
        if (!unmet.empty()) {
            std::cerr << "nvprobe: requirement not met: " << requirement.Text() << ": "
                      << Zentho::Nvprobe::Printable(unmet) << '\n';
            status = kExitRequirementMissing;
        }
    }
    return status;
}

// Writes the capture instead of probing; its own driver calls log nothing.
int WriteCapture(const Options& options) {
    FLAGS_logtostderr = false;
    FLAGS_stderrthreshold = google::NUM_SEVERITIES;
    google::InitGoogleLogging("nvprobe");
    for (int severity = 0; severity < google::NUM_SEVERITIES; ++severity)
        google::SetLogDestination(severity, "");
    Zentho::Nvprobe::CaptureSettings settings;
    settings.ids = options.captureIds;
    settings.version = ZENTHO_VERSION;
    if (options.captureDeadline)
        settings.deadline = std::chrono::milliseconds(*options.captureDeadline * 1000);
    return Zentho::Nvprobe::CaptureMachine(settings, [&](const nlohmann::ordered_json& profile) {
        const std::string text = Dump(profile, 2) + "\n";
        if (options.captureFile.empty())
            return PrintOnly(text);
        std::ofstream out(options.captureFile, std::ios::binary | std::ios::trunc);
        out << text << std::flush;
        if (out)
            return kExitOk;
        std::cerr << "nvprobe: cannot write " << Zentho::Nvprobe::Printable(options.captureFile)
                  << '\n'
                  << std::flush;
        return kExitOutputFailed;
    });
}

// Prints a stored document (or reports a stored crash or timeout) and checks the
// requirements against it.
int PrintStored(const Options& options, const Zentho::Proc::ProbeCache::Entry& entry) {
    if (entry.status != "Answered") {
        std::cerr << "nvprobe: the probe failed when it last ran on this driver (stored "
                  << Zentho::Nvprobe::StoredAtText(entry)
                  << "): " << Zentho::Nvprobe::Printable(entry.message) << '\n';
        return kExitProbeFailed;
    }
    if (!options.quiet) {
        std::cout << Zentho::Proc::ProbeDocument::Write(
                         entry.answers, 2, {{"cache", Zentho::Nvprobe::CacheMember(&entry)}})
                  << '\n'
                  << std::flush;
        g_output.Check();
        if (g_output.Failed())
            return ReportOutputFailure();
    }
    return CheckRequirements(options, entry.answers);
}

int Run(int argc, char** argv) {
    Options options;
    if (const std::optional<int> answered = ParseOptions(argc, argv, options))
        return *answered;
    if (options.capture)
        return WriteCapture(options);
    // The fingerprint is read before the probe changes anything of this process.
    std::optional<Zentho::Nvprobe::CachedAnswer> cache;
    if (!options.cacheFolder.empty()) {
        cache.emplace(options.cacheFolder, options.retry);
        if (cache->Stored())
            return PrintStored(options, *cache->Stored());
    }

    // Records reach the sink only; glog writes no files and nothing to stderr.
    FLAGS_logtostderr = false;
    FLAGS_stderrthreshold = google::NUM_SEVERITIES;
    google::InitGoogleLogging(argv[0]);
    for (int severity = 0; severity < google::NUM_SEVERITIES; ++severity)
        google::SetLogDestination(severity, "");
    RecordSink sink(options.verbose && !options.quiet);
    Zentho::Nvprobe::Inspection inspection;
    inspection.visibleDevicesAtStart = Zentho::Core::Utils::GetEnvVariable("CUDA_VISIBLE_DEVICES");
    google::AddLogSink(&sink);
    std::optional<Zentho::Nvprobe::LogStreamSink> stream;
    if (options.logDescriptor) {
        stream.emplace(*options.logDescriptor);
        google::AddLogSink(&*stream);
    }
    const auto removeSinks = [&] {
        google::RemoveLogSink(&sink);
        if (stream)
            google::RemoveLogSink(&*stream);
    };

    try {
        Zentho::Proc::NvidiaManager_Init();
    } catch (const std::exception& e) {
        removeSinks();
        std::cerr << "nvprobe: the probe failed: " << e.what() << '\n';
        return kExitProbeFailed;
    }
    const NvidiaManager& manager = NvidiaManager::Instance();
    removeSinks();

    const Zentho::Proc::ProbeFacts& facts = Zentho::Proc::RecordedProbeFacts();
    Inspect(manager, facts, inspection);
    const Diagnosis diagnosis = Zentho::Nvprobe::Diagnose(manager, facts, inspection);
    Zentho::Proc::ProbeAnswers answers =
        Zentho::Nvprobe::Answers(manager, facts, inspection, diagnosis);
    answers.log = sink.Records();
    answers.loadedLibraries = Zentho::Nvprobe::LoadedDriverLibraries();
    if (cache) {
        const std::string failed = cache->Store(answers);
        if (!failed.empty())
            std::cerr << "nvprobe: cannot store the answer: " << failed << '\n';
        if (!options.quiet) {
            std::cout << Zentho::Proc::ProbeDocument::Write(
                             answers, 2, {{"cache", Zentho::Nvprobe::CacheMember(nullptr)}})
                      << '\n'
                      << std::flush;
            g_output.Check();
            if (g_output.Failed())
                return ReportOutputFailure();
        }
    } else if (!options.quiet) {
        bool nothingListed = false;
        if (options.listGpus) {
            if (Zentho::Nvprobe::PrintGpuList(std::cout, facts, inspection) == 0)
                nothingListed = true;
        } else if (options.json) {
            std::cout << Zentho::Proc::ProbeDocument::Write(answers, 2) << '\n';
        } else {
            if (options.verbose)
                Zentho::Nvprobe::PrintAnswers(std::cout, Zentho::Nvprobe::AnswersJson(answers));
            Zentho::Nvprobe::PrintSummary(std::cout, manager, facts, inspection, diagnosis);
        }
        std::cout.flush();
        g_output.Check();
        if (g_output.Failed())
            return ReportOutputFailure();
        // As nvidia-smi -L on a machine without a working driver: no GPU is a failure.
        if (nothingListed) {
            std::cerr << "nvprobe: no GPU to list: "
                      << Zentho::Nvprobe::Printable(
                             Zentho::Nvprobe::WhyNoGpuListed(facts, diagnosis))
                      << '\n';
            return kExitRequirementMissing;
        }
    }

    if (const auto failure = stream ? stream->Failure() : std::nullopt) {
        std::cerr << "nvprobe: cannot write the log records to --log-fd " << *options.logDescriptor
                  << ": " << *failure << '\n';
        return kExitOutputFailed;
    }
    return CheckRequirements(options, answers);
}

}  // namespace

int main(int argc, char** argv) {
    Zentho::Nvprobe::SetUpProcess();
    if (!Zentho::Nvprobe::ReserveStdout())
        g_output.Closed();
    Zentho::Nvprobe::FailWritesToClosedPipes();
    // Whatever goes wrong ends in one line on stderr and a documented status, never in
    // std::terminate with half a document on stdout.
    Zentho::Nvprobe::AdoptDescendants();
    int status = kExitProbeFailed;
    try {
        status = Run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "nvprobe: " << e.what() << '\n';
    } catch (...) {
        std::cerr << "nvprobe: unexpected failure\n";
    }
    // Nothing the probe started outlives it, however it detached.
    Zentho::Nvprobe::EndDescendants();
    return status;
}
