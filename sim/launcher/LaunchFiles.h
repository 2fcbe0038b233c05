#pragma once
// Files and folders for both halves of the launcher (gpusim.cpp, WineLaunch.cpp): what a
// path names, the tree gpusim runs from, and the temporary trees of one run.

#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/Profile.h"

namespace GpuSim {

// A fake driver library as a run installs it.
struct FakeFile {
    std::string name;  // as the loaders ask for it: "libnvcuvid.so.1"
    // Below the fakes' folder: "variants/no-decoder-caps/libnvcuvid.so.1"; empty when the
    // machine lacks the library: "missing", or "system" (the program finds that one where it
    // would without gpusim).
    std::string relative;
};

// Every fake of the platform, Linux's shared objects or Windows' DLLs, the shared core
// first, with the build the profile's machine has: the variant build for a variant's state
// ("no-decoder-caps"), none for a library it lacks.
std::vector<FakeFile> FakesFor(const Profile& profile, bool windows);

inline bool IsDir(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

inline bool IsFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The canonical absolute path, or `path` itself when it cannot be resolved.
std::string RealPath(const std::string& path);
// The folder part of `path`: "." when it has none, "/" for a file in the root.
std::string DirName(const std::string& path);
// Makes `path` and every missing folder above it; false when one cannot be made.
bool MakeDirs(const std::string& path);

// The first of `relatives` (below `base`) that is a folder holding `marker` (any folder when
// `marker` is empty), resolved; empty when none is.
std::string FindDir(const std::string& base, const std::vector<std::string>& relatives,
                    const std::string& marker);

// A folder made fresh under `parent` ("<parent>/<stem>.XXXXXX") and removed, with everything
// in it, when the guard ends, unless it is kept. Empty (path() == "") when it could not be
// made; `error` then says why.
class TempTree {
public:
    TempTree() = default;
    TempTree(const std::string& parent, const std::string& stem, std::string& error);
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;
    TempTree(TempTree&& other) noexcept;
    TempTree& operator=(TempTree&& other) noexcept;
    ~TempTree() { Remove(); }

    const std::string& path() const { return m_path; }
    // Left in place when the guard ends.
    void Keep() { m_keep = true; }
    // Removes the tree now (unless kept); the guard is empty afterwards.
    void Remove();

private:
    std::string m_path;
    bool m_keep = false;
};

}  // namespace GpuSim
