// The probe document: one table of its keys, which both writes and reads each of them, a
// writer of JSON text, and a SAX reader that fills the answers as the text goes by.

#include "Proc/Codecs/NvidiaProbeClient/ProbeDocument.h"

#include <algorithm>
#include <bitset>
#include <iterator>
#include <limits>
#include <set>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "Proc/Codecs/NvidiaProbeClient/ProbeText.h"
#include "Proc/Codecs/NvidiaProbeClient/Utf8Sequence.h"

namespace Zentho::Proc::ProbeDocument {
// A key is compared with a name by its length first.
using namespace std::string_view_literals;
namespace {

// ---- Writing ----------------------------------------------------------------------------

constexpr size_t kTypicalDocumentBytes = 8u << 10;

// JSON text laid out as nlohmann's dump lays it out: compact, or `indent` spaces a level.
class Writer {
public:
    // A document is a few KB: reserved once rather than grown by doubling.
    explicit Writer(int indent) : m_indent(indent) { m_text.reserve(kTypicalDocumentBytes); }

    // The calls must nest as JSON does: each Begin has its End, and in an object each value
    // follows its Key. The writer checks none of this; Key and the End calls read the innermost
    // open level, so at least one container must be open then. Commas, line breaks and indents
    // come from the level counts, so callers add no punctuation themselves.
    void BeginObject() { Open('{', true); }
    void EndObject() { Close('}'); }
    void BeginArray() { Open('[', false); }
    void EndArray() { Close(']'); }
    void Key(const std::string& key) { QuotedKey(Quote(key)); }
    void String(const std::string& value) { Scalar(Quote(value)); }
    void Bool(bool value) { Scalar(value ? "true" : "false"); }
    void Int(int64_t value) { Scalar(std::to_string(value)); }
    void Null() { Scalar("null"); }
    // An absent value is written as null rather than left out with its key: the reader wants
    // required keys present even when there is nothing to tell, and its matching StringOrNull
    // turns null back into an empty optional.
    template <typename T>
    void StringOrNull(const std::optional<T>& value) {
        if (value)
            String(*value);
        else
            Null();
    }
    void IntOrNull(const std::optional<int>& value) {
        if (value)
            Int(*value);
        else
            Null();
    }
    // Takes a vector or a set. A vector keeps its own order, a std::set comes out sorted by name,
    // so the text does not depend on the order in which a set was filled.
    template <typename List>
    void Strings(const List& values) {
        BeginArray();
        for (const auto& value : values) String(value);
        EndArray();
    }
    // A value given as compact JSON text (ours: a detail of a reason), laid out like the rest.
    void Raw(const std::string& json);

    // Moves the text out, so it is meant as the last call on a writer, after the outermost End.
    std::string Take() { return std::move(m_text); }

private:
    struct Level {
        bool object;
        // The keys of an object or the elements of an array written so far: above zero, the next
        // one needs a comma, and at zero the closing bracket stays on the opening one's line.
        size_t count;
    };

    // A negative indent means compact text with no line breaks at all. Otherwise the line is
    // indented by the levels open now: with an indent of 2 and two containers open, four spaces
    // follow the break. An indent of 0 still breaks lines.
    void Newline() {
        if (m_indent < 0)
            return;
        m_text += '\n';
        m_text.append(m_levels.size() * static_cast<size_t>(m_indent), ' ');
    }
    // Before a value: the comma and line break of an array's element; nothing after a key.
    void BeforeValue() {
        // The key has already written the comma and the break and counted the pair. Counting its
        // value again would put a comma between the key's colon and the value's successor at the
        // wrong place, so the flag is cleared and nothing else is done.
        if (m_afterKey) {
            m_afterKey = false;
            return;
        }
        // The outermost value stands in no container, so there is no count to raise and no line to
        // break.
        if (m_levels.empty())
            return;
        if (m_levels.back().count++ > 0)
            m_text += ',';
        Newline();
    }
    // Takes a key that is already quoted and escaped, from Key or as a token cut out by Raw. The
    // key counts for the whole pair, and m_afterKey tells the value that follows to add no comma
    // or break of its own.
    void QuotedKey(const std::string& quoted) {
        if (m_levels.back().count++ > 0)
            m_text += ',';
        Newline();
        m_text += quoted;
        m_text += m_indent < 0 ? ":" : ": ";
        m_afterKey = true;
    }
    void Scalar(const std::string& text) {
        BeforeValue();
        m_text += text;
    }
    void Open(char bracket, bool object) {
        // The comma and the indent belong to the parent, so they are written while the parent is
        // still the innermost level; pushing the new level first would count the container as an
        // element of itself.
        BeforeValue();
        m_text += bracket;
        m_levels.push_back({object, 0});
    }
    void Close(char bracket) {
        // Whether the container was empty is read before its level is dropped, and the break is
        // written after, so the bracket lines up with the parent's content. An empty one closes at
        // once, as {} or [].
        const bool empty = m_levels.back().count == 0;
        m_levels.pop_back();
        if (!empty)
            Newline();
        m_text += bracket;
    }

    const int m_indent;
    std::string m_text;
    std::vector<Level> m_levels;
    // True between a key and its value. BeforeValue clears it, so each value after a key must pass
    // through Scalar or Open.
    bool m_afterKey = false;
};

// The end of the token that starts at json[i]: a string with its quotes, or a literal.
size_t TokenEnd(const std::string& json, size_t i) {
    if (json[i] == '"') {
        for (++i; i < json.size(); ++i) {
            // A backslash takes the next character with it, so the escaped quote in "a\"b" does
            // not end the string. A string that is cut short runs to the end of the text.
            if (json[i] == '\\')
                ++i;
            else if (json[i] == '"')
                return i + 1;
        }
        return json.size();
    }
    while (i < json.size() && std::string(",:]} \n").find(json[i]) == std::string::npos) ++i;
    // For a literal, the index of the first character that cannot belong to it: in [true,1] the
    // token starting at 1 ends at 5. Raw handles each of those stopping characters itself before
    // it asks for a token, so a token is at least one character long and Raw's loop moves on.
    return i;
}

// Compact text needs no change when the writer is compact too. With an indent the JSON is split
// into tokens and sent through Open, Close, QuotedKey and Scalar, so it gets the same breaks as
// the rest. The text must be well formed: a closing bracket without its opening one would pop a
// level that belongs to the caller.
void Writer::Raw(const std::string& json) {
    if (m_indent < 0) {
        Scalar(json);
        return;
    }
    // One entry for each container open inside this text, true for an object. It tells what a
    // comma means: in an object a key comes next, in an array another value. In {"a":[1,2],"b":3}
    // the comma after 1 finds an array on top and 2 is a value; the comma after the bracket finds
    // the object, and "b" is a key.
    std::vector<bool> objects;
    bool expectKey = false;
    for (size_t i = 0; i < json.size();) {
        const char c = json[i];
        if (c == '{' || c == '[') {
            Open(c, c == '{');
            objects.push_back(c == '{');
            expectKey = c == '{';
            ++i;
        } else if (c == '}' || c == ']') {
            Close(c);
            objects.pop_back();
            expectKey = false;
            ++i;
        } else if (c == ',') {
            expectKey = !objects.empty() && objects.back();
            ++i;
        } else if (c == ':' || c == ' ' || c == '\n') {
            ++i;
        } else {
            // The token keeps its quotes and escapes from the JSON text, so it goes to QuotedKey
            // or Scalar; Key or String would quote it a second time.
            const size_t end = TokenEnd(json, i);
            if (expectKey)
                QuotedKey(json.substr(i, end - i));
            else
                Scalar(json.substr(i, end - i));
            expectKey = false;
            i = end;
        }
    }
}

// A codec-keyed object with the codecs of `order` first, in that order, any other key after
// them: the order nvprobe has always written.
template <typename Map, typename WriteValue>
void ByCodec(Writer& w, const Map& map, const std::vector<std::string>& order,
             WriteValue writeValue) {
    // Two passes: first the names of the order that the map has, then the map's other entries in
    // the map's own order. With the order h264, hevc and a map of av1, hevc and h264 the result is
    // h264, hevc, av1. An empty order leaves just the second pass, and no entry of the map is lost
    // for having a name outside the order.
    w.BeginObject();
    for (const std::string& codec : order) {
        const auto found = map.find(codec);
        if (found == map.end())
            continue;
        w.Key(codec);
        writeValue(found->first, found->second);
    }
    for (const auto& [key, value] : map) {
        if (std::find(order.begin(), order.end(), key) != order.end())
            continue;
        w.Key(key);
        writeValue(key, value);
    }
    w.EndObject();
}

// The order in which the reasons are written, and also names that KnownKeys gives a bit. A
// capability outside this list is still written, after these, and still read.
const char* const kReasonOrder[] = {"acceleration", "cuda",   "encoder",
                                    "decoder",      "device", "driver"};

void WriteReason(Writer& w, const ProbeAnswers::Reason& reason) {
    w.BeginObject();
    w.Key("code");
    w.String(reason.code);
    w.Key("text");
    w.String(reason.text);
    // The JSON details are preferred because they keep a number a number, a null a null, and the
    // order of the document. The plain details hold text alone, so writing from them turns every
    // detail into a string; they serve answers that carry no JSON form.
    if (!reason.detailsJson.empty()) {
        for (const auto& [key, json] : reason.detailsJson) {
            w.Key(key);
            w.Raw(json);
        }
    } else {
        for (const auto& [key, text] : reason.details) {
            w.Key(key);
            w.String(text);
        }
    }
    w.EndObject();
}

void WriteReasons(Writer& w, const ProbeAnswers& a) {
    w.BeginObject();
    for (const char* name : kReasonOrder) {
        const auto found = a.reasons.find(name);
        if (found == a.reasons.end())
            continue;
        w.Key(name);
        WriteReason(w, found->second);
    }
    for (const auto& [name, reason] : a.reasons) {
        // The comparison is by content, since one side is a std::string; the names written by the
        // first loop are left out here so that no key appears twice, which the reader refuses.
        if (std::find_if(std::begin(kReasonOrder), std::end(kReasonOrder), [&](const char* known) {
                return name == known;
            }) != std::end(kReasonOrder))
            continue;
        w.Key(name);
        WriteReason(w, reason);
    }
    w.EndObject();
}

// These keys are spelled again in InDevice, which reads them, and in RequiredKeys for the same
// object. A key renamed or added here has to change there too, or the reader skips it or reports
// it missing.
void WriteDevice(Writer& w, const ProbeAnswers::CudaDevice& d) {
    w.BeginObject();
    w.Key("ordinal");
    w.Int(d.ordinal);
    w.Key("name");
    w.StringOrNull(d.name);
    w.Key("pci_bus_id");
    w.StringOrNull(d.pciBusId);
    w.Key("compute_capability");
    w.StringOrNull(d.computeCapability);
    w.Key("uuid");
    w.StringOrNull(d.uuid);
    w.Key("chosen");
    w.Bool(d.chosen);
    w.Key("encoder_codecs");
    w.Strings(d.encoderCodecs);
    w.Key("decoder_codecs");
    w.Strings(d.decoderCodecs);
    w.Key("score");
    w.BeginObject();
    const std::pair<const char*, bool> flags[] = {{"encodes_hevc", d.score.encodesHevc},
                                                  {"encodes_h264", d.score.encodesH264},
                                                  {"decodes_hevc", d.score.decodesHevc},
                                                  {"decodes_h264", d.score.decodesH264}};
    for (const auto& [name, value] : flags) {
        w.Key(name);
        w.Bool(value);
    }
    w.Key("decodable_codecs");
    w.Int(d.score.decodableCodecs);
    w.EndObject();
    w.EndObject();
}

// ---- Reading ----------------------------------------------------------------------------

// One value as the parser handed it; a container is given by its kind only.
struct Value {
    // The tag decides which of the fields below counts. Non-negative integers arrive from
    // nlohmann's parser as Unsigned and negative ones as Int, so a reader of integers has to
    // accept both.
    enum class Type { Null, Bool, Int, Unsigned, Float, String, Object, Array } type;
    bool flag = false;
    int64_t integer = 0;
    uint64_t unsignedInteger = 0;
    // Borrowed from the parser and good for the length of one event; whatever is kept must be
    // copied out of it.
    const std::string* text = nullptr;  // the string, or the float as the document wrote it
    bool IsContainer() const { return type == Type::Object || type == Type::Array; }
};

// What a container of the document holds, and so how its elements are read.
enum class Shape {
    Root,  // before the document
    Document,
    // The frame exists so that the container's own end event finds something to pop; its scalars
    // are dropped and its containers become Skip frames as well.
    Skip,  // a value under a key this reader does not know
    CodecList,
    CodecSet,
    StringList,
    Encoder10Bit,
    DecoderCodecs,
    FormatList,
    Restrictions,
    Restriction,
    KernelModule,
    Gpus,
    Gpu,
    DisplayFunctions,
    DisplayFunction,
    GpuOffers,
    GpuOffer,
    OfferedEncoders,
    OfferedEncoder,
    OfferedDecoders,
    OfferedChromas,
    OfferedDecoder,
    DepthList,
    CudaDevices,
    CudaDevice,
    Score,
    Reasons,
    Reason,
    Detail,  // a container inside a reason's detail, kept as its JSON text
    Log,
    LogRecord,
    // KnownKeys builds its lists of required keys by counting from 0 up to LoadedLibrary, so that
    // shape has to stay the last one. A shape added after it would have no entry in that table,
    // and looking it up would read past the end.
    LoadedLibraries,
    LoadedLibrary,
};

// The keys the reader knows, each by its index in one table: an object's keys so far are a
// set of those bits, and a set of names only for keys outside the table.
constexpr size_t kMaxKnownKeys = 128;
using KeyBits = std::bitset<kMaxKnownKeys>;
// The index of `key` in the table, or -1 for a key the reader does not know.
int KnownKey(const std::string& key);
// The table's indices of the keys an object of `shape` must have, in the order a message
// names the first one missing.
const std::vector<int>& RequiredKeyIndices(Shape shape);
// The index must come from the table, not be the -1 of an unknown key. The pointer stays good
// after the call because the table is a static that does not change once built.
const char* KnownKeyName(int index);

// A container being read. Where it is in the document is not kept: a message builds it from
// the frames below (Handler::State::PathTo).
struct Frame {
    Frame(Shape s, bool isObject) : shape(s), object(isObject) {}

