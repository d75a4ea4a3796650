/*
 * Checks that a long text is cut to a window of at most kHitWindowBytes around the earliest match
 * of its search terms, while a short one stays whole. hit_text_window takes the text, the terms
 * and a folding, and answers byte offsets into the unfolded text, with end exclusive. The tests
 * work out the expected begin from where they placed the match: kHitWindowLead bytes before it,
 * moved back to a character start where needed, or 0 when nothing matches. clip_hit_texts changes
 * the texts of a SearchHit in place and flags those it cut.
 */
#include "application/search/hit_window.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellumry::application::search {
namespace {

constexpr auto kAscii = TermFolding::AsciiLetters;
constexpr auto kIndex = TermFolding::IndexCase;

std::string cut(const std::string& text, const std::vector<std::string>& terms, TermFolding folding = kAscii) {
  const TextWindow window = hit_text_window(text, terms, folding);
  return text.substr(window.begin, window.end - window.begin);
}

TEST(HitTextWindow, AShortTextIsCarriedWhole) {
  // Exactly at the limit: kHitWindowBytes bytes still fit one window, even with the term absent.
  const std::string text(kHitWindowBytes, 'a');
  const TextWindow window = hit_text_window(text, {"zz"}, kAscii);
  EXPECT_EQ(window.begin, 0U);
  EXPECT_EQ(window.end, text.size());
}

TEST(HitTextWindow, ALongTextIsCutAroundItsFirstMatch) {
  // "first " takes six bytes, so MATCH begins at 100006, while "second" comes only at 200011. The
  // term "aaa" matches at 0, where subtracting the lead from an unsigned offset would wrap, so
  // begin has to stop at 0.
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
    for (const TermFolding folding : {kAscii, kIndex}) {
      const TextWindow window = hit_text_window(text, c.terms, folding);
      EXPECT_EQ(window.begin, c.expected_begin) << c.name;
      // The width is full even when begin is 0: lead that is not used before the match goes to the
      // text after it.
      EXPECT_EQ(window.end - window.begin, kHitWindowBytes) << c.name;
    }
  }
}

TEST(HitTextWindow, BothEndsFallOnCharacterBoundaries) {
  // Three-byte characters all around the match: neither end may split one.
  std::string wide;
  for (int i = 0; i < 3000; ++i) wide += "\xE6\xBC\xA2";
  const std::string text = wide + "needle" + wide;
  const std::string window = cut(text, {"needle"}, kIndex);
  EXPECT_NE(window.find("needle"), std::string::npos);
  EXPECT_LE(window.size(), kHitWindowBytes);
  // rfind with position 0 tests the prefix only, so this asks whether the window opens on the
  // first byte of a character.
  EXPECT_EQ(window.rfind("\xE6", 0), 0U);
  // "needle" has six bytes and each character around it three, so whole characters add up to a
  // multiple of 3. As the start is already checked, a remainder would mean a character split at
  // the end.
  EXPECT_EQ(window.size() % 3, 0U);
}

// The full-text index folds case in every script, so its hits are located by the same folding;
// the two-character path compares as lower() does, ASCII letters alone.
TEST(HitTextWindow, FindsTheMatchAsTheSearchThatFoundItFolds) {
  const std::string latin(5000, 'a');
  std::string wide;  // 5 KB of three-byte characters, none of them a match
  for (int i = 0; i < 1700; ++i) wide += "\u6F22";
  struct Case {
    const char* name;
    std::string stored;  // placed after the filler, and again, ASCII-folded, further on
    std::vector<std::string> terms;
    TermFolding folding;
    bool found;  // at the first place; else only where the term stands as typed
  };
  // Some pairs differ in byte length: the Kelvin sign takes three bytes in UTF-8 and "K" one, so
  // the length of a term does not tell how long its match is in the stored text.
  const std::vector<Case> cases = {
      {"accented capitals, lower-case term", "\u00C9COLEZ\u00C9PHYR", {"\u00E9colez\u00E9phyr"}, kIndex, true},
      {"accented lower case, capital term", "\u00E9colez\u00E9phyr", {"\u00C9COLEZ\u00C9PHYR"}, kIndex, true},
      {"capital sigma and final sigma", "\u03A3\u039F\u03A6\u039F\u03A3", {"\u03C3\u03BF\u03C6\u03BF\u03C2"}, kIndex, true},
      {"final sigma and sigma", "\u03C3\u03BF\u03C6\u03BF\u03C2", {"\u03A3\u039F\u03A6\u039F\u03C3"}, kIndex, true},
      {"Cyrillic", "\u041F\u0420\u0418\u0412\u0415\u0422", {"\u043F\u0440\u0438\u0432\u0435\u0442"}, kIndex, true},
      {"matches only once folded: the Kelvin sign", "\u212Aelvin", {"KELVIN"}, kIndex, true},
      {"matches only once folded: capital sharp s", "stra\u1E9Ee", {"STRA\u00DFE"}, kIndex, true},
      {"CJK, no case at all", "\u6570\u636E\u5E93", {"\u6570\u636E\u5E93"}, kIndex, true},
      {"the earliest of several terms", "\u0416\u0423\u041A \u00C9T\u00C9", {"\u00E9t\u00E9", "\u0436\u0443\u043A"}, kIndex, true},
      {"dotted capital I is not folded by the index", "\u0130stanbul", {"i\u0307stanbul"}, kIndex, false},
      {"the two-character path folds ASCII alone", "\u00C9COLE", {"\u00E9cole"}, kAscii, false},
      {"the two-character path folds ASCII letters", "\u00C9COLE", {"\u00C9cole"}, kAscii, true},
  };
  for (const std::string& filler : {latin, wide}) {
    for (const Case& c : cases) {
      // The second place holds the first term exactly as typed, so it matches under either
      // folding. If the folding misses the stored form, the window must land there instead.
      const std::string text = filler + c.stored + filler + c.terms[0] + filler;
      const TextWindow window = hit_text_window(text, c.terms, c.folding);
      const std::size_t match = c.found ? filler.size() : 2 * filler.size() + c.stored.size();
      // Both fillers are at least 5000 bytes long, which leaves room for the lead. In the wide
      // filler this offset may fall inside a character, so the loop below steps back over
      // continuation bytes (10xxxxxx), at most two for a three-byte character.
      std::size_t expected = match - kHitWindowLead;
      while ((static_cast<unsigned char>(text[expected]) & 0xC0) == 0x80) --expected;
      EXPECT_EQ(window.begin, expected) << c.name;
      const std::string shown = text.substr(window.begin, window.end - window.begin);
      EXPECT_EQ(shown.find(c.stored) != std::string::npos, c.found) << c.name;
      EXPECT_NE(shown.find(c.found ? c.stored : c.terms[0]), std::string::npos) << c.name;
      EXPECT_LE(shown.size(), kHitWindowBytes) << c.name;
    }
  }
}

TEST(ClipHitTexts, NotesWhichTextsWereCut) {
  SearchHit hit;
  // The needle stands beyond two window lengths, so a cut taken from the start of the body would
  // lose it.
  hit.body = std::string(kHitWindowBytes * 2, 'x') + " needle";
  hit.question = "short needle question";
  clip_hit_texts(hit, {"needle"}, kIndex);
  EXPECT_TRUE(hit.body_clipped);
  EXPECT_NE(hit.body.find("needle"), std::string::npos);
  EXPECT_FALSE(hit.question_clipped);
  EXPECT_EQ(hit.question, "short needle question");
}

}  // namespace
}  // namespace vellumry::application::search
