#pragma once
// Call stacks taken elsewhere (in a fault handler, where nothing may be formatted) and
// written afterwards, the way GetCallStack writes the current one.

#include <string>
#include <vector>

#include "Foundation/FoundationExport.h"

namespace Zentho {

// The most frames a stack is written with: a driver's deep recursion must not make one
// log record of megabytes, nor cost a host seconds to name.
inline constexpr std::size_t kMaxCallStackFrames = 32;

// "nvapi64.dll+0x1a2b": the file name of the module `address` lies in and the offset
// there; empty when it lies in none (generated code, a wild jump).
ZENTHO_FOUNDATION_API std::string ModuleAndOffset(const void* address);

// `frames` (innermost first) written as GetCallStack writes a stack, at most
// kMaxCallStackFrames of them.
ZENTHO_FOUNDATION_API std::string FormatCallStack(const std::vector<const void*>& frames);

}  // namespace Zentho