    Shape shape;
    bool object;
    // It keeps the last key after its value has been opened, which is what lets PathTo name the
    // containers on the way down to a fault.
    std::string key;    // in an object: the key of the value that comes next
    int keyIndex = -1;  // its index in the table of known keys, or -1
    size_t count = 0;   // the values so far
    KeyBits knownKeys;
    // Used for two things that cannot meet in one frame: in an object, the keys without a bit, to
    // catch one that appears twice; in a codec list, the names read so far, as a vector has no
    // quick test for repeats.
    std::set<std::string> otherKeys;  // keys outside the table; a list's names seen so far
    std::string name;                 // the codec or the capability this object is for
    // Borrowed pointers into the answers, set as the frame opens. They hold while the frame is
    // open because the vector that owns their parent grows again only when a sibling opens, and
    // that is after this frame has closed.
    std::vector<std::string>* list = nullptr;
    std::set<std::string>* set = nullptr;
    // What a codec's object fills, found once when it opens.
    Conf::FrameRestriction* restriction = nullptr;
    ProbeAnswers::OfferedEncoder* encoder = nullptr;
    ProbeAnswers::OfferedDecoder* decoder = nullptr;
};

// Notes `key` as seen in `f`, and as its next; false when it was seen there before.
bool FirstTime(Frame& f, const std::string& key) {
    // A key in the table costs one bit test, any other a set insertion. The index is stored before
    // the test for a repeat, while the key's text is stored by Handler::key after this has
    // returned true. The bits belong to the frame, so the same key in two objects is no repeat.
    const int known = KnownKey(key);
    f.keyIndex = known;
    if (known < 0)
        return f.otherKeys.insert(key).second;
    const auto bit = static_cast<size_t>(known);
    if (f.knownKeys.test(bit))
        return false;
    f.knownKeys.set(bit);
    return true;
}

// The value as a message shows it. Strings and floats come from the document and can be long, so
// they pass through Quoted; a container is named by its kind, since its content has not been read
// yet.
std::string Shown(const Value& v) {
    switch (v.type) {
        case Value::Type::Null:
            return "null";
        case Value::Type::Bool:
            return v.flag ? "true" : "false";
        case Value::Type::Int:
            return std::to_string(v.integer);
        case Value::Type::Unsigned:
            return std::to_string(v.unsignedInteger);
        case Value::Type::Float:
            return Quoted(*v.text, 40);
        case Value::Type::String:
            return Quoted(Quote(*v.text), 40);
        case Value::Type::Object:
            return "an object";
        case Value::Type::Array:
            return "a list";
    }
    return "";
}

// Unlike Shown, this is text to keep: strings are quoted whole, and a float stays as the document
// spelled it, so 1.50 does not become 1.5 on the way through a double. Callers deal with
// containers first, for which this would give words and not JSON.
std::string JsonText(const Value& v) {
    switch (v.type) {
        case Value::Type::Float:
            return *v.text;
        case Value::Type::String:
            return Quote(*v.text);
        default:
            return Shown(v);
    }
}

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

// A closed list: a record with another severity, or the same one in lower case, counts as a fault
// of the schema.
const char* const kSeverities[] = {"INFO", "WARNING", "ERROR"};
const char* const kRestrictionSources[] = {"probed", "default"};

}  // namespace

// The reader's state between two parser events. A value goes through Event to OnValue, which acts
// on the shape of the top frame: a scalar is stored in the answers, a container pushes a frame
// that OnEnd pops. Faults come in two kinds. Fail stops the parser; Note keeps the first fault and
// lets it run on, so that a later syntax error or a foreign schema version can still be reported
// instead. Result weighs them at the end.
struct Handler::State {
    ProbeAnswers& answers;
    // May be null, which means no limit on the time.
    const Budget* budget;
    // The bottom frame is the root, which stands for no container and is not popped by a
    // well-nested document. So the containers open are one fewer than the frames.
    std::vector<Frame> frames;
    bool done = false;
    // The first fault found, in the document's order; a wrong schema version comes first.
    ReadResult::Outcome fatal = ReadResult::Outcome::Read;
    std::string fatalWhy;
    // A fault of the schema version is kept apart from the others so that Result can report it
    // first, wherever the key stands in the document.
    std::string firstWrong, schemaWrong;
    // Set when the key was met, whether or not its value could be read. Without the key, Result
    // reports the missing key or an earlier fault rather than a version 0 that the document did
    // not give.
    bool schemaSeen = false;
    int64_t schema = 0;
    size_t events = 0;
    std::string capture;  // the JSON text of the reason's detail being read
    // Where the container above the root is ("log" for a log line read alone).
    std::string outerPath;

    State(ProbeAnswers& a, const Budget* b) : answers(a), budget(b) {
        // The root and as many containers as the depth allows: made room for once, never
        // moved as they open.
        frames.reserve(static_cast<size_t>(kMaxDepth) + 1);
        frames.emplace_back(Shape::Root, false);
    }

    Frame& Top() { return frames.back(); }

