#pragma once
// The driver libraries as this process has them loaded after the probe: the file each one was
// really loaded from, read from the loader's own list of loaded objects (dl_iterate_phdr on
// Linux, the module list on Windows), or that it is not loaded. A stored answer is valid
// while these files are unchanged, whatever the fingerprint's own search would have found.

#include <vector>

#include "Proc/Codecs/NvidiaProbeClient/ProbeFingerprint.h"

namespace Zentho::Nvprobe {

std::vector<Proc::ProbeAnswers::LoadedLibrary> LoadedDriverLibraries();

}  // namespace Zentho::Nvprobe
