// The cache's entries: what they hold, how they are told apart from anything else in the
// folder, and when they are valid.

#include "Proc/Codecs/NvidiaProbeClient/ProbeCache.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <vector>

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

using json = nlohmann::ordered_json;

// Raised when what an entry means changes; an entry of another format is no entry.
const char kFormat[] = "zentho-probe-cache 1";
// The document is about 10 KB; an entry many times that is not one of ours.
constexpr size_t kEntryLimit = 8 * 1024 * 1024;
// The document is a few levels deep. Copying or printing a value is recursive: one nested
// far deeper (a few MB of brackets) would overflow the host's stack, so it is no entry.
constexpr int kDepthLimit = 64;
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

// Paths are bytes, and JSON holds UTF-8 only: text that is no UTF-8 is kept as the array of
// its bytes, so that it compares equal to itself and to nothing else once read back.
json FingerprintText(const std::string& text) {
    try {
        (void)json(text).dump();
        return text;
    } catch (const json::type_error&) {
        return json(std::vector<uint8_t>(text.begin(), text.end()));
    }
}

std::string ReadFingerprintText(const json& stored) {
    if (stored.is_string())
        return stored.get<std::string>();
    const auto bytes = stored.get<std::vector<uint8_t>>();
    return std::string(bytes.begin(), bytes.end());
}

json FingerprintJson(const Fingerprint::Parts& parts) {
    json array = json::array();
    for (const auto& [name, value] : parts)
        array.push_back({FingerprintText(name), FingerprintText(value)});
    return array;
}

// Throws json::exception for anything but an entry as Store writes it.
Fingerprint::Parts ReadFingerprint(const json& array) {
    Fingerprint::Parts parts;
    for (const json& part : array.at("fingerprint")) {
        if (!part.is_array() || part.size() != 2)
            throw std::invalid_argument("a fingerprint part is not a name and a value");
        parts.emplace_back(ReadFingerprintText(part.at(0)), ReadFingerprintText(part.at(1)));
    }
    return parts;
}

Entry ReadEntry(const json& stored) {
    Entry entry;
    entry.status = stored.at("status").get<std::string>();
    entry.message = stored.at("message").get<std::string>();
    entry.document = stored.at("document");
    entry.details = stored.at("details");
    if ((!entry.document.is_null() && !entry.document.is_object()) || !entry.details.is_object())
        throw std::invalid_argument("document or details of the wrong type");
    const int64_t storedAtMs = stored.at("stored_at_ms").get<int64_t>();
    if (storedAtMs < 0 || storedAtMs > kLatestStoredAtMs)
        throw std::out_of_range("stored at a time no clock holds");
    entry.storedAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(storedAtMs));
    return entry;
}

std::string Listed(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

}  // namespace

std::string EntryName(const std::string& nvprobePath) {
    const char* visible = std::getenv("CUDA_VISIBLE_DEVICES");
    const std::string key = Fingerprint::ResolvedPath(nvprobePath) + '\n' +
                            (visible ? "=" + std::string(visible) : std::string("unset"));
    char name[40];
    std::snprintf(name, sizeof name, "nvprobe-%016llx.json",
                  static_cast<unsigned long long>(Fnv1a(key)));
    return name;
}

Lookup Load(const std::string& folder, const std::string& name,
            const Fingerprint::Parts& fingerprint) {
    return Load(folder, name, [&](const Fingerprint::Parts&) { return fingerprint; });
}

Lookup Load(const std::string& folder, const std::string& name, const CurrentParts& now) {
    Lookup lookup;
    const auto text = Files::ReadOwnFile(Join(folder, name), kEntryLimit, lookup.why);
    if (!text)
        return lookup;
    try {
        const json stored = json::parse(*text, [](int depth, json::parse_event_t, json&) {
            if (depth > kDepthLimit)
                throw std::invalid_argument("nested deeper than an entry is");
            return true;
        });
        if (stored.at("format").get<std::string>() != kFormat) {
            lookup.why = "an entry of another format";
            return lookup;
        }
        const Fingerprint::Parts storedParts = ReadFingerprint(stored);
        const std::vector<std::string> changed =
            Fingerprint::Differences(storedParts, now(storedParts));
        if (!changed.empty()) {
            lookup.why = "an entry for another machine state (changed: " + Listed(changed) + ")";
            return lookup;
        }
        lookup.entry = ReadEntry(stored);
    } catch (const std::exception& e) {
        lookup.why = std::string("no valid entry (") + e.what() + ")";
    }
    return lookup;
}

std::string Store(const std::string& folder, const std::string& name,
                  const Fingerprint::Parts& fingerprint, const Entry& entry) {
    if (const std::string failed = Files::MakePrivateFolder(folder); !failed.empty())
        return failed;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    const json stored = {{"format", kFormat},
                         {"fingerprint", FingerprintJson(fingerprint)},
                         {"stored_at_ms", static_cast<int64_t>(now.count())},
                         {"status", entry.status},
                         {"message", entry.message},
                         {"details", entry.details.is_object() ? entry.details : json::object()},
                         {"document", entry.document}};
    // A child's stderr may hold any bytes: invalid UTF-8 is stored replaced.
    return Files::WriteAtomically(Join(folder, name),
                                  stored.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace ProbeCache
}  // namespace Zentho::Proc
