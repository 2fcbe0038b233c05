#pragma once
// What the cache may keep: the machine's answer, never a moment's state. An answer shaped by
// sessions other programs hold or a GPU that is full or held exclusively is returned and not
// stored; a crash or a timeout is returned from the cache only once it has happened twice in
// a row under the same fingerprint, and is probed again after a delay that doubles from ten
// minutes to a day; a SIGKILL the client did not send (the out-of-memory killer, a user) is
// never stored.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Proc/Codecs/NvidiaProbeClient/ProbeCache.h"

namespace Zentho::Proc::ProbeCache::Policy {

using Clock = std::chrono::system_clock;

// A reason as the document gives it: its code and its details as text.
struct Reason {
    std::string code;
    std::map<std::string, std::string> details;
};

// True when the reason tells of the moment rather than of the machine: an encoder session
// refused for the sessions other programs hold (NV_ENC_ERR_OUT_OF_MEMORY), a context refused
// for lack of memory or because the GPU is held exclusively or busy.
bool IsMomentary(const Reason& reason);
bool AnyMomentary(const std::vector<Reason>& reasons);

// The reasons of a document's answers.
std::vector<Reason> AnswersReasons(const ProbeAnswers& answers);

// True for a crash by a SIGKILL: the client kills with it only on a timeout or a cancel,
// which it reports as such, so this one came from someone else.
bool KilledByAnother(const std::string& status, std::optional<int> signal);

// Whether a stored entry is this call's answer: an answer always; a crash or a timeout once
// it happened twice in a row, until its delay has passed.
bool Returnable(const Entry& entry, Clock::time_point now);

// The crash or timeout `failure` as it is to be stored, counted after `previous` (the entry
// stored under the same fingerprint, if any), its details given the count and when it may be
// probed again.
Entry CountedFailure(Entry failure, const std::optional<Entry>& previous, Clock::time_point now);

// The delay before a failure seen `inARow` times in a row is probed again.
std::chrono::minutes RetryDelay(int inARow);

}  // namespace Zentho::Proc::ProbeCache::Policy