    // Where frame `index` is, for a message ("cuda_devices[0]"): built only when a message
    // needs it, from the keys and counts of the frames below, which stay as they were while
    // it is open (a container counts in its parent once opened).
    std::string PathTo(size_t index) const {
        // For the first device the frames are root, document, cuda_devices and the device. Index 3
        // has an array as parent, whose count is already 1, so the path is that of index 2 plus
        // [0]; index 2 has the document as parent, whose key is cuda_devices. Index 1 ends the
        // recursion with outerPath, which is empty for a whole document.
        if (index <= 1)
            return index == 1 ? outerPath : std::string();
        const Frame& parent = frames[index - 1];
        const std::string path = PathTo(index - 1);
        if (parent.object)
            return At(path, parent.key);
        return path + "[" + std::to_string(parent.count - 1) + "]";
    }
    // Where the value that comes next in the top frame is.
    std::string Here() const {
        // In a list the value at hand has not been counted yet, so the count itself is its index:
        // with two elements read, the next is [2]. PathTo subtracts one because there the
        // container is already counted.
        const Frame& f = frames.back();
        if (f.shape == Shape::Root)
            return "the document";
        const std::string path = PathTo(frames.size() - 1);
        if (f.object)
            return At(path, f.key);
        return path + "[" + std::to_string(f.count) + "]";
    }
    static std::string At(const std::string& path, const std::string& key) {
        const std::string shown = Quoted(key, 40);
        return path.empty() ? shown : path + "." + shown;
    }
    std::string Where(size_t index) const {
        const std::string path = PathTo(index);
        return path.empty() ? "the document" : path;
    }

    // Returns false so that a caller can return the call itself; false from an event makes
    // nlohmann's parser stop, without calling parse_error.
    bool Fail(ReadResult::Outcome outcome, std::string why) {
        fatal = outcome;
        fatalWhy = std::move(why);
        return false;
    }
    void Note(std::string why) {
        // Later faults are often a result of the first, so the first in the document's order is
        // kept and the rest are dropped.
        if (firstWrong.empty())
            firstWrong = std::move(why);
    }
    // The value breaks the schema: noted, and its content, if any, skipped.
    void Wrong(const Value& v, const char* expected) {
        // The message is built before the push, since Here describes the top frame and a pushed
        // Skip frame would become that. For a gpu_index of -1 it reads: gpu_index is -1, expected
        // an integer from 0 to 2147483647. The field that was to be filled keeps its value.
        Note(Here() + " is " + Shown(v) + ", expected " + expected);
        if (v.IsContainer())
            Push(Shape::Skip, v);
    }
    // Each container that starts must push exactly one frame, because its end pops exactly one. A
    // case that ignored a container without a push would have the end event close its parent, and
    // the values that follow would be read under the wrong shape. That is why the cases for fixed
    // objects end in a Skip for containers under unknown keys.
    Frame& Push(Shape shape, const Value& v, std::string name = {}) {
        Frame& pushed = frames.emplace_back(shape, v.type == Value::Type::Object);
        pushed.name = std::move(name);
        return pushed;
    }
    // Opens a container of the expected kind, or notes the value as wrong.
    Frame* Open(const Value& v, Value::Type type, Shape shape, const char* expected,
                std::string name = {}) {
        // A null result means that the fault is noted and, for a container of the wrong kind, that
        // a Skip frame is already open. The caller then has nothing to push and should not add an
        // element to the answers.
        if (v.type != type) {
            Wrong(v, expected);
            return nullptr;
        }
        return &Push(shape, v, std::move(name));
    }

    // Scalars into fields.
    void Flag(const Value& v, bool& out) {
        if (v.type == Value::Type::Bool)
            out = v.flag;
        else
            Wrong(v, "true or false");
    }
    // Stores the number and returns true when it lies within min and max, both included; otherwise
    // it notes the fault and leaves the output alone, so callers convert to a narrower type just
    // on true.
    bool Integer(const Value& v, int64_t min, int64_t max, const char* expected, int64_t& out) {
        // Compared before any conversion: a float or a number past the range is refused.
        if (v.type == Value::Type::Int && v.integer >= min && v.integer <= max) {
            out = v.integer;
            return true;
        }
        // A negative max cast to unsigned would become a huge bound and let everything through,
        // hence the test of max first. Passing the comparison also means the value fits int64_t:
        // 4294967296 against the bound of a uint32_t is refused here and not cut down to 0.
        if (v.type == Value::Type::Unsigned && max >= 0 &&
            v.unsignedInteger <= static_cast<uint64_t>(max)) {
            out = static_cast<int64_t>(v.unsignedInteger);
            return true;
        }
        Wrong(v, expected);
        return false;
    }
    void Count(const Value& v, int& out) {
        int64_t read = 0;
        if (Integer(v, 0, std::numeric_limits<int>::max(), "an integer from 0 to 2147483647", read))
            out = static_cast<int>(read);
    }
    void CountOrNull(const Value& v, std::optional<int>& out) {
        if (v.type == Value::Type::Null) {
            out.reset();
            return;
        }
        int count = 0;
        Count(v, count);
        out = count;
    }
    void IntegerOrNull(const Value& v, std::optional<int>& out) {
        if (v.type == Value::Type::Null) {
            out.reset();
            return;
        }
        int64_t read = 0;
        if (Integer(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(),
                    "an integer or null", read))
            out = static_cast<int>(read);
    }
    void Size(const Value& v, uint32_t& out) {
        int64_t read = 0;
        if (Integer(v, 0, std::numeric_limits<uint32_t>::max(), "an integer from 0 to 4294967295",
                    read))
            out = static_cast<uint32_t>(read);
    }
    void InLoadedLibrary(const Value& v) {
        ProbeAnswers::LoadedLibrary& library = answers.loadedLibraries.back();
        const std::string& key = frames.back().key;
        // The five numbers differ just in name and target, so one loop reads them. The full
        // int64_t range is accepted, negative values included; an unsigned value above it is a
        // fault.
        const std::pair<std::string_view, int64_t*> numbers[] = {{"device", &library.device},
                                                                 {"inode", &library.inode},
                                                                 {"size", &library.size},
                                                                 {"mtime_ns", &library.modifiedNs},
                                                                 {"ctime_ns", &library.changedNs}};
        if (key == "name"sv)
            return String(v, library.name, false);
        if (key == "path"sv)
            return StringOrNull(v, library.path);
        for (const auto& [name, field] : numbers) {
            if (key == name) {
                (void)Integer(v, std::numeric_limits<int64_t>::min(),
                              std::numeric_limits<int64_t>::max(), "an integer", *field);
                return;
            }
        }
        if (v.IsContainer())
            Push(Shape::Skip, v);
    }
    void String(const Value& v, std::string& out, bool allowEmpty = true) {
        if (v.type == Value::Type::String && (allowEmpty || !v.text->empty()))
            out = *v.text;
        else
            Wrong(v, allowEmpty ? "a string" : "a non-empty string");
    }
    void StringOrNull(const Value& v, std::optional<std::string>& out) {
        if (v.type == Value::Type::Null)
            out.reset();
        else if (v.type == Value::Type::String)
            out = *v.text;
        else
            Wrong(v, "a string or null");
    }
    template <size_t N>
    void OneOf(const Value& v, const char* const (&allowed)[N], const char* expected,
               std::string& out) {
        // The match is exact, case included. A string outside the list falls through to the same
        // fault as a value of another type.
        if (v.type == Value::Type::String)
            for (const char* name : allowed)
                if (*v.text == name) {
                    out = name;
                    return;
                }
        Wrong(v, expected);
    }
    // Keeps the document's order. Repeats are found through the frame's set of names; CodecSet
    // below finds them through the answer's own set.
    void CodecList(const Value& v, std::vector<std::string>& out) {
        if (Frame* f = Open(v, Value::Type::Array, Shape::CodecList, "a list of codec names"))
            f->list = &out;
    }
    void CodecSet(const Value& v, std::set<std::string>& out) {
        if (Frame* f = Open(v, Value::Type::Array, Shape::CodecSet, "a list of codec names"))
            f->set = &out;
    }

