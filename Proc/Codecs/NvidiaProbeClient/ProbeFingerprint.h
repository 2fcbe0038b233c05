#pragma once
// What an answer of nvprobe depends on, read without loading a driver library or calling
// the driver: the NVIDIA adapters, the kernel driver, the driver libraries the loaders would
// open and every input of the search that finds them, CUDA_VISIBLE_DEVICES and
// CUDA_DEVICE_ORDER, nvprobe itself and the boot. While it is unchanged, a stored answer is
// the answer. ProbeFingerprintLinux.cpp reads sysfs, /dev, /proc and the library search
// (under ZENTHO_FSROOT); its Windows twin asks DXGI and reads System32.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Proc/Codecs/NvidiaProbeClient/ProbeAnswers.h"

namespace Zentho::Proc::Fingerprint {

// Named parts in a fixed order ("adapter 0000:01:00.0" -> "0x10de 0x2206 ..."); a part that
// is absent on this machine still has its line, so that its appearance changes the whole.
// A part named "file PATH" or "folder PATH" holds that file's or folder's identity; a hit
// re-checks those by their names alone, so that the search is not made again.
using Parts = std::vector<std::pair<std::string, std::string>>;

// A file as the system identifies it; a rewrite in place, size and modification time kept,
// still moves the change time.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modifiedNs = 0;
    int64_t changedNs = 0;
};

// The fingerprint for answers of the nvprobe at `nvprobePath`. Never throws for a machine
// it cannot read: what cannot be read is part of the fingerprint as such.
Parts Compute(const std::string& nvprobePath);

// The parts of `stored` as they are now: what the machine shows read again, each stored file
// and folder looked at again, and what the search found taken from `stored` (valid while its
// inputs, which are among the others, are unchanged). Cheaper than Compute: nothing is
// searched or parsed.
Parts Recheck(const std::string& nvprobePath, const Parts& stored);
// The same for a path ResolvedPath gave: a hit resolves nvprobe's path once, for its entry's
// name and for this.
Parts RecheckResolved(const std::string& resolvedNvprobe, const Parts& stored);

// `parts` with what nvprobe reported it loaded: one "loaded NAME" part per library and the
// identity of each file, as nvprobe read it, for the hit to re-check.
Parts WithLoaded(Parts parts, const std::vector<ProbeAnswers::LoadedLibrary>& loaded);

// A loaded library of nvprobe's document with the identity of its file.
ProbeAnswers::LoadedLibrary Loaded(const std::string& name, const std::string& path,
                                   const FileIdentity& identity);

// The driver libraries, by the names the loaders ask for.
const std::vector<std::string>& DriverLibraryNames();

// The identity of the file `path` leads to; nullopt when there is no file there.
std::optional<FileIdentity> IdentityOfFile(const std::string& path);

// The text an identity has in a part ("dev=... ino=... size=... mtime=... ctime=...").
std::string IdentityText(const FileIdentity& identity);

// The running program's own path (for nvprobe --cache), or empty when it cannot be told.
std::string RunningProgramPath();

// The path of the file `path` leads to (links and ".." followed; on Windows also the case
// and the separators as the file system has them), or `path` when there is no such file:
// the client's "lib/../bin/nvprobe" and nvprobe's own "bin/nvprobe" are one nvprobe.
std::string ResolvedPath(const std::string& path);

// A variable as a part holds it, "=VALUE" or "unset", from the copy the driver and nvprobe
// read (on Windows the process block): the entry's name and the fingerprint read it alike.
std::string VariableValue(const std::string& name);

// The part names of `a` and `b` whose values differ, or that only one of them has.
std::vector<std::string> Differences(const Parts& a, const Parts& b);

}  // namespace Zentho::Proc::Fingerprint
