/*
 * Cuts a long text down to a window of at most kHitWindowBytes bytes around the earliest place
 * where one of the search terms occurs. clip_hit_texts sends the body and, when there is one, the
 * question through clip, which asks hit_text_window for a range and replaces the string only if
 * that range leaves something out. Terms are looked up either byte by byte or character by
 * character, depending on the folding. Both ways answer with a byte offset into the unfolded text,
 * so the window is computed from it directly.
 */
#include "application/search/hit_window.hpp"

#include <algorithm>
#include <optional>

#include "application/search/index_case_fold.hpp"
#include "domain/contracts/ascii.hpp"
#include "domain/contracts/utf8.hpp"

namespace vellumry::application::search {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where `term` first occurs in `text`, ASCII case folded on both sides; npos when nowhere.
std::size_t find_ascii_folded(std::string_view text, std::string_view term) {
  // std::search finds an empty term at the very start, which would pin the window to offset 0
  // whatever the other terms match.
  if (term.empty() || term.size() > text.size()) return std::string_view::npos;
  const auto found = std::search(text.begin(), text.end(), term.begin(), term.end(),
                                 [](char a, char b) {
                                   return domain::contracts::ascii_lower(a) == domain::contracts::ascii_lower(b);
                                 });
  return found == text.end() ? std::string_view::npos : static_cast<std::size_t>(found - text.begin());
}

// The character that starts at `text[at]` and its length in bytes. A byte that starts no
// well-formed character reads as one byte of a value no character has, so it matches nothing.
struct Decoded {
  char32_t character;
  std::size_t length;
};

constexpr char32_t kNoCharacter = 0xFFFFFFFF;

Decoded decode_at(std::string_view text, std::size_t at) {
  const std::size_t length = domain::contracts::detail::utf8_sequence_length(text, at);
  // A length of 1 keeps the scanning loops moving past a malformed byte; with 0 they would stay on
  // it forever.
  if (length == 0) return {kNoCharacter, 1};
  const auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[at + k])); };
  switch (length) {
    case 1: return {byte(0), 1};
    // The lead byte gives the high bits and each continuation byte six more: C3 A9 becomes (0x03
    // << 6) | 0x29 = 0xE9, é.
    case 2: return {((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F), 2};
    case 3: return {((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F), 3};
    default:
      return {((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F), 4};
  }
}

// `length` is the size of the character as it stands in `text`, not of its folded form, so callers
// can step through the original bytes.
char32_t folded_at(std::string_view text, std::size_t at, std::size_t& length) {
  const Decoded decoded = decode_at(text, at);
  length = decoded.length;
  return decoded.character == kNoCharacter ? kNoCharacter : index_case_fold(decoded.character);
}

// Where `term` first occurs in `text` with every character folded as the index folds it; npos
// when nowhere. Matches start at character boundaries, as the index's trigrams do.
std::size_t find_index_folded(std::string_view text, std::string_view term) {
  std::vector<char32_t> needle;
  for (std::size_t at = 0, length = 0; at < term.size(); at += length) {
    needle.push_back(folded_at(term, at, length));
  }
  if (needle.empty()) return std::string_view::npos;
  for (std::size_t start = 0, first_length = 0; start < text.size(); start += first_length) {
    // The call also sets first_length, which the loop's increment needs even when the characters
    // differ.
    if (folded_at(text, start, first_length) != needle[0]) continue;
    std::size_t at = start + first_length;
    std::size_t matched = 1;
    // Progress is counted in characters because a match may differ from the term in bytes: the
    // Kelvin sign U+212A takes three bytes and folds to the one-byte k.
    for (std::size_t length = 0; matched < needle.size() && at < text.size(); ++matched, at += length) {
      if (folded_at(text, at, length) != needle[matched]) break;
    }
    if (matched == needle.size()) return start;
  }
  return std::string_view::npos;
}

std::size_t find_folded(std::string_view text, std::string_view term, TermFolding folding) {
  return folding == TermFolding::IndexCase ? find_index_folded(text, term) : find_ascii_folded(text, term);
}

void clip(std::string& text, bool& clipped, const std::vector<std::string>& terms, TermFolding folding) {
  const TextWindow window = hit_text_window(text, terms, folding);
  if (window.begin == 0 && window.end == text.size()) return;
  text = text.substr(window.begin, window.end - window.begin);
  clipped = true;
}

}  // namespace

TextWindow hit_text_window(std::string_view text, const std::vector<std::string>& terms, TermFolding folding) {
  if (text.size() <= kHitWindowBytes) return {0, text.size()};
  std::size_t first = std::string_view::npos;
  // npos is the largest std::size_t, so the minimum is the earliest match and stays npos only if
  // no term is found.
  for (const std::string& term : terms) first = std::min(first, find_folded(text, term, folding));
  // A match at byte 1000 gives 744; one at byte 100 gives 0, as the subtraction would wrap around
  // below zero.
  std::size_t begin = first == std::string_view::npos || first < kHitWindowLead ? 0 : first - kHitWindowLead;
  while (begin > 0 && is_continuation(text[begin])) --begin;
  // A match near the end gives a shorter window, since begin is not moved back to fill it: with
  // 5000 bytes and a match at 4900, the window is 4644 to 5000.
  std::size_t end = std::min(text.size(), begin + kHitWindowBytes);
  while (end < text.size() && end > begin && is_continuation(text[end])) --end;
  return {begin, end};
}

void clip_hit_texts(SearchHit& hit, const std::vector<std::string>& terms, TermFolding folding) {
  clip(hit.body, hit.body_clipped, terms, folding);
  if (hit.question) clip(*hit.question, hit.question_clipped, terms, folding);
}

}  // namespace vellumry::application::search
