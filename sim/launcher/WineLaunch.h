#pragma once
// Windows programs under gpusim: recognised by their PE header and run under Wine, in a
// private prefix whose system32 holds the Windows fakes that the profile asks for.

#include <string>
#include <vector>

#include "core/Profile.h"
#include "launcher/LaunchFiles.h"

namespace GpuSim {

// True when `program` (found on PATH as execvp would when it has no '/') is a Windows
// executable: an MZ header whose e_lfanew points at a "PE\0\0" signature.
bool IsWindowsProgram(const std::string& program);

// One Windows program's run under Wine. The Wine prefix is cloned from a template made
// once per user and Wine version (about 5 s) and cached under $XDG_CACHE_HOME/gpusim (or
// ~/.cache/gpusim); files are hard links into the template, except those Wine writes.
class WineRun {
public:
    explicit WineRun(bool keep) : m_keep(keep) {}
    WineRun(const WineRun&) = delete;
    WineRun& operator=(const WineRun&) = delete;
    ~WineRun() { Finish(); }

    // Makes the prefix, installs the fakes from GPUSIM_WINDOWS_FAKES (a folder) or from the
    // build or install tree the program belongs to (../lib/gpusim beside its bin/), sets the
    // environment for Wine and the fakes (GPUSIM_PROFILE and GPUSIM_JOURNAL as Windows paths)
    // and turns `command` into Wine's. Returns 0, or gpusim's exit status with `error` set:
    // 125 when gpusim failed (no fakes, no prefix), 127 when Wine is not installed.
    int Prepare(const Profile& profile, const std::string& profileDir,
                std::vector<std::string>& command, std::string& error);

    // Ends every process left in the prefix and its wineserver, then removes the prefix
    // (kept with --keep). Safe to call more than once.
    void Finish();

private:
    // Starts the prefix's own wineserver and returns once it listens; false with `error` set.
    bool StartServer(std::string& error);

    bool m_keep;
    TempTree m_prefix;
    std::string m_wineserver;
};

}  // namespace GpuSim
