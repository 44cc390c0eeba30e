/*
 * Exercises Regex on several cases: whole-text and prefix matching, backtracking into
 * alternatives, the inline (?i) flag, invalid patterns, and text holding NUL bytes.
 */
#include "regex/regex.h"

#include <gtest/gtest.h>

namespace quilo {
namespace {

TEST(Regex, WholeAndPrefixMatch) {
    Regex digits("[0-9]+");
    EXPECT_TRUE(digits.FullMatch("12345"));
    EXPECT_FALSE(digits.FullMatch("123a"));
    // PrefixMatch yields the length matched at the start, here 3 for "123".
    EXPECT_EQ(digits.PrefixMatch("123a"), 3u);
    EXPECT_FALSE(digits.PrefixMatch("a123").has_value());
}

TEST(Regex, AlternationMustCoverTheWholeTextInFullMatch) {
    // Whole matching backtracks into the longer alternative.
    Regex alt("ab|abc");
    EXPECT_TRUE(alt.FullMatch("abc"));
    // The prefix match takes the first alternative that fits, "ab", giving 2 rather than the
    // longer 3.
    EXPECT_EQ(alt.PrefixMatch("abcd"), 2u);
}

TEST(Regex, InlineCaseInsensitiveGroup) {
    Regex hex("0x(?i)[0-9a-f]+");
    EXPECT_TRUE(hex.FullMatch("0x0a0B"));
    // The flag covers only what follows it, so an upper-case X fails.
    EXPECT_FALSE(hex.FullMatch("0X0a"));  // the flag starts after "0x"
    Regex counted("(?i)pxe{2,3}");
    EXPECT_TRUE(counted.FullMatch("PXEE"));
    EXPECT_FALSE(counted.FullMatch("PXE"));
}

TEST(Regex, BadPatternMatchesNothing) {
    Regex bad("([0-9");
    EXPECT_FALSE(bad.valid());
    EXPECT_FALSE(bad.error().empty());
    EXPECT_FALSE(bad.FullMatch("1"));
    EXPECT_FALSE(bad.PrefixMatch("1").has_value());
}

TEST(Regex, MatchesBinaryText) {
    // The explicit length keeps the embedded NUL, which a plain C string would cut off.
    std::string text("a\0b", 3);
    EXPECT_TRUE(Regex("a[\\x00]b").FullMatch(text));
}

}  // namespace
}  // namespace quilo
