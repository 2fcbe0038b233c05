// What both platforms' environments refuse alike.

#include "CoreUtils/Environment.h"

namespace Zentho::Core::Utils {

bool IsUsableVariable(const std::string& name, const std::string& value) {
    return !name.empty() && name.find_first_of(std::string("=\0", 2)) == std::string::npos &&
           value.find('\0') == std::string::npos;
}

}  // namespace Zentho::Core::Utils
