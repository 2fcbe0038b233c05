#pragma once
// nvprobe --cache DIR: the document of an earlier run, while the machine's driver state (the
// probe client's fingerprint) is unchanged, or a fresh one stored for the next run. Shares
// its entries with the probe client's cache folder: a crash or a timeout the client stored
// is reported, not probed again.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Proc/Codecs/NvidiaProbeClient/ProbeCache.h"

namespace Zentho::Nvprobe {

class CachedAnswer {
public:
    // Reads the fingerprint now, before the probe changes anything of the process. With
    // `retry`, a stored crash or timeout is no answer.
    CachedAnswer(std::string folder, bool retry);

    // The stored entry, when there is one for this machine that the cache's rules return.
    const std::optional<Proc::ProbeCache::Entry>& Stored() const { return m_stored; }
    // Stores `document` (without its cache mark) unless it tells of the moment only (busy
    // sessions, a full GPU); returns why it could not, or empty.
    std::string Store(const nlohmann::ordered_json& document) const;

private:
    std::string m_folder, m_name;
    Proc::Fingerprint::Parts m_fingerprint;
    std::optional<Proc::ProbeCache::Entry> m_stored;
};

// `document` with its "cache" member: whether it was stored and how long ago.
nlohmann::ordered_json MarkedCached(nlohmann::ordered_json document, bool cached,
                                    const Proc::ProbeCache::Entry* entry);

}  // namespace Zentho::Nvprobe
