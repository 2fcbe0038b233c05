#pragma once
// Linux only: a file descriptor closed on every way out of the scope that opened it.

namespace Zentho::Core::Utils {

class FileDescriptor {
public:
    // Owns `fd`; a negative value (a failed open) owns nothing.
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor();
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

}  // namespace Zentho::Core::Utils
