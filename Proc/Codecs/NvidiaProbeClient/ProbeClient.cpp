// The out-of-process probe: finds nvprobe, runs it as a child process with a deadline on a
// thread of its own, and reads the answers from its --json document, strictly.

#include "Proc/Codecs/NvidiaProbeClient/ProbeClient.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "Proc/Codecs/NvidiaProbeClient/ChildProcess.h"
#include "Proc/Codecs/NvidiaProbeClient/ProbeCache.h"
#include "Proc/Codecs/NvidiaProbeClient/ProbeCachePolicy.h"
#include "Proc/Codecs/NvidiaProbeClient/Utf8Sequence.h"

namespace Zentho::Proc {
namespace {

using Child::Outcome;
using Json = nlohmann::json;
using Status = OutOfProcessProbe::Status;

// The document layout this client reads; nvprobe raises it when a key changes its meaning.
constexpr int kSchemaVersion = 1;
// Far deeper than the document goes; bounds the parser's work on a hostile one.
constexpr int kMaxDepth = 32;

struct Flag {
    const char* key;
    bool OutOfProcessProbe::*field;
};
const Flag kFlags[] = {
    {"initialized", &OutOfProcessProbe::initialized},
    {"acceleration_available", &OutOfProcessProbe::accelerationAvailable},
    {"acceleration_disabled_by_driver", &OutOfProcessProbe::accelerationDisabledByDriver},
    {"support_can_be_improved", &OutOfProcessProbe::supportCanBeImproved},
    {"encoder_available", &OutOfProcessProbe::encoderAvailable},
    {"decoder_available", &OutOfProcessProbe::decoderAvailable},
    {"laptop", &OutOfProcessProbe::laptop},
    {"need_to_update", &OutOfProcessProbe::needToUpdate},
};

struct ScoreFlag {
    const char* key;
    bool OutOfProcessProbe::DeviceScore::*field;
};
const ScoreFlag kScoreFlags[] = {
    {"encodes_hevc", &OutOfProcessProbe::DeviceScore::encodesHevc},
    {"encodes_h264", &OutOfProcessProbe::DeviceScore::encodesH264},
    {"decodes_hevc", &OutOfProcessProbe::DeviceScore::decodesHevc},
    {"decodes_h264", &OutOfProcessProbe::DeviceScore::decodesH264},
};

const char* const kSeverities[] = {"INFO", "WARNING", "ERROR"};
const char* const kRestrictionSources[] = {"probed", "default"};

// Where the build puts nvprobe relative to this library: the installed layout, then the
// build tree's (bin/ beside lib/).
std::vector<std::string> DefaultNvprobePaths() {
    const std::string folder = Child::OwnLibraryFolder();
    if (folder.empty())
        return {};
    std::vector<std::string> paths = {folder + "/" ZENTHO_INSTALLED_NVPROBE};
    if (std::string(ZENTHO_INSTALLED_NVPROBE) != ZENTHO_BUILT_NVPROBE)
        paths.push_back(folder + "/" ZENTHO_BUILT_NVPROBE);
    return paths;
}

bool Continues(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// How many bytes the character this byte starts takes; 1 for a byte that starts none.
size_t CharacterLength(unsigned char lead) {
    return lead > 0xF4 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 1;
}

// The bytes the child wrote as a text a host can log, as JSON or as a C string: every byte
// that is not part of a well-formed UTF-8 character, and every NUL, becomes U+FFFD.
std::string AsText(const std::string& bytes) {
    const char* const kReplacement = "\xEF\xBF\xBD";
    std::string text;
    text.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        const Utf8Sequence sequence = Utf8SequenceAt(bytes, i);
        if (sequence.wellFormed && bytes[i] != '\0')
            text.append(bytes, i, sequence.length);
        else
            text.append(kReplacement);
        i += sequence.length;
    }
    return text;
}

// A text cut at a byte count, less the start of a character that the cut left at its end.
std::string WithoutCutCharacter(std::string text) {
    size_t continuing = 0;
    while (continuing < 3 && continuing < text.size() &&
           Continues(static_cast<unsigned char>(text[text.size() - 1 - continuing])))
        ++continuing;
    if (continuing < text.size()) {
        const size_t lead = text.size() - 1 - continuing;
        if (CharacterLength(static_cast<unsigned char>(text[lead])) > continuing + 1)
            text.erase(lead);
    }
    return text;
}

// What a message quotes of the child's words is kept short: a message is one line of a
// log, however much the child wrote. The parser's text (its reason, then what it read
// last) to this size; a value or a key of the document to 40 bytes, cut between
// characters.
constexpr size_t kMaxQuotedBytes = 512;

std::string Quoted(const std::string& bytes, size_t limit = kMaxQuotedBytes) {
    const std::string text = AsText(bytes);
    if (text.size() <= limit)
        return text;
    return WithoutCutCharacter(text.substr(0, limit - 3)) + "...";
}

std::string ShownKey(const std::string& key) {
    return Quoted(key, 40);
}

std::string FirstLine(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// The first line of what the child wrote to stderr, as the end of a message.
std::string StderrEnding(const Outcome& outcome) {
    const std::string& head = outcome.errHead;
    const bool cut = outcome.errBytes > head.size() && head.find('\n') == std::string::npos;
    const std::string line = FirstLine(cut ? WithoutCutCharacter(head) : head);
    return line.empty() ? " and wrote nothing to stderr" : ": " + AsText(line);
}

// The end of a text, at most `limit` bytes of it, from its first whole character on.
std::string EndOf(const std::string& text, size_t limit) {
    size_t start = text.size() - std::min(text.size(), limit);
    while (start < text.size() && Continues(static_cast<unsigned char>(text[start]))) ++start;
    return text.substr(start);
}

// The last whole lines of stderr that fit the tail's size; when one line is longer, its
// end from the first whole character. Within the size as text too, where bytes that are
// not became U+FFFD.
std::string StderrTail(const Outcome& outcome) {
    const std::string& tail = outcome.errTail;
    if (outcome.errBytes == tail.size() && tail.size() <= Child::kStderrTailBytes)
        return EndOf(AsText(tail), Child::kStderrTailBytes);
    const std::string last = EndOf(tail, Child::kStderrTailBytes);
    const size_t newline = last.find('\n');
    return EndOf(AsText(newline == std::string::npos ? last : last.substr(newline + 1)),
                 Child::kStderrTailBytes);
}

OutOfProcessProbe Failure(Status status, std::string message) {
    OutOfProcessProbe probe;
    probe.status = status;
    probe.message = std::move(message);
    return probe;
}

// A document that breaks the rules nvprobe's schema sets: what is wrong, first field first.
class Unreadable : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Parsed with a guard: deeper nesting than the document has and repeated keys are refused
// before any of it is read. The keys seen are kept in a set: checked against a list, an
// object of many keys costs time in the square of their number.
Json ParseGuarded(const std::string& text) {
    std::vector<std::set<std::string>> keys;
    return Json::parse(text, [&keys](int depth, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
            case Json::parse_event_t::array_start:
                if (depth >= kMaxDepth)
                    throw Unreadable("nested deeper than " + std::to_string(kMaxDepth) + " levels");
                if (event == Json::parse_event_t::object_start)
                    keys.emplace_back();
                break;
            case Json::parse_event_t::key: {
                const std::string& key = parsed.get_ref<const std::string&>();
                if (!keys.back().insert(key).second)
                    throw Unreadable("the key \"" + ShownKey(key) +
                                     "\" appears twice in one object");
                break;
            }
            case Json::parse_event_t::object_end:
                keys.pop_back();
                break;
            default:
                break;
        }
        return true;
    });
}

std::string Shown(const Json& value) {
    return Quoted(value.dump(-1, ' ', false, Json::error_handler_t::replace), 40);
}

// One object of the document, read field by field with its place in the document.
class Fields {
public:
    Fields(const Json& object, std::string path) : m_object(object), m_path(std::move(path)) {
        if (!object.is_object())
            throw Unreadable(Where() + " is " + Shown(object) + ", expected an object");
    }

