#include "infrastructure/sqlite/search/plan.hpp"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "infrastructure/adapter_runtime/text.hpp"
#include "infrastructure/sqlite/database/storage_error.hpp"

namespace vellumry::infrastructure::sqlite {
namespace {

using adapter_runtime::scalar_value_count;
using adapter_runtime::split_white_space;

bool is_ascii_upper(unsigned char byte) { return byte >= 'A' && byte <= 'Z'; }

char fold_ascii(char byte) {
  const auto value = static_cast<unsigned char>(byte);
  return is_ascii_upper(value) ? static_cast<char>(value | 0x20) : byte;
}

bool is_continuation_byte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// OR-ing a byte with this mask folds it when `folded` is a lower-case letter: then exactly the two
// cases of that letter give `folded`, and for any other byte only the byte itself does.
unsigned char fold_mask(char folded) {
  const auto value = static_cast<unsigned char>(folded);
  return value >= 'a' && value <= 'z' ? 0x20 : 0x00;
}

// Whether `needle` (already folded, at least two bytes) starts at `at` in `haystack` compared
// through ASCII folding, where instr() could report it: at a character start.
bool folded_match_at(std::string_view haystack, std::string_view needle, std::size_t at) {
  if (at > 0 && is_continuation_byte(haystack[at])) return false;
  for (std::size_t j = 2; j < needle.size(); ++j) {
    if (fold_ascii(haystack[at + j]) != needle[j]) return false;
  }
  return true;
}

}  // namespace

std::uint64_t effective_search_limit(std::uint64_t limit) {
  if (limit == 0) return 1;
  return std::min(limit, kMaxSearchPageSize);
}

Result<SearchPlan> plan_search(const application::search::SearchQuery& query) {
  if (scalar_value_count(query.text) > kMaxSearchTextLength) {
    return std::unexpected(storage_error("storage.search_query_too_long",
                                         "Search text must not exceed 256 characters"));
  }
  // A text too long is refused as such, whatever it holds. SQLite ends C strings at a NUL, so a
  // term holding one would search for something else or fail inside the engine; it is no text
  // anyone can search for.
  if (query.text.find('\0') != std::string::npos) {
    return std::unexpected(domain::contracts::StructuredError(
        "storage.search_query_contains_nul", "storage",
        domain::contracts::ErrorCategory::InvalidInput,
        "Search text must not contain a NUL character", false));
  }
  const auto pieces = split_white_space(query.text);
  if (pieces.size() > kMaxSearchTerms) {
    return std::unexpected(storage_error("storage.search_query_has_too_many_terms",
                                         "Search text must not contain more than 16 terms"));
  }

  SearchPlan plan;
  plan.limit = effective_search_limit(query.limit);
  if (pieces.empty()) return plan;

  bool has_two_character_term = false;
  for (const auto piece : pieces) {
    const std::size_t length = scalar_value_count(piece);
    // A single character cannot be answered from trigrams, and scanning every message for one
    // character would match nearly all of them: no hits, whatever the other terms are.
    if (length == 1) return plan;
    if (length == 2) has_two_character_term = true;
  }
  plan.terms.assign(pieces.begin(), pieces.end());
  plan.path = has_two_character_term ? SearchPath::Substring : SearchPath::FullText;
  return plan;
}

std::string fts_match_expression(const std::vector<std::string>& terms, std::string_view joiner) {
  std::string expression;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i > 0) expression += joiner;
    expression += '"';
    for (const char byte : terms[i]) {
      if (byte == '"') expression += '"';
      expression += byte;
    }
    expression += '"';
  }
  return expression;
}

std::string fold_ascii_case(std::string_view text) {
  std::string folded(text);
  std::transform(folded.begin(), folded.end(), folded.begin(), fold_ascii);
  return folded;
}

SubstringMatcher::SubstringMatcher(const std::vector<std::string>& terms) {
  for (const std::string& term : terms) terms_.push_back(fold_ascii_case(term));
}

bool SubstringMatcher::contains_folded(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  if (needle.size() == 1) {  // a single letter: never inside a multi-byte character
    return std::any_of(haystack.begin(), haystack.end(),
                       [&](char byte) { return fold_ascii(byte) == needle[0]; });
  }
  if (haystack.size() < needle.size()) return false;
  const std::size_t last = haystack.size() - needle.size();  // last possible start
  const unsigned char mask0 = fold_mask(needle[0]);
  const unsigned char mask1 = fold_mask(needle[1]);
  const auto first = static_cast<unsigned char>(needle[0]);
  const auto second = static_cast<unsigned char>(needle[1]);
  std::size_t at = 0;
#if defined(__SSE2__)
  // Sixteen candidate starts at a time, filtered on the first two bytes of the needle.
  const __m128i first_v = _mm_set1_epi8(static_cast<char>(first));
  const __m128i second_v = _mm_set1_epi8(static_cast<char>(second));
  const __m128i mask0_v = _mm_set1_epi8(static_cast<char>(mask0));
  const __m128i mask1_v = _mm_set1_epi8(static_cast<char>(mask1));
  for (; at + 16 <= last; at += 16) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(haystack.data() + at));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(haystack.data() + at + 1));
    unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(here, mask0_v), first_v),
                      _mm_cmpeq_epi8(_mm_or_si128(next, mask1_v), second_v))));
    while (bits != 0) {
      const std::size_t candidate = at + static_cast<std::size_t>(__builtin_ctz(bits));
      if (folded_match_at(haystack, needle, candidate)) return true;
      bits &= bits - 1;
    }
  }
#endif
  for (; at <= last; ++at) {
    if ((static_cast<unsigned char>(haystack[at]) | mask0) == first &&
        (static_cast<unsigned char>(haystack[at + 1]) | mask1) == second &&
        folded_match_at(haystack, needle, at)) {
      return true;
    }
  }
  return false;
}

bool SubstringMatcher::matches(std::string_view body) {
  for (const auto& term : terms_) {
    if (!contains_folded(body, term)) return false;
  }
  return true;
}

}  // namespace vellumry::infrastructure::sqlite
