// The call stack on Windows: frames taken with RtlCaptureStackBackTrace, each written with
// the module it lies in and its offset there (a driver ships without symbols, and support
// staff resolve those later), and named where symbols are at hand by Boost.Stacktrace's
// debugger-engine backend. That backend lives in a module of its own beside this library
// (zentho_callstack_names.dll, CallStackNames.cpp), loaded by its full path the first time
// a stack is written: dbgeng.dll is then no import of this library, and a host that never
// writes a stack never loads it. The engine looks for symbols on a server only when
// _NT_SYMBOL_PATH names one.

#include <windows.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "CallStackNames.h"
#include "Foundation/CallStack.h"
#include "Foundation/Exception.h"

namespace Zentho {
namespace {

constexpr wchar_t kNamesModule[] = L"zentho_callstack_names.dll";

HMODULE ModuleOf(const void* address) {
    HMODULE module = nullptr;
    // A null address would be taken as the program's own module.
    if (address == nullptr)
        return nullptr;
    GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        static_cast<LPCWSTR>(address), &module);
    return module;
}

// The naming module's entry point, loaded once; null when it cannot be loaded.
ZenthoNameFrameFn NameFrameFunction() {
    static const ZenthoNameFrameFn function = []() -> ZenthoNameFrameFn {
        const HMODULE self = ModuleOf(reinterpret_cast<const void*>(&NameFrameFunction));
        wchar_t path[MAX_PATH] = {};
        const DWORD length = GetModuleFileNameW(self, path, MAX_PATH);
        if (self == nullptr || length == 0 || length >= MAX_PATH)
            return nullptr;
        // By its full path beside this library, never through the search path; and what it
        // imports (the debugger engine, the C++ runtime) from that folder or System32 only,
        // never the current directory or PATH, whatever the host's own search order.
        std::wstring modulePath(path, length);
        modulePath.erase(modulePath.find_last_of(L"\\/") + 1);
        modulePath += kNamesModule;
        const HMODULE names =
            LoadLibraryExW(modulePath.c_str(), nullptr,
                           LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (names == nullptr)
            return nullptr;
        return reinterpret_cast<ZenthoNameFrameFn>(
            reinterpret_cast<void*>(GetProcAddress(names, kZenthoNameFrameSymbol)));
    }();
    return function;
}

}  // namespace

std::string ModuleAndOffset(const void* address) {
    const HMODULE module = ModuleOf(address);
    if (module == nullptr)
        return std::string();
    char path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameA(module, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return std::string();
    const std::string file(path, length);
    const std::size_t slash = file.find_last_of("\\/");
    std::ostringstream text;
    text << (slash == std::string::npos ? file : file.substr(slash + 1)) << "+0x" << std::hex
         << (reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(module));
    return text.str();
}

std::string FormatCallStack(const std::vector<const void*>& frames) {
    const ZenthoNameFrameFn nameFrame = frames.empty() ? nullptr : NameFrameFunction();
    std::ostringstream text;
    for (std::size_t index = 0; index < frames.size() && index < kMaxCallStackFrames; ++index) {
        const void* const address = frames[index];
        // One line for the whole stack: it usually ends up in a single log record.
        if (index > 0)
            text << "; ";
        text << '#' << index << " 0x" << std::hex << reinterpret_cast<std::uintptr_t>(address)
             << std::dec;
        char name[512] = {};
        char file[512] = {};
        unsigned line = 0;
        if (nameFrame != nullptr)
            nameFrame(address, name, sizeof(name), file, sizeof(file), &line);
        const std::string where = name[0] != '\0' ? std::string(name) : ModuleAndOffset(address);
        if (!where.empty())
            text << ' ' << where;
        if (file[0] != '\0')
            text << " at " << file << ':' << line;
    }
    return text.str();
}

std::string GetCallStack() {
    void* raw[kMaxCallStackFrames + 1] = {};
    const USHORT count =
        RtlCaptureStackBackTrace(0, static_cast<DWORD>(kMaxCallStackFrames + 1), raw, nullptr);
    // The innermost frames are this function's, in this library; how many depends on the
    // compiler's inlining, so they are told by their module.
    const HMODULE self = ModuleOf(reinterpret_cast<const void*>(&GetCallStack));
    USHORT first = 0;
    while (first < count && self != nullptr && ModuleOf(raw[first]) == self) ++first;
    std::vector<const void*> frames(raw + first, raw + count);
    return FormatCallStack(frames);
}

}  // namespace Zentho