    // The value that comes next in the top frame.
    void OnValue(const Value& v);
    void InDocument(const Value& v);
    void InDevice(const Value& v);
    void InReason(const Value& v);
    void Captured(const Value& v);
    bool OnEnd();
    // Called for values, keys and container ends alike. The budget is asked at every 1024th event,
    // when the low ten bits of the counter are zero, so a document with fewer events than that
    // does not ask it at all.
    bool Tick() {
        if (budget && (++events & 1023) == 0 && budget->Spent())
            return Fail(ReadResult::Outcome::Spent, "the time to read it ran out");
        return true;
    }
    bool Event(const Value& v) {
        if (!Tick())
            return false;
        // Once the outermost value has closed, another value is not part of the same document.
        if (done)
            return Fail(ReadResult::Outcome::NotJson, "more than one value");
        // The root is one of the frames, so the container numbered kMaxDepth is the last one let
        // in, and the stack holds at most kMaxDepth + 1 frames. That is the room reserved by the
        // constructor; raising one without the other would let the vector move its frames while
        // references to them are in use.
        if (v.IsContainer() && static_cast<int>(frames.size()) > kMaxDepth)
            return Fail(ReadResult::Outcome::Unreadable,
                        "nested deeper than " + std::to_string(kMaxDepth) + " levels");
        // Taken before OnValue, which may push a frame: the value counts in the frame that was on
        // top when it arrived, not in the one it opened.
        const size_t depth = frames.size();
        OnValue(v);
        // A scalar, or a container just opened, counts as one value of its parent.
        frames[depth - 1].count++;
        // A scalar as the whole document ends it at once. For the text 5 the root notes that the
        // document is 5, expected an object, and Result can report that rather than an early end.
        if (!v.IsContainer() && frames.size() == 1)
            done = true;
        return true;
    }
};

namespace {

using Reading = Handler::State;

// The document's keys, each read and written here and nowhere else.
struct KeyRow {
    // One key of the document. `required` false lets a document without the key be read, its field
    // keeping the default. `read` runs with the document's frame on top and its key set; `write`
    // runs after the key was written and must write exactly one value.
    const char* name;
    bool required;
    void (*read)(Reading& r, const Value& v);
    void (*write)(Writer& w, const ProbeAnswers& a);
};

// A row for a required true-or-false key, whose reader and writer name the same field.
#define ZENTHO_FLAG_ROW(key, field)                                                \
    {                                                                              \
        key, true, [](Reading& r, const Value& v) { r.Flag(v, r.answers.field); }, \
            [](Writer& w, const ProbeAnswers& a) { w.Bool(a.field); }              \
    }

// The order of the rows is the order of the written text, the order in which a missing key is
// looked for, and the index of each key in the table of known keys. Names must differ from row to
// row, as a repeated one would shift the later indices away from their rows. A key that earlier
// documents may lack belongs in a row that is not required.
const KeyRow kRows[] = {
    {"schema_version", true,
     [](Reading& r, const Value& v) {
         r.schemaSeen = true;
         int64_t schema = 0;
         // Integer reports through Note, which keeps the first fault and ignores later ones. So
         // the fault noted so far is put aside and the slot emptied, whatever Integer notes is
         // moved to schemaWrong, and the old fault is put back. Without the clearing, a bad
         // version after another fault would go unnoticed.
         const std::string before = r.firstWrong;
         r.firstWrong.clear();
         if (r.Integer(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(),
                       "an integer", schema))
             r.schema = schema;
         r.schemaWrong = r.firstWrong;
         r.firstWrong = before;
     },
     [](Writer& w, const ProbeAnswers& a) { w.Int(a.schemaVersion); }},
    {"version", true,
     [](Reading& r, const Value& v) {
         // Only a string can have the wrong form. Any other type goes on to String, which then
         // says that a string was expected.
         if (v.type == Value::Type::String && !IsVersion(*v.text))
             r.Wrong(v, "a version such as 1.2.3");
         else
             r.String(v, r.answers.nvprobeVersion);
     },
     [](Writer& w, const ProbeAnswers& a) { w.String(a.nvprobeVersion); }},
    ZENTHO_FLAG_ROW("initialized", initialized),
    ZENTHO_FLAG_ROW("acceleration_available", accelerationAvailable),
    ZENTHO_FLAG_ROW("acceleration_disabled_by_driver", accelerationDisabledByDriver),
    ZENTHO_FLAG_ROW("support_can_be_improved", supportCanBeImproved),
    ZENTHO_FLAG_ROW("encoder_available", encoderAvailable),
    ZENTHO_FLAG_ROW("decoder_available", decoderAvailable),
    {"gpu_index", true, [](Reading& r, const Value& v) { r.Count(v, r.answers.gpuIndex); },
     [](Writer& w, const ProbeAnswers& a) { w.Int(a.gpuIndex); }},
    ZENTHO_FLAG_ROW("laptop", laptop),
    ZENTHO_FLAG_ROW("need_to_update", needToUpdate),
    {"encoder_codecs", true,
     [](Reading& r, const Value& v) { r.CodecSet(v, r.answers.encoderCodecs); },
     [](Writer& w, const ProbeAnswers& a) { w.Strings(a.encoderCodecs); }},
    {"encoder_10bit", true,
     [](Reading& r, const Value& v) {
         r.Open(v, Value::Type::Object, Shape::Encoder10Bit, "an object");
     },
     [](Writer& w, const ProbeAnswers& a) {
         // In the order of the codecs an encoder could offer, as the manager lists them.
         ByCodec(w, a.encoder10Bit, a.possibleEncoderCodecs,
                 [&w](const std::string&, bool value) { w.Bool(value); });
     }},
    {"decoder_codecs", true,
     [](Reading& r, const Value& v) {
         r.Open(v, Value::Type::Object, Shape::DecoderCodecs, "an object");
     },
     [](Writer& w, const ProbeAnswers& a) {
         // By name, as the manager keeps them.
         ByCodec(w, a.decoderCodecs, {},
                 [&w](const std::string&, const std::vector<std::string>& f) { w.Strings(f); });
     }},
    {"decoder_restrictions", true,
     [](Reading& r, const Value& v) {
         r.Open(v, Value::Type::Object, Shape::Restrictions, "an object");
     },
     [](Writer& w, const ProbeAnswers& a) {
         ByCodec(
             w, a.decoderRestrictions, CodecOrder(),
             [&w, &a](const std::string& codec, const Conf::FrameRestriction& r) {
                 w.BeginObject();
                 const std::pair<const char*, uint32_t> sizes[] = {{"min_width", r.minWidth},
                                                                   {"max_width", r.maxWidth},
                                                                   {"min_height", r.minHeight},
                                                                   {"max_height", r.maxHeight}};
                 for (const auto& [name, size] : sizes) {
                     w.Key(name);
                     w.Int(size);
                 }
                 // The source lives in a map of its own and may have no entry for this codec. The
                 // key is required when read back, so default is written in its place.
                 const auto source = a.decoderRestrictionSources.find(codec);
                 w.Key("source");
                 w.String(source == a.decoderRestrictionSources.end() ? "default" : source->second);
                 w.EndObject();
             });
     }},
    {"possible_decoder_codecs", true,
     [](Reading& r, const Value& v) { r.CodecList(v, r.answers.possibleDecoderCodecs); },
     [](Writer& w, const ProbeAnswers& a) { w.Strings(a.possibleDecoderCodecs); }},
    {"possible_encoder_codecs", true,
     [](Reading& r, const Value& v) { r.CodecList(v, r.answers.possibleEncoderCodecs); },
     [](Writer& w, const ProbeAnswers& a) { w.Strings(a.possibleEncoderCodecs); }},
    {"cuda_visible_devices", true,
     [](Reading& r, const Value& v) { r.StringOrNull(v, r.answers.cudaVisibleDevices); },
     [](Writer& w, const ProbeAnswers& a) { w.StringOrNull(a.cudaVisibleDevices); }},
    {"cuda_visible_devices_at_start", true,
     [](Reading& r, const Value& v) { r.StringOrNull(v, r.answers.cudaVisibleDevicesAtStart); },
     [](Writer& w, const ProbeAnswers& a) { w.StringOrNull(a.cudaVisibleDevicesAtStart); }},
    {"cuda_visible_devices_tried", true,
     [](Reading& r, const Value& v) {
         // The list may name the same string twice, unlike a list of codecs.
         if (Frame* f = r.Open(v, Value::Type::Array, Shape::StringList, "a list of strings"))
             f->list = &r.answers.cudaVisibleDevicesTried;
     },
     [](Writer& w, const ProbeAnswers& a) { w.Strings(a.cudaVisibleDevicesTried); }},
    {"driver_version", true,
     [](Reading& r, const Value& v) { r.StringOrNull(v, r.answers.driverVersion); },
     [](Writer& w, const ProbeAnswers& a) { w.StringOrNull(a.driverVersion); }},
    {"cuda_driver_api_version", true,
     [](Reading& r, const Value& v) { r.CountOrNull(v, r.answers.cudaDriverApiVersion); },
     [](Writer& w, const ProbeAnswers& a) { w.IntOrNull(a.cudaDriverApiVersion); }},
    {"cuda_version", true,
     [](Reading& r, const Value& v) { r.StringOrNull(v, r.answers.cudaVersion); },
     [](Writer& w, const ProbeAnswers& a) { w.StringOrNull(a.cudaVersion); }},
    {"nvenc_api_version", true,
     [](Reading& r, const Value& v) { r.StringOrNull(v, r.answers.nvencApiVersion); },
     [](Writer& w, const ProbeAnswers& a) { w.StringOrNull(a.nvencApiVersion); }},
    {"kernel_module", true,
     [](Reading& r, const Value& v) {
         // Null is a proper answer here and means that the kernel module does not apply; the
         // writer gives null back for it. The flag thus follows the kind of value, and a value
         // that is neither null nor an object is a fault that Open notes.
         r.answers.kernelModuleApplies = v.type == Value::Type::Object;
         if (v.type != Value::Type::Null)
             r.Open(v, Value::Type::Object, Shape::KernelModule, "an object or null");
     },
     [](Writer& w, const ProbeAnswers& a) {
         if (!a.kernelModuleApplies) {
             w.Null();
             return;
         }
         w.BeginObject();
         w.Key("version_line");
         w.StringOrNull(a.kernelModuleVersionLine);
         w.Key("nvml_init_result");
         w.IntOrNull(a.nvmlInitResult);
         w.EndObject();
     }},
    {"gpus", true,
     [](Reading& r, const Value& v) { r.Open(v, Value::Type::Array, Shape::Gpus, "a list"); },
     [](Writer& w, const ProbeAnswers& a) {
         w.BeginArray();
         // The names and the facts are two vectors matched by index. The reader grows them
         // together, but answers filled in another way may have fewer facts; a GPU without them
         // gets nulls rather than a read past the end.
         for (size_t i = 0; i < a.gpus.size(); ++i) {
             const ProbeAnswers::GpuFacts facts =
                 i < a.gpuFacts.size() ? a.gpuFacts[i] : ProbeAnswers::GpuFacts();
             w.BeginObject();
             w.Key("name");
             w.String(a.gpus[i]);
             w.Key("uuid");
             w.StringOrNull(facts.uuid);
             w.Key("encoder_sessions_in_use");
             w.IntOrNull(facts.encoderSessionsInUse);
             w.EndObject();
         }
         w.EndArray();
     }},
    {"display_functions", false,
     [](Reading& r, const Value& v) {
         r.Open(v, Value::Type::Array, Shape::DisplayFunctions, "a list");
     },
     [](Writer& w, const ProbeAnswers& a) {
         w.BeginArray();
         for (const auto& f : a.displayFunctions) {
             w.BeginObject();
             w.Key("address");
             w.String(f.address);
             w.Key("vendor");
             w.String(f.vendor);
             w.Key("driver");
             w.StringOrNull(f.driver);
             w.EndObject();
         }
         w.EndArray();
     }},
    {"gpu_offers", false,
     [](Reading& r, const Value& v) { r.Open(v, Value::Type::Array, Shape::GpuOffers, "a list"); },
     [](Writer& w, const ProbeAnswers& a) {
         w.BeginArray();
         for (const auto& offer : a.gpuOffers) {
             w.BeginObject();
             w.Key("ordinal");
             w.Int(offer.ordinal);
             w.Key("encoder_answer");
             w.StringOrNull(offer.encoderAnswer);
             w.Key("decoder_answer");
             w.StringOrNull(offer.decoderAnswer);
             w.Key("encoder_call");
             w.StringOrNull(offer.encoderCall);
             w.Key("encoder_result");
             w.StringOrNull(offer.encoderResult);
             w.Key("encoder_result_code");
             w.IntOrNull(offer.encoderResultCode);
             w.Key("decoder_call");
             w.StringOrNull(offer.decoderCall);
             w.Key("decoder_result");
             w.StringOrNull(offer.decoderResult);
             w.Key("decoder_result_code");
             w.IntOrNull(offer.decoderResultCode);
             w.Key("encoder_codecs");
             // The codecs come out in CodecOrder and the chromas within a codec in the order of
             // their map, so the same offers give the same text.
             ByCodec(w, offer.encoders, CodecOrder(),
                     [&w](const std::string&, const ProbeAnswers::OfferedEncoder& e) {
                         w.BeginObject();
                         w.Key("max_width");
                         w.Int(e.maxWidth);
                         w.Key("max_height");
                         w.Int(e.maxHeight);
                         w.Key("10bit");
                         w.Bool(e.tenBit);
                         w.EndObject();
                     });
             w.Key("decoder_codecs");
             ByCodec(w, offer.decoders, CodecOrder(),
                     [&w](const std::string&,
                          const std::map<std::string, ProbeAnswers::OfferedDecoder>& chromas) {
                         w.BeginObject();
                         for (const auto& [chroma, d] : chromas) {
                             w.Key(chroma);
                             w.BeginObject();
                             w.Key("max_width");
                             w.Int(d.maxWidth);
                             w.Key("max_height");
                             w.Int(d.maxHeight);
                             w.Key("bit_depths");
                             w.BeginArray();
                             for (const int depth : d.bitDepths) w.Int(depth);
                             w.EndArray();
                             w.EndObject();
                         }
                         w.EndObject();
                     });
             w.EndObject();
         }
         w.EndArray();
     }},
    {"cuda_devices", true,
     [](Reading& r, const Value& v) {
         r.Open(v, Value::Type::Array, Shape::CudaDevices, "a list");
     },
     [](Writer& w, const ProbeAnswers& a) {
         w.BeginArray();
         for (const auto& device : a.cudaDevices) WriteDevice(w, device);
         w.EndArray();
     }},
    {"reasons", true,
     [](Reading& r, const Value& v) {
         r.Open(v, Value::Type::Object, Shape::Reasons, "an object");
     },
     WriteReasons},
    {"loaded_libraries", false,
     [](Reading& r, const Value& v) {
         r.Open(v, Value::Type::Array, Shape::LoadedLibraries, "a list");
     },
     [](Writer& w, const ProbeAnswers& a) {
         w.BeginArray();
         for (const auto& library : a.loadedLibraries) {
             w.BeginObject();
             w.Key("name");
             w.String(library.name);
             w.Key("path");
             w.StringOrNull(library.path);
             // All five are written even when zero, because the reader requires each of them in a
             // library's object.
             const std::pair<const char*, int64_t> numbers[] = {{"device", library.device},
                                                                {"inode", library.inode},
                                                                {"size", library.size},
                                                                {"mtime_ns", library.modifiedNs},
                                                                {"ctime_ns", library.changedNs}};
             for (const auto& [name, value] : numbers) {
                 w.Key(name);
                 w.Int(value);
             }
             w.EndObject();
         }
         w.EndArray();
     }},
    {"log", true,
     [](Reading& r, const Value& v) { r.Open(v, Value::Type::Array, Shape::Log, "a list"); },
     [](Writer& w, const ProbeAnswers& a) {
         w.BeginArray();
         for (const auto& [severity, text] : a.log) {
             w.BeginObject();
             w.Key("severity");
             w.String(severity);
             w.Key("text");
             w.String(text);
             w.EndObject();
         }
         w.EndArray();
     }},
};

#undef ZENTHO_FLAG_ROW

// The document's rows are the first keys of the table of known keys, in their order.
const KeyRow* RowOf(int keyIndex) {
    // Works because KnownKeys adds the rows before any other key, so an index below the number of
    // rows is the row's own. An unknown key (-1) and a key that belongs to inner objects, such as
    // uuid, give null; at the level of the document both are then skipped.
    return keyIndex >= 0 && static_cast<size_t>(keyIndex) < std::size(kRows) ? &kRows[keyIndex]
                                                                             : nullptr;
}

// The keys an object of a fixed shape must have; the document's are its rows'.
std::vector<const char*> RequiredKeys(Shape shape) {
    // Keys that may be absent are left out here on purpose: a GPU needs just its name, not its
    // uuid or its sessions in use. Shapes with free keys, such as codec maps and skipped
    // containers, take the default and require nothing. The order given is the order in which a
    // missing key is looked for.
    switch (shape) {
        case Shape::Restriction:
            return {"min_width", "max_width", "min_height", "max_height", "source"};
        case Shape::KernelModule:
            return {"version_line", "nvml_init_result"};
        case Shape::Gpu:
            return {"name"};
        case Shape::DisplayFunction:
            return {"address", "vendor", "driver"};
        case Shape::GpuOffer:
            return {"ordinal", "encoder_codecs", "decoder_codecs"};
        case Shape::OfferedEncoder:
            return {"max_width", "max_height", "10bit"};
        case Shape::OfferedDecoder:
            return {"max_width", "max_height", "bit_depths"};
        case Shape::CudaDevice:
            return {"ordinal", "name",           "pci_bus_id",     "compute_capability",
                    "chosen",  "encoder_codecs", "decoder_codecs", "score"};
        case Shape::Score:
            return {"encodes_hevc", "encodes_h264", "decodes_hevc", "decodes_h264",
                    "decodable_codecs"};
        case Shape::Reason:
            return {"code", "text"};
        case Shape::LogRecord:
            return {"severity", "text"};
        case Shape::LoadedLibrary:
            return {"name", "path", "device", "inode", "size", "mtime_ns", "ctime_ns"};
        case Shape::Document: {
            std::vector<const char*> keys;
            for (const KeyRow& row : kRows)
                if (row.required)
                    keys.push_back(row.name);
            return keys;
        }
        default:
            return {};
    }
}

// The keys the reader looks for: the document's rows, the keys of its objects of a fixed
// shape, and the names it reads as keys (codecs, capabilities).
struct KnownKeys {
    // Owns the text of the keys; a key's position is its bit in Frame::knownKeys.
    std::vector<std::string> names;
    std::unordered_map<std::string_view, int> index;
    // Indexed by the numeric value of a Shape, with an empty list for shapes that require nothing.
    std::vector<std::vector<int>> required;