    const Json& At(const std::string& key) const {
        const auto found = m_object.find(key);
        if (found == m_object.end())
            throw Unreadable(Where(key) + " is missing");
        return *found;
    }
    std::string Where(const std::string& key = {}) const {
        if (key.empty())
            return m_path.empty() ? "the document" : m_path;
        return m_path.empty() ? ShownKey(key) : m_path + "." + ShownKey(key);
    }
    [[noreturn]] void Wrong(const std::string& key, const char* expected) const {
        throw Unreadable(Where(key) + " is " + Shown(At(key)) + ", expected " + expected);
    }

    bool Bool(const std::string& key) const {
        if (!At(key).is_boolean())
            Wrong(key, "true or false");
        return At(key).get<bool>();
    }
    int64_t Integer(const std::string& key, int64_t min, int64_t max, const char* expected) const {
        const Json& value = At(key);
        if (!value.is_number_integer())
            Wrong(key, expected);
        if (value.is_number_unsigned() ? value.get<uint64_t>() > static_cast<uint64_t>(max)
                                       : value.get<int64_t>() < min || value.get<int64_t>() > max)
            Wrong(key, expected);
        return value.is_number_unsigned() ? static_cast<int64_t>(value.get<uint64_t>())
                                          : value.get<int64_t>();
    }
    int Count(const std::string& key) const {
        return static_cast<int>(
            Integer(key, 0, std::numeric_limits<int>::max(), "an integer from 0 to 2147483647"));
    }
    std::optional<int> CountOrNull(const std::string& key) const {
        if (At(key).is_null())
            return std::nullopt;
        return Count(key);
    }
    std::optional<int> IntegerOrNull(const std::string& key) const {
        if (At(key).is_null())
            return std::nullopt;
        return static_cast<int>(Integer(key, std::numeric_limits<int>::min(),
                                        std::numeric_limits<int>::max(), "an integer or null"));
    }
    uint32_t Size(const std::string& key) const {
        return static_cast<uint32_t>(Integer(key, 0, std::numeric_limits<uint32_t>::max(),
                                             "an integer from 0 to 4294967295"));
    }
    std::string String(const std::string& key, bool allowEmpty = true) const {
        const Json& value = At(key);
        if (!value.is_string() || (!allowEmpty && value.get_ref<const std::string&>().empty()))
            Wrong(key, allowEmpty ? "a string" : "a non-empty string");
        return value.get<std::string>();
    }
    std::optional<std::string> StringOrNull(const std::string& key) const {
        if (At(key).is_null())
            return std::nullopt;
        if (!At(key).is_string())
            Wrong(key, "a string or null");
        return At(key).get<std::string>();
    }
    template <size_t N>
    std::string OneOf(const std::string& key, const char* const (&allowed)[N],
                      const char* expected) const {
        if (At(key).is_string())
            for (const char* name : allowed)
                if (At(key).get_ref<const std::string&>() == name)
                    return name;
        Wrong(key, expected);
    }
    // Distinct non-empty strings, in their order.
    std::vector<std::string> CodecList(const std::string& key) const {
        const Json& value = At(key);
        if (!value.is_array())
            Wrong(key, "a list of codec names");
        std::set<std::string> seen;
        std::vector<std::string> codecs;
        for (const Json& codec : value) {
            if (!codec.is_string() || codec.get_ref<const std::string&>().empty() ||
                !seen.insert(codec.get<std::string>()).second)
                Wrong(key, "a list of distinct codec names");
            codecs.push_back(codec.get<std::string>());
        }
        return codecs;
    }
    std::set<std::string> CodecSet(const std::string& key) const {
        const std::vector<std::string> codecs = CodecList(key);
        return {codecs.begin(), codecs.end()};
    }
    const Json& Array(const std::string& key) const {
        if (!At(key).is_array())
            Wrong(key, "a list");
        return At(key);
    }
    Fields Object(const std::string& key) const { return Fields(At(key), Where(key)); }
    const Json& Raw() const { return m_object; }

private:
    const Json& m_object;
    std::string m_path;
};

bool IsVersion(const std::string& text) {
    int parts = 0;
    size_t digits = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            ++digits;
        } else if (c == '.' && digits > 0 && parts < 2) {
            ++parts;
            digits = 0;
        } else {
            return false;
        }
    }
    return parts == 2 && digits > 0;
}

