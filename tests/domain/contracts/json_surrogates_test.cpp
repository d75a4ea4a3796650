/*
 * Checks two helpers that work on raw JSON text: one replaces lone surrogate escapes, the other
 * finds the text of a top-level member. Both leave the rest of the text as it was written.
 */
#include "domain/contracts/json_surrogates.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vellumry::domain::contracts {
namespace {

TEST(JsonSurrogatesTest, LoneEscapesBecomeReplacementEscapesOfTheSameLength) {
  const struct {
    std::string name;
    std::string text;
    std::string repaired;
  } cases[] = {
      {"high_alone", R"(["\ud83d"])", R"(["\ufffd"])"},
      {"low_alone", R"(["a\uDC00b"])", R"(["a\ufffdb"])"},
      {"pair_kept", R"(["\ud83d\ude00"])", R"(["\ud83d\ude00"])"},
      {"two_highs", R"(["\ud83d\ud83d\ude00"])", R"(["\ufffd\ud83d\ude00"])"},
      {"escaped_backslash_is_no_escape", R"(["\\ud83d"])", R"(["\\ud83d"])"},
      {"keys_are_strings_too", R"({"k\ud800":1})", R"({"k\ufffd":1})"},
      {"ordinary_escapes", R"(["\n\u0041\""])", R"(["\n\u0041\""])"},
  };
  for (const auto& c : cases) {
    const std::string repaired = with_lone_surrogates_replaced(c.text);
    EXPECT_EQ(repaired, c.repaired) << c.name;
    EXPECT_EQ(repaired.size(), c.text.size()) << c.name;
  }
}

// The result keeps inner spacing and even a lone surrogate escape, without the blanks around the
// value. A repeated key yields its last value, [2], and a non-object, trailing text or cut-off
// input yields nothing.
TEST(JsonSurrogatesTest, MemberTextIsTheValueAsItStands) {
  const std::string text = R"( {"command" : "search", "args" : {"query":{"text":"\ud83d x"}} , "n":1} )";
  EXPECT_EQ(member_text(text, "args"), std::optional<std::string_view>(R"({"query":{"text":"\ud83d x"}})"));
  EXPECT_EQ(member_text(text, "command"), std::optional<std::string_view>(R"("search")"));
  EXPECT_EQ(member_text(text, "missing"), std::nullopt);
  EXPECT_EQ(member_text(R"({"a":1,"a":[2]})", "a"), std::optional<std::string_view>("[2]"));
  EXPECT_EQ(member_text(R"(["args"])", "args"), std::nullopt);
  EXPECT_EQ(member_text(R"({"args":1} trailing)", "args"), std::nullopt);
  EXPECT_EQ(member_text(R"({"args":)", "args"), std::nullopt);
}

}  // namespace
}  // namespace vellumry::domain::contracts
