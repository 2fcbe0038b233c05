// The cache's entries: what they hold, how they are told apart from anything else in the
// folder, and when they are valid.
//
// An entry is a line naming its format, then records, each a line "WORD N" or "WORD N M"
// followed, for a text, by its N (and M) bytes, each closed by a line break: any bytes fit,
// since paths are bytes, and every length is checked against what is left before it is
// taken. The records come in one order, each where it belongs or not at all; the parts of
// the fingerprint are counted. The document comes last, as the writer made it, and is read
// by the document's own reader in one pass; nothing else of the entry is JSON.

#include "Proc/Codecs/NvidiaProbeClient/ProbeCache.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <string_view>
#include <vector>

namespace Zentho::Proc {
namespace Fingerprint {

std::vector<std::string> Differences(const Parts& a, const Parts& b) {
    std::vector<std::string> differ;
    // A re-check gives the stored parts back in their order: compared side by side.
    bool sameNames = a.size() == b.size();
    for (size_t i = 0; sameNames && i < a.size(); ++i) sameNames = a[i].first == b[i].first;
    if (sameNames) {
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i].second != b[i].second)
                differ.push_back(a[i].first);
        return differ;
    }
    std::map<std::string, const std::string*> values;
    for (const auto& [name, value] : b) values[name] = &value;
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
constexpr std::string_view kFormat = "zentho-probe-cache 2";
// Every format of this cache names itself first: in a line of its own, or (format 1, a JSON
// object) as the value of its first member.
constexpr std::string_view kFormatName = "zentho-probe-cache ";
constexpr std::string_view kJsonFormatMember = "{\"format\":";
constexpr size_t kFormatNamedWithin = 64;
// A document of at most 1 MiB and the log of a crash (4 MiB at most): an entry many times
// that is not one of ours.
constexpr size_t kEntryLimit = 8 * 1024 * 1024;
// The clock counts in 64 bits (nanoseconds here): a time past half its range, or before 1970
// (Store writes neither), would overflow when it is read or when the entry's age is told.
constexpr int64_t kLatestStoredAtMs =
    std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::duration::max())
        .count() /
    2;
// "part 0 0" and the line breaks of its two texts.
constexpr size_t kSmallestPartBytes = 11;
constexpr int64_t kIntMin = std::numeric_limits<int>::min();
constexpr int64_t kIntMax = std::numeric_limits<int>::max();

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

// ---- Writing ----------------------------------------------------------------------------

class EntryWriter {
public:
    explicit EntryWriter(size_t expected) {
        m_text.reserve(expected);
        m_text.append(kFormat).push_back('\n');
    }
    void Number(const char* word, int64_t value) {
        Header(word);
        m_text += std::to_string(value);
        m_text += '\n';
    }
    template <typename T>
    void Number(const char* word, const std::optional<T>& value) {
        if (value)
            Number(word, static_cast<int64_t>(*value));
    }
    void Text(const char* word, const std::string& text) {
        Header(word);
        m_text += std::to_string(text.size());
        m_text += '\n';
        Bytes(text);
    }
    void Pair(const char* word, const std::string& first, const std::string& second) {
        Header(word);
        m_text += std::to_string(first.size());
        m_text += ' ';
        m_text += std::to_string(second.size());
        m_text += '\n';
        Bytes(first);
        Bytes(second);
    }
    // The last record: its bytes are the rest of the entry.
    void Last(const char* word, const std::string& text) {
        Header(word);
        m_text += std::to_string(text.size());
        m_text += '\n';
        m_text += text;
    }
    std::string Take() { return std::move(m_text); }

private:
    void Header(const char* word) {
        m_text += word;
        m_text += ' ';
    }
    void Bytes(const std::string& bytes) {
        m_text += bytes;
        m_text += '\n';
    }
    std::string m_text;
};

std::string EntryText(const Fingerprint::Parts& fingerprint, const Entry& entry,
                      int64_t storedAtMs) {
    const bool answered = entry.status == "Answered";
    const std::string document = answered ? ProbeDocument::Write(entry.answers) : std::string();
    size_t expected = 256 + document.size() + entry.message.size() + entry.stderrTail.size();
    for (const auto& [name, value] : fingerprint) expected += 32 + name.size() + value.size();
    for (const auto& [severity, text] : entry.log) expected += 32 + severity.size() + text.size();
    EntryWriter out(expected);
    out.Number("stored_at_ms", storedAtMs);
    out.Text("status", entry.status);
    out.Text("message", entry.message);
    if (!answered) {
        out.Number("timeout_ms", entry.timeoutMs.value_or(0));
        out.Text("stderr_tail", entry.stderrTail);
        for (const auto& [severity, text] : entry.log) out.Pair("log", severity, text);
        out.Number("exit_code", entry.exitCode);
        out.Number("signal", entry.signal);
        out.Number("exception_code", entry.exceptionCode);
        out.Number("failures_in_a_row", entry.failuresInARow);
        out.Number("retry_at_ms", entry.retryAtMs);
    }
    // Counted, so that an entry cut at a record's end is still told from a whole one.
    out.Number("parts", static_cast<int64_t>(fingerprint.size()));
    for (const auto& [name, value] : fingerprint) out.Pair("part", name, value);
    if (answered)
        out.Last("document", document);
    return out.Take();
}