OutOfProcessProbe::LogRecord ReadLogRecord(const Fields& record) {
    return {record.OneOf("severity", kSeverities, "INFO, WARNING or ERROR"), record.String("text")};
}

std::vector<OutOfProcessProbe::LogRecord> ReadLog(const Fields& document) {
    std::vector<OutOfProcessProbe::LogRecord> log;
    const Json& records = document.Array("log");
    for (size_t i = 0; i < records.size(); ++i)
        log.push_back(ReadLogRecord(Fields(records[i], "log[" + std::to_string(i) + "]")));
    return log;
}

void ReadDecoder(const Fields& document, OutOfProcessProbe& probe) {
    const Fields codecs = document.Object("decoder_codecs");
    for (const auto& [codec, formats] : codecs.Raw().items()) {
        if (!formats.is_array() || formats.empty())
            codecs.Wrong(codec, "a non-empty list of pixel format names");
        std::vector<std::string> names;
        for (const Json& format : formats) {
            if (!format.is_string())
                codecs.Wrong(codec, "a non-empty list of pixel format names");
            names.push_back(format.get<std::string>());
        }
        probe.decoderCodecs[codec] = std::move(names);
    }
    const Fields restrictions = document.Object("decoder_restrictions");
    for (const auto& item : restrictions.Raw().items()) {
        const Fields limits = restrictions.Object(item.key());
        probe.decoderRestrictions[item.key()] = {limits.Size("min_width"), limits.Size("max_width"),
                                                 limits.Size("min_height"),
                                                 limits.Size("max_height")};
        probe.decoderRestrictionSources[item.key()] =
            limits.OneOf("source", kRestrictionSources, "\"probed\" or \"default\"");
    }
}

