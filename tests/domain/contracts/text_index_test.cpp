/*
 * Checks `TextIndex`, which is given a number of texts and a function from position to text. Each
 * case runs with the standard hash and with one that always collides, and must give the same
 * answers.
 */
#include "domain/contracts/text_index.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellumry::domain::contracts {
namespace {

// Every text one hash: the index must still tell texts apart.
struct OneHash {
  std::uint64_t operator()(std::string_view) const { return 7; }
};

struct Case {
  const char* name;
  std::vector<std::string> texts;
  std::string looked_up;
  std::vector<std::size_t> positions;  // of `looked_up`, ascending
  // Concerns the whole list, not `looked_up`: in "a repeat elsewhere", `b` repeats while `a` is
  // found once.
  bool repeats;
};

template <typename Hash>
void check(const Case& c) {
  SCOPED_TRACE(c.name);
  // The function returns references into the case's own texts, so the case must outlive the index.
  const TextIndex<std::function<const std::string&(std::size_t)>, Hash> index(
      c.texts.size(), [&c](std::size_t position) -> const std::string& { return c.texts[position]; });
  std::vector<std::size_t> met;
  index.each(c.looked_up, [&met](std::size_t position) { met.push_back(position); });
  // Compares order too, so positions must be met in ascending order.
  EXPECT_EQ(met, c.positions);
  const auto first = index.first(c.looked_up);
  EXPECT_EQ(first.has_value(), !c.positions.empty());
  if (first && !c.positions.empty()) {
    EXPECT_EQ(*first, c.positions.front());
  }
  EXPECT_EQ(index.has_repeats(), c.repeats);
}

TEST(TextIndexTest, FindsEachPositionOfATextAndOnlyThose) {
  const std::vector<Case> cases = {
      {"empty", {}, "a", {}, false},
      {"one", {"a"}, "a", {0}, false},
      {"absent", {"a", "b"}, "c", {}, false},
      {"a prefix is another text", {"ab", "a", "abc"}, "a", {1}, false},
      {"repeated, in order", {"x", "a", "y", "a", "a"}, "a", {1, 3, 4}, true},
      {"a repeat elsewhere", {"a", "b", "b"}, "a", {0}, true},
      {"the empty text", {"", "a", ""}, "", {0, 2}, true},
  };
  for (const Case& c : cases) {
    check<std::hash<std::string_view>>(c);
    check<OneHash>(c);
  }
}

}  // namespace
}  // namespace vellumry::domain::contracts
