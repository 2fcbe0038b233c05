#pragma once
// nvprobe --cache DIR: the answers of an earlier run, while the machine's driver state (the
// probe client's fingerprint) is unchanged, or fresh ones stored for the next run. Shares
// its entries with the probe client's cache folder: a crash or a timeout the client stored
// is reported, not probed again. An entry is read through the probe document's reader: one
// that is corrupt or breaks the document's schema is no entry, and the run replaces it.

#include <optional>
#include <string>

#include "Proc/Codecs/NvidiaProbeClient/ProbeCache.h"

namespace Zentho::Nvprobe {

class CachedAnswer {
public:
    // Reads the fingerprint now, before the probe changes anything of the process. With
    // `retry`, a stored crash or timeout is no answer.
    CachedAnswer(std::string folder, bool retry);

    // The stored entry, when there is one for this machine that the cache's rules return.
    const std::optional<Proc::ProbeCache::Entry>& Stored() const { return m_stored; }
    // Stores `answers` unless they tell of the moment only (busy sessions, a full GPU);
    // returns why it could not, or empty.
    std::string Store(const Proc::ProbeAnswers& answers) const;

private:
    std::string m_folder, m_name;
    Proc::Fingerprint::Parts m_fingerprint;
    std::optional<Proc::ProbeCache::Entry> m_stored;
};

// The document's "cache" member as JSON text: whether the answers were stored by an earlier
// run, how long ago and when (UTC).
std::string CacheMember(const Proc::ProbeCache::Entry* stored);

// When an entry was stored, as UTC text ("2027-01-03T04:05:06Z").
std::string StoredAtText(const Proc::ProbeCache::Entry& entry);

}  // namespace Zentho::Nvprobe
