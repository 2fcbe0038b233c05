#include "CachedAnswer.h"

#include <chrono>
#include <ctime>

#include "Proc/Codecs/NvidiaProbeClient/ProbeCachePolicy.h"

namespace Zentho::Nvprobe {

namespace ProbeCache = Proc::ProbeCache;

namespace {

bool KnownStatus(const std::string& status) {
    return status == "Answered" || status == "TimedOut" || status == "Crashed";
}

}  // namespace

CachedAnswer::CachedAnswer(std::string folder, bool retry) : m_folder(std::move(folder)) {
    const std::string self = Proc::Fingerprint::RunningProgramPath();
    // Resolved once, for the entry's name and for the re-check of a stored answer.
    const std::string resolved = Proc::Fingerprint::ResolvedPath(self);
    m_name = ProbeCache::EntryNameOfResolved(resolved);
    m_stored = ProbeCache::Load(m_folder, m_name, [&](const Proc::Fingerprint::Parts& stored) {
                   return Proc::Fingerprint::RecheckResolved(resolved, stored);
               }).entry;
    // A status no client writes is no answer: probe again and replace it.
    if (m_stored && !KnownStatus(m_stored->status))
        m_stored.reset();
    if (m_stored && (!ProbeCache::Policy::Returnable(*m_stored, std::chrono::system_clock::now()) ||
                     (retry && m_stored->status != "Answered")))
        m_stored.reset();
    if (!m_stored)
        m_fingerprint = Proc::Fingerprint::Compute(self);
}

std::string CachedAnswer::Store(const Proc::ProbeAnswers& answers) const {
    if (ProbeCache::Policy::AnyMomentary(ProbeCache::Policy::AnswersReasons(answers)))
        return std::string();
    ProbeCache::Entry entry;
    entry.status = "Answered";
    entry.answers = answers;
    return ProbeCache::Store(m_folder, m_name,
                             Proc::Fingerprint::WithLoaded(m_fingerprint, answers.loadedLibraries),
                             entry);
}

std::string StoredAtText(const ProbeCache::Entry& entry) {
    const std::time_t at = std::chrono::system_clock::to_time_t(entry.storedAt);
    std::tm utc{};
#if defined(_WIN32)
    gmtime_s(&utc, &at);
#else
    gmtime_r(&at, &utc);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string CacheMember(const ProbeCache::Entry* stored) {
    if (!stored)
        return "{\"cached\":false,\"age_ms\":0}";
    const long long ageMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now() - stored->storedAt)
                                .count();
    return "{\"cached\":true,\"age_ms\":" + std::to_string(ageMs < 0 ? 0 : ageMs) +
           ",\"stored_at\":\"" + StoredAtText(*stored) + "\"}";
}

}  // namespace Zentho::Nvprobe
