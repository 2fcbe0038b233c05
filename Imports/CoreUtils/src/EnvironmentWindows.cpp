// Process environment on Windows. A process has two copies: the C runtime's, which
// getenv reads, and the process block, which GetEnvironmentVariable, the drivers and
// child processes read. A driver may read either, so both are set; what is read back is
// the block, the copy every C runtime in the process shares.

#include <windows.h>

#include <cstdlib>

#include "CoreUtils/Environment.h"

namespace Zentho::Core::Utils {

bool SetEnvVariable(const std::string& name, const std::string& value) {
    if (!IsUsableVariable(name, value))
        return false;
    // The runtime cannot hold an empty value and removes the variable instead; the process
    // block keeps it empty.
    const bool runtime = _putenv_s(name.c_str(), value.c_str()) == 0;
    const bool process = SetEnvironmentVariableA(name.c_str(), value.c_str()) != 0;
    return runtime && process;
}

std::optional<std::string> GetEnvVariable(const std::string& name) {
    if (name.empty() || name.find('\0') != std::string::npos)
        return std::nullopt;
    std::string value(64, '\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD length =
            GetEnvironmentVariableA(name.c_str(), &value[0], static_cast<DWORD>(value.size()));
        // 0 is both "unset" and "empty": only the error code tells them apart.
        if (length == 0)
            return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt
                                                            : std::optional<std::string>("");
        if (length < value.size()) {
            value.resize(length);
            return value;
        }
        // Too small: `length` is the size needed, terminator included. The value may grow
        // between the calls, hence the loop.
        value.resize(length);
    }
}

}  // namespace Zentho::Core::Utils