    // The table holds about 100 keys; bits for them all, so that none falls back to names.
    KnownKeys() {
        names.reserve(kMaxKnownKeys);  // never moved: the index holds views of the names
        // The rows must come first, because RowOf takes a key's index for the index of its row.
        for (const KeyRow& row : kRows) Add(row.name);
        for (int shape = 0; shape <= static_cast<int>(Shape::LoadedLibrary); ++shape) {
            std::vector<int>& keys = required.emplace_back();
            for (const char* key : RequiredKeys(static_cast<Shape>(shape)))
                keys.push_back(Add(key));
        }
        // Keys that the reader looks for but does not require. Listing them gives them a bit; one
        // forgotten here would still be read, as inner objects are read by name, and its repeats
        // would be found through the slower set of names.
        for (const char* key :
             {"uuid", "encoder_sessions_in_use", "encoder_answer", "decoder_answer", "encoder_call",
              "encoder_result", "encoder_result_code", "decoder_call", "decoder_result",
              "decoder_result_code"})
            Add(key);
        for (const std::string& codec : CodecOrder()) Add(codec);
        for (const char* capability : kReasonOrder) Add(capability);
    }
    int Add(const std::string& name) {
        // A name shared by several shapes keeps one index: encoder_codecs is a key of the
        // document, of a GPU's offer and of a CUDA device. They do not disturb each other, since
        // each frame has its own bits.
        if (const auto found = index.find(name); found != index.end())
            return found->second;
        // Index 128 would have no bit, and growing past the reserved room would move the names
        // that the index's views point to. Both are prevented by throwing while the table is being
        // built, on its first use.
        if (names.size() == kMaxKnownKeys)
            throw std::logic_error("the reader knows more keys than an object's key bits hold");
        names.push_back(name);
        const int added = static_cast<int>(names.size() - 1);
        index.emplace(names.back(), added);
        return added;
    }
};

const KnownKeys& Known() {
    // Built on the first call, which C++ runs once even when threads arrive together, and only
    // read after that, so readers on several threads can share it.
    static const KnownKeys known;
    return known;
}

int KnownKey(const std::string& key) {
    const KnownKeys& known = Known();
    const auto found = known.index.find(key);
    return found == known.index.end() ? -1 : found->second;
}

const std::vector<int>& RequiredKeyIndices(Shape shape) {
    return Known().required[static_cast<size_t>(shape)];
}

const char* KnownKeyName(int index) {
    return Known().names[static_cast<size_t>(index)].c_str();
}

}  // namespace

void Handler::State::InDocument(const Value& v) {
    // A key without a row is passed over, so a document that has gained keys can still be read as
    // long as the schema version is the same. A scalar needs no action; a container needs its Skip
    // frame.
    if (const KeyRow* row = RowOf(Top().keyIndex))
        row->read(*this, v);
    else if (v.IsContainer())
        Push(Shape::Skip, v);
}

void Handler::State::InDevice(const Value& v) {
    // The device was added when its object opened, and no other device can open before this one
    // closes, so the last one is the one being read.
    ProbeAnswers::CudaDevice& d = answers.cudaDevices.back();
    const std::string& key = Top().key;
    if (key == "ordinal"sv)
        Count(v, d.ordinal);
    else if (key == "name"sv)
        StringOrNull(v, d.name);
    else if (key == "pci_bus_id"sv)
        StringOrNull(v, d.pciBusId);
    else if (key == "compute_capability"sv)
        StringOrNull(v, d.computeCapability);
    else if (key == "uuid"sv)
        StringOrNull(v, d.uuid);
    else if (key == "chosen"sv)
        Flag(v, d.chosen);
    else if (key == "encoder_codecs"sv)
        CodecSet(v, d.encoderCodecs);
    else if (key == "decoder_codecs"sv)
        CodecSet(v, d.decoderCodecs);
    else if (key == "score"sv)
        Open(v, Value::Type::Object, Shape::Score, "an object");
    else if (v.IsContainer())
        Push(Shape::Skip, v);
}

void Handler::State::InReason(const Value& v) {
    // The frame's name is the capability, under which the entry was made when the object opened.
    // Keys other than code and text are details, whose names are not fixed, and none of them is
    // refused.
    ProbeAnswers::Reason& reason = answers.reasons[Top().name];
    const std::string& key = Top().key;
    if (key == "code"sv) {
        String(v, reason.code, false);
    } else if (key == "text"sv) {
        String(v, reason.text, false);
    } else if (v.IsContainer()) {
        // A nested detail is collected as text: the opening bracket here, the content through
        // Captured and Handler::key, the closing bracket in OnEnd. The key travels as the frame's
        // name, because OnEnd needs it to file the finished text.
        capture = v.type == Value::Type::Object ? "{" : "[";
        Push(Shape::Detail, v, key);
    } else {
        // A detail is kept twice. For "limit": 3 both forms hold 3; for the string abc the JSON
        // form has the quotes and the plain one does not. A null is kept just in the JSON form, so
        // a caller of the plain details finds no entry for it.
        reason.detailsJson.emplace_back(key, JsonText(v));
        if (v.type == Value::Type::String)
            reason.details[key] = *v.text;
        else if (v.type != Value::Type::Null)
            reason.details[key] = JsonText(v);
    }
}

// A value inside a reason's detail: its JSON text, as compact as nlohmann writes it.
void Handler::State::Captured(const Value& v) {
    Frame& f = Top();
    // Just arrays get their comma here; in an object the comma comes before the key, and
    // Handler::key has written it. For {"a":[1,true]} the text grows by {, then "a":, then [, then
    // 1, then ,true and the two closing brackets.
    if (!f.object && f.count > 0)
        capture += ',';
    if (v.IsContainer()) {
        capture += v.type == Value::Type::Object ? '{' : '[';
        Push(Shape::Detail, v);
    } else {
        capture += JsonText(v);
    }
}

void Handler::State::OnValue(const Value& v) {
    // Chooses by what the top frame holds. A case that needs the key after opening a container
    // copies it first, because `f` refers into the stack that the opening pushes to. Answers kept
    // in vectors are added to as their object opens, so the cases for the inner keys can rely on
    // back().
    Frame& f = Top();
    switch (f.shape) {
        case Shape::Root:
            Open(v, Value::Type::Object, Shape::Document, "an object");
            return;
        case Shape::Document:
            return InDocument(v);
        case Shape::Skip:
            if (v.IsContainer())
                Push(Shape::Skip, v);
            return;
        case Shape::CodecList:
        case Shape::CodecSet: {
            if (v.type != Value::Type::String || v.text->empty())
                return Wrong(v, "a codec name");
            // For a set the answer itself serves as the record of names seen; for a list the
            // frame's own set does. Either way a second h264 in one list is a fault.
            std::set<std::string>& seen = f.set ? *f.set : f.otherKeys;
            if (!seen.insert(*v.text).second)
                return Wrong(v, "a codec name not listed before");
            if (f.list)
                f.list->push_back(*v.text);
            return;
        }
        case Shape::StringList:
        case Shape::FormatList:
            if (v.type != Value::Type::String)
                return Wrong(v, f.shape == Shape::FormatList ? "a pixel format name" : "a string");
            f.list->push_back(*v.text);
            return;
        case Shape::Encoder10Bit:
            // The key is the codec's name and is taken as it stands, so a codec that this client
            // does not list is kept too.
            return Flag(v, answers.encoder10Bit[f.key]);
        case Shape::DecoderCodecs: {
            const std::string codec = f.key;
            // The entry in the answers is made after the value proved to be a list, and its
            // address is kept in the new frame. Other entries of a map can be added without moving
            // this one.
            if (Frame* formats = Open(v, Value::Type::Array, Shape::FormatList,
                                      "a non-empty list of pixel format names", codec))
                formats->list = &answers.decoderCodecs[codec];
            return;
        }
        case Shape::Restrictions: {
            const std::string codec = f.key;
            // The codec is given to the frame as its name, because the source of the limits is
            // stored in a second map under that codec and `key` will by then hold the inner keys.
            if (Frame* opened =
                    Open(v, Value::Type::Object, Shape::Restriction, "an object", codec))
                opened->restriction = &(answers.decoderRestrictions[codec] = {});
            return;
        }
        case Shape::Restriction: {
            Conf::FrameRestriction& r = *f.restriction;
            if (f.key == "min_width"sv)
                Size(v, r.minWidth);
            else if (f.key == "max_width"sv)
                Size(v, r.maxWidth);
            else if (f.key == "min_height"sv)
                Size(v, r.minHeight);
            else if (f.key == "max_height"sv)
                Size(v, r.maxHeight);
            else if (f.key == "source"sv)
                OneOf(v, kRestrictionSources, "\"probed\" or \"default\"",
                      answers.decoderRestrictionSources[f.name]);
            else if (v.IsContainer())
                Push(Shape::Skip, v);
            return;
        }
        case Shape::KernelModule:
            if (f.key == "version_line"sv)
                StringOrNull(v, answers.kernelModuleVersionLine);
            else if (f.key == "nvml_init_result"sv)
                IntegerOrNull(v, answers.nvmlInitResult);
            else if (v.IsContainer())
                Push(Shape::Skip, v);
            return;
        case Shape::Gpus:
            // Both vectors grow by one, which keeps a GPU's facts at the index of its name even
            // when the object gives neither uuid nor sessions.
            if (Open(v, Value::Type::Object, Shape::Gpu, "an object")) {
                answers.gpus.emplace_back();
                answers.gpuFacts.emplace_back();
            }
            return;
        case Shape::Gpu:
            if (f.key == "name"sv)
                String(v, answers.gpus.back());
            else if (f.key == "uuid"sv)
                StringOrNull(v, answers.gpuFacts.back().uuid);
            else if (f.key == "encoder_sessions_in_use"sv)
                CountOrNull(v, answers.gpuFacts.back().encoderSessionsInUse);
            else if (v.IsContainer())
                Push(Shape::Skip, v);
            return;
        case Shape::DisplayFunctions:
            if (Open(v, Value::Type::Object, Shape::DisplayFunction, "an object"))
                answers.displayFunctions.emplace_back();
            return;
        case Shape::GpuOffers:
            if (Open(v, Value::Type::Object, Shape::GpuOffer, "an object"))
                answers.gpuOffers.emplace_back();
            return;
        case Shape::GpuOffer:
            // Answers, calls and results may be null or absent. The result codes may also be
            // negative, so they are read with IntegerOrNull and not with CountOrNull.
            if (f.key == "ordinal"sv)
                Count(v, answers.gpuOffers.back().ordinal);
            else if (f.key == "encoder_answer"sv)
                StringOrNull(v, answers.gpuOffers.back().encoderAnswer);
            else if (f.key == "decoder_answer"sv)
                StringOrNull(v, answers.gpuOffers.back().decoderAnswer);
            else if (f.key == "encoder_call"sv)
                StringOrNull(v, answers.gpuOffers.back().encoderCall);
            else if (f.key == "encoder_result"sv)
                StringOrNull(v, answers.gpuOffers.back().encoderResult);
            else if (f.key == "encoder_result_code"sv)
                IntegerOrNull(v, answers.gpuOffers.back().encoderResultCode);
            else if (f.key == "decoder_call"sv)
                StringOrNull(v, answers.gpuOffers.back().decoderCall);
            else if (f.key == "decoder_result"sv)
                StringOrNull(v, answers.gpuOffers.back().decoderResult);
            else if (f.key == "decoder_result_code"sv)
                IntegerOrNull(v, answers.gpuOffers.back().decoderResultCode);
            else if (f.key == "encoder_codecs"sv)
                Open(v, Value::Type::Object, Shape::OfferedEncoders, "an object");
            else if (f.key == "decoder_codecs"sv)
                Open(v, Value::Type::Object, Shape::OfferedDecoders, "an object");
            else if (v.IsContainer())
                Push(Shape::Skip, v);
            return;
        case Shape::OfferedEncoders: {
            const std::string codec = f.key;
            if (Frame* opened =
                    Open(v, Value::Type::Object, Shape::OfferedEncoder, "an object", codec))
                opened->encoder = &(answers.gpuOffers.back().encoders[codec] = {});
            return;
        }
        case Shape::OfferedEncoder: {
            ProbeAnswers::OfferedEncoder& e = *f.encoder;
            if (f.key == "max_width"sv)
                Size(v, e.maxWidth);
            else if (f.key == "max_height"sv)
                Size(v, e.maxHeight);
            else if (f.key == "10bit"sv)
                Flag(v, e.tenBit);
            else if (v.IsContainer())
                Push(Shape::Skip, v);
            return;
        }
        case Shape::OfferedDecoders: {
            const std::string codec = f.key;
            // The entry is made as the object opens, so a codec with no chroma in it still counts
            // as offered, with an empty map.
            if (Open(v, Value::Type::Object, Shape::OfferedChromas, "an object", codec))
                answers.gpuOffers.back().decoders[codec] = {};
            return;
        }
        case Shape::OfferedChromas: {
            // The frame's name is the codec and its key the chroma. The reference is to an element
            // of a map, not to a frame, so it still holds after the push and can be stored in the
            // frame.
            ProbeAnswers::OfferedDecoder& d = answers.gpuOffers.back().decoders[f.name][f.key];
            d = {};
            if (Frame* opened = Open(v, Value::Type::Object, Shape::OfferedDecoder, "an object"))
                opened->decoder = &d;
            return;
        }
        case Shape::OfferedDecoder: {
            ProbeAnswers::OfferedDecoder& d = *f.decoder;
            if (f.key == "max_width"sv) {
                Size(v, d.maxWidth);
            } else if (f.key == "max_height"sv) {
                Size(v, d.maxHeight);
            } else if (f.key == "bit_depths"sv) {
                // Opening moves the frames: `f` is not used after it.
                if (Frame* depths =
                        Open(v, Value::Type::Array, Shape::DepthList, "a list of bit depths"))
                    depths->decoder = &d;
            } else if (v.IsContainer()) {
                Push(Shape::Skip, v);
            }
            return;
        }
        case Shape::DepthList: {
            // The frame carries the decoder and not a list, since Frame::list is for strings and
            // the depths are ints.
            int depth = 0;
            Count(v, depth);
            f.decoder->bitDepths.push_back(depth);
            return;
        }
        case Shape::DisplayFunction: {
            ProbeAnswers::DisplayFunction& function = answers.displayFunctions.back();
            if (f.key == "address"sv)
                String(v, function.address);
            else if (f.key == "vendor"sv)
                String(v, function.vendor);
            else if (f.key == "driver"sv)
                StringOrNull(v, function.driver);
            else if (v.IsContainer())
                Push(Shape::Skip, v);
            return;
        }
        case Shape::CudaDevices:
            if (Open(v, Value::Type::Object, Shape::CudaDevice, "an object"))
                answers.cudaDevices.emplace_back();
            return;
        case Shape::CudaDevice:
            return InDevice(v);
        case Shape::Score: {
            ProbeAnswers::DeviceScore& s = answers.cudaDevices.back().score;
            if (f.key == "encodes_hevc"sv)
                Flag(v, s.encodesHevc);
            else if (f.key == "encodes_h264"sv)
                Flag(v, s.encodesH264);
            else if (f.key == "decodes_hevc"sv)
                Flag(v, s.decodesHevc);
            else if (f.key == "decodes_h264"sv)
                Flag(v, s.decodesH264);
            else if (f.key == "decodable_codecs"sv)
                Count(v, s.decodableCodecs);
            else if (v.IsContainer())
                Push(Shape::Skip, v);
            return;
        }
        case Shape::Reasons: {
            const std::string capability = f.key;
            // Reset as the object opens, so that InReason fills an empty reason and OnEnd can add
            // nested details under the same name.
            if (Open(v, Value::Type::Object, Shape::Reason, "an object", capability))
                answers.reasons[capability] = {};
            return;
        }
        case Shape::Reason:
            return InReason(v);
        case Shape::Detail:
            return Captured(v);
        case Shape::Log:
            // The record is an empty pair until its two keys arrive, in either order; OnEnd notes
            // a record that lacks one of them.
            if (Open(v, Value::Type::Object, Shape::LogRecord, "an object"))
                answers.log.emplace_back();
            return;
        case Shape::LogRecord:
            if (f.key == "severity"sv)
                OneOf(v, kSeverities, "INFO, WARNING or ERROR", answers.log.back().first);
            else if (f.key == "text"sv)
                String(v, answers.log.back().second);
            else if (v.IsContainer())
                Push(Shape::Skip, v);
            return;
        case Shape::LoadedLibraries:
            if (Open(v, Value::Type::Object, Shape::LoadedLibrary, "an object"))
                answers.loadedLibraries.emplace_back();
            return;
        case Shape::LoadedLibrary:
            return InLoadedLibrary(v);
    }
}

// The top container closes.
bool Handler::State::OnEnd() {
    if (!Tick())
        return false;
    Frame& f = Top();
    // Looked at just while no fault is known, as a later one would not be kept. Being done at the
    // end, it does not depend on the order of the keys. A reason for cuda that has a code but no
    // text gives: reasons.cuda.text is missing.
    if (f.object && firstWrong.empty())
        for (const int key : RequiredKeyIndices(f.shape))
            if (!f.knownKeys[static_cast<size_t>(key)]) {
                Note(At(PathTo(frames.size() - 1), KnownKeyName(key)) + " is missing");
                break;
            }
    // That a list is empty shows only when it closes, as no value event came for it.
    if (f.shape == Shape::FormatList && f.list->empty())
        Note(Where(frames.size() - 1) +
             " is an empty list, expected a non-empty list of pixel format names");
    // Each nested container adds its own bracket, but the text is complete only when the parent is
    // the reason itself; under another Detail frame more of it is still to come. The finished text
    // is stored in both forms, and the buffer is emptied for the next detail.
    if (f.shape == Shape::Detail) {
        capture += f.object ? '}' : ']';
        const Frame& parent = frames[frames.size() - 2];
        if (parent.shape == Shape::Reason) {
            ProbeAnswers::Reason& reason = answers.reasons[parent.name];
            reason.detailsJson.emplace_back(f.name, capture);
            reason.details[f.name] = capture;
            capture.clear();
        }
    }
    // `f` must not be used from here on. When just the root is left, the outermost container has
    // closed and the document is complete.
    frames.pop_back();
    if (frames.size() == 1)
        done = true;
    return true;
}

// Holds on to the answers and the budget without owning them; both must outlive the handler. The
// answers fill up as events arrive, so they are not to be used before Result says Read.
Handler::Handler(ProbeAnswers& answers, const Budget* budget)
    : m_state(std::make_unique<State>(answers, budget)) {}
// Defined here, where State is a complete type, as unique_ptr needs that to delete it.
Handler::~Handler() = default;

bool Handler::null() {
    return m_state->Event({Value::Type::Null});
}
bool Handler::boolean(bool value) {
    Value v{Value::Type::Bool};
    v.flag = value;
    return m_state->Event(v);
}
bool Handler::number_integer(int64_t value) {
    Value v{Value::Type::Int};
    v.integer = value;
    return m_state->Event(v);
}
bool Handler::number_unsigned(uint64_t value) {
    Value v{Value::Type::Unsigned};
    v.unsignedInteger = value;
    return m_state->Event(v);
}
// The converted double is dropped and the document's own text kept. No key of the schema takes a
// float, so it matters just for a reason's detail and for messages.
bool Handler::number_float(double, const std::string& text) {
    Value v{Value::Type::Float};
    v.text = &text;
    return m_state->Event(v);
}
bool Handler::string(std::string& value) {
    Value v{Value::Type::String};
    v.text = &value;
    return m_state->Event(v);
}
// JSON text has no binary values, so this counts as input that is not JSON.
bool Handler::binary(std::vector<uint8_t>&) {
    return m_state->Fail(ReadResult::Outcome::NotJson, "binary data");
}
bool Handler::start_object(size_t) {
    return m_state->Event({Value::Type::Object});
}
bool Handler::start_array(size_t) {
    return m_state->Event({Value::Type::Array});
}
bool Handler::key(std::string& value) {
    State& s = *m_state;
    if (!s.Tick())
        return false;
    Frame& f = s.Top();
    // A repeat stops the reading, in skipped containers and in details too. Otherwise the second
    // value would quietly replace the first, or a list would gain the elements of both.
    if (!FirstTime(f, value))
        return s.Fail(ReadResult::Outcome::Unreadable,
                      "the key \"" + Quoted(value, 40) + "\" appears twice in one object");
    if (f.shape == Shape::Detail) {
        // The comma before a key of a detail. The count is that of finished pairs, so the first
        // key gets none. Captured then appends the value right after the colon.
        if (f.count > 0)
            s.capture += ',';
        s.capture += Quote(value) + ":";
    }
    f.key = value;
    return true;
}
bool Handler::end_object() {
    return m_state->OnEnd();
}
bool Handler::end_array() {
    return m_state->OnEnd();
}

bool Handler::Done() const {
    return m_state->done;
}

// The order of the checks decides which fault is told. What stopped the parser comes first, then
// an early end. After that comes the schema version, since a document of another version may well
// break other rules as a result, and its version explains more than the first key that did not
// fit. The first noted fault comes last.
ReadResult Handler::Result() const {
    const State& s = *m_state;
    if (s.fatal != ReadResult::Outcome::Read)
        return {s.fatal, s.fatalWhy};
    if (!s.done)
        return {ReadResult::Outcome::NotJson, "the document ends early"};
    if (!s.schemaWrong.empty())
        return {ReadResult::Outcome::Unreadable, s.schemaWrong};
    if (s.schemaSeen && s.schema != kSchemaVersion)
        return {ReadResult::Outcome::Unreadable, "schema version " + std::to_string(s.schema) +
                                                     ", this client reads " +
                                                     std::to_string(kSchemaVersion)};
    if (!s.firstWrong.empty())
        return {ReadResult::Outcome::Unreadable, s.firstWrong};
    // Stored only on success; until then the field keeps its default, even when the document gave
    // a version.
    s.answers.schemaVersion = static_cast<int>(s.schema);
    return {};
}

namespace {

// The parser's events to a handler; the parser's own complaint kept.
template <typename Target>
class SaxAdapter {
public:
    // Keeps a reference, so the target must outlive the adapter. A false from the target goes
    // straight back to the parser and stops it.
    explicit SaxAdapter(Target& target) : m_target(target) {}
    bool null() { return m_target.null(); }
    bool boolean(bool value) { return m_target.boolean(value); }
    bool number_integer(int64_t value) { return m_target.number_integer(value); }
    bool number_unsigned(uint64_t value) { return m_target.number_unsigned(value); }
    bool number_float(double value, const std::string& text) {
        return m_target.number_float(value, text);
    }
    bool string(std::string& value) { return m_target.string(value); }
    bool binary(nlohmann::json::binary_t&) { return false; }
    bool start_object(size_t elements) { return m_target.start_object(elements); }
    bool key(std::string& value) { return m_target.key(value); }
    bool end_object() { return m_target.end_object(); }
    bool start_array(size_t elements) { return m_target.start_array(elements); }
    bool end_array() { return m_target.end_array(); }
    // Called for faults of syntax, not when the target asked to stop. So a non-empty m_error tells
    // the two apart after sax_parse has returned false.
    bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
        m_error = e.what();
        return false;
    }
    const std::string& Error() const { return m_error; }

private:
    Target& m_target;
    std::string m_error;
};

}  // namespace

