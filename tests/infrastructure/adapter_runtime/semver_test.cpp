/*
 * Checks parsing and ordering of semantic version strings. Texts go through
 * parse_semantic_version, and the results are compared field by field, turned back into text, or
 * ranked. Two orderings are kept apart: compare_precedence ignores build metadata, while
 * compare_versions uses it to separate versions of equal precedence. The ordering tests build
 * their operands through the helper v, so they rely on parsing being right.
 */
#include "infrastructure/adapter_runtime/semver.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vellumry::infrastructure::adapter_runtime {
namespace {

TEST(SemanticVersionTest, AcceptsValidVersions) {
  struct Case {
    std::string text;
    SemanticVersion expected;
  };
  // The first hyphen after the patch number ends the core and later ones belong to the identifier,
  // so "1.2.3----RC-SNAPSHOT" yields "---RC-SNAPSHOT". The last entry is 2^64 - 1, the largest
  // value a 64-bit field can hold.
  const std::vector<Case> cases = {
      {"0.0.0", {0, 0, 0, {}, {}}},
      {"1.0.0", {1, 0, 0, {}, {}}},
      {"10.20.30", {10, 20, 30, {}, {}}},
      {"1.0.0-beta.1+build.5", {1, 0, 0, {"beta", "1"}, {"build", "5"}}},
      {"1.0.0-alpha-a.b-c-somethinglong+build.1-aef.1-its-okay",
       {1, 0, 0, {"alpha-a", "b-c-somethinglong"}, {"build", "1-aef", "1-its-okay"}}},
      {"1.0.0+0.build.1-rc.10000aaa-kk-0.1", {1, 0, 0, {}, {"0", "build", "1-rc", "10000aaa-kk-0", "1"}}},
      {"1.0.0-0A.is.legal", {1, 0, 0, {"0A", "is", "legal"}, {}}},
      {"1.0.0-rc.1+001", {1, 0, 0, {"rc", "1"}, {"001"}}},  // build may have leading zeros
      {"1.0.0--", {1, 0, 0, {"-"}, {}}},
      {"1.2.3----RC-SNAPSHOT.12.9.1--.12+788", {1, 2, 3, {"---RC-SNAPSHOT", "12", "9", "1--", "12"}, {"788"}}},
      {"18446744073709551615.0.0", {18446744073709551615ULL, 0, 0, {}, {}}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_semantic_version(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.expected) << c.text;
    // Parsing must lose nothing: the text comes back exactly, including leading zeros such as
    // "+001".
    EXPECT_EQ(parsed->to_string(), c.text);
  }
}

TEST(SemanticVersionTest, RefusesInvalidVersions) {
  // "18446744073709551616.0.0" is one past the 64-bit maximum and must be refused rather than wrap
  // to 0.
  const std::vector<std::string> cases = {
      "", "1", "1.0", "1.0.0.0", "v1.0.0", " 1.0.0", "1.0.0 ", "01.0.0", "1.01.0", "1.0.01",
      "1.0.0-", "1.0.0+", "1.0.0-01", "1.0.0-alpha..1", "1.0.0-alpha.", "1.0.0+build..1",
      "1.0.0-al_pha", "1.0.0+bü", "1..0", "1.0.x", "-1.0.0", "+1.0.0", "1.0.0-beta+", "1.0.0++x",
      "18446744073709551616.0.0", "1.0.0\n", "1.2.3-0123", "1.1.2+.123", "9.8.7+meta+meta",
      "1.2.3.DEV", "1.2-SNAPSHOT", "alpha", "1.2.3----RC-SNAPSHOT.12.09.1--..12+788",
  };
  for (const auto& text : cases) EXPECT_FALSE(parse_semantic_version(text).has_value()) << text;
}

// ASSERT macros cannot be used in a function that returns a value, so a bad text is recorded as a
// failure and a default version lets the test go on.
SemanticVersion v(std::string_view text) {
  auto parsed = parse_semantic_version(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(SemanticVersion{});
}

TEST(SemanticVersionTest, PrecedenceFollowsTheStandardChains) {
  // Each chain is listed in strictly ascending order. Numeric identifiers compare as numbers, so
  // "1.0.0-2" comes before "1.0.0-10", and both come before the alphanumeric "1.0.0-a".
  const std::vector<std::vector<std::string>> chains = {
      {"1.0.0", "2.0.0", "2.1.0", "2.1.1"},
      {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
       "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0"},
      {"1.9.0", "2.0.0-rc.1", "2.0.0"},
      {"1.0.0-2", "1.0.0-10", "1.0.0-a"},
      {"1.0.0-99999999999999999999998", "1.0.0-99999999999999999999999"},  // beyond 64 bits
      {"9.0.0", "10.0.0"},
  };
  for (const auto& chain : chains) {
    for (std::size_t i = 0; i < chain.size(); ++i) {
      for (std::size_t j = 0; j < chain.size(); ++j) {
        // The indexes give the expected answer: i <=> j is less, equal or greater just as the
        // versions must be. Running over all pairs also covers both directions and
        // self-comparison.
        EXPECT_EQ(compare_precedence(v(chain[i]), v(chain[j])), i <=> j) << chain[i] << " vs " << chain[j];
      }
    }
  }
}

TEST(SemanticVersionTest, BuildMetadataIgnoredByPrecedenceButOrderedTotally) {
  const auto a = v("1.0.0+build.1");
  const auto b = v("1.0.0+build.2");
  const auto plain = v("1.0.0");
  EXPECT_EQ(compare_precedence(a, b), std::strong_ordering::equal);
  EXPECT_EQ(compare_precedence(a, plain), std::strong_ordering::equal);
  EXPECT_NE(a, b);
  EXPECT_EQ(compare_versions(a, b), std::strong_ordering::less);
  EXPECT_EQ(compare_versions(plain, a), std::strong_ordering::less);
  EXPECT_EQ(compare_versions(a, a), std::strong_ordering::equal);
  // Numerically equal build identifiers that differ in text are still distinct and ordered.
  EXPECT_NE(compare_versions(v("1.0.0+01"), v("1.0.0+1")), std::strong_ordering::equal);
  // Comparing 0 with an ordering reverses it, so this demands that swapping the operands flips the
  // result without fixing which text comes first.
  EXPECT_EQ(compare_versions(v("1.0.0+01"), v("1.0.0+1")),
            0 <=> compare_versions(v("1.0.0+1"), v("1.0.0+01")));
  // Precedence still decides first.
  EXPECT_EQ(compare_versions(v("1.0.1"), v("1.0.0+zzz")), std::strong_ordering::greater);
}

}  // namespace
}  // namespace vellumry::infrastructure::adapter_runtime
