#pragma once
// Whether nvprobe's standard output exists, asked before the probe runs.

namespace Zentho::Nvprobe {

// True when standard output is open. When it is closed, its slot is taken by the null
// device, so that no file the probe opens (a driver's own, a journal) becomes standard
// output and receives the report; the caller then reports that it cannot write.
bool ReserveStdout();

// A write to a pipe whose reader has gone fails with an error instead of ending the process
// (SIGPIPE on Linux), so that nvprobe can say what it could not write.
void FailWritesToClosedPipes();

}  // namespace Zentho::Nvprobe
