#pragma once
// A profile file as one JSON document: read only from a regular file, nesting bounded before
// anything recurses over it, and a "base" profile merged in under the file's own fields.

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "core/Vocabulary.h"

namespace GpuSim {

// "<file>: <field>: <what was wrong>", the message `gpusim check` prints.
class GPUSIM_PROFILE_API ProfileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Deepest nesting of arrays and objects a profile may have; real ones need six levels.
constexpr std::size_t kMaxProfileDepth = 32;
// The largest profile file, as for the probe's cache entries: a capture of the largest
// machine a profile may describe fits several times over.
constexpr std::size_t kMaxProfileBytes = 8u << 20;
// Base profiles a profile may stand on, one on the other.
constexpr std::size_t kMaxBaseDepth = 8;

// Reads `path` and resolves its "base" (a bundled profile's name, looked up in `bundledDir`,
// or a path, relative to the profile's own folder) as an RFC 7386 merge patch over the base.
// An empty `bundledDir` means the profile's own folder. The result has no "base" field.
// Throws ProfileError ("FILE: FIELD: what was expected") for a file that is not a readable
// regular file of at most kMaxProfileBytes, bad JSON (with nlohmann's line and column), nesting
// beyond kMaxProfileDepth, a base that cannot be found, a cycle of bases or more than kMaxBaseDepth
// of them. `checkBase`, when given, is shown every base, its own bases merged in, before the patch
// over it, so that a mistake inside a base is reported in the base's file. Each file is read
// and shown once, however often it is referred to.
GPUSIM_PROFILE_API nlohmann::json ReadProfileJson(
    const std::string& path, const std::string& bundledDir,
    const std::function<void(const std::string& file, const nlohmann::json& base)>& checkBase =
        nullptr);

// True when a "base", a "like" or a command line's PROFILE names a file rather than a
// bundled profile: it has a '/' or ends in ".json".
GPUSIM_PROFILE_API bool NamesProfileFile(const std::string& name);

// `text` in double quotes, cut to a bounded prefix with "..." when long: messages quote what
// a profile holds, and a profile may hold megabytes.
GPUSIM_PROFILE_API std::string Quoted(const std::string& text);
// A JSON value as a message shows it, bounded the same way.
GPUSIM_PROFILE_API std::string Shown(const nlohmann::json& value);
// A field's name for a message path, bounded the same way.
GPUSIM_PROFILE_API std::string FieldName(const std::string& key);
// At most `most` characters of `text` (the last three "..." when it has more), as valid
// UTF-8: what is not UTF-8 becomes U+FFFD, and no character is cut.
GPUSIM_PROFILE_API std::string Bounded(const std::string& text, std::size_t most);

}  // namespace GpuSim
