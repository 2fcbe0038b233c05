#pragma once

#include <string>

namespace Zentho::Core::Utils {

// Sets the variable in the process environment, replacing a value it has. Libraries
// loaded afterwards see the new value. False when the name or value is unusable
// (empty name, '=' in the name, a NUL byte) or the environment cannot be changed.
bool SetEnvVariable(const std::string& name, const std::string& value);

}  // namespace Zentho::Core::Utils
