#pragma once
// Runs one call under a guard that turns a hardware fault inside it (segmentation fault,
// bus error, illegal instruction, arithmetic fault, abort) into a return value instead
// of the end of the process. Faults on other threads, and outside the guarded call, go
// to whatever handlers were installed before.

#include <functional>

namespace Zentho::Proc {

// True when `call` returned normally, false when it faulted. After a fault the call's
// stack frames are abandoned (no destructors run), so guard only calls into foreign C
// code. Guards may not nest.
bool RunGuarded(const std::function<void()>& call);

}  // namespace Zentho::Proc
