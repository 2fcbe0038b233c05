// The loaded driver libraries on Windows: the process's module list, by module name.

#include "LoadedLibraries.h"

#include <windows.h>

#include <string>

#include "Proc/Codecs/NvidiaProbeClient/WideTextWindows.h"

namespace Zentho::Nvprobe {

// Asks the system for each expected driver library's module, then for the path it was loaded from,
// and identifies that file. Each name gets an entry, holding only the name if a step fails.
// GetModuleHandleW adds no reference, so there is nothing to free.
std::vector<Proc::ProbeAnswers::LoadedLibrary> LoadedDriverLibraries() {
    std::vector<Proc::ProbeAnswers::LoadedLibrary> loaded;
    for (const std::string& name : Proc::Fingerprint::DriverLibraryNames()) {
        Proc::ProbeAnswers::LoadedLibrary library;
        library.name = name;
        if (HMODULE module = GetModuleHandleW(Proc::WindowsText::Widen(name).c_str())) {
            std::wstring path(32768, L'\0');
            const DWORD length =
                GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
            // GetModuleFileNameW returns 0 on failure and the buffer size when it cuts the path
            // short; both are turned away.
            if (length > 0 && length < path.size()) {
                const std::string file = Proc::WindowsText::Narrow(path.substr(0, length));
                if (const auto identity = Proc::Fingerprint::IdentityOfFile(file))
                    library = Proc::Fingerprint::Loaded(name, file, *identity);
            }
        }
        loaded.push_back(std::move(library));
    }
    return loaded;
}

}  // namespace Zentho::Nvprobe
