// The streamed log's descriptor on Windows: the value of a handle the parent placed in this
// process (Windows passes no numbered descriptors but the standard three).

#include "LogStream.h"

#include <windows.h>

#include <cstdint>

namespace Zentho::Nvprobe {

namespace {
HANDLE AsHandle(long descriptor) {
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(descriptor));
}
}  // namespace

bool IsWritableDescriptor(long descriptor) {
    DWORD flags = 0;
    return descriptor > 0 && GetHandleInformation(AsHandle(descriptor), &flags) &&
           GetFileType(AsHandle(descriptor)) != FILE_TYPE_UNKNOWN;
}

bool WritesToStdout(long descriptor) {
    return AsHandle(descriptor) == GetStdHandle(STD_OUTPUT_HANDLE);
}

bool WriteWhole(long descriptor, const std::string& line, std::string& error) {
    size_t written = 0;
    while (written < line.size()) {
        DWORD n = 0;
        if (!WriteFile(AsHandle(descriptor), line.data() + written,
                       static_cast<DWORD>(line.size() - written), &n, nullptr) ||
            n == 0) {
            error = "error " + std::to_string(GetLastError());
            return false;
        }
        written += n;
    }
    return true;
}

}  // namespace Zentho::Nvprobe