ReadResult Read(const std::string& text, ProbeAnswers& answers, const Budget* budget) {
    // Emptied first so that nothing from an earlier read is left under a key that this document
    // lacks. After a failure the answers may be partly filled, so the outcome has to be checked
    // before they are used.
    answers = ProbeAnswers();
    // Checked before any parsing, so an oversized text costs no more than this comparison. The
    // shift by 20 turns bytes into MiB for the message.
    if (text.size() > kMaxDocumentBytes)
        return {ReadResult::Outcome::Unreadable,
                "the document is " + std::to_string(text.size()) + " bytes, more than the " +
                    std::to_string(kMaxDocumentBytes >> 20) + " MiB a document may take"};
    Handler handler(answers, budget);
    SaxAdapter<Handler> sax(handler);
    const bool parsed = nlohmann::json::sax_parse(text, &sax);
    // The parser's own complaint goes first: text that is not JSON also leaves the handler
    // unfinished, and the handler would just say that the document ends early.
    if (!sax.Error().empty())
        return {ReadResult::Outcome::NotJson, Quoted(sax.Error())};
    ReadResult result = handler.Result();
    // When the handler stopped the parser, its result already carries the fault. What remains is a
    // parse that failed without a fault from either side, which must not pass as a success.
    if (parsed || result.outcome != ReadResult::Outcome::Read)
        return result;
    return {ReadResult::Outcome::NotJson, "the document ends early"};
}

