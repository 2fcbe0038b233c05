// Reading a profile file: the file itself, its JSON, its nesting and its base profiles.

#include "core/ProfileFile.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "Proc/Codecs/NvidiaProbeClient/Utf8Sequence.h"
#include "core/ProfileFilePlatform.h"

namespace GpuSim {
namespace {

using nlohmann::json;

constexpr std::size_t kShownChars = 60;

[[noreturn]] void Fail(const std::string& file, const std::string& field, const std::string& what) {
    throw ProfileError(file + ": " + field + ": " + what);
}

// Where the structure of `text` nests deeper than kMaxProfileDepth, as a field path, or none.
// A scan of the bytes, before any parser or value recurses over them.
std::optional<std::string> TooDeep(const std::string& text) {
    struct Level {
        bool object;
        std::string key;  // bounded
        std::size_t index = 0;
        bool expectKey = false;
    };
    std::vector<Level> levels;
    std::string current;  // the last string read, bounded
    bool inString = false, escaped = false;
    auto path = [&] {
        std::string out;
        for (const Level& level : levels) {
            if (out.size() > 200)
                return out + "...";
            if (level.object) {
                out += (out.empty() ? "" : ".") + level.key;
            } else {
                out += "[" + std::to_string(level.index) + "]";
            }
        }
        return out;
    };
    for (const char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
                if (!levels.empty() && levels.back().object && levels.back().expectKey) {
                    levels.back().key = FieldName(current);
                    levels.back().expectKey = false;
                }
            } else if (current.size() <=
                       4 * kShownChars) {  // enough bytes for the characters shown
                current += c;
            }
            continue;
        }
        switch (c) {
            case '"':
                inString = true;
                current.clear();
                break;
            case '{':
            case '[':
                if (levels.size() >= kMaxProfileDepth) {
                    const std::string field = path();
                    return field.empty() ? "(top level)" : field;
                }
                levels.push_back({c == '{', std::string(), 0, c == '{'});
                break;
            case '}':
            case ']':
                if (!levels.empty())
                    levels.pop_back();
                break;
            case ',':
                if (!levels.empty()) {
                    ++levels.back().index;
                    levels.back().expectKey = levels.back().object;
                }
                break;
            default:
                break;
        }
    }
    return std::nullopt;
}

// nlohmann's message without its "[json.exception.parse_error.101] " prefix, bounded.
std::string ParserMessage(const json::exception& e) {
    std::string what = e.what();
    const size_t bracket = what.find("] ");
    if (bracket != std::string::npos)
        what = what.substr(bracket + 2);
    // The parser quotes the bytes it last read as they are, which need not be UTF-8.
    return Bounded(what, 300);
}

// The field the parser was in when it stopped, found by a second pass over the text: the
// parser names none when a value it has read cannot be held (a number beyond double's
// range). A SAX pass of its own, because nlohmann's parser with a callback searches the
// enclosing container at the end of every object, which is quadratic in an array's length.
class FieldAtFailure : public json::json_sax_t {
public:
    static std::string Of(const std::string& text) {
        FieldAtFailure tracker;
        json::sax_parse(text, &tracker);
        return tracker.Field();
    }

