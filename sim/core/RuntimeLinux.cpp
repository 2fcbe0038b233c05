// The fakes' shared state on Linux: environment, journal file, thread ids, the page behind
// injected segfaults, per-thread context stacks, the closing journal line.

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

#include "core/RuntimePlatform.h"

namespace GpuSim::Platform {

std::optional<std::string> Environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value)
        return std::nullopt;
    return std::string(value);
}

// Opened without blocking and written only when it is a regular file: a FIFO without a
// reader would stop the client inside a driver call, one with a reader would take its lines.
void AppendToFile(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
    if (fd < 0)
        return;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return;
    }
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n <= 0)
            break;
        data += n;
        left -= static_cast<size_t>(n);
    }
    ::close(fd);
}

long ProcessId() {
    return static_cast<long>(::getpid());
}

long ThreadId() {
    return static_cast<long>(::syscall(SYS_gettid));
}

std::string FakeLibraryPath(const char* file) {
    // gpusim's library folder is lib/ in the machine's root.
    const auto root = Environment("ZENTHO_FSROOT");
    return root && !root->empty() ? *root + "/lib/" + file : std::string();
}

bool RemoveLoadedLibrary(const std::string& path) {
    return ::unlink(path.c_str()) == 0;
}

volatile int* NoAccessPage() {
    static void* page =
        ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return static_cast<volatile int*>(page == MAP_FAILED ? nullptr : page);
}

namespace {

// Kept under a pthread key rather than in thread_local storage: LeakSanitizer misreads the
// dynamic TLS of libraries loaded with dlopen, and a client's threads may exit at any time.
pthread_key_t StackKey() {
    static const pthread_key_t key = [] {
        pthread_key_t k;
        ::pthread_key_create(
            &k, [](void* stack) { delete static_cast<std::vector<std::uint64_t>*>(stack); });
        return k;
    }();
    return key;
}

__attribute__((destructor)) void AtExit() {
    JournalAliveAtExit();
}

}  // namespace

std::vector<std::uint64_t>& ThreadContextStack() {
    auto* stack = static_cast<std::vector<std::uint64_t>*>(::pthread_getspecific(StackKey()));
    if (!stack) {
        stack = new std::vector<std::uint64_t>;
        ::pthread_setspecific(StackKey(), stack);
    }
    return *stack;
}

}  // namespace GpuSim::Platform
