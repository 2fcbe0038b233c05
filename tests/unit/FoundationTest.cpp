// The foundation stand-in: call stacks and intrusive reference counting.

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Foundation/Exception.h"
#include "Foundation/RefCounted.h"

namespace Zentho {
namespace {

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

class Counted : public RefCounted {
public:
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
        first.reset();
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_EQ(destroyed, 1);
}

}  // namespace
}  // namespace Zentho
