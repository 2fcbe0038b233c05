#pragma once
// The file system under the profile reader: one file per platform beside ProfileFile.cpp.

#include <cstddef>
#include <string>

namespace GpuSim::Platform {

// The whole file, from a regular file of at most `limit` bytes only; throws ProfileError
// "<path>: (file): expected ..." for anything else (a directory, a FIFO, a device, a larger
// file) or a file that cannot be read.
std::string ReadRegularFile(const std::string& path, std::size_t limit);

// "expected at most 8 MiB, got a larger file", the message of a file over `limit`.
std::string TooLarge(std::size_t limit);

// The file's canonical absolute path, or `path` itself when it cannot be resolved.
std::string RealPath(const std::string& path);

}  // namespace GpuSim::Platform
