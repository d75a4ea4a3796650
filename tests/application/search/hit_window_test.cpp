#include "application/search/hit_window.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellumry::application::search {
namespace {

std::string cut(const std::string& text, const std::vector<std::string>& terms) {
  const TextWindow window = hit_text_window(text, terms);
  return text.substr(window.begin, window.end - window.begin);
}

TEST(HitTextWindow, AShortTextIsCarriedWhole) {
  const std::string text(kHitWindowBytes, 'a');
  const TextWindow window = hit_text_window(text, {"zz"});
  EXPECT_EQ(window.begin, 0U);
  EXPECT_EQ(window.end, text.size());
}

TEST(HitTextWindow, ALongTextIsCutAroundItsFirstMatch) {
  const std::string before(100000, 'a');
  const std::string text = before + "first MATCH" + std::string(100000, 'b') + "second match";
  struct Case {
    const char* name;
    std::vector<std::string> terms;
    std::size_t expected_begin;
  };
  const std::vector<Case> cases = {
      {"a term found, ASCII case folded", {"match"}, before.size() + 6 - kHitWindowLead},
      {"the earliest of several terms", {"second", "first"}, before.size() - kHitWindowLead},
      {"no term found: from the start", {"absent"}, 0},
      {"a match near the start: from the start", {"aaa"}, 0},
  };
  for (const Case& c : cases) {
    const TextWindow window = hit_text_window(text, c.terms);
    EXPECT_EQ(window.begin, c.expected_begin) << c.name;
    EXPECT_EQ(window.end - window.begin, kHitWindowBytes) << c.name;
  }
}

TEST(HitTextWindow, BothEndsFallOnCharacterBoundaries) {
  // Three-byte characters all around the match: neither end may split one.
  std::string wide;
  for (int i = 0; i < 3000; ++i) wide += "\xE6\xBC\xA2";
  const std::string text = wide + "needle" + wide;
  const std::string window = cut(text, {"needle"});
  EXPECT_NE(window.find("needle"), std::string::npos);
  EXPECT_LE(window.size(), kHitWindowBytes);
  EXPECT_EQ(window.rfind("\xE6", 0), 0U);
  EXPECT_EQ(window.size() % 3, 0U);
}

TEST(ClipHitTexts, NotesWhichTextsWereCut) {
  SearchHit hit;
  hit.body = std::string(kHitWindowBytes * 2, 'x') + " needle";
  hit.question = "short needle question";
  clip_hit_texts(hit, {"needle"});
  EXPECT_TRUE(hit.body_clipped);
  EXPECT_NE(hit.body.find("needle"), std::string::npos);
  EXPECT_FALSE(hit.question_clipped);
  EXPECT_EQ(hit.question, "short needle question");
}

}  // namespace
}  // namespace vellumry::application::search
