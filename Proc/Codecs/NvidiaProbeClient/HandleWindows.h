#pragma once
// A Windows handle closed on every way out, for the client's Windows files.

#include <windows.h>

#include <utility>

namespace Zentho::Proc {

// Owns one handle; null and INVALID_HANDLE_VALUE (what failed calls return) own nothing.
class Handle {
public:
    explicit Handle(HANDLE handle = nullptr) : m_handle(handle) {}
    ~Handle() { Close(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& other) noexcept : m_handle(std::exchange(other.m_handle, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        Close();
        m_handle = std::exchange(other.m_handle, nullptr);
        return *this;
    }

    HANDLE Get() const { return m_handle; }
    bool Valid() const { return m_handle && m_handle != INVALID_HANDLE_VALUE; }
    void Close() {
        if (Valid())
            ::CloseHandle(m_handle);
        m_handle = nullptr;
    }

private:
    HANDLE m_handle;
};

}  // namespace Zentho::Proc