void ReadDevices(const Fields& document, OutOfProcessProbe& probe) {
    const Json& gpus = document.Array("gpus");
    for (size_t i = 0; i < gpus.size(); ++i)
        probe.gpus.push_back(Fields(gpus[i], "gpus[" + std::to_string(i) + "]").String("name"));
    const Json& devices = document.Array("cuda_devices");
    for (size_t i = 0; i < devices.size(); ++i) {
        const Fields device(devices[i], "cuda_devices[" + std::to_string(i) + "]");
        OutOfProcessProbe::CudaDevice read;
        read.ordinal = device.Count("ordinal");
        read.name = device.StringOrNull("name");
        read.pciBusId = device.StringOrNull("pci_bus_id");
        read.computeCapability = device.StringOrNull("compute_capability");
        read.chosen = device.Bool("chosen");
        read.encoderCodecs = device.CodecSet("encoder_codecs");
        read.decoderCodecs = device.CodecSet("decoder_codecs");
        const Fields score = device.Object("score");
        for (const ScoreFlag& flag : kScoreFlags) read.score.*flag.field = score.Bool(flag.key);
        read.score.decodableCodecs = score.Count("decodable_codecs");
        probe.cudaDevices.push_back(std::move(read));
    }
}

// Details as text: strings as they are, anything else as its JSON text; null says nothing.
void ReadReasons(const Fields& document, OutOfProcessProbe& probe) {
    const Fields reasons = document.Object("reasons");
    for (const auto& item : reasons.Raw().items()) {
        const std::string& capability = item.key();
        const Fields entry = reasons.Object(capability);
        OutOfProcessProbe::Reason reason;
        reason.code = entry.String("code", false);
        reason.text = entry.String("text", false);
        for (const auto& [key, value] : entry.Raw().items()) {
            if (key == "code" || key == "text" || value.is_null())
                continue;
            reason.details[key] = value.is_string() ? value.get<std::string>() : value.dump();
        }
        probe.reasons[capability] = std::move(reason);
    }
}

// Throws nlohmann::json::exception when the text is not JSON, Unreadable when the document
// breaks its schema.
OutOfProcessProbe ReadDocument(const std::string& text) {
    const Json parsed = ParseGuarded(text);
    const Fields document(parsed, "");
    OutOfProcessProbe probe;
    const int64_t schema = document.Integer("schema_version", std::numeric_limits<int>::min(),
                                            std::numeric_limits<int>::max(), "an integer");
    if (schema != kSchemaVersion) {
        throw Unreadable("schema version " + std::to_string(schema) + ", this client reads " +
                         std::to_string(kSchemaVersion));
    }
    probe.schemaVersion = static_cast<int>(schema);
    probe.nvprobeVersion = document.String("version");
    if (!IsVersion(probe.nvprobeVersion))
        document.Wrong("version", "a version such as 1.2.3");
    for (const Flag& flag : kFlags) probe.*flag.field = document.Bool(flag.key);
    probe.gpuIndex = document.Count("gpu_index");
    probe.encoderCodecs = document.CodecSet("encoder_codecs");
    const Fields tenBit = document.Object("encoder_10bit");
    for (const auto& item : tenBit.Raw().items())
        probe.encoder10Bit[item.key()] = tenBit.Bool(item.key());
    ReadDecoder(document, probe);
    probe.possibleDecoderCodecs = document.CodecList("possible_decoder_codecs");
    probe.possibleEncoderCodecs = document.CodecList("possible_encoder_codecs");
    probe.cudaVisibleDevices = document.StringOrNull("cuda_visible_devices");
    probe.cudaVisibleDevicesAtStart = document.StringOrNull("cuda_visible_devices_at_start");
    const Json& tried = document.Array("cuda_visible_devices_tried");
    for (size_t i = 0; i < tried.size(); ++i) {
        if (!tried[i].is_string())
            document.Wrong("cuda_visible_devices_tried", "a list of strings");
        probe.cudaVisibleDevicesTried.push_back(tried[i].get<std::string>());
    }
    probe.driverVersion = document.StringOrNull("driver_version");
    probe.cudaDriverApiVersion = document.CountOrNull("cuda_driver_api_version");
    probe.cudaVersion = document.StringOrNull("cuda_version");
    probe.nvencApiVersion = document.StringOrNull("nvenc_api_version");
    if (!document.At("kernel_module").is_null()) {
        const Fields module = document.Object("kernel_module");
        probe.kernelModuleVersionLine = module.StringOrNull("version_line");
        probe.nvmlInitResult = module.IntegerOrNull("nvml_init_result");
    }
    ReadDevices(document, probe);
    ReadReasons(document, probe);
    probe.log = ReadLog(document);
    probe.status = Status::Answered;
    return probe;
}