    bool null() override { return Value(); }
    bool boolean(bool) override { return Value(); }
    bool number_integer(number_integer_t) override { return Value(); }
    bool number_unsigned(number_unsigned_t) override { return Value(); }
    bool number_float(number_float_t, const string_t&) override { return Value(); }
    bool string(string_t&) override { return Value(); }
    bool binary(binary_t&) override { return Value(); }
    bool start_object(std::size_t) override { return Open(true); }
    bool start_array(std::size_t) override { return Open(false); }
    bool key(string_t& key) override {
        if (!m_levels.empty())
            m_levels.back().key = FieldName(key);
        return true;
    }
    bool end_object() override { return Close(); }
    bool end_array() override { return Close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    struct Level {
        bool object;
        std::string key;  // bounded
        std::size_t index;
    };

    bool Open(bool object) {
        m_levels.push_back({object, {}, 0});
        return true;
    }
    bool Close() {
        if (!m_levels.empty())
            m_levels.pop_back();
        return Value();
    }
    bool Value() {
        if (!m_levels.empty() && !m_levels.back().object)
            ++m_levels.back().index;
        return true;
    }

    std::string Field() const {
        std::string out;
        for (const Level& level : m_levels) {
            if (level.object) {
                out += (out.empty() ? "" : ".") + level.key;
            } else {
                out += "[" + std::to_string(level.index) + "]";
            }
        }
        return out.empty() ? "(top level)" : out;
    }

    std::vector<Level> m_levels;
};

json Parse(const std::string& path) {
    const std::string text = Platform::ReadRegularFile(path, kMaxProfileBytes);
    if (const auto deep = TooDeep(text)) {
        Fail(path, *deep,
             "expected at most " + std::to_string(kMaxProfileDepth) +
                 " levels of nested arrays and objects");
    }
    try {
        return json::parse(text);
    } catch (const json::parse_error& e) {
        // "parse error at line 2, column 8: syntax error ...": the line and column stay, the
        // last token read is cut short.
        Fail(path, "(syntax)", "not valid JSON: " + ParserMessage(e));
    } catch (const json::exception& e) {
        Fail(path, FieldAtFailure::Of(text),
             "expected a value a profile can hold: " + ParserMessage(e));
    }
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

using BaseCheck = std::function<void(const std::string&, const json&)>;

// One reading of a profile and the profiles it refers to. Each referred file is read and
// resolved once, however many GPUs are `like` it: a profile of N such GPUs over a chain of
// such profiles would otherwise be read N to the power of the chain's length times.
struct Reading {
    struct Resolved {
        json doc;
        std::size_t height;  // the longest chain of referred profiles below it, itself counted
    };
    const std::string& bundledDir;
    const BaseCheck& checkBase;
    std::vector<std::string> chain;  // the files being resolved, outermost first
    std::size_t height = 1;          // of the file being resolved, so far
    std::map<std::string, Resolved> resolved;
};

json Resolve(const std::string& path, Reading& reading);

// The file a "base" or a "like" names: a bundled profile's name or a path relative to the
// folder of `path`, the profile that names it.
std::string Locate(const std::string& path, const std::string& field, const json& name,
                   const std::string& bundledDir) {
    if (!name.is_string() || name.get<std::string>().empty()) {
        Fail(path, field,
             "expected the name of a bundled profile or the path of a profile, got " + Shown(name));
    }
    const std::string text = name.get<std::string>();
    if (NamesProfileFile(text))
        return text[0] == '/' ? text : FolderOf(path) + "/" + text;
    const std::string found =
        (bundledDir.empty() ? FolderOf(path) : bundledDir) + "/" + text + ".json";
    struct stat st;
    if (::stat(found.c_str(), &st) != 0) {
        Fail(path, field,
             "expected the name of a bundled profile, got " + Quoted(text) + " (no " + found + ")");
    }
    return found;
}

[[noreturn]] void FailTooDeep(const std::string& path, const std::string& field) {
    Fail(path, field,
         "expected at most " + std::to_string(kMaxBaseDepth) + " base profiles one on another");
}

// The whole profile that `path` names in `field`, its own bases and likes resolved, shown
// to `checkBase` the first time; one more link of the chain, which may neither loop nor grow
// without bound.
const json& Referred(const std::string& path, const std::string& field, const json& name,
                     Reading& reading) {
    const std::string other = Locate(path, field, name, reading.bundledDir);
    const std::string real = Platform::RealPath(other);
    for (const auto& earlier : reading.chain) {
        if (earlier == real) {
            std::string cycle;
            for (const auto& link : reading.chain) cycle += link + " -> ";
            Fail(path, field, "expected a chain of bases without a cycle, got " + cycle + real);
        }
    }
    if (reading.chain.size() > kMaxBaseDepth)
        FailTooDeep(path, field);
    auto found = reading.resolved.find(real);
    if (found == reading.resolved.end()) {
        reading.chain.push_back(real);
        const std::size_t outer = reading.height;
        reading.height = 1;
        json merged = Resolve(other, reading);
        reading.chain.pop_back();
        if (!merged.is_object())
            Fail(other, "(top level)", "expected an object, got " + Shown(merged));
        if (reading.checkBase)
            reading.checkBase(other, merged);
        found = reading.resolved.emplace(real, Reading::Resolved{std::move(merged), reading.height})
                    .first;
        reading.height = outer;
    } else if (reading.chain.size() + found->second.height > kMaxBaseDepth + 1) {
        // Read before through a shorter chain: this one would have gone too deep in it.
        FailTooDeep(path, field);
    }
    reading.height = std::max(reading.height, found->second.height + 1);
    return found->second.doc;
}

// A GPU entry {"like": PROFILE, "gpu": N, ...} becomes GPU N (0 when not given) of that
// profile with the entry's other fields merged over it, as a profile over its base.
void ResolveLikes(const std::string& path, json& doc, Reading& reading) {
    const auto gpus = doc.find("gpus");
    if (gpus == doc.end() || !gpus->is_array())
        return;  // the reader says what it expected
    for (std::size_t i = 0; i < gpus->size(); ++i) {
        json& entry = (*gpus)[i];
        const std::string field = "gpus[" + std::to_string(i) + "]";
        if (!entry.is_object() || !entry.contains("like"))
            continue;
        const json& other = Referred(path, field + ".like", entry["like"], reading);
        const auto list = other.find("gpus");
        const std::size_t count = list != other.end() && list->is_array() ? list->size() : 0;
        if (count == 0)
            Fail(path, field + ".like",
                 "expected a profile with a GPU, got " + Shown(entry["like"]));
        std::size_t index = 0;
        if (const auto gpu = entry.find("gpu"); gpu != entry.end()) {
            if (!gpu->is_number_unsigned() || gpu->get<unsigned long long>() >= count) {
                Fail(path, field + ".gpu",
                     "expected an integer from 0 to " + std::to_string(count - 1) + " (a GPU of " +
                         Shown(entry["like"]) + "), got " + Shown(*gpu));
            }
            index = gpu->get<std::size_t>();
        }
        json merged = (*list)[index];
        entry.erase("like");
        entry.erase("gpu");
        merged.merge_patch(entry);
        entry = std::move(merged);
    }
}

json Resolve(const std::string& path, Reading& reading) {
    json doc = Parse(path);
    if (!doc.is_object())
        return doc;  // the reader says what it expected
    ResolveLikes(path, doc, reading);
    const auto base = doc.find("base");
    if (base == doc.end())
        return doc;
    json merged = Referred(path, "base", *base, reading);
    doc.erase("base");
    merged.merge_patch(doc);
    return merged;
}

}  // namespace

json ReadProfileJson(const std::string& path, const std::string& bundledDir,
                     const BaseCheck& checkBase) {
    Reading reading{bundledDir, checkBase, {Platform::RealPath(path)}, 1, {}};
    return Resolve(path, reading);
}

namespace Platform {

std::string TooLarge(std::size_t limit) {
    return "expected a file of at most " + std::to_string(limit >> 20) + " MiB, got a larger one";
}

}  // namespace Platform

bool NamesProfileFile(const std::string& name) {
    return name.find('/') != std::string::npos ||
           (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0);
}

std::string Quoted(const std::string& text) {
    return "\"" + Bounded(text, kShownChars) + "\"";
}

std::string Shown(const json& value) {
    return Bounded(value.dump(-1, ' ', false, json::error_handler_t::replace), kShownChars);
}

std::string FieldName(const std::string& key) {
    return Bounded(key, kShownChars);
}

std::string Bounded(const std::string& text, std::size_t most) {
    static const std::string kReplacement = "\xef\xbf\xbd";  // U+FFFD
    const std::size_t kept = most < 3 ? most : most - 3;     // characters before a "..."
    std::string out;
    std::size_t cut = 0, characters = 0, i = 0;
    for (; i < text.size() && characters < most; ++characters) {
        if (characters == kept)
            cut = out.size();
        const Zentho::Proc::Utf8Sequence sequence = Zentho::Proc::Utf8SequenceAt(text, i);
        if (sequence.wellFormed) {
            out.append(text, i, sequence.length);
        } else {
            out += kReplacement;
        }
        i += sequence.length;
    }
    if (i < text.size())
        out = out.substr(0, cut) + "...";
    return out;
}

}  // namespace GpuSim
