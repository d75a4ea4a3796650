// The relevance of full-text matches without SQLite's bm25() function. bm25() reads every
// matching row's stored size through a statement of its own and runs a query per term before
// the first row to count the rows holding it. Here one pass over the rows holding every term
// collects, through an auxiliary function of our own, each row's instance count of every term
// and where its last instance ends; the rows holding each term are counted as bm25() counts
// them, and only once a first row holds them all (one term's are the matches themselves); the
// stored sizes are read, in rowid order (one range scan when they are dense), only of the rows
// that can rank among those asked for; and the scores are computed with bm25()'s formula and
// constants, operation for operation, so they equal its values bit for bit.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/sqlite/database/handle.hpp"

namespace vellumry::infrastructure::sqlite {

// Registers the auxiliary function on the connection; once per connection. False when FTS5
// refuses it; searches then take SQLite's own evaluation.
bool register_relevance_function(SqliteConnection& connection);

struct ScoredMatch {
  double score = 0;       // bm25(search_messages_fts): lower is more relevant
  std::int64_t time = 0;  // COALESCE(created_at_ms, 0), for callers that order ties
  std::int64_t rowid = 0;
};

enum class ScoreOutcome {
  Scored,
  // The function is not registered, or a row has no stored size: only SQLite's own
  // evaluation can say what it answers.
  Unavailable,
  Failed,  // the database failed; its message is on the connection
};

// The rows of idx.search_messages_fts that hold all `terms` (the FTS5 strings of
// `fts_match_expression` joined by AND): their number in `total`, and in `matches`, in rowid
// order and with their scores, every row that can be among the `wanted` best, that is every
// row scoring at most the wanted-th best score (all rows when `wanted` is at least `total`);
// others may come along. None when `first` (the first rank asked for) is at least `total`.
ScoreOutcome score_matches(SqliteConnection& connection, const std::vector<std::string>& terms,
                           std::uint64_t first, std::size_t wanted,
                           std::vector<ScoredMatch>& matches, std::size_t& total);

}  // namespace vellumry::infrastructure::sqlite