// The records the child streamed before it ended; a line that is not one is left out.
std::vector<OutOfProcessProbe::LogRecord> StreamedLog(const std::deque<std::string>& lines) {
    std::vector<OutOfProcessProbe::LogRecord> log;
    for (const std::string& line : lines) {
        try {
            log.push_back(ReadLogRecord(Fields(ParseGuarded(line), "log")));
        } catch (const std::exception&) {
        }
    }
    return log;
}

std::string OutcomeMessage(const std::string& path, std::chrono::milliseconds timeout,
                           const Outcome& outcome) {
    switch (outcome.end) {
        case Outcome::End::NotStarted:
            return "cannot run " + path + ": " + outcome.cause;
        case Outcome::End::CouldNotLoad:
            return path + " could not start: " + outcome.cause;
        case Outcome::End::TimedOut:
            return path + " gave no answer within " + std::to_string(timeout.count()) +
                   " ms and was killed " + outcome.cause;
        case Outcome::End::Cancelled:
            return "the probe by " + path + " was cancelled; it was killed";
        case Outcome::End::TooMuchOutput:
            return path + " was killed: output too large (more than " +
                   std::to_string(Child::kMaxStreamBytes >> 20) + " MiB on " + outcome.cause + ")";
        case Outcome::End::Killed:
            return path + " was killed by " + outcome.cause;
        case Outcome::End::Exited:
            break;
    }
    if (outcome.exitStatus && *outcome.exitStatus != 0)
        return path + " exited with status " + std::to_string(*outcome.exitStatus) +
               StderrEnding(outcome);
    return {};
}

Status OutcomeStatus(Outcome::End end) {
    switch (end) {
        case Outcome::End::TimedOut:
            return Status::TimedOut;
        case Outcome::End::Killed:
            return Status::Crashed;
        default:
            return Status::Failed;
    }
}

OutOfProcessProbe Judge(const std::string& path, std::chrono::milliseconds timeout,
                        const Outcome& outcome) {
    OutOfProcessProbe probe;
    std::string message = OutcomeMessage(path, timeout, outcome);
    if (message.empty()) {
        // Status 0, or unknown because the host reaped the child: the document tells.
        const std::string status =
            outcome.exitStatus
                ? "status 0"
                : "a status the host took (it ignores SIGCHLD or reaps every child itself)";
        try {
            probe = ReadDocument(outcome.out);
            probe.document = outcome.out;
        } catch (const Unreadable& e) {
            message = path + " answered a document this client cannot read: " + e.what();
        } catch (const std::exception& e) {
            // The parser quotes what it read last: the child's bytes.
            message = path + " exited with " + status + " but printed no valid document (" +
                      Quoted(e.what()) + ")" + StderrEnding(outcome);
        }
    }
    if (!message.empty()) {
        probe = Failure(OutcomeStatus(outcome.end), std::move(message));
        probe.log = StreamedLog(outcome.logLines);
    }
    probe.exitCode = outcome.exitStatus;
    probe.signal = outcome.signal;
    probe.exceptionCode = outcome.exceptionCode;
    probe.stderrTail = StderrTail(outcome);
    return probe;
}

