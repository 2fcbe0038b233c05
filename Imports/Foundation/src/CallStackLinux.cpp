// The call stack on Linux: frames taken with glibc's backtrace(), named by Boost.Stacktrace
// over libbacktrace, which reads the names, files and lines from the binaries' debug
// information. That naming lives in a module of its own, in this library's private folder
// (zentho/libzentho_callstack_names.so beside it, CallStackNames.cpp), loaded the first
// time a stack is written: most processes never write one, and need not load
// libbacktrace's backend at start. Without the module a frame is named from the dynamic
// symbol table.

#include <dlfcn.h>
#include <execinfo.h>

#include <cstdint>
#include <sstream>

#include <boost/core/demangle.hpp>

#include "CallStackNames.h"
#include "Foundation/CallStack.h"
#include "Foundation/Exception.h"

namespace Zentho {
namespace {

constexpr char kNamesModule[] = "zentho/libzentho_callstack_names.so";

// The naming module's entry point, loaded once; null when it cannot be loaded.
ZenthoNameFrameFn NameFrameFunction() {
    static const ZenthoNameFrameFn function = []() -> ZenthoNameFrameFn {
        Dl_info self = {};
        if (dladdr(reinterpret_cast<void*>(&NameFrameFunction), &self) == 0 ||
            self.dli_fname == nullptr) {
            return nullptr;
        }
        // By its path from this library's own, never through the search path.
        const std::string path = self.dli_fname;
        const std::size_t slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? "./" : path.substr(0, slash + 1);
        void* module = dlopen((folder + kNamesModule).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr)
            return nullptr;
        return reinterpret_cast<ZenthoNameFrameFn>(dlsym(module, kZenthoNameFrameSymbol));
    }();
    return function;
}

struct FrameName {
    std::string name;
    std::string file;
    unsigned line = 0;
};

FrameName NameOf(const void* address) {
    FrameName frame;
    if (const ZenthoNameFrameFn nameFrame = NameFrameFunction()) {
        char name[512] = {};
        char file[512] = {};
        nameFrame(address, name, sizeof(name), file, sizeof(file), &frame.line);
        frame.name = name;
        frame.file = file;
        return frame;
    }
    Dl_info info = {};
    if (dladdr(address, &info) != 0 && info.dli_sname != nullptr)
        frame.name = boost::core::demangle(info.dli_sname);
    return frame;
}

}  // namespace

std::string ModuleAndOffset(const void* address) {
    Dl_info info = {};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == '\0')
        return std::string();
    const std::string path = info.dli_fname;
    std::ostringstream text;
    text << path.substr(path.rfind('/') + 1) << "+0x" << std::hex
         << (reinterpret_cast<std::uintptr_t>(address) -
             reinterpret_cast<std::uintptr_t>(info.dli_fbase));
    return text.str();
}

std::string FormatCallStack(const std::vector<const void*>& frames) {
    std::ostringstream text;
    for (std::size_t index = 0; index < frames.size() && index < kMaxCallStackFrames; ++index) {
        // One line for the whole stack: it usually ends up in a single log record.
        if (index > 0)
            text << "; ";
        text << '#' << index << " 0x" << std::hex << reinterpret_cast<std::uintptr_t>(frames[index])
             << std::dec;
        const FrameName frame = NameOf(frames[index]);
        if (!frame.name.empty())
            text << ' ' << frame.name;
        if (!frame.file.empty())
            text << " at " << frame.file << ':' << frame.line;
    }
    return text.str();
}

std::string GetCallStack() {
    void* raw[kMaxCallStackFrames + 1];
    const int count = backtrace(raw, static_cast<int>(kMaxCallStackFrames + 1));
    // Without this function's own frame.
    std::vector<const void*> frames;
    for (int i = 1; i < count; ++i) frames.push_back(raw[i]);
    return FormatCallStack(frames);
}

}  // namespace Zentho
