/*
 * Folds one character at a time through a table of runs. ASCII is answered by arithmetic; for the
 * rest, a table with one flag per block of 256 characters tells whether the block holds a folding
 * character, and only then are the runs searched by bisection. The flags are computed from the
 * runs during compilation, so a change to the runs carries over to them. The lookup tests a single
 * run, the last one starting at or before the character, so the runs must stay sorted by `first`
 * and must not interleave.
 */
#include "application/search/index_case_fold.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace vellumry::application::search {
namespace {

// `count` characters from `first`, `stride` apart, each folding to itself plus `delta`.
struct FoldRun {
  char32_t first;
  std::uint16_t count;
  // Stride 2 serves alphabets where upper and lower case alternate: {0x0100, 24, 2, 1} folds
  // 0x0100 to 0x0101 and 0x0102 to 0x0103, up to 0x012E, and leaves the odd characters alone.
  std::uint8_t stride;
  // Signed, because some characters fold downwards (0x0178 - 121 = 0x00FF), and wider than 16
  // bits, because deltas go down to -42308.
  std::int32_t delta;
};

// Read from SQLite's own trigram tokenizer (case folding on, diacritics kept), character by
// character over the whole of Unicode (scripts/index_case_fold_table.py); the store's tests
// compare every character with the tokenizer of the SQLite the program runs on.
constexpr FoldRun kFoldRuns[] = {
    {0x0041, 26, 1, 32}, {0x00B5, 1, 1, 775}, {0x00C0, 23, 1, 32}, {0x00D8, 7, 1, 32},
    {0x0100, 24, 2, 1}, {0x0132, 3, 2, 1}, {0x0139, 8, 2, 1}, {0x014A, 23, 2, 1},
    {0x0178, 1, 1, -121}, {0x0179, 3, 2, 1}, {0x017F, 1, 1, -268}, {0x0181, 1, 1, 210},
    {0x0182, 2, 2, 1}, {0x0186, 1, 1, 206}, {0x0187, 1, 1, 1}, {0x0189, 2, 1, 205},
    {0x018B, 1, 1, 1}, {0x018E, 1, 1, 79}, {0x018F, 1, 1, 202}, {0x0190, 1, 1, 203},
    {0x0191, 1, 1, 1}, {0x0193, 1, 1, 205}, {0x0194, 1, 1, 207}, {0x0196, 1, 1, 211},
    {0x0197, 1, 1, 209}, {0x0198, 1, 1, 1}, {0x019C, 1, 1, 211}, {0x019D, 1, 1, 213},
    {0x019F, 1, 1, 214}, {0x01A0, 3, 2, 1}, {0x01A6, 1, 1, 218}, {0x01A7, 1, 1, 1},
    {0x01A9, 1, 1, 218}, {0x01AC, 1, 1, 1}, {0x01AE, 1, 1, 218}, {0x01AF, 1, 1, 1},
    {0x01B1, 2, 1, 217}, {0x01B3, 2, 2, 1}, {0x01B7, 1, 1, 219}, {0x01B8, 1, 1, 1},
    {0x01BC, 1, 1, 1}, {0x01C4, 1, 1, 2}, {0x01C5, 1, 1, 1}, {0x01C7, 1, 1, 2}, {0x01C8, 1, 1, 1},
    {0x01CA, 1, 1, 2}, {0x01CB, 9, 2, 1}, {0x01DE, 9, 2, 1}, {0x01F1, 1, 1, 2}, {0x01F2, 2, 2, 1},
    {0x01F6, 1, 1, -97}, {0x01F7, 1, 1, -56}, {0x01F8, 20, 2, 1}, {0x0220, 1, 1, -130},
    {0x0222, 9, 2, 1}, {0x023A, 1, 1, 10795}, {0x023B, 1, 1, 1}, {0x023D, 1, 1, -163},
    {0x023E, 1, 1, 10792}, {0x0241, 1, 1, 1}, {0x0243, 1, 1, -195}, {0x0244, 1, 1, 69},
    {0x0245, 1, 1, 71}, {0x0246, 5, 2, 1}, {0x0345, 1, 1, 116}, {0x0370, 2, 2, 1},
    {0x0376, 1, 1, 1}, {0x0386, 1, 1, 38}, {0x0388, 3, 1, 37}, {0x038C, 1, 1, 64},
    {0x038E, 2, 1, 63}, {0x0391, 17, 1, 32}, {0x03A3, 9, 1, 32}, {0x03C2, 1, 1, 1},
    {0x03CF, 1, 1, 8}, {0x03D0, 1, 1, -30}, {0x03D1, 1, 1, -25}, {0x03D5, 1, 1, -15},
    {0x03D6, 1, 1, -22}, {0x03D8, 12, 2, 1}, {0x03F0, 1, 1, -54}, {0x03F1, 1, 1, -48},
    {0x03F4, 1, 1, -60}, {0x03F5, 1, 1, -64}, {0x03F7, 1, 1, 1}, {0x03F9, 1, 1, -7},
    {0x03FA, 1, 1, 1}, {0x03FD, 3, 1, -130}, {0x0400, 16, 1, 80}, {0x0410, 32, 1, 32},
    {0x0460, 17, 2, 1}, {0x048A, 27, 2, 1}, {0x04C0, 1, 1, 15}, {0x04C1, 7, 2, 1},
    {0x04D0, 44, 2, 1}, {0x0531, 38, 1, 48}, {0x10A0, 38, 1, 7264}, {0x10C7, 1, 1, 7264},
    {0x10CD, 1, 1, 7264}, {0x1E00, 75, 2, 1}, {0x1E9B, 1, 1, -58}, {0x1E9E, 1, 1, -7615},
    {0x1EA0, 48, 2, 1}, {0x1F08, 8, 1, -8}, {0x1F18, 6, 1, -8}, {0x1F28, 8, 1, -8},
    {0x1F38, 8, 1, -8}, {0x1F48, 6, 1, -8}, {0x1F59, 4, 2, -8}, {0x1F68, 8, 1, -8},
    {0x1F88, 8, 1, -8}, {0x1F98, 8, 1, -8}, {0x1FA8, 8, 1, -8}, {0x1FB8, 2, 1, -8},
    {0x1FBA, 2, 1, -74}, {0x1FBC, 1, 1, -9}, {0x1FBE, 1, 1, -7173}, {0x1FC8, 4, 1, -86},
    {0x1FCC, 1, 1, -9}, {0x1FD8, 2, 1, -8}, {0x1FDA, 2, 1, -100}, {0x1FE8, 2, 1, -8},
    {0x1FEA, 2, 1, -112}, {0x1FEC, 1, 1, -7}, {0x1FF8, 2, 1, -128}, {0x1FFA, 2, 1, -126},
    {0x1FFC, 1, 1, -9}, {0x2126, 1, 1, -7517}, {0x212A, 1, 1, -8383}, {0x212B, 1, 1, -8262},
    {0x2132, 1, 1, 28}, {0x2160, 16, 1, 16}, {0x2183, 1, 1, 1}, {0x24B6, 26, 1, 26},
    {0x2C00, 47, 1, 48}, {0x2C60, 1, 1, 1}, {0x2C62, 1, 1, -10743}, {0x2C63, 1, 1, -3814},
    {0x2C64, 1, 1, -10727}, {0x2C67, 3, 2, 1}, {0x2C6D, 1, 1, -10780}, {0x2C6E, 1, 1, -10749},
    {0x2C6F, 1, 1, -10783}, {0x2C70, 1, 1, -10782}, {0x2C72, 1, 1, 1}, {0x2C75, 1, 1, 1},
    {0x2C7E, 2, 1, -10815}, {0x2C80, 50, 2, 1}, {0x2CEB, 2, 2, 1}, {0x2CF2, 1, 1, 1},
    {0xA640, 23, 2, 1}, {0xA680, 12, 2, 1}, {0xA722, 7, 2, 1}, {0xA732, 31, 2, 1},
    {0xA779, 2, 2, 1}, {0xA77D, 1, 1, -35332}, {0xA77E, 5, 2, 1}, {0xA78B, 1, 1, 1},
    {0xA78D, 1, 1, -42280}, {0xA790, 2, 2, 1}, {0xA7A0, 5, 2, 1}, {0xA7AA, 1, 1, -42308},
    {0xFF21, 26, 1, 32}, {0xFFFE, 1, 1, -1}, {0xFFFF, 1, 1, -2}, {0x10400, 40, 1, 40},
};

// Blocks of 256 characters with some character that folds: most text (ASCII aside, which folds
// A-Z alone) is in blocks with none, such as the CJK ideographs, and skips the search of the runs.
constexpr std::size_t kBlockCount = 0x10500 / 256;

// Runs at compile time, where an index outside the array is an error: a run added at or beyond
// 0x10500 does not compile until kBlockCount grows with it.
constexpr std::array<bool, kBlockCount> blocks_that_fold() {
  std::array<bool, kBlockCount> blocks{};
  for (const FoldRun& run : kFoldRuns) {
    // Every character of the run is marked, not just the first, since a run can cross into the
    // next block: the one at 0x04D0 ends at 0x0526.
    for (std::uint32_t i = 0; i < run.count; ++i) blocks[(run.first + i * run.stride) / 256] = true;
  }
  return blocks;
}

constexpr std::array<bool, kBlockCount> kBlocksThatFold = blocks_that_fold();

}  // namespace

