/*
 * Turns the text of a search into a plan: its terms, a bounded limit and the path that can answer
 * them. Text over the length or term limits gives an error, while blank text or a one-character
 * term gives a plan without terms. For the terms of a plan, one function here spells the full-text
 * expression and SubstringMatcher tests message bodies directly. The matcher sorts its terms once,
 * when built, and then reuses one buffer from body to body.
 */
#include "infrastructure/sqlite/search_plan.hpp"

#include <algorithm>
#include <cstring>

#include "infrastructure/adapter_runtime/text.hpp"
#include "infrastructure/sqlite/storage_error.hpp"

namespace vellumry::infrastructure::sqlite {
namespace {

using adapter_runtime::scalar_value_count;
using adapter_runtime::split_white_space;

bool is_ascii_upper(unsigned char byte) { return byte >= 'A' && byte <= 'Z'; }
bool is_ascii_letter(unsigned char byte) { return is_ascii_upper(byte) || (byte >= 'a' && byte <= 'z'); }

// Setting bit 0x20 turns 'Q' (0x51) into 'q' (0x71). Bytes of multi-byte characters pass
// unchanged, so folded text keeps its length and offsets.
char fold_ascii(char byte) {
  const auto value = static_cast<unsigned char>(byte);
  return is_ascii_upper(value) ? static_cast<char>(value | 0x20) : byte;
}

bool has_ascii_letter(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char byte) { return is_ascii_letter(static_cast<unsigned char>(byte)); });
}

bool is_continuation_byte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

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
    // One such term moves the whole query to the substring path: "ab hello" goes there, "abc
    // hello" stays full-text. The loop still runs on, since a later single character empties the
    // plan.
    if (length == 2) has_two_character_term = true;
  }
  plan.terms.assign(pieces.begin(), pieces.end());
  plan.path = has_two_character_term ? SearchPath::Substring : SearchPath::FullText;
  return plan;
}

std::string fts_match_expression(const std::vector<std::string>& terms) {
  std::string expression;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i > 0) expression += " AND ";
    expression += '"';
    for (const char byte : terms[i]) {
      // Inside an FTS5 string a quote is written twice, so the terms foo and a"b give "foo" AND
      // "a""b". Quoting also keeps a term such as OR from being read as an operator.
      if (byte == '"') expression += '"';
      expression += byte;
    }
    expression += '"';
  }
  return expression;
}

SubstringMatcher::SubstringMatcher(const std::vector<std::string>& terms) {
  for (const auto& term : terms) {
    // Folding cannot change whether a term without ASCII letters matches, so it is compared with
    // the body as it stands.
    if (has_ascii_letter(term)) {
      std::string folded = term;
      std::transform(folded.begin(), folded.end(), folded.begin(), fold_ascii);
      folded_terms_.push_back(std::move(folded));
    } else {
      plain_terms_.push_back(term);
    }
  }
}

bool SubstringMatcher::contains(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  std::size_t from = 0;
  while (from + needle.size() <= haystack.size()) {
    const void* found = memmem(haystack.data() + from, haystack.size() - from, needle.data(),
                               needle.size());
    if (found == nullptr) return false;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - haystack.data());
    // instr() never starts a match inside a multi-byte character.
    if (at == 0 || !is_continuation_byte(haystack[at])) return true;
    // Moves on by one byte, not by the needle's length, so that an overlapping match is still
    // tried.
    from = at + 1;
  }
  return false;
}

bool SubstringMatcher::matches(std::string_view body) {
  for (const auto& term : plain_terms_) {
    if (!contains(body, term)) return false;
  }
  // Plain terms come first because a miss there, or having no others, spares the folded copy. That
  // copy lives in a member, so one matcher must not run on two threads at once.
  if (folded_terms_.empty()) return true;
  folded_body_.resize(body.size());
  std::transform(body.begin(), body.end(), folded_body_.begin(), fold_ascii);
  for (const auto& term : folded_terms_) {
    if (!contains(folded_body_, term)) return false;
  }
  return true;
}

}  // namespace vellumry::infrastructure::sqlite
