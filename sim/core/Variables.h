#pragma once
// The environment through which gpusim, the fake driver libraries and their clients meet:
// each variable's name once, with what it holds and who sets it.

namespace GpuSim::Variables {

// The profile file the fakes answer from; set by `gpusim run` (on Windows as a Z: path).
constexpr char kProfile[] = "GPUSIM_PROFILE";
// The bundled profiles' folder, where a "base" or "like" given by name is found; set by
// `gpusim run`. Without it, the profile's own folder.
constexpr char kProfileDir[] = "GPUSIM_PROFILE_DIR";
// The file the fakes append one line per driver call to; set by the user, passed on.
constexpr char kJournal[] = "GPUSIM_JOURNAL";
// The folder of the Windows fakes, when not beside the Windows program's bin/; set by the
// user, read by `gpusim run`.
constexpr char kWindowsFakes[] = "GPUSIM_WINDOWS_FAKES";
// A folder where `gpusim run` builds the machine once and keeps it, so that runs of one
// profile see the same files and folders (as a stored answer's fingerprint needs); set by
// the user, read by `gpusim run`. Without it, each run builds a fresh machine and removes it.
constexpr char kRoot[] = "GPUSIM_ROOT";

}  // namespace GpuSim::Variables
