// SQLite's own relevance ranking of a full-text match, the plain query that the search's
// relevance pass stands in for: the benchmarks time it beside the search on the same index.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "infrastructure/sqlite/database/database.hpp"

namespace vellumry::bench {

// ?2 is the page's offset.
inline constexpr std::string_view kSqliteBm25Sql =
    "SELECT rowid FROM search_messages_fts WHERE search_messages_fts MATCH ?1 "
    "ORDER BY bm25(search_messages_fts) LIMIT 40 OFFSET ?2";

// SQLite's own count of the same match: what a search that finds nothing is held to.
inline constexpr std::string_view kSqliteCountSql =
    "SELECT count(*) FROM search_messages_fts WHERE search_messages_fts MATCH ?";

// One run of kSqliteCountSql for `match`, timed as time_sqlite_bm25 times its statement.
std::optional<double> time_sqlite_count(infrastructure::sqlite::SqliteDatabase& database,
                                        const std::string& match);

// One run of kSqliteBm25Sql for `match` and the page at `offset` on the open index, from
// preparing the statement to its last row: the seconds it took, or nullopt when a statement fails.
std::optional<double> time_sqlite_bm25(infrastructure::sqlite::SqliteDatabase& database,
                                       const std::string& match, std::uint64_t offset = 0);

}  // namespace vellumry::bench
