#pragma once
// What an answer of nvprobe depends on, read without loading a driver library or calling
// the driver: the NVIDIA adapters, the kernel driver, the driver libraries the loaders would
// open, CUDA_VISIBLE_DEVICES, nvprobe itself and the boot. While it is unchanged, a stored
// answer is the answer. ProbeFingerprintLinux.cpp reads sysfs, /dev, /proc and the library
// search path (all under ZENTHO_FSROOT); its Windows twin asks DXGI and reads System32.

#include <string>
#include <utility>
#include <vector>

namespace Zentho::Proc::Fingerprint {

// Named parts in a fixed order ("adapter 0000:01:00.0" -> "0x10de 0x2206 ..."); a part that
// is absent on this machine still has its line, so that its appearance changes the whole.
using Parts = std::vector<std::pair<std::string, std::string>>;

// The fingerprint for answers of the nvprobe at `nvprobePath`. Never throws for a machine
// it cannot read: what cannot be read is part of the fingerprint as such.
Parts Compute(const std::string& nvprobePath);

// The running program's own path (for nvprobe --cache), or empty when it cannot be told.
std::string RunningProgramPath();

// The path of the file `path` leads to (links and ".." followed; on Windows also the case
// and the separators as the file system has them), or `path` when there is no such file:
// the client's "lib/../bin/nvprobe" and nvprobe's own "bin/nvprobe" are one nvprobe.
std::string ResolvedPath(const std::string& path);

// The part names of `a` and `b` whose values differ, or that only one of them has.
std::vector<std::string> Differences(const Parts& a, const Parts& b);

}  // namespace Zentho::Proc::Fingerprint
