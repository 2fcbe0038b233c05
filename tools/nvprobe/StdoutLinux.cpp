// Standard output's presence on Linux: descriptor 1.

#include "Stdout.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace Zentho::Nvprobe {

bool ReserveStdout() {
    if (::fcntl(STDOUT_FILENO, F_GETFD) != -1)
        return true;
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0 && null != STDOUT_FILENO) {
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    return false;
}

void FailWritesToClosedPipes() {
    ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace Zentho::Nvprobe
