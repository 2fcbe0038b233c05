#pragma once
// Where the UTF-8 characters of outside text (a child's output, a driver's names) start and
// where they break off, for the client and nvprobe, which each show such text safely.

#include <cstddef>
#include <string>

namespace Zentho::Proc {

struct Utf8Sequence {
    size_t length;    // the bytes of the sequence text[i] starts, up to where it breaks off
    bool wellFormed;  // RFC 3629: complete, no overlong form, no surrogate, <= U+10FFFF
    bool cutShort;    // a well-formed start that the end of the text broke off
};

// A byte that continues a sequence rather than starting one.
inline bool IsUtf8Continuation(unsigned char byte) {
    return (byte & 0xc0) == 0x80;
}

// The sequence at text[i], i < text.size(); a byte that starts none is one byte long.
inline Utf8Sequence Utf8SequenceAt(const std::string& text, size_t i) {
    const auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned lead = byte(i);
    if (lead < 0x80)
        return {1, true, false};
    size_t length = 0;
    unsigned low = 0x80, high = 0xbf;  // the range of the byte after the lead
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return {1, false, false};
    }
    size_t fits = 1;
    while (fits < length && i + fits < text.size()) {
        const unsigned next = byte(i + fits);
        if (fits == 1 ? next < low || next > high : next < 0x80 || next > 0xbf)
            break;
        ++fits;
    }
    return {fits, fits == length, fits < length && i + fits == text.size()};
}

}  // namespace Zentho::Proc
