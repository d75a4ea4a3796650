#include "application/search/hit_window.hpp"

#include <algorithm>

#include "domain/contracts/ascii.hpp"

namespace vellumry::application::search {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where `term` first occurs in `text`, ASCII case folded on both sides; npos when nowhere.
std::size_t find_folded(std::string_view text, std::string_view term) {
  if (term.empty() || term.size() > text.size()) return std::string_view::npos;
  const auto found = std::search(text.begin(), text.end(), term.begin(), term.end(),
                                 [](char a, char b) {
                                   return domain::contracts::ascii_lower(a) == domain::contracts::ascii_lower(b);
                                 });
  return found == text.end() ? std::string_view::npos : static_cast<std::size_t>(found - text.begin());
}

void clip(std::string& text, bool& clipped, const std::vector<std::string>& terms) {
  const TextWindow window = hit_text_window(text, terms);
  if (window.begin == 0 && window.end == text.size()) return;
  text = text.substr(window.begin, window.end - window.begin);
  clipped = true;
}

}  // namespace

TextWindow hit_text_window(std::string_view text, const std::vector<std::string>& terms) {
  if (text.size() <= kHitWindowBytes) return {0, text.size()};
  std::size_t first = std::string_view::npos;
  for (const std::string& term : terms) first = std::min(first, find_folded(text, term));
  std::size_t begin = first == std::string_view::npos || first < kHitWindowLead ? 0 : first - kHitWindowLead;
  while (begin > 0 && is_continuation(text[begin])) --begin;
  std::size_t end = std::min(text.size(), begin + kHitWindowBytes);
  while (end < text.size() && end > begin && is_continuation(text[end])) --end;
  return {begin, end};
}

void clip_hit_texts(SearchHit& hit, const std::vector<std::string>& terms) {
  clip(hit.body, hit.body_clipped, terms);
  if (hit.question) clip(*hit.question, hit.question_clipped, terms);
}

}  // namespace vellumry::application::search
