#pragma once

#include <optional>
#include <string>

namespace Zentho::Core::Utils {

// Sets the variable in the process environment, replacing a value it has. Libraries
// loaded afterwards see the new value. False when the name or value is unusable
// (see IsUsableVariable) or the environment cannot be changed.
bool SetEnvVariable(const std::string& name, const std::string& value);

// The variable's value as the process's drivers read it, or nothing when it is unset. On
// Windows that is the process environment block, not the C runtime's copy: a host on
// another C runtime, or one that set only the block, would otherwise be told "unset".
std::optional<std::string> GetEnvVariable(const std::string& name);

// False for what no environment can hold: an empty name, '=' or a NUL byte in the name, a
// NUL byte in the value.
bool IsUsableVariable(const std::string& name, const std::string& value);

}  // namespace Zentho::Core::Utils
