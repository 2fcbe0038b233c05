// Standard output's presence on Windows: the process's standard output handle.

#include "Stdout.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

namespace Zentho::Nvprobe {

// A process started without a console or with its output closed has no handle there;
// Windows does not hand that slot to the next file opened, so nothing is reserved.
//
// Standard output is switched to binary: written in text mode every line would end in
// CRLF, and a JSON document would not be byte for byte the one the Linux nvprobe writes.
bool ReserveStdout() {
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output == nullptr || output == INVALID_HANDLE_VALUE)
        return false;
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
    return true;
}

// Windows raises no signal for a pipe without a reader: the write fails.
void FailWritesToClosedPipes() {}

}  // namespace Zentho::Nvprobe