ReadResult ReadLogRecord(const std::string& line, ProbeAnswers::LogRecord& record) {
    if (line.size() > kMaxLogLineBytes)
        return {ReadResult::Outcome::Unreadable, "a log line longer than a record is"};
    // A record is a document's log entry: read as the log of a document of one record.
    ProbeAnswers answers;
    Handler handler(answers);
    // The handler's state is set up by hand as if the parser had just entered the document's log,
    // so the rules for a record exist once and serve both ways of reading it.
    Handler::State& s = *handler.m_state;
    // Start inside the log: the line's object is the first record.
    s.frames.emplace_back(Shape::Log, false);
    // Gives messages the path they would have in a document: a bad severity is reported at
    // log[0].severity.
    s.outerPath = "log";
    SaxAdapter<Handler> sax(handler);
    const bool parsed = nlohmann::json::sax_parse(line, &sax);
    if (!sax.Error().empty())
        return {ReadResult::Outcome::NotJson, Quoted(sax.Error())};
    if (!parsed || s.fatal != ReadResult::Outcome::Read || !s.firstWrong.empty() ||
        answers.log.size() != 1 || s.frames.size() != 2)
        return {ReadResult::Outcome::Unreadable, s.firstWrong.empty() ? s.fatalWhy : s.firstWrong};
    // The caller's record is touched only here, so it keeps its content when the line cannot be
    // read.
    record = std::move(answers.log.front());
    return {};
}

