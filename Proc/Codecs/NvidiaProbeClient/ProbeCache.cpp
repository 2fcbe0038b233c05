// The cache's entries: what they hold, how they are told apart from anything else in the
// folder, and when they are valid.

#include "Proc/Codecs/NvidiaProbeClient/ProbeCache.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "Proc/Codecs/NvidiaProbeClient/ProbeText.h"
#include "Proc/Codecs/NvidiaProbeClient/Utf8Sequence.h"

namespace Zentho::Proc {
namespace Fingerprint {

std::vector<std::string> Differences(const Parts& a, const Parts& b) {
    std::map<std::string, const std::string*> values;
    for (const auto& [name, value] : b) values[name] = &value;
    std::vector<std::string> differ;
    for (const auto& [name, value] : a) {
        const auto it = values.find(name);
        if (it == values.end() || *it->second != value)
            differ.push_back(name);
        if (it != values.end())
            values.erase(it);
    }
    for (const auto& [name, value] : values) differ.push_back(name);
    return differ;
}

}  // namespace Fingerprint

namespace ProbeCache {
namespace {

// Raised when what an entry means changes; an entry of another format is no entry.
const char kFormat[] = "zentho-probe-cache 1";
// A document of at most 1 MiB and the log of a crash (4 MiB at most): an entry many times
// that is not one of ours.
constexpr size_t kEntryLimit = 8 * 1024 * 1024;
// The clock counts in 64 bits (nanoseconds here): a time past half its range, or before 1970
// (Store writes neither), would overflow when it is read or when the entry's age is told.
constexpr int64_t kLatestStoredAtMs =
    std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::duration::max())
        .count() /
    2;

uint64_t Fnv1a(const std::string& text) {
    uint64_t hash = 1469598103934665603ull;
    for (const unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

std::string Join(const std::string& folder, const std::string& name) {
    return folder.empty() || folder.back() == '/' || folder.back() == '\\' ? folder + name
                                                                           : folder + "/" + name;
}

bool IsUtf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const Utf8Sequence sequence = Utf8SequenceAt(text, i);
        if (!sequence.wellFormed)
            return false;
        i += sequence.length;
    }
    return true;
}

// Paths are bytes, and JSON holds UTF-8 only: text that is no UTF-8 is kept as the array of
// its bytes, so that it compares equal to itself and to nothing else once read back.
std::string FingerprintText(const std::string& text) {
    if (IsUtf8(text))
        return Quote(text);
    std::string bytes = "[";
    for (const unsigned char c : text) bytes += (bytes.size() > 1 ? "," : "") + std::to_string(c);
    return bytes + "]";
}

template <typename T>
void OptionalMember(std::string& out, const char* key, const std::optional<T>& value) {
    if (value)
        out += std::string(",\"") + key + "\":" + std::to_string(*value);
}

std::string DetailsText(const Entry& entry) {
    std::string out = "{";
    if (entry.status != "Answered") {
        out += "\"timeout_ms\":" + std::to_string(entry.timeoutMs.value_or(0));
        out += ",\"stderr_tail\":" + Quote(entry.stderrTail) + ",\"log\":[";
        for (size_t i = 0; i < entry.log.size(); ++i)
            out += (i ? ",[" : "[") + Quote(entry.log[i].first) + "," + Quote(entry.log[i].second) +
                   "]";
        out += "]";
        OptionalMember(out, "exit_code", entry.exitCode);
        OptionalMember(out, "signal", entry.signal);
        OptionalMember(out, "exception_code", entry.exceptionCode);
        OptionalMember(out, "failures_in_a_row", entry.failuresInARow);
        OptionalMember(out, "retry_at_ms", entry.retryAtMs);
    }
    return out + "}";
}

std::string EntryText(const Fingerprint::Parts& fingerprint, const Entry& entry,
                      int64_t storedAtMs) {
    std::string out = std::string("{\"format\":") + Quote(kFormat) + ",\"fingerprint\":[";
    for (size_t i = 0; i < fingerprint.size(); ++i)
        out += (i ? ",[" : "[") + FingerprintText(fingerprint[i].first) + "," +
               FingerprintText(fingerprint[i].second) + "]";
    out += "],\"stored_at_ms\":" + std::to_string(storedAtMs);
    out += ",\"status\":" + Quote(entry.status) + ",\"message\":" + Quote(entry.message);
    out += ",\"details\":" + DetailsText(entry) + ",\"document\":";
    out += entry.status == "Answered" ? ProbeDocument::Write(entry.answers) : "null";
    return out + "}";
}

// An entry as Store writes it, read in one pass: its answers by the document's own reader,
// every number checked as an integer in its range before it is converted.
class EntryReader {
public:
    EntryReader(Entry& entry, Fingerprint::Parts& fingerprint, const ProbeDocument::Budget* budget)
        : m_entry(entry), m_fingerprint(fingerprint), m_document(entry.answers, budget) {}

