// The foundation stand-in: call stacks and intrusive reference counting.

#include <link.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Foundation/CallStack.h"
#include "Foundation/Exception.h"
#include "Foundation/RefCounted.h"

namespace Zentho {
namespace {

// Not inlined, so that the function keeps its own name in the stack, where the tests look for it.
__attribute__((noinline)) std::string StackOfANamedCaller() {
    return GetCallStack();
}

TEST(Foundation, CallStackNamesTheCallerOnOneLine) {
    const std::string stack = StackOfANamedCaller();
    EXPECT_THAT(stack, ::testing::StartsWith("#0 "));
    EXPECT_THAT(stack, ::testing::HasSubstr("StackOfANamedCaller"));
    EXPECT_THAT(stack, ::testing::HasSubstr("; #1 "));
    // The stack goes into a single log record, which must stay a single line.
    EXPECT_EQ(stack.find('\n'), std::string::npos);
}

__attribute__((noinline)) std::string StackAtDepth(int depth) {
    // The addition after the call keeps it from becoming a jump.
    return depth == 0 ? GetCallStack() : StackAtDepth(depth - 1) + "";
}

TEST(Foundation, ADeepStackIsCutToTheCap) {
    // Depth 100 enters StackAtDepth 101 times, so the test needs a cap below that to mean
    // anything.
    const std::string stack = StackAtDepth(100);
    EXPECT_THAT(stack, ::testing::HasSubstr("StackAtDepth"));
    // Frames are numbered from 0, so with a cap of N the last is N - 1 and N must be absent. The
    // blank after the number keeps "#6" from matching "#64".
    EXPECT_THAT(stack, ::testing::HasSubstr("; #" + std::to_string(kMaxCallStackFrames - 1) + " "));
    EXPECT_THAT(
        stack,
        ::testing::Not(::testing::HasSubstr("; #" + std::to_string(kMaxCallStackFrames) + " ")));
}

TEST(Foundation, AnAddressIsWrittenAsItsModuleAndOffset) {
    const void* here = reinterpret_cast<const void*>(&StackOfANamedCaller);
    EXPECT_THAT(ModuleAndOffset(here), ::testing::StartsWith("FoundationTest+0x"));
    // An address in another shared library must name that library, not the program.
    EXPECT_THAT(ModuleAndOffset(reinterpret_cast<const void*>(&GetCallStack)),
                ::testing::StartsWith("libzentho_foundation.so.1+0x"));
    // Null lies in no module, so the text is empty rather than a made-up offset.
    EXPECT_EQ(ModuleAndOffset(nullptr), "");
    EXPECT_THAT(FormatCallStack({here}),
                ::testing::MatchesRegex("#0 0x[0-9a-f]+ .*StackOfANamedCaller.*"));
    EXPECT_EQ(FormatCallStack({}), "");
}

// Searches the modules now loaded in this process. The name is matched as a part of the path, so
// directory and version suffix do not matter.
bool Loaded(const char* name) {
    struct Search {
        const char* name;
        bool found;
    } search{name, false};
    // A C callback cannot carry captures, so the search state travels through the data pointer.
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            if (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, s->name) != nullptr)
                s->found = true;
            // Zero lets the walk go on; any other value would end it.
            return 0;
        },
        &search);
    return search.found;
}

// A process that never writes a stack never loads the backend that names its frames.
TEST(FoundationDeathTest, TheNamingBackendIsLoadedWhenTheFirstStackIsWritten) {
    // This style runs the test program afresh for the child. A plain fork would inherit a backend
    // already loaded by earlier tests, and the first check would fail. Exit codes 1, 2 and 3 tell
    // which step went wrong: loaded too early, caller not named, or not loaded afterwards.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (Loaded("libzentho_callstack_names") || Loaded("libboost_stacktrace"))
                std::exit(1);
            if (GetCallStack().find("TestBody") == std::string::npos)
                std::exit(2);
            std::exit(Loaded("libzentho_callstack_names") ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

class Counted : public RefCounted {
public:
    // Keeps a reference to the counter, which must therefore outlive the object.
    explicit Counted(int& destroyed) : m_destroyed(destroyed) {}
    ~Counted() override { ++m_destroyed; }

private:
    int& m_destroyed;
};

TEST(Foundation, LastReferenceDeletesTheObject) {
    int destroyed = 0;
    {
        boost::intrusive_ptr<Counted> first(new Counted(destroyed));
        boost::intrusive_ptr<Counted> second = first;
        // `second` still holds a reference, so the object must survive this; leaving the scope
        // drops the last one and must delete it exactly once.
        first.reset();
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_EQ(destroyed, 1);
}

}  // namespace
}  // namespace Zentho
