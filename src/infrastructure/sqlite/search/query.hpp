// Search across all indexed messages. Terms of three or more characters are answered from the
// trigram index, ordered by relevance (bm25) and then newest first; a two-character term makes
// every term a case-folded substring test, answered newest first from the trigram vocabulary and
// two small indexes where they can (substring_rows.hpp), by a scan of every message otherwise.
// The count and the page run under one hold of the connection lock, so they describe the same
// index.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "application/search/search_records.hpp"
#include "application/session_library/page.hpp"
#include "domain/contracts/error.hpp"
#include "infrastructure/sqlite/database/database.hpp"
#include "infrastructure/sqlite/database/handle.hpp"

namespace vellumry::infrastructure::sqlite {

using SearchPage = application::session_library::Page<application::search::SearchHit>;

// How the rows of a search are found; both give the same page and total.
enum class SearchStrategy {
  // One pass over the matches collects scores or times and the count; only the rows of the
  // page (and, for relevance ties at its edge, their times) are read in full.
  Planned,
  // A count statement and an ordered page statement, each evaluated by SQLite over every match.
  // Kept as the reference, and taken whenever the planned pass meets rows it cannot order.
  Literal,
};

// Registers the substring test that the planned two-character scan runs inside its statement;
// once per connection. False when SQLite refuses it; those searches then take the literal path.
bool register_substring_function(SqliteConnection& connection);

// `abandoned`, when given, is asked every few thousand steps of SQLite's machine while the search
// holds the connection; once it says true the search stops and fails with the repository's
// search_superseded_error, so a search nobody waits for gives the connection back at once.
Result<SearchPage> search_messages(SqliteDatabase& database,
                                   const application::search::SearchQuery& query,
                                   SearchStrategy strategy = SearchStrategy::Planned,
                                   const std::function<bool()>* abandoned = nullptr);

// The hit of one stored message, whole, read by the same columns as a search's hits; nullopt when
// the index holds no such message (or its session row is gone).
Result<std::optional<application::search::SearchHit>> stored_search_hit(SqliteDatabase& database,
                                                                        std::string_view session_id,
                                                                        std::string_view message_id);

}  // namespace vellumry::infrastructure::sqlite
