// Reading profile files on Windows.

#include <windows.h>

#include "core/ProfileFile.h"
#include "core/ProfileFilePlatform.h"

namespace GpuSim::Platform {
namespace {

[[noreturn]] void Fail(const std::string& file, const std::string& what) {
    throw ProfileError(file + ": (file): " + what);
}

std::string SystemMessage(DWORD error) {
    char text[256] = {};
    ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                     text, sizeof text, nullptr);
    std::string message = text;
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == '.' || message.back() == ' ')) {
        message.pop_back();
    }
    return message.empty() ? "error " + std::to_string(error) : message;
}

}  // namespace

std::string ReadRegularFile(const std::string& path, std::size_t limit) {
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        Fail(path, "expected a regular file, got a directory");
    HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        Fail(path, "expected a readable file: " + SystemMessage(::GetLastError()));
    if (::GetFileType(file) != FILE_TYPE_DISK) {
        ::CloseHandle(file);
        Fail(path, "expected a regular file, got a device or a pipe");
    }
    LARGE_INTEGER size = {};
    if (::GetFileSizeEx(file, &size) && static_cast<unsigned long long>(size.QuadPart) > limit) {
        ::CloseHandle(file);
        Fail(path, TooLarge(limit));
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(file, buffer, sizeof buffer, &n, nullptr)) {
            const DWORD error = ::GetLastError();
            ::CloseHandle(file);
            Fail(path, "expected a readable file: " + SystemMessage(error));
        }
        if (n == 0)
            break;
        if (text.size() + n > limit) {  // it grew while being read
            ::CloseHandle(file);
            Fail(path, TooLarge(limit));
        }
        text.append(buffer, n);
    }
    ::CloseHandle(file);
    return text;
}

std::string RealPath(const std::string& path) {
    char buffer[MAX_PATH];
    const DWORD n = ::GetFullPathNameA(path.c_str(), sizeof buffer, buffer, nullptr);
    return n > 0 && n < sizeof buffer ? std::string(buffer) : path;
}

}  // namespace GpuSim::Platform