    bool null() {
        if (InDocument())
            return Forward(m_document.null());
        if (At(Place::Top) && m_key == "document")
            return Seen(), true;
        return Scalar();
    }
    bool boolean(bool value) {
        return InDocument() ? Forward(m_document.boolean(value)) : Scalar();
    }
    bool number_integer(int64_t value) {
        if (InDocument())
            return Forward(m_document.number_integer(value));
        return Integer(value, false);
    }
    bool number_unsigned(uint64_t value) {
        if (InDocument())
            return Forward(m_document.number_unsigned(value));
        if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return Refuse("a number out of range");
        return Integer(static_cast<int64_t>(value), false);
    }
    bool number_float(double value, const std::string& text) {
        if (InDocument())
            return Forward(m_document.number_float(value, text));
        return Integer(0, true);
    }
    bool string(std::string& value) {
        if (InDocument())
            return Forward(m_document.string(value));
        return String(value);
    }
    bool binary(nlohmann::json::binary_t&) { return Refuse("binary data"); }
    bool start_object(size_t elements) {
        if (InDocument() || (At(Place::Top) && m_key == "document")) {
            if (!InDocument()) {
                Seen();
                m_inDocument = m_answered = true;
            }
            return Forward(m_document.start_object(elements));
        }
        return Open(true);
    }
    bool key(std::string& value) {
        if (InDocument())
            return Forward(m_document.key(value));
        if (At(Place::Top) || At(Place::Details) || At(Place::Skip)) {
            if (!m_places.back().keys.insert(value).second)
                return Refuse("a key twice in one object");
            m_key = value;
            return true;
        }
        return Refuse("a key where none belongs");
    }
    bool end_object() {
        if (InDocument()) {
            const bool ok = Forward(m_document.end_object());
            if (ok && m_document.Done())
                m_inDocument = false;
            return ok;
        }
        return Close();
    }
    bool start_array(size_t elements) {
        if (InDocument())
            return Forward(m_document.start_array(elements));
        return Open(false);
    }
    bool end_array() {
        if (InDocument())
            return Forward(m_document.end_array());
        return Close();
    }
    bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
        return Refuse(Quoted(e.what()));
    }

    // Empty when the entry was read whole.
    std::string Why() const {
        if (!m_why.empty())
            return m_why;
        if (m_seen != kAllMembers)
            return "a member is missing";
        if (m_entry.status == "Answered") {
            if (!m_answered)
                return "an answer without its document";
            const ProbeDocument::ReadResult read = m_document.Result();
            if (!read.ok())
                return "its document: " + read.why;
        }
        return {};
    }
    const std::string& Format() const { return m_format; }

private:
    enum class Place { Root, Top, Fingerprint, Part, Bytes, Details, Log, Record, Skip };
    struct Level {
        explicit Level(Place at) : place(at) {}
        Place place;
        size_t count = 0;
        std::set<std::string> keys;
    };
    static constexpr unsigned kAllMembers = 0x7f;
    static constexpr const char* kMembers[] = {"format",  "fingerprint", "stored_at_ms", "status",
                                               "message", "details",     "document"};

    static bool IsMember(const std::string& key) {
        for (const char* member : kMembers)
            if (key == member)
                return true;
        return false;
    }
    static bool IsDetail(const std::string& key) {
        for (const char* detail : {"timeout_ms", "stderr_tail", "log", "exit_code", "signal",
                                   "exception_code", "failures_in_a_row", "retry_at_ms"})
            if (key == detail)
                return true;
        return false;
    }

