// Reading the machine's description files: one root, and only small regular files.

#include "CoreUtils/SystemFiles.h"

#include <fcntl.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CoreUtils/FileDescriptor.h"
#include "support/SysfsTree.h"

namespace {

using Zentho::Core::Utils::FileDescriptor;
using Zentho::Core::Utils::kMaxSystemFileSize;
using Zentho::Core::Utils::ReadSystemFile;
using Zentho::Core::Utils::ReadSystemFileWord;
using Zentho::Core::Utils::SystemFileRoot;
using Zentho::Test::ScopedEnv;
using Zentho::Test::SysfsTree;

TEST(SystemFilesTest, RootComesFromTheEnvironment) {
    struct Case {
        const char* value;  // null: unset
        const char* root;
    };
    const Case cases[] = {
        {nullptr, "/"},
        {"", "/"},  // set but empty counts as unset
        {"/tmp/machine", "/tmp/machine/"},
        {"/tmp/machine/", "/tmp/machine/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        const ScopedEnv root =
            c.value ? ScopedEnv("ZENTHO_FSROOT", c.value) : ScopedEnv("ZENTHO_FSROOT");
        EXPECT_EQ(SystemFileRoot(), c.root);
    }
}

TEST(SystemFilesTest, OnlySmallRegularFilesAreRead) {
    const std::string full(kMaxSystemFileSize, 'x');
    struct Case {
        const char* name;
        std::function<void(SysfsTree&)> make;  // makes "f"
        std::optional<std::string> content;
        std::optional<std::string> word;
    };
    const Case cases[] = {
        {"an attribute", [](SysfsTree& t) { t.WriteFile("f", "0x10de\n"); }, "0x10de\n", "0x10de"},
        {"blanks around the word", [](SysfsTree& t) { t.WriteFile("f", " \t10 3\n"); }, " \t10 3\n",
         "10"},
        {"empty", [](SysfsTree& t) { t.WriteFile("f", ""); }, "", std::nullopt},
        {"exactly the limit", [&](SysfsTree& t) { t.WriteFile("f", full); }, full, full},
        {"a link to a regular file",
         [](SysfsTree& t) { t.WriteFile("g", "9\n").Symlink("f", "g"); }, "9\n", "9"},
        {"missing", [](SysfsTree&) {}, std::nullopt, std::nullopt},
        // Longer than any attribute: never read in full, whatever it holds.
        {"one byte beyond the limit", [&](SysfsTree& t) { t.WriteFile("f", full + "x"); },
         std::nullopt, std::nullopt},
        // Endless: reading it to the end would exhaust memory.
        {"a link to /dev/zero", [](SysfsTree& t) { t.Symlink("f", "/dev/zero"); }, std::nullopt,
         std::nullopt},
        {"a link to /dev/null", [](SysfsTree& t) { t.Symlink("f", "/dev/null"); }, std::nullopt,
         std::nullopt},
        // Opening it to read without care waits for a writer for ever.
        {"a FIFO", [](SysfsTree& t) { t.MakeFifo("f"); }, std::nullopt, std::nullopt},
        {"a directory", [](SysfsTree& t) { t.WriteFile("f/inside", "1"); }, std::nullopt,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SysfsTree tree;
        c.make(tree);
        const ScopedEnv root("ZENTHO_FSROOT", tree.Root());
        EXPECT_EQ(ReadSystemFile("f"), c.content);
        EXPECT_EQ(ReadSystemFileWord("f"), c.word);
    }
}

// The readers open a descriptor on every call: one left open is a leak per read.
TEST(FileDescriptorTest, ClosesWhatItOwnsWhenItGoes) {
    int fd = -1;
    {
        const FileDescriptor file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        fd = file.get();
        ASSERT_GE(fd, 0);
        EXPECT_NE(::fcntl(fd, F_GETFD), -1);
    }
    errno = 0;
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
