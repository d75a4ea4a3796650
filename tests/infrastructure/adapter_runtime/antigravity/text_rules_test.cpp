/*
 * Pins down the text rules for AntiGravity transcripts with literal inputs and results: shortening
 * a request to a title, taking the request out of its markers, finding the workspace in an info
 * text, and telling requests from injected blocks. The functions are called directly on strings,
 * with no files or shared state, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "infrastructure/adapter_runtime/antigravity/text_rules.hpp"

namespace vellumry::infrastructure::adapter_runtime::antigravity {
namespace {

struct TitleCase {
  std::string text;
  std::string title;
};

// Leading list and heading marks go and runs of whitespace become one space, including the
// ideographic and no-break spaces. A question mark or a CJK full stop then ends the title if it is
// at least the 12th character: it is the 23rd in the parser question but the 4th in "Why?". An
// ASCII full stop does not cut, as version numbers contain it. The ellipsis comes on top of the 60
// characters kept.
TEST(AntigravityTitle, FollowsTheTitleRule) {
  const std::string seventy(70, 'a');
  const std::string sixty(60, 'b');
  const TitleCase cases[] = {
      {"## Fix   the\n\nparser", "Fix the parser"},
      {"  - * # list item", "list item"},
      {seventy, std::string(60, 'a') + "\u2026"},
      {sixty, sixty},  // exactly 60: nothing was cut
      {"Can you fix the parser? It crashes.", "Can you fix the parser?"},
      {"Why? Because the parser crashes.", "Why? Because the parser crashes."},
      {"elevenchar? then more", "elevenchar? then more"},  // "?" is the 11th character
      {"elevenchars? then more", "elevenchars?"},           // "?" is the 12th character
      {"twelve chars? then more", "twelve chars?"},
      {"Version 1.2. Keep the full stop going", "Version 1.2. Keep the full stop going"},
      {"修复解析器中的这个严重错误好吗谢谢。然后继续", "修复解析器中的这个严重错误好吗谢谢。"},
      {"能不能修一下这个很长的解析错误呢？后面", "能不能修一下这个很长的解析错误呢？"},
      {"# * - \n ###", ""},
      {"\u3000ideographic\u00a0space", "ideographic space"},
  };
  for (const TitleCase& c : cases) EXPECT_EQ(make_title(c.text), c.title) << c.text;
}

TEST(AntigravityTitle, CountsCharactersNotBytes) {
  const std::string title = make_title(std::string(61, 'x'));
  EXPECT_EQ(title, std::string(60, 'x') + "\u2026");
  std::string cjk;
  // Each of these characters takes 3 bytes in UTF-8, so 61 of them are 183 bytes. A limit of 60
  // bytes would keep just 20.
  for (int i = 0; i < 61; ++i) cjk += "字";
  std::string expected;
  for (int i = 0; i < 60; ++i) expected += "字";
  EXPECT_EQ(make_title(cjk), expected + "\u2026");
}

// Both markers must be there in the right order. Otherwise the whole text is returned, trimmed but
// with the stray marker still in it.
TEST(AntigravityUserRequest, TakesTheTextBetweenTheMarkers) {
  EXPECT_EQ(extract_user_request_text("x <USER_REQUEST>\n\n  do it \n\n</USER_REQUEST> y"), "do it");
  EXPECT_EQ(extract_user_request_text("  <USER_REQUEST>\n  no end  "), "<USER_REQUEST>\n  no end");
  EXPECT_EQ(extract_user_request_text("  </USER_REQUEST> plain <USER_REQUEST> "),
            "</USER_REQUEST> plain <USER_REQUEST>");
  EXPECT_EQ(extract_user_request_text(" plain text\n"), "plain text");
}

// A line counts when its left side starts with / or ~ and an arrow follows. The left side is
// returned, so the space in "my proj" needs no decoding; lines such as "see a -> b" are passed
// over.
TEST(AntigravityWorkspace, TakesThePathOfTheFirstMappingLine) {
  EXPECT_EQ(extract_workspace_from_info("info\r\n  /home/u/my proj -> file:///home/u/my%20proj\r\n"),
            "/home/u/my proj");
  EXPECT_EQ(extract_workspace_from_info("see a -> b\n~/code -> file:///home/u/code\n/x -> y"),
            "~/code");
  EXPECT_EQ(extract_workspace_from_info("/no/arrow/here\nrelative -> x"), std::nullopt);
  EXPECT_EQ(extract_workspace_from_info(""), std::nullopt);
}

// Whitespace before the tag is ignored. The tag name has to match in full: with its last letter
// missing, the text counts as a request again.
TEST(AntigravityTitleCandidate, SkipsInjectedBlocks) {
  EXPECT_TRUE(is_title_candidate("  a request"));
  EXPECT_FALSE(is_title_candidate(" \n "));
  EXPECT_FALSE(is_title_candidate("\n<user_information>x"));
  EXPECT_FALSE(is_title_candidate("<environment_context>x"));
  EXPECT_FALSE(is_title_candidate("<permissions instructions>x"));
  EXPECT_TRUE(is_title_candidate("<environment_contex>x"));
}

}  // namespace
}  // namespace vellumry::infrastructure::adapter_runtime::antigravity
