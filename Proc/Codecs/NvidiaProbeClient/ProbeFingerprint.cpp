// The fingerprint's parts that both platforms write alike: a file's identity as text and the
// libraries nvprobe reported loaded.

#include "Proc/Codecs/NvidiaProbeClient/ProbeFingerprint.h"

#include <cinttypes>
#include <cstdio>

namespace Zentho::Proc::Fingerprint {

std::string IdentityText(const FileIdentity& identity) {
    const auto seconds = [](int64_t ns) { return ns / 1000000000; };
    const auto rest = [](int64_t ns) { return ns % 1000000000; };
    char text[160];
    std::snprintf(text, sizeof text,
                  "dev=%" PRIu64 " ino=%" PRIu64 " size=%" PRId64 " mtime=%" PRId64 ".%09" PRId64
                  " ctime=%" PRId64 ".%09" PRId64,
                  identity.device, identity.inode, identity.size, seconds(identity.modifiedNs),
                  rest(identity.modifiedNs), seconds(identity.changedNs), rest(identity.changedNs));
    return text;
}

Parts WithLoaded(Parts parts, const std::vector<LoadedLibrary>& loaded) {
    for (const LoadedLibrary& library : loaded) {
        parts.emplace_back("loaded " + library.name,
                           library.path.empty() ? "not loaded after the probe" : library.path);
        if (library.path.empty())
            continue;
        const std::string name = "file " + library.path;
        bool known = false;
        for (auto& [part, value] : parts) {
            if (part == name) {
                value = IdentityText(library.identity);  // as nvprobe saw it, after the search
                known = true;
            }
        }
        if (!known)
            parts.emplace_back(name, IdentityText(library.identity));
    }
    return parts;
}

}  // namespace Zentho::Proc::Fingerprint
