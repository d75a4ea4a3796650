#include "infrastructure/sqlite/index_recovery.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "infrastructure/sqlite/sqlite_database.hpp"
#include "infrastructure/sqlite/storage_error.hpp"

namespace vellumry::infrastructure::sqlite {

namespace fs = std::filesystem;
using domain::contracts::Result;
using domain::contracts::StructuredError;

namespace {

// Enough for any number of damaged indexes within one second.
constexpr int kMaxKeptNameAttempts = 1000;

auto set_aside_failed() {
  return std::unexpected(
      storage_error("storage.index_database_set_aside_failed", "The damaged local index could not be set aside"));
}

bool exists(const std::string& path) {
  struct stat metadata {};
  return ::lstat(path.c_str(), &metadata) == 0;
}

bool state_is_sound(SqliteConnection& connection) {
  auto check = connection.prepare("PRAGMA main.integrity_check(1)");
  return check && check->step() == StepResult::Row && check->text_column(0) == "ok";
}

// The runs the damaged index still yields, row by row up to the first it cannot read: a scan
// under way records its end in its own row, and the window's history keeps what it showed.
void carry_runs_over(SqliteConnection& connection, const fs::path& kept_path) {
  auto attach = connection.prepare("ATTACH DATABASE ?1 AS damaged_idx");
  if (!attach || !attach->bind_text(1, kept_path.string()) || !attach->run()) return;
  attach.reset();
  {
    SqliteTransaction transaction(connection);
    auto select = connection.prepare(
        "SELECT processing_run_id, status, cancel_requested, payload_json, updated_at_ms "
        "FROM damaged_idx.processing_runs");
    auto insert = connection.prepare(
        "INSERT OR IGNORE INTO idx.processing_runs "
        "(processing_run_id, status, cancel_requested, payload_json, updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (transaction.begin() && select && insert) {
      while (select->step() == StepResult::Row) {
        for (int column = 0; column < 5; ++column) {
          (void)sqlite3_bind_value(insert->raw(), column + 1, sqlite3_column_value(select->raw(), column));
        }
        (void)insert->step();  // a row whose values the table's checks refuse is left out
        insert->reset();
      }
      select.reset();
      insert.reset();
      (void)transaction.commit();
    }
  }
  (void)connection.execute("DETACH DATABASE damaged_idx");
}

}  // namespace

fs::path damaged_index_path(const fs::path& index_path, std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc {};
  ::gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = index_path.string() + ".damaged-" + stamp;
  std::string candidate = base;
  for (int attempt = 2; attempt <= kMaxKeptNameAttempts && (exists(candidate) || exists(candidate + "-wal"));
       ++attempt) {
    candidate = base + "-" + std::to_string(attempt);
  }
  return fs::path(candidate);
}

Result<std::string> keep_damaged_index_file(const fs::path& index_path) {
  const fs::path kept = damaged_index_path(index_path, std::chrono::system_clock::now());
  if (exists(kept.string())) return set_aside_failed();
  if (::rename(index_path.c_str(), kept.c_str()) != 0) return set_aside_failed();
  // The log goes with its database: left beside the new index, its frames, pages of the
  // damaged file, would be applied to the new one.
  const std::string wal = index_path.string() + "-wal";
  struct stat log {};
  const bool log_holds_frames = ::lstat(wal.c_str(), &log) == 0 && log.st_size > 0;
  if (log_holds_frames && ::rename(wal.c_str(), (kept.string() + "-wal").c_str()) != 0 && ::unlink(wal.c_str()) != 0) {
    (void)::rename(kept.c_str(), index_path.c_str());
    return set_aside_failed();
  }
  if (!log_holds_frames && ::unlink(wal.c_str()) != 0 && errno != ENOENT) {
    (void)::rename(kept.c_str(), index_path.c_str());
    return set_aside_failed();
  }
  (void)::unlink((index_path.string() + "-shm").c_str());
  return kept.filename().string();
}

Result<SetAsideIndex> set_aside_damaged_index(SqliteConnection& connection, const fs::path& index_path) {
  if (!state_is_sound(connection)) return set_aside_failed();
  // What an operation or a write group left open goes with the damaged file.
  if (connection.in_transaction()) (void)connection.execute("ROLLBACK");
  // Statements prepared on the damaged file are not to be reused on the new one.
  connection.clear_statement_cache();
  if (connection.has_database("idx") && !connection.execute("DETACH DATABASE idx")) return set_aside_failed();
  auto kept = keep_damaged_index_file(index_path);
  if (!kept) {
    // Attached again as it was: its operations fail as before, and the next one tries again.
    auto attach = connection.prepare("ATTACH DATABASE ?1 AS idx");
    if (attach && attach->bind_text(1, index_path.string()) && attach->run()) {
      attach.reset();
      (void)configure_index(connection);
    }
    return std::unexpected(kept.error());
  }
  SetAsideIndex set_aside{*kept, false};
  if (attach_index(connection, index_path)) {
    set_aside.replaced = true;
    carry_runs_over(connection, index_path.parent_path() / *kept);
  }
  return set_aside;
}

StructuredError index_damaged(const std::string& kept_name) {
  const std::string message = "The local index was damaged; it was kept as " + kept_name +
                              " and a new index was made, which the next scan fills";
  StructuredError error = storage_error("storage.index_database_damaged", message);
  error.with_detail("kept_file", kept_name);
  return error;
}

}  // namespace vellumry::infrastructure::sqlite
