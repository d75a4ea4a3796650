#include "sqlite_ranking.hpp"

#include "bench_util.hpp"
#include "infrastructure/sqlite/sqlite_handle.hpp"

namespace vellumry::bench {

std::optional<double> time_sqlite_bm25(infrastructure::sqlite::SqliteDatabase& database,
                                       const std::string& match) {
  namespace sqlite = infrastructure::sqlite;
  auto guard = database.connection();
  if (!guard) return std::nullopt;
  Stopwatch watch;
  auto statement = (**guard).prepare(kSqliteBm25Sql);
  if (!statement || !statement->bind_text(1, match)) return std::nullopt;
  for (;;) {
    const sqlite::StepResult step = statement->step();
    if (step == sqlite::StepResult::Done) break;
    if (step == sqlite::StepResult::Error) return std::nullopt;
  }
  return watch.seconds();
}

}  // namespace vellumry::bench