    bool InDocument() const { return m_inDocument; }
    bool At(Place place) const { return !m_places.empty() && m_places.back().place == place; }
    bool Forward(bool ok) {
        if (!ok && m_why.empty())
            m_why = "its document: " + m_document.Result().why;
        if (ok && !m_inDocument)
            ++m_places.back().count;
        return ok;
    }
    bool Refuse(std::string why) {
        if (m_why.empty())
            m_why = std::move(why);
        return false;
    }
    // Marks a member of the entry as present.
    void Seen() {
        for (unsigned i = 0; i < 7; ++i)
            if (m_key == kMembers[i])
                m_seen |= 1u << i;
    }
    bool Open(bool object) {
        if (m_places.size() > 8)
            return Refuse("nested deeper than an entry is");
        Place next = Place::Skip;
        if (m_places.empty()) {
            if (!object)
                return Refuse("not an object");
            next = Place::Top;
        } else if (At(Place::Top)) {
            Seen();
            if (m_key == "fingerprint" && !object)
                next = Place::Fingerprint;
            else if (m_key == "details" && object)
                next = Place::Details;
            else if (IsMember(m_key))
                return Refuse(m_key + " of the wrong type");
        } else if (At(Place::Fingerprint)) {
            if (object)
                return Refuse("a fingerprint part is not a name and a value");
            next = Place::Part;
            m_fingerprint.emplace_back();
        } else if (At(Place::Part)) {
            if (object || m_places.back().count >= 2)
                return Refuse("a fingerprint part is not a name and a value");
            next = Place::Bytes;
        } else if (At(Place::Details) && IsDetail(m_key)) {
            if (object || m_key != "log")
                return Refuse("details." + m_key + " of the wrong type");
            next = Place::Log;
        } else if (At(Place::Log)) {
            if (object)
                return Refuse("a log record is not a severity and a text");
            next = Place::Record;
            m_entry.log.emplace_back();
        } else if (!At(Place::Details) && !At(Place::Skip)) {
            return Refuse("a value of the wrong type");
        }
        if (!m_places.empty())
            ++m_places.back().count;
        m_places.emplace_back(next);
        return true;
    }
    bool Close() {
        const Level& level = m_places.back();
        if ((level.place == Place::Part || level.place == Place::Record) && level.count != 2)
            return Refuse("a pair of the wrong size");
        m_places.pop_back();
        return true;
    }
    std::string& PartSide() {
        auto& part = m_fingerprint.back();
        return m_places.back().count == 0 ? part.first : part.second;
    }
    bool String(const std::string& value) {
        if (At(Place::Top)) {
            Seen();
            if (m_key == "format")
                m_format = value;
            else if (m_key == "status")
                m_entry.status = value;
            else if (m_key == "message")
                m_entry.message = value;
            else if (IsMember(m_key))
                return Refuse(m_key + " of the wrong type");
            return Counted();
        }
        if (At(Place::Part)) {
            if (m_places.back().count >= 2)
                return Refuse("a fingerprint part is not a name and a value");
            PartSide() = value;
            return Counted();
        }
        if (At(Place::Record)) {
            auto& record = m_entry.log.back();
            (m_places.back().count == 0 ? record.first : record.second) = value;
            return m_places.back().count >= 2 ? Refuse("a pair of the wrong size") : Counted();
        }
        if (At(Place::Details) && m_key == "stderr_tail") {
            m_entry.stderrTail = value;
            return Counted();
        }
        return Scalar();
    }
    // An integer where one belongs, in its range, before it is converted; a float is none.
    bool Integer(int64_t value, bool isFloat) {
        if (At(Place::Bytes)) {
            if (isFloat || value < 0 || value > 255)
                return Refuse("a byte of a fingerprint text out of range");
            // The byte array is the part's side that this array stands for.
            auto& part = m_fingerprint.back();
            const Level& parent = m_places[m_places.size() - 2];
            (parent.count == 1 ? part.first : part.second) += static_cast<char>(value);
            return Counted();
        }
        const auto ranged = [&](int64_t min, int64_t max) {
            return !isFloat && value >= min && value <= max;
        };
        if (At(Place::Top) && m_key == "stored_at_ms") {
            Seen();
            if (!ranged(0, kLatestStoredAtMs))
                return Refuse("stored at a time no clock holds");
            m_entry.storedAt =
                std::chrono::system_clock::time_point(std::chrono::milliseconds(value));
            return Counted();
        }
        if (At(Place::Details)) {
            constexpr int64_t kIntMin = std::numeric_limits<int>::min();
            constexpr int64_t kIntMax = std::numeric_limits<int>::max();
            if (m_key == "timeout_ms") {
                if (!ranged(0, std::numeric_limits<int64_t>::max()))
                    return Refuse("details.timeout_ms is not a count of milliseconds");
                m_entry.timeoutMs = value;
            } else if (m_key == "exit_code" || m_key == "signal") {
                if (!ranged(kIntMin, kIntMax))
                    return Refuse("details." + m_key + " is not an int");
                (m_key == "exit_code" ? m_entry.exitCode : m_entry.signal) =
                    static_cast<int>(value);
            } else if (m_key == "exception_code") {
                if (!ranged(0, std::numeric_limits<uint32_t>::max()))
                    return Refuse("details.exception_code is not a 32-bit code");
                m_entry.exceptionCode = static_cast<uint32_t>(value);
            } else if (m_key == "failures_in_a_row") {
                if (!ranged(1, std::numeric_limits<int>::max()))
                    return Refuse("details.failures_in_a_row is not a count");
                m_entry.failuresInARow = value;
            } else if (m_key == "retry_at_ms") {
                if (!ranged(0, kLatestStoredAtMs))
                    return Refuse("details.retry_at_ms is a time no clock holds");
                m_entry.retryAtMs = value;
            } else if (IsDetail(m_key)) {
                return Refuse("details." + m_key + " of the wrong type");
            }
            return Counted();
        }
        return Scalar();
    }
    // A value that is not one of those above: under a key of its own it is skipped.
    bool Scalar() {
        if (At(Place::Top)) {
            Seen();
            if (IsMember(m_key))
                return Refuse(m_key + " of the wrong type");
            return Counted();
        }
        if (At(Place::Details)) {
            if (IsDetail(m_key))
                return Refuse("details." + m_key + " of the wrong type");
            return Counted();
        }
        if (At(Place::Skip))
            return Counted();
        return Refuse("a value of the wrong type");
    }
    bool Counted() {
        ++m_places.back().count;
        return true;
    }

