// The loaded driver libraries on Linux: the loader's list of objects, by the name each was
// opened as.

#include "LoadedLibraries.h"

#include <link.h>

#include <string>

namespace Zentho::Nvprobe {
namespace {

// Gathers the names of the loaded objects in one pass, then looks for each expected driver library
// by base name. The first match decides. The result has one entry per expected name, in that
// order; an entry keeps only its name when nothing matches or the file's identity cannot be read.
int Collect(dl_phdr_info* info, size_t, void* data) {
    if (info->dlpi_name && *info->dlpi_name)
        static_cast<std::vector<std::string>*>(data)->emplace_back(info->dlpi_name);
    return 0;
}

// Without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole name is returned.
std::string BaseName(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

}  // namespace

std::vector<Proc::ProbeAnswers::LoadedLibrary> LoadedDriverLibraries() {
    std::vector<std::string> objects;
    ::dl_iterate_phdr(Collect, &objects);
    std::vector<Proc::ProbeAnswers::LoadedLibrary> loaded;
    for (const std::string& name : Proc::Fingerprint::DriverLibraryNames()) {
        Proc::ProbeAnswers::LoadedLibrary library;
        library.name = name;
        for (const std::string& object : objects) {
            if (BaseName(object) != name)
                continue;
            if (const auto identity = Proc::Fingerprint::IdentityOfFile(object))
                library = Proc::Fingerprint::Loaded(name, object, *identity);
            break;
        }
        loaded.push_back(std::move(library));
    }
    return loaded;
}

}  // namespace Zentho::Nvprobe
