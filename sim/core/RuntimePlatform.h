#pragma once
// The operating system under the fakes' shared state: one file per platform beside
// Runtime.cpp (RuntimeLinux.cpp, RuntimeWindows.cpp), the rest of the core is the same on
// both.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace GpuSim::Platform {

// A variable of the process environment; none when unset. On Windows the process block,
// which a driver reads, rather than a C runtime's copy of it.
std::optional<std::string> Environment(const char* name);

// Appends `text` to the file with one write, creating the file when needed; silently
// nothing when it cannot be opened (the journal must never break a client).
void AppendToFile(const std::string& path, const std::string& text);

long ProcessId();
long ThreadId();

// Where gpusim put the fake library named `file` for this process; empty when unknown.
std::string FakeLibraryPath(const char* file);

// Takes the fake library at `path` away, loaded as it is, so that no later load finds it.
bool RemoveLoadedLibrary(const std::string& path);

// A page that faults on any access, reserved once; null when none could be reserved.
volatile int* NoAccessPage();

// The calling thread's CUDA context stack, freed when the thread ends.
std::vector<std::uint64_t>& ThreadContextStack();

}  // namespace GpuSim::Platform

namespace GpuSim {
// Writes the closing journal line; the platform file calls it when the process ends.
void JournalAliveAtExit();
}  // namespace GpuSim
