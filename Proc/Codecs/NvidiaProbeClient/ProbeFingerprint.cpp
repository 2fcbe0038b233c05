// The fingerprint's parts that both platforms write alike: a file's identity as text and the
// libraries nvprobe reported loaded.

#include "Proc/Codecs/NvidiaProbeClient/ProbeFingerprint.h"

#include <cinttypes>
#include <cstdio>

#include "CoreUtils/Environment.h"

namespace Zentho::Proc::Fingerprint {

// Builds the text that fingerprint parts hold, so that two states can be compared as strings. A
// file's identity arrives in a LoadedLibrary, becomes a FileIdentity and ends as the value of a
// "file PATH" part, in the same form a recheck on Linux gives that path. WithLoaded works on parts
// already computed, since it overrides what they say of a file. A variable set to nothing gives
// "=", which stays distinct from "unset".
std::string VariableValue(const std::string& name) {
    const std::optional<std::string> value = Core::Utils::GetEnvVariable(name);
    return value ? "=" + *value : std::string("unset");
}

Parts Recheck(const std::string& nvprobePath, const Parts& stored) {
    return RecheckResolved(ResolvedPath(nvprobePath), stored);
}

std::string IdentityText(const FileIdentity& identity) {
    // Splits nanoseconds for the format below: 1500000000 gives 1 and 500000000, printed as
    // 1.500000000; %09 keeps the leading zeros of the fraction.
    const auto seconds = [](int64_t ns) { return ns / 1000000000; };
    const auto rest = [](int64_t ns) { return ns % 1000000000; };
    // The longest text, with every number at its widest, is 133 characters, so nothing is cut off.
    char text[160];
    std::snprintf(text, sizeof text,
                  "dev=%" PRIu64 " ino=%" PRIu64 " size=%" PRId64 " mtime=%" PRId64 ".%09" PRId64
                  " ctime=%" PRId64 ".%09" PRId64,
                  identity.device, identity.inode, identity.size, seconds(identity.modifiedNs),
                  rest(identity.modifiedNs), seconds(identity.changedNs), rest(identity.changedNs));
    return text;
}

namespace {

FileIdentity IdentityOf(const ProbeAnswers::LoadedLibrary& library) {
    FileIdentity identity;
    // Undoes the signed cast in Loaded: an inode above INT64_MAX travels as a negative number and
    // comes back unchanged.
    identity.device = static_cast<uint64_t>(library.device);
    identity.inode = static_cast<uint64_t>(library.inode);
    identity.size = library.size;
    identity.modifiedNs = library.modifiedNs;
    identity.changedNs = library.changedNs;
    return identity;
}

}  // namespace

ProbeAnswers::LoadedLibrary Loaded(const std::string& name, const std::string& path,
                                   const FileIdentity& identity) {
    ProbeAnswers::LoadedLibrary library;
    library.name = name;
    library.path = path;
    library.device = static_cast<int64_t>(identity.device);
    library.inode = static_cast<int64_t>(identity.inode);
    library.size = identity.size;
    library.modifiedNs = identity.modifiedNs;
    library.changedNs = identity.changedNs;
    return library;
}

Parts WithLoaded(Parts parts, const std::vector<ProbeAnswers::LoadedLibrary>& loaded) {
    for (const ProbeAnswers::LoadedLibrary& library : loaded) {
        // A recheck on Linux copies "loaded " parts as stored, while the "file " part added below
        // is looked at again.
        parts.emplace_back("loaded " + library.name,
                           library.path ? *library.path : "not loaded after the probe");
        if (!library.path)
            continue;
        // As nvprobe saw the file, after the search: a change since is a change.
        const std::string name = "file " + *library.path;
        const std::string value = IdentityText(IdentityOf(library));
        bool known = false;
        // Overwrites the search's value rather than adding a second part of that name; two
        // libraries with one path also share a part, and the later one's identity stays.
        for (auto& [part, stored] : parts) {
            if (part == name) {
                stored = value;
                known = true;
            }
        }
        if (!known)
            parts.emplace_back(name, value);
    }
    return parts;
}

}  // namespace Zentho::Proc::Fingerprint
