#pragma once
// The processes nvprobe's probe starts (a driver's helper, a daemon it leaves behind) end with
// nvprobe: on Linux it is their subreaper and kills what is left of them before it exits
// (DescendantsLinux.cpp); on Windows the probe client's job object already holds them.

namespace Zentho::Nvprobe {

// Makes every process started from now on, however it detaches, a descendant that this
// process reaps once its parent has gone.
void AdoptDescendants();

// Kills and reaps every descendant still running.
void EndDescendants();

}  // namespace Zentho::Nvprobe