// ---- Reading ----------------------------------------------------------------------------

// The records of an entry in the order Store writes them, each length checked against what
// is left before anything is taken, every number an integer in its range before it is
// converted. The first fault ends the reading.
class EntryReader {
public:
    explicit EntryReader(std::string_view text) : m_rest(text), m_size(text.size()) {}

    bool Format() { return Line(kFormat); }

    // Whether the next record is a `word` record.
    bool At(std::string_view word) const {
        return m_rest.size() > word.size() && m_rest.compare(0, word.size(), word) == 0 &&
               m_rest[word.size()] == ' ';
    }
    bool Number(const char* word, int64_t min, int64_t max, int64_t& out) {
        int64_t values[1];
        if (!Header(word, values, 1))
            return false;
        if (values[0] < min || values[0] > max)
            return Refuse(std::string(word) + " is out of its range");
        out = values[0];
        return true;
    }
    // A record that may be left out.
    template <typename T>
    bool Optional(const char* word, int64_t min, int64_t max, std::optional<T>& out) {
        if (!At(word))
            return true;
        int64_t value = 0;
        if (!Number(word, min, max, value))
            return false;
        out = static_cast<T>(value);
        return true;
    }
    bool Text(const char* word, std::string& out) {
        int64_t length[1];
        return Header(word, length, 1, true) && Bytes(length[0], out, word);
    }
    bool Pair(const char* word, std::string& first, std::string& second) {
        int64_t lengths[2];
        return Header(word, lengths, 2, true) && Bytes(lengths[0], first, word) &&
               Bytes(lengths[1], second, word);
    }
    // The last record: the offset of its bytes, which must be all that is left.
    bool Last(const char* word, size_t& offset) {
        int64_t length[1];
        if (!Header(word, length, 1, true))
            return false;
        if (static_cast<uint64_t>(length[0]) != m_rest.size())
            return Refuse(std::string(word) + " is not the rest of the entry");
        offset = m_size - m_rest.size();
        m_rest = {};
        return true;
    }
    bool End() { return m_rest.empty() || Refuse("more after its last record"); }

    const std::string& Why() const { return m_why; }

private:
    bool Refuse(std::string why) {
        m_why = std::move(why);
        return false;
    }
    bool Line(std::string_view line) {
        if (m_rest.size() <= line.size() || m_rest.compare(0, line.size(), line) != 0 ||
            m_rest[line.size()] != '\n')
            return Refuse("not an entry of this cache");
        m_rest.remove_prefix(line.size() + 1);
        return true;
    }
    // "WORD N\n" or "WORD N M\n": `count` decimal integers, lengths when `lengths`.
    bool Header(const char* word, int64_t* values, int count, bool lengths = false) {
        if (!At(word))
            return Refuse(std::string("no ") + word + " where it belongs");
        m_rest.remove_prefix(std::char_traits<char>::length(word) + 1);
        for (int i = 0; i < count; ++i) {
            if (!Decimal(values[i]) || (lengths && values[i] < 0))
                return Refuse(std::string(word) + " is not " +
                              (lengths ? "a length" : "an integer"));
            const char after = i + 1 < count ? ' ' : '\n';
            if (m_rest.empty() || m_rest.front() != after)
                return Refuse(std::string(word) + " is not " +
                              (lengths ? "a length" : "an integer"));
            m_rest.remove_prefix(1);
        }
        return true;
    }
    // An integer as Store writes it: an optional minus, then digits without a leading zero,
    // compared with the range of int64_t before it is taken.
    bool Decimal(int64_t& out) {
        const bool negative = !m_rest.empty() && m_rest.front() == '-';
        size_t i = negative ? 1 : 0;
        const uint64_t limit = negative
                                   ? uint64_t{1} << 63
                                   : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
        uint64_t value = 0;
        const size_t first = i;
        for (; i < m_rest.size() && m_rest[i] >= '0' && m_rest[i] <= '9'; ++i) {
            const unsigned digit = static_cast<unsigned>(m_rest[i] - '0');
            if (value > (limit - digit) / 10)
                return false;
            value = value * 10 + digit;
        }
        if (i == first || (m_rest[first] == '0' && i - first > 1) || (negative && value == 0))
            return false;
        m_rest.remove_prefix(i);
        out = negative ? -static_cast<int64_t>(value - 1) - 1 : static_cast<int64_t>(value);
        return true;
    }
    bool Bytes(int64_t length, std::string& out, const char* word) {
        const auto size = static_cast<uint64_t>(length);
        if (size >= m_rest.size() || m_rest[size] != '\n')
            return Refuse(std::string(word) + " is cut short or longer than it says");
        out.assign(m_rest.data(), size);
        m_rest.remove_prefix(size + 1);
        return true;
    }

