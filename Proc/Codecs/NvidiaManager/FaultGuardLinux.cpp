// Fault guard for Linux. (Placeholder: runs the call unguarded.)

#include "Proc/Codecs/NvidiaManager/FaultGuard.h"

namespace Zentho::Proc {

bool RunGuarded(const std::function<void()>& call) {
    call();
    return true;
}

}  // namespace Zentho::Proc
