#pragma once
// A cache entry's text edited in one place, as a disk, another program or an older version
// could leave it, for the tests of entries that are no entry (both platforms). An entry is
// a format line, then records "WORD N\n" (a number, or the length of the bytes that follow
// with a line break), the document last.

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace Zentho::Test::CacheEntry {

inline std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Where the header line of the first `word` record starts, or npos.
inline size_t RecordAt(const std::string& entry, const std::string& word) {
    const size_t at = entry.find("\n" + word + " ");
    return at == std::string::npos ? at : at + 1;
}

// `entry` with the header line of its first `word` record replaced by `line`.
inline std::string WithLine(const std::string& entry, const std::string& word,
                            const std::string& line) {
    const size_t at = RecordAt(entry, word);
    EXPECT_NE(at, std::string::npos) << "no " << word << " record";
    if (at == std::string::npos)
        return entry;
    std::string edited = entry;
    return edited.replace(at, edited.find('\n', at) - at, line);
}

// `entry` with `text` put before its first `word` record.
inline std::string WithBefore(const std::string& entry, const std::string& word,
                              const std::string& text) {
    const size_t at = RecordAt(entry, word);
    EXPECT_NE(at, std::string::npos) << "no " << word << " record";
    return at == std::string::npos ? entry : std::string(entry).insert(at, text);
}

// The document an entry holds (a compact document has no line break of its own).
inline std::string Document(const std::string& entry) {
    const size_t at = entry.rfind("\ndocument ");
    return at == std::string::npos ? std::string() : entry.substr(entry.find('\n', at + 1) + 1);
}

// `entry` without its document record.
inline std::string WithoutDocument(const std::string& entry) {
    const size_t at = entry.rfind("\ndocument ");
    EXPECT_NE(at, std::string::npos) << "no document record";
    return at == std::string::npos ? entry : entry.substr(0, at + 1);
}

// `entry` with `document` as its document, its length told as Store tells it.
inline std::string WithDocument(const std::string& entry, const std::string& document) {
    return WithoutDocument(entry) + "document " + std::to_string(document.size()) + "\n" + document;
}

}  // namespace Zentho::Test::CacheEntry
