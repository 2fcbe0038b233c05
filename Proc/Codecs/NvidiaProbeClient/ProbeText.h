#pragma once
// Outside text (a child's output, a document's values) made safe to show: as UTF-8 without
// NUL, cut short between characters, or quoted as JSON.

#include <cstddef>
#include <string>

namespace Zentho::Proc {

// Every byte that is not part of a well-formed UTF-8 character, and every NUL, as U+FFFD.
std::string AsText(const std::string& bytes);

// A text cut at a byte count, less the start of a character that the cut left at its end.
std::string WithoutCutCharacter(std::string text);

// What a message quotes of the child's words is kept short: a message is one line of a log,
// however much the child wrote.
constexpr size_t kMaxQuotedBytes = 512;

// As text, at most `limit` bytes, cut between characters and marked "..." when cut.
std::string Quoted(const std::string& bytes, size_t limit = kMaxQuotedBytes);

// A string as its JSON text, as nlohmann writes it; bytes that are not UTF-8 as U+FFFD.
std::string Quote(const std::string& text);

}  // namespace Zentho::Proc