OutOfProcessProbe Probe(const std::string& path, std::chrono::milliseconds timeout,
                        Child::Clock::time_point deadline, const Child::Stop& stop) {
    if (!Child::IsExecutable(path))
        return Failure(Status::Failed, "cannot run " + path + ": no executable file there");
    if (stop.Raised())
        return Failure(Status::Failed, "the probe by " + path + " was cancelled before it started");
    try {
        Child::Request request;
        request.program = path;
        request.args = {"--json"};
        request.deadline = deadline;
        request.stop = &stop;
        return Judge(path, timeout, Child::Run(request));
    } catch (const std::exception& e) {
        return Failure(Status::Failed, "cannot run " + path + ": " + e.what());
    }
}

OutOfProcessProbe ProbeInstalled(std::chrono::milliseconds timeout,
                                 Child::Clock::time_point deadline, const Child::Stop& stop) {
    const std::vector<std::string> paths = DefaultNvprobePaths();
    for (const auto& path : paths) {
        if (Child::IsExecutable(path))
            return Probe(path, timeout, deadline, stop);
    }
    std::string looked;
    for (const auto& path : paths) looked += (looked.empty() ? "" : ", ") + path;
    return Failure(
        Status::Failed,
        "nvprobe is not installed beside this library (looked for " +
            (looked.empty() ? std::string("the library's own folder, unknown") : looked) + ")");
}

// The installed nvprobe's path, or empty.
std::string InstalledNvprobe() {
    for (const auto& path : DefaultNvprobePaths()) {
        if (Child::IsExecutable(path))
            return path;
    }
    return std::string();
}

Status StatusNamed(const std::string& name) {
    for (const Status status : {Status::Answered, Status::TimedOut, Status::Crashed}) {
        if (name == ToString(status))
            return status;
    }
    throw std::invalid_argument("no stored status " + name);
}

// How a crash or a timeout ended, kept beside its message.
nlohmann::ordered_json FailureDetails(const OutOfProcessProbe& probe,
                                      std::chrono::milliseconds timeout) {
    nlohmann::ordered_json log = nlohmann::ordered_json::array();
    for (const auto& [severity, text] : probe.log) log.push_back({severity, text});
    nlohmann::ordered_json details = {
        {"timeout_ms", timeout.count()}, {"stderr_tail", probe.stderrTail}, {"log", log}};
    if (probe.exitCode)
        details["exit_code"] = *probe.exitCode;
    if (probe.signal)
        details["signal"] = *probe.signal;
    if (probe.exceptionCode)
        details["exception_code"] = *probe.exceptionCode;
    return details;
}

// The stored result as the probe returned it; throws for one this client cannot read.
OutOfProcessProbe FromEntry(const ProbeCache::Entry& entry) {
    const Status status = StatusNamed(entry.status);
    OutOfProcessProbe probe;
    if (status == Status::Answered) {
        const std::string document = entry.document.dump(2);
        probe = ReadDocument(document);
        probe.document = document;
    } else {
        probe = Failure(status, entry.message);
        const nlohmann::ordered_json& details = entry.details;
        probe.stderrTail = details.value("stderr_tail", std::string());
        for (const auto& record : details.value("log", nlohmann::ordered_json::array()))
            probe.log.emplace_back(record.at(0).get<std::string>(),
                                   record.at(1).get<std::string>());
        if (details.contains("exit_code"))
            probe.exitCode = details["exit_code"].get<int>();
        if (details.contains("signal"))
            probe.signal = details["signal"].get<int>();
        if (details.contains("exception_code"))
            probe.exceptionCode = details["exception_code"].get<uint32_t>();
    }
    probe.cached = true;
    probe.cacheAge = std::max(std::chrono::milliseconds(0),
                              std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now() - entry.storedAt));
    return probe;
}

// A stored result this call takes as its own: a timeout only if this call would not have
// waited longer, a crash or timeout only when the host does not ask to retry it and the
// cache's rules return it.
std::optional<OutOfProcessProbe> Stored(const ProbeCache::Lookup& lookup,
                                        const OutOfProcessProbeOptions& options) {
    if (!lookup.entry)
        return std::nullopt;
    try {
        if (!ProbeCache::Policy::Returnable(*lookup.entry, std::chrono::system_clock::now()))
            return std::nullopt;
        OutOfProcessProbe probe = FromEntry(*lookup.entry);
        if (probe.status != Status::Answered && options.retryStoredFailure)
            return std::nullopt;
        if (probe.status == Status::TimedOut &&
            lookup.entry->details.value("timeout_ms", int64_t(0)) < options.timeout.count())
            return std::nullopt;
        return probe;
    } catch (const std::exception&) {  // stored by another version of this client
        return std::nullopt;
    }
}