const std::vector<Key>& Keys() {
    // Taken from the rows on the first call and then shared, so the list follows the table without
    // a second copy to maintain. Callers get a reference to it that stays good.
    static const std::vector<Key> keys = [] {
        std::vector<Key> all;
        for (const KeyRow& row : kRows) all.push_back({row.name, row.required});
        return all;
    }();
    return keys;
}

std::string Write(const ProbeAnswers& answers, int indent, const Extra& extra) {
    // Writes a key for every row, the ones that are not required included. A negative indent gives
    // one compact line, which suits a record or a file; another gives that many spaces a level.
    Writer w(indent);
    w.BeginObject();
    for (const KeyRow& row : kRows) {
        w.Key(row.name);
        row.write(w, answers);
    }
    // These follow the document's own keys. A name that a row already uses would appear twice, and
    // the reader refuses such a document. The values must be compact JSON text, not plain strings.
    for (const auto& [key, json] : extra) {
        w.Key(key);
        w.Raw(json);
    }
    w.EndObject();
    return w.Take();
}

ProbeAnswers Baseline() {
    // The answers of a probe that has found nothing yet: the fields keep their defaults, with the
    // schema version and this build's version filled in.
    ProbeAnswers answers;
    answers.schemaVersion = kSchemaVersion;
    answers.nvprobeVersion = ZENTHO_VERSION;
    return answers;
}

// Sets the order of codec-keyed objects where the writer uses it, and gives these names a bit
// among the known keys. It is no filter: a codec outside it is read and written as well, after
// these.
const std::vector<std::string>& CodecOrder() {
    // IFormatCodecVideo's identifiers, which this module, linked without the manager, spells
    // out.
    static const std::vector<std::string> codecs = {
        "h264", "hevc", "av1", "vp8", "vp9", "mpeg1video", "mpeg2video", "mpeg4", "mjpeg", "vc1"};
    return codecs;
}

namespace {

bool Contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// An empty list gives the word nothing, so that the caller's sentence reads: it offers nothing.
// Two codecs give h264, hevc.
std::string JoinCodecs(const std::vector<std::string>& codecs) {
    std::string text;
    for (const auto& codec : codecs) text += (text.empty() ? "" : ", ") + codec;
    return text.empty() ? "nothing" : text;
}

// "hevc 4:2:0 and 4:4:4 up to 8192x8192": the chroma formats NVDEC decodes the codec in, and
// the largest size of any of them.
std::string DecodedText(const std::string& codec,
                        const std::map<std::string, ProbeAnswers::OfferedDecoder>& chromas) {
    std::string formats;
    uint32_t width = 0, height = 0;
    for (const auto& [chroma, d] : chromas) {
        std::string shown;
        // Puts a colon between the characters of the chroma's key, so 420 is shown as 4:2:0.
        for (const char digit : chroma) shown += (shown.empty() ? "" : ":") + std::string(1, digit);
        formats += (formats.empty() ? "" : " and ") + shown;
        // Width and height are raised separately over the chromas. With 4096x4096 for 420 and
        // 8192x8192 for 444 the text ends in: up to 8192x8192.
        width = std::max(width, d.maxWidth);
        height = std::max(height, d.maxHeight);
    }
    return codec + " " + formats + " up to " + std::to_string(width) + "x" + std::to_string(height);
}

}  // namespace

// Returns an empty string when nothing stands in the way, otherwise a sentence for the user. The
// probe's own reason for the capability wins, since without an encoder at all it would be of no
// use to discuss one codec. Without such a reason, a question about cuda or one that names no
// codec has nothing left to check.
std::string UnmetRequirement(const ProbeAnswers& answers, const std::string& what,
                             const std::string& codec) {
    const auto reason = answers.reasons.find(what);
    if (reason != answers.reasons.end())
        return reason->second.text;
    if (codec.empty() || what == "cuda")
        return "";
    // From here on a capability other than encoder is treated as the decoder.
    const bool encoder = what == "encoder";
    std::vector<std::string> offered;
    // By name, as the manager lists them.
    if (encoder)
        offered.assign(answers.encoderCodecs.begin(), answers.encoderCodecs.end());
    else
        for (const auto& [name, formats] : answers.decoderCodecs) offered.push_back(name);
    if (Contains(offered, codec))
        return "";
    const char* engine = encoder ? "NVENC" : "NVDEC";
    const auto& possible = encoder ? answers.possibleEncoderCodecs : answers.possibleDecoderCodecs;
    // Two different refusals: the library does not ask the engine about this codec at all, or it
    // asked and the chosen GPU did not offer it. The first may be followed by what the GPU
    // answered to nvprobe directly, which is looked up below.
    if (!Contains(possible, codec)) {
        // What the chosen GPU answered nvprobe itself, outside the library's answers.
        std::string gpu;
        for (const auto& offer : answers.gpuOffers) {
            // The offers cover several GPUs, matched by ordinal and not by position, and what
            // another GPU offers says nothing about the chosen one.
            if (offer.ordinal != answers.gpuIndex)
                continue;
            // The count comes before the calls to at, which throw for a codec that is not there.
            // Without a matching offer the addition stays empty and the sentence ends after: so it
            // never offers it.
            if (encoder && offer.encoders.count(codec))
                gpu = "; the chosen GPU offers it outside the library's answers (NVENC encodes " +
                      codec + " up to " + std::to_string(offer.encoders.at(codec).maxWidth) + "x" +
                      std::to_string(offer.encoders.at(codec).maxHeight) + ")";
            if (!encoder && offer.decoders.count(codec))
                gpu = "; the chosen GPU offers it outside the library's answers (NVDEC decodes " +
                      DecodedText(codec, offer.decoders.at(codec)) + ")";
        }
        return std::string("the library does not ask ") + engine + " about " + codec +
               ", so it never offers it" + gpu;
    }
    // For an encoder asked about av1 on a GPU with h264 and hevc this reads: NVENC does not offer
    // av1 on the chosen GPU (it offers h264, hevc).
    return std::string(engine) + " does not offer " + codec + " on the chosen GPU (it offers " +
           JoinCodecs(offered) + ")";
}

}  // namespace Zentho::Proc::ProbeDocument
