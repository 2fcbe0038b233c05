#pragma once
// nvprobe's --json document in one place: what it holds (ProbeAnswers), how it is written,
// how it is read, and the rule of --require on it. nvprobe writes it, the probe client and
// its cache read it, the test hosts write their stand-ins through it.
//
// The reader is bounded by construction: one pass over the text that fills ProbeAnswers
// directly, no tree of the document kept, a hard size, a depth, each key once per object,
// every type and range checked, keys it does not know skipped; it stops when its budget
// (a deadline, a cancel) is spent. Time and memory are linear in the text's size.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Proc/Codecs/NvidiaProbeClient/ProbeAnswers.h"

namespace Zentho::Proc::ProbeDocument {

// The document layout this code reads and writes; raised when a key changes its meaning.
constexpr int kSchemaVersion = 1;
// A document is a few KB: one many times larger is not nvprobe's.
constexpr size_t kMaxDocumentBytes = 1u << 20;
// A log record is a line of a few hundred bytes; a line past this is no record.
constexpr size_t kMaxLogLineBytes = 64u << 10;
// Far deeper than the document goes.
constexpr int kMaxDepth = 32;

// A key of the document, in the order the writer writes them.
struct Key {
    const char* name;
    bool required;
};
const std::vector<Key>& Keys();

// Members written after the answers, each a key and its value as compact JSON text (the
// "cache" member of nvprobe --cache).
using Extra = std::vector<std::pair<std::string, std::string>>;

// The document's text: compact with indent < 0, else as nlohmann's dump(indent) lays it
// out. Bytes that are not UTF-8 are written as U+FFFD.
std::string Write(const ProbeAnswers& answers, int indent = -1, const Extra& extra = {});

// A baseline document for stand-ins: every required key with a valid value, nothing found.
ProbeAnswers Baseline();

// Told to stop reading: a deadline or a cancel.
class Budget {
public:
    virtual ~Budget() = default;
    virtual bool Spent() const = 0;
};

struct ReadResult {
    enum class Outcome {
        Read,        // the answers are filled
        NotJson,     // `why` quotes the parser (the child's bytes, kept short)
        Unreadable,  // JSON, but not the document: `why` names the field, first field first
        Spent,       // the budget ran out
    };
    Outcome outcome = Outcome::Read;
    std::string why;
    bool ok() const { return outcome == Outcome::Read; }
};

// Reads a document; `answers` is only meaningful when the result is Read. Throws nothing but
// std::bad_alloc.
ReadResult Read(const std::string& text, ProbeAnswers& answers, const Budget* budget = nullptr);

// Reads one line of the log stream ({"severity", "text"}), at most kMaxLogLineBytes.
ReadResult ReadLogRecord(const std::string& line, ProbeAnswers::LogRecord& record);

// The reader as a SAX handler, for a reader of a larger text that holds a document as one of
// its values (the cache's entry): it is given the events of that value, from its
// start_object on, and is done once that object closes.
class Handler {
public:
    explicit Handler(ProbeAnswers& answers, const Budget* budget = nullptr);
    ~Handler();
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;

    bool null();
    bool boolean(bool value);
    bool number_integer(int64_t value);
    bool number_unsigned(uint64_t value);
    bool number_float(double value, const std::string& text);
    bool string(std::string& value);
    bool binary(std::vector<uint8_t>& value);
    bool start_object(size_t elements);
    bool key(std::string& value);
    bool end_object();
    bool start_array(size_t elements);
    bool end_array();

    // Once the value has closed (or a handler method returned false): how it went.
    ReadResult Result() const;
    bool Done() const;

    struct State;

private:
    friend ReadResult ReadLogRecord(const std::string& line, ProbeAnswers::LogRecord& record);
    std::unique_ptr<State> m_state;
};

// --require: why `what` ("encoder", "decoder", "cuda") with an optional codec is not usable
// by these answers, or empty when it is. The same rule for a live and a stored answer.
std::string UnmetRequirement(const ProbeAnswers& answers, const std::string& what,
                             const std::string& codec);

// Every codec a host may ask about, in the order the document writes codec-keyed objects.
const std::vector<std::string>& CodecOrder();

}  // namespace Zentho::Proc::ProbeDocument
