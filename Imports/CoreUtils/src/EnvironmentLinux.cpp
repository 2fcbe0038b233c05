// Process environment, the POSIX way.

#include "CoreUtils/Environment.h"

#include <cstdlib>

namespace Zentho::Core::Utils {

bool SetEnvVariable(const std::string& name, const std::string& value) {
    if (!IsUsableVariable(name, value))
        return false;
    return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

std::optional<std::string> GetEnvVariable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

}  // namespace Zentho::Core::Utils