    std::string_view m_rest;
    const size_t m_size;
    std::string m_why;
};

// A crash's or a timeout's records, in Store's order.
bool ReadFailure(EntryReader& in, Entry& entry) {
    int64_t timeoutMs = 0;
    if (!in.Number("timeout_ms", 0, std::numeric_limits<int64_t>::max(), timeoutMs) ||
        !in.Text("stderr_tail", entry.stderrTail))
        return false;
    entry.timeoutMs = timeoutMs;
    while (in.At("log")) {
        auto& record = entry.log.emplace_back();
        if (!in.Pair("log", record.first, record.second))
            return false;
    }
    return in.Optional("exit_code", kIntMin, kIntMax, entry.exitCode) &&
           in.Optional("signal", kIntMin, kIntMax, entry.signal) &&
           in.Optional("exception_code", 0, std::numeric_limits<uint32_t>::max(),
                       entry.exceptionCode) &&
           in.Optional("failures_in_a_row", 1, kIntMax, entry.failuresInARow) &&
           in.Optional("retry_at_ms", 0, kLatestStoredAtMs, entry.retryAtMs);
}

// Reads the entry `text` into `entry` and `fingerprint`; the document, when there is one,
// is left in `text` alone for the document's reader. Returns why it is no entry, or empty.
std::string ReadEntry(std::string& text, Entry& entry, Fingerprint::Parts& fingerprint) {
    EntryReader in(text);
    if (!in.Format())
        return in.Why();
    int64_t storedAtMs = 0;
    if (!in.Number("stored_at_ms", 0, kLatestStoredAtMs, storedAtMs) ||
        !in.Text("status", entry.status) || !in.Text("message", entry.message))
        return in.Why();
    entry.storedAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(storedAtMs));
    const bool answered = entry.status == "Answered";
    if (!answered && !ReadFailure(in, entry))
        return in.Why();
    // No more parts than the entry's bytes can hold, so that they are made room for at once.
    int64_t parts = 0;
    if (!in.Number("parts", 0, static_cast<int64_t>(text.size() / kSmallestPartBytes), parts))
        return in.Why();
    fingerprint.reserve(static_cast<size_t>(parts));
    for (int64_t i = 0; i < parts; ++i) {
        auto& part = fingerprint.emplace_back();
        if (!in.Pair("part", part.first, part.second))
            return in.Why();
    }
    if (!answered)
        return in.End() ? std::string() : in.Why();
    size_t document = 0;
    if (!in.Last("document", document))
        return in.Why();
    text.erase(0, document);
    return {};
}

// An entry this code did not write that is one of this cache's: a whole format line of
// another version, or the JSON of format 1.
bool NamesAnotherFormat(const std::string& text) {
    const std::string_view start = std::string_view(text).substr(0, kFormatNamedWithin);
    if (start.compare(0, kFormatName.size(), kFormatName) == 0) {
        const size_t end = start.find('\n');
        return end != std::string_view::npos && start.substr(0, end) != kFormat;
    }
    return start.compare(0, kJsonFormatMember.size(), kJsonFormatMember) == 0 &&
           start.find(kFormatName) != std::string_view::npos;
}

std::string Listed(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

}  // namespace

std::string EntryName(const std::string& nvprobePath) {
    return EntryNameOfResolved(Fingerprint::ResolvedPath(nvprobePath));
}

std::string EntryNameOfResolved(const std::string& resolvedNvprobe) {
    const std::string key =
        resolvedNvprobe + '\n' + Fingerprint::VariableValue("CUDA_VISIBLE_DEVICES");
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
    auto text = Files::ReadOwnFile(Join(folder, name), kEntryLimit, lookup.why);
    if (!text)
        return lookup;
    Entry entry;
    Fingerprint::Parts stored;
    if (const std::string why = ReadEntry(*text, entry, stored); !why.empty()) {
        lookup.why = NamesAnotherFormat(*text) ? "an entry of another format"
                                               : "no valid entry (" + why + ")";
        return lookup;
    }
    // The machine first: a document is read only for an entry that is this machine's.
    const std::vector<std::string> changed = Fingerprint::Differences(stored, now(stored));
    if (!changed.empty()) {
        lookup.why = "an entry for another machine state (changed: " + Listed(changed) + ")";
        return lookup;
    }
    if (entry.status == "Answered") {
        const ProbeDocument::ReadResult read = ProbeDocument::Read(*text, entry.answers, budget);
        if (!read.ok()) {
            lookup.why = "no valid entry (its document: " + read.why + ")";
            return lookup;
        }
        entry.document = std::move(*text);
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
