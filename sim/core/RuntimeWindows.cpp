// The fakes' shared state on Windows: environment, journal file, thread ids, the page behind
// injected access violations, per-thread context stacks, the closing journal line.

#include <windows.h>

#include "core/RuntimePlatform.h"

namespace GpuSim::Platform {
namespace {

DWORD g_stackSlot = TLS_OUT_OF_INDEXES;

void FreeThreadStack() {
    if (g_stackSlot == TLS_OUT_OF_INDEXES)
        return;
    delete static_cast<std::vector<std::uint64_t>*>(::TlsGetValue(g_stackSlot));
    ::TlsSetValue(g_stackSlot, nullptr);
}

}  // namespace

std::optional<std::string> Environment(const char* name) {
    std::string value(256, '\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD n =
            ::GetEnvironmentVariableA(name, value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND)
                return std::nullopt;
            return std::string();
        }
        if (n < value.size()) {
            value.resize(n);
            return value;
        }
        value.resize(n);  // n counts the terminator when the buffer was too small
    }
}

void AppendToFile(const std::string& path, const std::string& text) {
    // Append-only access: every write lands at the end, whoever else writes the file.
    HANDLE file = ::CreateFileA(path.c_str(), FILE_APPEND_DATA,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    // A file only: a pipe or a device would take the lines or stop the client.
    if (::GetFileType(file) != FILE_TYPE_DISK) {
        ::CloseHandle(file);
        return;
    }
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        DWORD written = 0;
        if (!::WriteFile(file, data, static_cast<DWORD>(left), &written, nullptr) || written == 0)
            break;
        data += written;
        left -= written;
    }
    ::CloseHandle(file);
}

long ProcessId() {
    return static_cast<long>(::GetCurrentProcessId());
}

long ThreadId() {
    return static_cast<long>(::GetCurrentThreadId());
}

std::string FakeLibraryPath(const char* file) {
    // gpusim installs the fakes into the Wine prefix's system32.
    char dir[MAX_PATH];
    const UINT n = ::GetSystemDirectoryA(dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return std::string();
    return std::string(dir, n) + "\\" + file;
}

// A loaded DLL cannot be deleted, but it can be renamed: the name the loaders ask for is
// then free.
bool RemoveLoadedLibrary(const std::string& path) {
    const std::string aside = path + ".vanished";
    return ::MoveFileExA(path.c_str(), aside.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

volatile int* NoAccessPage() {
    static void* page = ::VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
    return static_cast<volatile int*>(page);
}

std::vector<std::uint64_t>& ThreadContextStack() {
    auto* stack = static_cast<std::vector<std::uint64_t>*>(::TlsGetValue(g_stackSlot));
    if (!stack) {
        stack = new std::vector<std::uint64_t>;
        ::TlsSetValue(g_stackSlot, stack);
    }
    return *stack;
}

}  // namespace GpuSim::Platform

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    using namespace GpuSim::Platform;
    switch (reason) {
        case DLL_PROCESS_ATTACH: {
            // Never unloaded: contexts and sessions must outlive a client unloading and
            // reloading one driver library.
            HMODULE self = nullptr;
            ::GetModuleHandleExW(
                GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                reinterpret_cast<LPCWSTR>(&DllMain), &self);
            g_stackSlot = ::TlsAlloc();
            return g_stackSlot != TLS_OUT_OF_INDEXES;
        }
        case DLL_THREAD_DETACH:
            FreeThreadStack();
            break;
        case DLL_PROCESS_DETACH:
            // Pinned, so this is the end of the process (`reserved` is then non-null).
            if (reserved)
                GpuSim::JournalAliveAtExit();
            break;
        default:
            break;
    }
    (void)instance;
    return TRUE;
}