bool OfTheMoment(const OutOfProcessProbe& probe) {
    std::vector<ProbeCache::Policy::Reason> reasons;
    for (const auto& [capability, reason] : probe.reasons)
        reasons.push_back({reason.code, reason.details});
    return ProbeCache::Policy::AnyMomentary(reasons);
}

// `previous`: the entry stored under the same fingerprint, which a crash or a timeout counts
// after.
void StoreResult(const OutOfProcessProbe& probe, const OutOfProcessProbeOptions& options,
                 const std::string& name, const Fingerprint::Parts& fingerprint,
                 const std::optional<ProbeCache::Entry>& previous) {
    if (probe.status == Status::Failed)
        return;  // nvprobe missing, cancelled, out of memory: nothing the driver decided
    if ((probe.status == Status::Answered && OfTheMoment(probe)) ||
        ProbeCache::Policy::KilledByAnother(ToString(probe.status), probe.signal))
        return;
    ProbeCache::Entry entry;
    entry.status = ToString(probe.status);
    entry.message = probe.message;
    if (probe.status == Status::Answered)
        entry.document = nlohmann::ordered_json::parse(probe.document, nullptr, false);
    else {
        entry.details = FailureDetails(probe, options.timeout);
        entry = ProbeCache::Policy::CountedFailure(std::move(entry), previous,
                                                   std::chrono::system_clock::now());
    }
    if (probe.status == Status::Answered && !entry.document.is_object())
        return;
    // A cache that cannot be written costs the next start a probe, nothing else.
    (void)ProbeCache::Store(options.cacheFolder, name, fingerprint, entry);
}

// The nvprobe a call runs, or empty for none to be found.
std::string NvprobeOf(const OutOfProcessProbeOptions& options) {
    return options.nvprobePath.empty() ? InstalledNvprobe() : options.nvprobePath;
}

// The stored answer for this call, looked up in the caller's thread: a hit starts nothing.
// Fills `previous` with the entry of this fingerprint that was not returned.
std::optional<OutOfProcessProbe> StoredAnswer(const OutOfProcessProbeOptions& options,
                                              std::optional<ProbeCache::Entry>& previous) {
    const std::string path = NvprobeOf(options);
    if (options.cacheFolder.empty() || path.empty())
        return std::nullopt;
    ProbeCache::Lookup lookup = ProbeCache::Load(
        options.cacheFolder, ProbeCache::EntryName(path),
        [&](const Fingerprint::Parts& stored) { return Fingerprint::Recheck(path, stored); });
    if (auto stored = Stored(lookup, options))
        return stored;
    previous = std::move(lookup.entry);
    return std::nullopt;
}

OutOfProcessProbe ProbedAndStored(const OutOfProcessProbeOptions& options,
                                  const std::optional<ProbeCache::Entry>& previous,
                                  Child::Clock::time_point deadline, const Child::Stop& stop) {
    const std::string path = NvprobeOf(options);
    if (options.cacheFolder.empty() || path.empty()) {
        return options.nvprobePath.empty() ? ProbeInstalled(options.timeout, deadline, stop)
                                           : Probe(path, options.timeout, deadline, stop);
    }
    // Read before the probe: what changes while it runs is seen by the next call.
    const Fingerprint::Parts fingerprint = Fingerprint::Compute(path);
    OutOfProcessProbe probe = Probe(path, options.timeout, deadline, stop);
    StoreResult(probe, options, ProbeCache::EntryName(path), fingerprint, previous);
    return probe;
}

}  // namespace

const char* ToString(OutOfProcessProbe::Status status) {
    switch (status) {
        case Status::Answered:
            return "Answered";
        case Status::TimedOut:
            return "TimedOut";
        case Status::Crashed:
            return "Crashed";
        case Status::Failed:
            return "Failed";
    }
    return "unknown";
}

struct OutOfProcessProbeHandle::State {
    Child::Stop stop;
    std::mutex mutex;
    std::condition_variable finished;
    std::optional<OutOfProcessProbe> result;
    std::thread worker;

    void Finish(OutOfProcessProbe probe) {
        std::lock_guard<std::mutex> lock(mutex);
        result = std::move(probe);
        finished.notify_all();
    }
};

OutOfProcessProbeHandle::OutOfProcessProbeHandle(std::shared_ptr<State> state)
    : m_state(std::move(state)) {}