    Entry& m_entry;
    Fingerprint::Parts& m_fingerprint;
    ProbeDocument::Handler m_document;
    bool m_inDocument = false, m_answered = false;
    unsigned m_seen = 0;
    std::vector<Level> m_places;
    std::string m_key, m_format, m_why;
};

std::string Listed(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

}  // namespace

std::string EntryName(const std::string& nvprobePath) {
    const std::string key = Fingerprint::ResolvedPath(nvprobePath) + '\n' +
                            Fingerprint::VariableValue("CUDA_VISIBLE_DEVICES");
    char name[40];
    std::snprintf(name, sizeof name, "nvprobe-%016llx.json",
                  static_cast<unsigned long long>(Fnv1a(key)));
    return name;
}

Lookup Load(const std::string& folder, const std::string& name,
            const Fingerprint::Parts& fingerprint, const ProbeDocument::Budget* budget) {
    return Load(
        folder, name, [&](const Fingerprint::Parts&) { return fingerprint; }, budget);
}

Lookup Load(const std::string& folder, const std::string& name, const CurrentParts& now,
            const ProbeDocument::Budget* budget) {
    Lookup lookup;
    const auto text = Files::ReadOwnFile(Join(folder, name), kEntryLimit, lookup.why);
    if (!text)
        return lookup;
    Entry entry;
    Fingerprint::Parts stored;
    EntryReader reader(entry, stored, budget);
    (void)nlohmann::json::sax_parse(*text, &reader);
    if (const std::string why = reader.Why(); !why.empty()) {
        lookup.why = reader.Format() == kFormat || reader.Format().empty()
                         ? "no valid entry (" + why + ")"
                         : "an entry of another format";
        return lookup;
    }
    if (reader.Format() != kFormat) {
        lookup.why = "an entry of another format";
        return lookup;
    }
    const std::vector<std::string> changed = Fingerprint::Differences(stored, now(stored));
    if (!changed.empty()) {
        lookup.why = "an entry for another machine state (changed: " + Listed(changed) + ")";
        return lookup;
    }
    lookup.entry = std::move(entry);
    return lookup;
}

std::string Store(const std::string& folder, const std::string& name,
                  const Fingerprint::Parts& fingerprint, const Entry& entry) {
    if (const std::string failed = Files::MakePrivateFolder(folder); !failed.empty())
        return failed;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return Files::WriteAtomically(Join(folder, name),
                                  EntryText(fingerprint, entry, static_cast<int64_t>(now.count())));
}

}  // namespace ProbeCache
}  // namespace Zentho::Proc
