#pragma once
// UTF-8 text as the wide strings of the Windows API, for the client's Windows files.

#include <windows.h>

#include <string>

namespace Zentho::Proc::WindowsText {

// `text` (UTF-8) as UTF-16; empty when it is empty or not valid UTF-8.
inline std::wstring Widen(const std::string& text) {
    if (text.empty())
        return std::wstring();
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(size > 0 ? size : 0), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

// `text` (UTF-16) as UTF-8; what is no UTF-16 (a lone surrogate) becomes U+FFFD.
inline std::string Narrow(const std::wstring& text) {
    if (text.empty())
        return std::string();
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<size_t>(size > 0 ? size : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), narrow.data(),
                        size, nullptr, nullptr);
    return narrow;
}

}  // namespace Zentho::Proc::WindowsText
