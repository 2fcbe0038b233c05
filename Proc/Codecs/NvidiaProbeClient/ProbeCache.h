#pragma once
// Answers of nvprobe kept in a folder of the host's choosing, one file per nvprobe and
// CUDA_VISIBLE_DEVICES, each valid only under the fingerprint it was stored with. A crash
// or a timeout is kept as well: a driver that hangs costs the timeout once, not at each start.
//
// Entries are written to a temporary file and renamed into place, readable by the user only,
// in a folder created user-only. An entry that is not one this code wrote (unreadable, not a
// regular file, owned by another user, not a valid entry) is no entry: the next store
// replaces it. ProbeCacheLinux.cpp and its Windows twin hold the file handling.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Proc/Codecs/NvidiaProbeClient/ProbeDocument.h"
#include "Proc/Codecs/NvidiaProbeClient/ProbeFingerprint.h"

namespace Zentho::Proc::ProbeCache {

struct Entry {
    std::string status;    // the client's name of how the probe ended ("Answered", ...)
    std::string message;   // why, when it did not answer
    ProbeAnswers answers;  // when Answered
    std::string document;  // when Answered and read back: the answers' document as stored
    // How a crash or a timeout ended: the timeout it was given, the end of its stderr, the
    // log records it wrote, its exit status, signal or exception code.
    std::optional<int64_t> timeoutMs;
    std::string stderrTail;
    std::vector<ProbeAnswers::LogRecord> log;
    std::optional<int> exitCode, signal;
    std::optional<uint32_t> exceptionCode;
    // A crash or a timeout: how many times in a row it happened under this fingerprint, and
    // when it may be probed again (ProbeCachePolicy.h).
    std::optional<int64_t> failuresInARow, retryAtMs;
    std::chrono::system_clock::time_point storedAt;
};

struct Lookup {
    std::optional<Entry> entry;  // set on a hit
    std::string why;             // on a miss: what was found instead
};

// The file name for answers of the nvprobe at `nvprobePath` under the current
// CUDA_VISIBLE_DEVICES ("nvprobe-<hash>.json"): the same for every path that leads to the
// same file (the client's "lib/../bin/nvprobe" and nvprobe's own "bin/nvprobe").
std::string EntryName(const std::string& nvprobePath);
// The same for a path Fingerprint::ResolvedPath gave: a hit resolves nvprobe's path once.
std::string EntryNameOfResolved(const std::string& resolvedNvprobe);

// The entry `name` in `folder` when it was stored under `fingerprint`: read once; its
// document, kept as the writer made it, is read by the document's reader in one pass, once
// the fingerprint is found unchanged, within `budget` when one is given.
Lookup Load(const std::string& folder, const std::string& name,
            const Fingerprint::Parts& fingerprint, const ProbeDocument::Budget* budget = nullptr);
// The same with the fingerprint as `now` makes it of the one stored (Fingerprint::Recheck):
// only what the entry names is looked at again.
using CurrentParts = std::function<Fingerprint::Parts(const Fingerprint::Parts& stored)>;
Lookup Load(const std::string& folder, const std::string& name, const CurrentParts& now,
            const ProbeDocument::Budget* budget = nullptr);

// Stores `entry` (its storedAt ignored: now) under `fingerprint`, creating `folder` when it
// is missing. Returns why it could not, or an empty string.
std::string Store(const std::string& folder, const std::string& name,
                  const Fingerprint::Parts& fingerprint, const Entry& entry);

// The platform's part.
namespace Files {
// Creates `folder` and its missing parents, each readable by the user only; an existing
// folder is left as it is. Returns why it could not, or an empty string.
std::string MakePrivateFolder(const std::string& folder);
// The content of `path` when it is a regular file of at most `limit` bytes owned by this
// user (links not followed); nullopt with `why` otherwise.
std::optional<std::string> ReadOwnFile(const std::string& path, size_t limit, std::string& why);
// Writes `content` to a new user-only file beside `path` and renames it over `path`.
// Returns why it could not, or an empty string; no temporary file is left behind.
std::string WriteAtomically(const std::string& path, const std::string& content);
#ifdef _WIN32
// Why a folder whose access list is `accessList` (an ACL; null: none at all) is not this
// user's own, or an empty string: an allowing entry that lets anyone but the user, the system
// or the administrators add, remove or re-permit what it holds.
std::string AccessListRefusal(const void* accessList, const std::string& shown);
#endif
}  // namespace Files

}  // namespace Zentho::Proc::ProbeCache
