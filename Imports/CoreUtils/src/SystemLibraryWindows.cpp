// System libraries by their full path in the system folder.

#include "CoreUtils/SystemLibrary.h"

#include <string>

namespace Zentho::Core::Utils {

HMODULE LoadSystemLibrary(const char* name) {
    wchar_t folder[MAX_PATH] = {};
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return nullptr;
    std::wstring path(folder, length);
    path += L'\\';
    // The names asked for are ASCII.
    for (const char* c = name; *c != '\0'; ++c)
        path += static_cast<wchar_t>(static_cast<unsigned char>(*c));
    return LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

}  // namespace Zentho::Core::Utils