OutOfProcessProbeHandle::OutOfProcessProbeHandle(OutOfProcessProbeHandle&&) noexcept = default;

OutOfProcessProbeHandle& OutOfProcessProbeHandle::operator=(
    OutOfProcessProbeHandle&& other) noexcept {
    if (this != &other) {
        OutOfProcessProbeHandle dropped(std::move(*this));
        m_state = std::move(other.m_state);
    }
    return *this;
}

OutOfProcessProbeHandle::~OutOfProcessProbeHandle() {
    if (!m_state)
        return;
    m_state->stop.Raise();
    if (m_state->worker.joinable())
        m_state->worker.join();
}

bool OutOfProcessProbeHandle::valid() const {
    return m_state != nullptr;
}

std::future_status OutOfProcessProbeHandle::wait_for(std::chrono::milliseconds wait) const {
    if (!m_state)
        return std::future_status::ready;
    std::unique_lock<std::mutex> lock(m_state->mutex);
    const Child::Clock::time_point until = Child::DeadlineAfter(wait);
    return m_state->finished.wait_until(lock, until, [this] { return m_state->result.has_value(); })
               ? std::future_status::ready
               : std::future_status::timeout;
}

OutOfProcessProbe OutOfProcessProbeHandle::get() {
    if (!m_state)
        return Failure(Status::Failed, "this handle holds no probe: its result was taken");
    {
        std::unique_lock<std::mutex> lock(m_state->mutex);
        m_state->finished.wait(lock, [this] { return m_state->result.has_value(); });
    }
    if (m_state->worker.joinable())
        m_state->worker.join();
    OutOfProcessProbe probe = std::move(*m_state->result);
    m_state.reset();
    return probe;
}

void OutOfProcessProbeHandle::cancel() {
    if (m_state)
        m_state->stop.Raise();
}

OutOfProcessProbeHandle ProbeOutOfProcessAsync(const OutOfProcessProbeOptions& options) {
    const Child::Clock::time_point deadline = Child::DeadlineAfter(options.timeout);
    auto state = std::make_shared<OutOfProcessProbeHandle::State>();
    std::optional<ProbeCache::Entry> previous;
    try {
        if (std::optional<OutOfProcessProbe> stored = StoredAnswer(options, previous)) {
            state->Finish(std::move(*stored));
            return OutOfProcessProbeHandle(std::move(state));
        }
    } catch (const std::exception&) {  // no stored answer to be had: probe
        previous.reset();
    }
    OutOfProcessProbeHandle::State* raw = state.get();
    try {
        // The handle joins the thread before the state goes, so the thread borrows it.
        state->worker = std::thread([raw, options, previous, deadline] {
            OutOfProcessProbe probe;
            try {
                probe = ProbedAndStored(options, previous, deadline, raw->stop);
            } catch (const std::exception& e) {
                probe = Failure(Status::Failed, std::string("the probe failed: ") + e.what());
            }
            raw->Finish(std::move(probe));
        });
    } catch (const std::system_error& e) {
        state->Finish(Failure(Status::Failed,
                              std::string("cannot start a thread for the probe: ") + e.what()));
    }
    return OutOfProcessProbeHandle(std::move(state));
}

OutOfProcessProbeHandle ProbeOutOfProcessAsync(std::chrono::milliseconds timeout) {
    OutOfProcessProbeOptions options;
    options.timeout = timeout;
    return ProbeOutOfProcessAsync(options);
}

OutOfProcessProbeHandle ProbeOutOfProcessAsync(std::chrono::milliseconds timeout,
                                               const std::string& nvprobePath) {
    OutOfProcessProbeOptions options;
    options.timeout = timeout;
    options.nvprobePath = nvprobePath;
    return ProbeOutOfProcessAsync(options);
}

OutOfProcessProbe ProbeOutOfProcess(const OutOfProcessProbeOptions& options) {
    return ProbeOutOfProcessAsync(options).get();
}

OutOfProcessProbe ProbeOutOfProcess(std::chrono::milliseconds timeout) {
    OutOfProcessProbeOptions options;
    options.timeout = timeout;
    return ProbeOutOfProcess(options);
}

OutOfProcessProbe ProbeOutOfProcess(std::chrono::milliseconds timeout,
                                    const std::string& nvprobePath) {
    OutOfProcessProbeOptions options;
    options.timeout = timeout;
    options.nvprobePath = nvprobePath;
    return ProbeOutOfProcess(options);
}

}  // namespace Zentho::Proc
