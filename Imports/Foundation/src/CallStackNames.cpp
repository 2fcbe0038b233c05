// The call-stack naming module: Boost.Stacktrace's backend for the platform (libbacktrace
// on Linux, the debugger engine on Windows), kept out of the foundation library so that a
// process loads it, and what it needs, only when it writes a stack.

#include <algorithm>
#include <cstring>
#include <string>

#include <boost/stacktrace/frame.hpp>

#include "CallStackNames.h"

#if defined(_WIN32)
#define ZENTHO_NAMES_EXPORT __declspec(dllexport)
#else
#define ZENTHO_NAMES_EXPORT __attribute__((visibility("default")))
#endif

namespace {

void Copy(const std::string& text, char* to, size_t capacity) {
    if (capacity == 0)
        return;
    const size_t length = std::min(text.size(), capacity - 1);
    std::memcpy(to, text.data(), length);
    to[length] = '\0';
}

}  // namespace

extern "C" ZENTHO_NAMES_EXPORT void ZenthoNameFrame(const void* address, char* name,
                                                    size_t nameCapacity, char* file,
                                                    size_t fileCapacity, unsigned* line) {
    Copy(std::string(), name, nameCapacity);
    Copy(std::string(), file, fileCapacity);
    *line = 0;
    try {
        const boost::stacktrace::frame frame(address);
        Copy(frame.name(), name, nameCapacity);
        const std::string source = frame.source_file();
        if (!source.empty()) {
            Copy(source, file, fileCapacity);
            *line = static_cast<unsigned>(frame.source_line());
        }
    } catch (...) {
        // Out of memory: the frame goes unnamed.
    }
}
