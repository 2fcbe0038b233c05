// Outside text made safe to show: where a cut text loses the character the cut broke and
// where it keeps bytes that were never a character.

#include <string>

#include <gtest/gtest.h>

#include "Proc/Codecs/NvidiaProbeClient/ProbeText.h"

namespace Zentho::Test {
namespace {

// Only a start that more bytes could have completed is the cut's doing: a byte that no
// continuation makes well-formed (a stray continuation, an overlong form, a surrogate, a
// code point past U+10FFFF) was written that way, and stays for AsText to mark.
TEST(ProbeTextTest, ACutLosesOnlyTheCharacterItBroke) {
    const struct {
        const char* name;
        std::string text;
        std::string kept;
    } cases[] = {
        {"empty", "", ""},
        {"ascii", "ab", "ab"},
        {"whole-character", "a\xE2\x82\xAC", "a\xE2\x82\xAC"},
        {"lead-alone", "a\xE2", "a"},
        {"lead-alone-only", "\xC3", ""},
        {"three-of-four", "a\xF0\x9F\x98", "a"},
        {"two-of-three", "a\xE2\x82", "a"},
        {"last-before-surrogates", "a\xED\x9F", "a"},
        {"lone-continuation", "a\x80", "a\x80"},
        {"continuations-only", "\x80\x80\x80\x80", "\x80\x80\x80\x80"},
        {"continuation-after-character", "\xC3\xA9\x80", "\xC3\xA9\x80"},
        {"overlong-two", "a\xC0", "a\xC0"},
        {"overlong-three", "a\xE0\x80", "a\xE0\x80"},
        {"overlong-four", "a\xF0\x80\x80", "a\xF0\x80\x80"},
        {"surrogate", "a\xED\xA0", "a\xED\xA0"},
        {"past-last-code-point", "a\xF4\x90", "a\xF4\x90"},
        {"no-lead", "a\xF5", "a\xF5"},
        {"invalid-byte", "a\xFF", "a\xFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Proc::WithoutCutCharacter(c.text), c.kept);
    }
}

}  // namespace
}  // namespace Zentho::Test
