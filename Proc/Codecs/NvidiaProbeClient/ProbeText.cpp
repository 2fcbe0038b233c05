// Outside text made safe to show.

#include "Proc/Codecs/NvidiaProbeClient/ProbeText.h"

#include <cstdio>

#include "Proc/Codecs/NvidiaProbeClient/Utf8Sequence.h"

namespace Zentho::Proc {
namespace {

// Turns arbitrary bytes into valid text, for display or as a JSON string literal. AsText and Quote
// both walk the input one UTF-8 sequence at a time and put the replacement character U+FFFD where
// a sequence is malformed. Quoted shortens the cleaned text to a byte limit, with
// WithoutCutCharacter removing a character the cut has split.
const char kReplacement[] = "\xEF\xBF\xBD";

}  // namespace

std::string AsText(const std::string& bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        const Utf8Sequence sequence = Utf8SequenceAt(bytes, i);
        // A null byte is well formed UTF-8 but is replaced as well, since it would end the text
        // early for C string functions.
        if (sequence.wellFormed && bytes[i] != '\0')
            text.append(bytes, i, sequence.length);
        else
            text.append(kReplacement);
        i += sequence.length;
    }
    return text;
}

std::string WithoutCutCharacter(std::string text) {
    // A character is at most four bytes: a start the cut left is among the last three.
    for (size_t back = 1; back <= 3 && back <= text.size(); ++back) {
        const size_t start = text.size() - back;
        // Erasing from the start of the split character drops all of its remaining bytes, not just
        // the last.
        if (Utf8SequenceAt(text, start).cutShort) {
            text.erase(start);
            break;
        }
    }
    return text;
}

std::string Quoted(const std::string& bytes, size_t limit) {
    const std::string text = AsText(bytes);
    // The limit is in bytes and applies after cleaning, which can lengthen the text.
    if (text.size() <= limit)
        return text;
    // The dots count towards the limit: with 10, twelve ASCII letters become seven and "...". The
    // limit must be at least 3, as the subtraction is unsigned.
    return WithoutCutCharacter(text.substr(0, limit - 3)) + "...";
}

namespace {

// The end of the run of bytes from `i` on that a JSON string holds as they are.
size_t PlainRunEnd(const std::string& text, size_t i) {
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Byte 0x7f passes as plain, because JSON requires escapes only below 0x20 and for the
        // quote and backslash.
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\')
            break;
        ++i;
    }
    return i;
}

}  // namespace

std::string Quote(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (size_t i = 0; i < text.size();) {
        // Most of a document is printable ASCII: such a run is appended in one go.
        const size_t plain = PlainRunEnd(text, i);
        if (plain > i) {
            out.append(text, i, plain - i);
            i = plain;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // Multi-byte characters are copied unescaped, so the output is UTF-8, not pure ASCII.
            const Utf8Sequence sequence = Utf8SequenceAt(text, i);
            if (sequence.wellFormed)
                out.append(text, i, sequence.length);
            else
                out += kReplacement;
            i += sequence.length;
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
    return out;
}

}  // namespace Zentho::Proc