char32_t index_case_fold(char32_t character) {
  // Gives the same result as the table's first run, without a search, for the commonest
  // characters.
  if (character < 0x80) return character >= 'A' && character <= 'Z' ? character + ('a' - 'A') : character;
  // The bound is tested first because it guards the array index; characters from 0x10500 up fold
  // to themselves. An ideograph such as 0x4E2D falls in block 0x4E, which has no run, and returns
  // here.
  if (character / 256 >= kBlockCount || !kBlocksThatFold[character / 256]) return character;
  // The last run that starts at or before the character.
  const auto after = std::upper_bound(std::begin(kFoldRuns), std::end(kFoldRuns), character,
                                      [](char32_t c, const FoldRun& run) { return c < run.first; });
  // Stepping back from the first run would leave the table.
  if (after == std::begin(kFoldRuns)) return character;
  const FoldRun& run = *std::prev(after);
  const char32_t offset = character - run.first;
  // The character may lie between the run's members or past its end. For the run at 0x0100 with 24
  // members, 0x0101 has offset 1, which is no multiple of 2, and 0x0130 has offset 48, giving
  // position 24, one too far; both stay as they are.
  if (offset % run.stride != 0 || offset / run.stride >= run.count) return character;
  // The sum is made in a signed type because delta may be negative: 0x1E9E is 7838, and 7838 -
  // 7615 = 223, which is ß.
  return static_cast<char32_t>(static_cast<std::int64_t>(character) + run.delta);
}

}  // namespace vellumry::application::search
