/*
 * Both timings go through one helper that takes the database's connection, prepares a statement,
 * binds the match text and steps through the rows without reading them. The two callers differ
 * only in their SQL and in whether a page offset is bound. A failure at any stage yields nullopt,
 * so a partial run is never reported as a time.
 */
#include "sqlite_ranking.hpp"

#include "bench_util.hpp"
#include "infrastructure/sqlite/database/handle.hpp"

namespace vellumry::bench {

namespace {

// One run of `sql` with `match` bound, from preparing the statement to its last row.
std::optional<double> time_statement(infrastructure::sqlite::SqliteDatabase& database,
                                     std::string_view sql, const std::string& match,
                                     std::optional<std::uint64_t> offset = std::nullopt) {
  namespace sqlite = infrastructure::sqlite;
  auto guard = database.connection();
  if (!guard) return std::nullopt;
  // Started after the connection is held, so obtaining it is not counted.
  Stopwatch watch;
  auto statement = (**guard).prepare(sql);
  if (!statement || !statement->bind_text(1, match)) return std::nullopt;
  if (offset && !statement->bind_int64(2, static_cast<std::int64_t>(*offset))) return std::nullopt;
  // SQLite produces rows as it is stepped, so stopping early would leave work untimed.
  for (;;) {
    const sqlite::StepResult step = statement->step();
    if (step == sqlite::StepResult::Done) break;
    if (step == sqlite::StepResult::Error) return std::nullopt;
  }
  return watch.seconds();
}

}  // namespace

std::optional<double> time_sqlite_bm25(infrastructure::sqlite::SqliteDatabase& database,
                                       const std::string& match, std::uint64_t offset) {
  return time_statement(database, kSqliteBm25Sql, match, offset);
}

std::optional<double> time_sqlite_count(infrastructure::sqlite::SqliteDatabase& database,
                                        const std::string& match) {
  // The count has a single parameter, so no offset is passed and the second bind is skipped.
  return time_statement(database, kSqliteCountSql, match);
}

}  // namespace vellumry::bench
