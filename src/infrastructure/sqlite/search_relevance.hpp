// The relevance of full-text matches without SQLite's bm25() function. bm25() reads every
// matching row's stored size through a statement of its own and, for several terms, runs a
// query per term before the first row to count the rows holding it. Here one pass over the rows
// holding any term collects, through an auxiliary function of our own, each row's instance
// count of every term (so the rows per term and the rows holding all terms come out of the
// same pass), the stored sizes of the matches are read in rowid order (one range scan when they
// are dense), and the scores are computed with bm25()'s formula and constants, operation for
// operation, so they equal its values bit for bit.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/sqlite/sqlite_handle.hpp"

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

// Every row of idx.search_messages_fts that holds all `terms` (the FTS5 strings of
// `fts_match_expression` joined by AND), with its score, in rowid order.
ScoreOutcome score_matches(SqliteConnection& connection, const std::vector<std::string>& terms,
                           std::vector<ScoredMatch>& matches);

}  // namespace vellumry::infrastructure::sqlite
