#include "CachedAnswer.h"

#include <chrono>

#include "Proc/Codecs/NvidiaProbeClient/ProbeCachePolicy.h"

namespace Zentho::Nvprobe {

namespace ProbeCache = Proc::ProbeCache;

CachedAnswer::CachedAnswer(std::string folder, bool retry)
    : m_folder(std::move(folder)),
      m_name(ProbeCache::EntryName(Proc::Fingerprint::RunningProgramPath())) {
    const std::string self = Proc::Fingerprint::RunningProgramPath();
    m_stored = ProbeCache::Load(m_folder, m_name, [&](const Proc::Fingerprint::Parts& stored) {
                   return Proc::Fingerprint::Recheck(self, stored);
               }).entry;
    // An answer whose document is not one is no answer: probe again and replace it.
    if (m_stored && m_stored->status == "Answered" && !m_stored->document.is_object())
        m_stored.reset();
    if (m_stored && (!ProbeCache::Policy::Returnable(*m_stored, std::chrono::system_clock::now()) ||
                     (retry && m_stored->status != "Answered")))
        m_stored.reset();
    if (!m_stored)
        m_fingerprint = Proc::Fingerprint::Compute(self);
}

std::string CachedAnswer::Store(const nlohmann::ordered_json& document) const {
    if (ProbeCache::Policy::AnyMomentary(ProbeCache::Policy::DocumentReasons(document)))
        return std::string();
    ProbeCache::Entry entry;
    entry.status = "Answered";
    entry.document = document;
    return ProbeCache::Store(m_folder, m_name, m_fingerprint, entry);
}

nlohmann::ordered_json MarkedCached(nlohmann::ordered_json document, bool cached,
                                    const ProbeCache::Entry* entry) {
    long long ageMs = 0;
    if (cached && entry) {
        ageMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now() - entry->storedAt)
                    .count();
    }
    document["cache"] = {{"cached", cached}, {"age_ms", ageMs < 0 ? 0 : ageMs}};
    return document;
}

}  // namespace Zentho::Nvprobe
