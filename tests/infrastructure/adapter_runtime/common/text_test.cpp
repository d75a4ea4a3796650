/*
 * Checks the text helpers against literal UTF-8: which scalars are white space, how trimming,
 * splitting and collapsing treat them, how text is cut by scalar count, and how malformed bytes
 * are handled. Malformed bytes count as content for the white space helpers, make scalar_values
 * return nothing, and become U+FFFD in the lossy functions. Where one helper can be expressed
 * through others, the test computes both and compares them.
 */
#include "infrastructure/adapter_runtime/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellumry::infrastructure::adapter_runtime {
namespace {

// Every White_Space scalar, and the look-alikes that are not white space.
TEST(UnicodeWhiteSpace, MatchesTheWhiteSpaceProperty) {
  // The run 0x2000 to 0x200A is sampled at both ends and once inside.
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005,
                     0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(is_unicode_white_space(c)) << static_cast<unsigned>(c);
  }
  // Several of these sit right beside a white space value (0x08 and 0x0E around 0x09 to 0x0D,
  // 0x200B after 0x200A), so a range bound off by one fails here.
  for (char32_t c : {0x08, 0x0E, 0x1F, 0x21, 0x84, 0x180E, 0x200B, 0x2060, 0xFEFF, 0x3001}) {
    EXPECT_FALSE(is_unicode_white_space(c)) << static_cast<unsigned>(c);
  }
}

TEST(UnicodeWhiteSpace, TrimsAsciiAndNonAsciiSpaceOnBothEnds) {
  EXPECT_EQ(trim_white_space(" \t\n\v\f\r abc \r\n"), "abc");
  // Trimming must remove whole sequences: U+3000 and U+2028 take three bytes, U+00A0 and U+0085
  // two.
  EXPECT_EQ(trim_white_space("\u3000\u00A0a b\u2028\u0085"), "a b");
  EXPECT_EQ(trim_leading_white_space("\u2003 x "), "x ");
  EXPECT_EQ(trim_trailing_white_space(" x\u205F"), " x");
  EXPECT_EQ(trim_white_space("\u200Bx\u200B"), "\u200Bx\u200B");  // zero-width space is content
  EXPECT_EQ(trim_white_space(" \u3000 "), "");
  EXPECT_TRUE(is_blank("\t\u00A0 "));
  EXPECT_FALSE(is_blank(" . "));
}

TEST(UnicodeWhiteSpace, InvalidBytesAreContentNotSpace) {
  // A stray continuation byte before U+00A0's bytes, and a truncated three-byte sequence.
  EXPECT_EQ(trim_white_space("\x80\xC2\xA0"), "\x80");
  // E2 80 could begin U+2028, but an ASCII space follows instead of a third byte, so only the
  // spaces go.
  EXPECT_EQ(trim_white_space(" \xE2\x80 "), "\xE2\x80");
  EXPECT_EQ(split_white_space("a\xE2\x80 b"), (std::vector<std::string_view>{"a\xE2\x80", "b"}));
}

TEST(UnicodeWhiteSpace, SplitsAndCollapsesRuns) {
  EXPECT_EQ(split_white_space("  one\t\ttwo\n\u3000three  "),
            (std::vector<std::string_view>{"one", "two", "three"}));
  EXPECT_TRUE(split_white_space(" \n ").empty());
  EXPECT_EQ(collapse_white_space("  Fix   the\nbug\u00A0now "), "Fix the bug now");
  EXPECT_EQ(collapse_white_space(""), "");
}

TEST(CollapsedPrefix, CutsTheCollapsedTextByScalarValues) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
    bool truncated;
  };
  // The limit applies after collapsing: "  a  b  " has eight characters but collapses to three, so
  // a limit of 3 cuts nothing and truncated stays false.
  const std::vector<Case> cases = {
      {"  a  b  ", 3, "a b", false},
      {"abcd", 4, "abcd", false},
      {"abcde", 4, "abcd", true},
      {"abc def", 4, "abc ", true},  // the space is the fourth value of "abc def"
      {"abc def", 3, "abc", true},
      {"\u4F60\u597D \u4E16\u754C", 4, "\u4F60\u597D \u4E16", true},
      {"\u4F60\u597D", 2, "\u4F60\u597D", false},
      {"   ", 5, "", false},
  };
  for (const Case& c : cases) {
    const CollapsedPrefix prefix = collapse_white_space_prefix(c.text, c.max);
    EXPECT_EQ(prefix.text, c.expected) << c.text;
    EXPECT_EQ(prefix.truncated, c.truncated) << c.text;
    // Collapsing everything and then cutting must give the same text and flag as the prefix
    // function.
    const std::string full = collapse_white_space(c.text);
    EXPECT_EQ(prefix.text, std::string(first_scalar_values(full, c.max))) << c.text;
    EXPECT_EQ(prefix.truncated, scalar_value_count(full) > c.max) << c.text;
  }
}

TEST(ScalarValues, CountsAndCutsWholeScalars) {
  EXPECT_EQ(scalar_value_count(""), 0u);
  EXPECT_EQ(scalar_value_count("a\u00E9\u4E2D\U0001F600"), 4u);
  EXPECT_EQ(scalar_value_count("\xFF\xC3"), 2u);  // invalid bytes count one each
  EXPECT_EQ(first_scalar_values("a\u00E9\u4E2D\U0001F600", 3), "a\u00E9\u4E2D");
  EXPECT_EQ(first_scalar_values("\U0001F600x", 1), "\U0001F600");
  EXPECT_EQ(first_scalar_values("ab", 5), "ab");
  EXPECT_EQ(first_scalar_values("ab", 0), "");
  EXPECT_EQ(scalar_values("a\u00E9\u4E2D\U0001F600"), std::u32string(U"a\u00E9\u4E2D\U0001F600"));
  // Empty text is valid and gives an empty string, whereas a malformed sequence gives nullopt.
  EXPECT_EQ(scalar_values(""), std::u32string());
  EXPECT_EQ(scalar_values("a\xC3"), std::nullopt);       // truncated
  EXPECT_EQ(scalar_values("\xED\xA0\x80"), std::nullopt);  // a surrogate
}

TEST(LossyUtf8, ReplacesEachMaximalInvalidSubsequence) {
  struct Case {
    std::string bytes;
    std::string expected;
  };
  const std::string r = "\uFFFD";
  // Literals are split after some hex escapes because b and A are hex digits and would be read as
  // part of the escape.
  const std::vector<Case> cases = {
      {"plain \u00E9\U0001F600", "plain \u00E9\U0001F600"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r},                   // truncated sequence: one replacement
      {"\xE2\x82" "A", r + "A"},
      {"\xC0\xAF", r + r},               // overlong lead bytes are invalid one by one
      {"\xED\xA0\x80", r + r + r},       // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF0\x9F\x98", r},
  };
  for (const Case& c : cases) EXPECT_EQ(lossy_utf8(c.bytes), c.expected);
}

TEST(LossyUtf8, PathTextKeepsSeparators) {
  EXPECT_EQ(lossy_path_text(std::filesystem::path("demo/abc.jsonl")), "demo/abc.jsonl");
  EXPECT_EQ(lossy_path_text(std::filesystem::path("d\xFFo/x.jsonl")), "d\uFFFDo/x.jsonl");
}

}  // namespace
}  // namespace vellumry::infrastructure::adapter_runtime
