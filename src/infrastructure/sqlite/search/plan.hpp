// How a search text becomes a database question: the length and term limits, the choice between
// the trigram index (every term three characters or longer) and a substring scan (some term of
// two characters, which trigrams cannot find), and the pieces each path binds. Pure; nothing
// here touches the database, so validation never waits for the connection lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "application/search/search_records.hpp"
#include "domain/contracts/error.hpp"

namespace vellumry::infrastructure::sqlite {

using domain::contracts::Result;

// Counted in Unicode scalar values, whitespace included.
inline constexpr std::size_t kMaxSearchTextLength = 256;
inline constexpr std::size_t kMaxSearchTerms = 16;
// Page size bounds of the search answer.
inline constexpr std::uint64_t kMaxSearchPageSize = 100;

enum class SearchPath {
  Empty,      // nothing can match: no term, or a one-character term
  FullText,   // every term has three or more characters
  Substring,  // some term has exactly two characters
};

struct SearchPlan {
  SearchPath path = SearchPath::Empty;
  std::vector<std::string> terms;  // in text order, unchanged
  std::uint64_t limit = 1;         // effective page size, 1 to 100
};

// Validates the text and splits it into terms. Fails with "storage.search_query_contains_nul",
// "storage.search_query_too_long" or "storage.search_query_has_too_many_terms".
Result<SearchPlan> plan_search(const application::search::SearchQuery& query);

// The effective page size: 1 for 0, at most 100.
std::uint64_t effective_search_limit(std::uint64_t limit);

// Each term as an FTS5 string (double quotes doubled, so any character is searched as itself),
// joined with " AND " (or `joiner`).
std::string fts_match_expression(const std::vector<std::string>& terms,
                                 std::string_view joiner = " AND ");

// `text` as SQLite's lower() leaves it: ASCII A-Z folded, every other byte as it is.
std::string fold_ascii_case(std::string_view text);

// Answers exactly what "instr(lower(body), lower(term)) > 0" answers for every term: SQLite's
// lower() folds only ASCII A-Z, and instr() tries matches only where a character starts. No
// folded copy of the body is made: the body is folded byte by byte while it is compared with the
// lower-cased term (a term without an ASCII letter is thereby compared byte for byte), and only
// the places where the term's first two bytes match are compared further.
class SubstringMatcher {
 public:
  explicit SubstringMatcher(const std::vector<std::string>& terms);

  // True when every term occurs in `body`.
  bool matches(std::string_view body);

 private:
  // `needle` is lower-cased; the haystack is folded byte by byte while comparing.
  static bool contains_folded(std::string_view haystack, std::string_view needle);

  std::vector<std::string> terms_;  // lower-cased
};

}  // namespace vellumry::infrastructure::sqlite
