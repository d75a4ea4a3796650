#include "infrastructure/sqlite/database_check.hpp"

#include <sqlite3.h>

#include "infrastructure/sqlite/sqlite_database.hpp"
#include "infrastructure/sqlite/sqlite_handle.hpp"

namespace vellumry::infrastructure::sqlite {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// How many virtual-machine steps pass between two questions to `stop`.
constexpr int kStepsBetweenStopChecks = 10000;

struct CheckSettings {
  std::chrono::milliseconds busy_timeout;
  const std::function<bool()>* stop;
};

int ask_stop(void* settings) { return (*static_cast<const CheckSettings*>(settings)->stop)() ? 1 : 0; }

// The open's primary result code.
int open_for_check(const fs::path& path, int flags, const CheckSettings& settings, SqliteConnection& out) {
  const int opened = SqliteConnection::open(path.string(), flags | SQLITE_OPEN_NOMUTEX, out);
  if (opened != SQLITE_OK) return opened;
  // Whatever the check does, closing it must leave the files to the store as they were.
  (void)sqlite3_db_config(out.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  if (*settings.stop) {
    sqlite3_progress_handler(out.handle(), kStepsBetweenStopChecks, &ask_stop,
                             const_cast<CheckSettings*>(&settings));
  }
  return sqlite3_busy_timeout(out.handle(), static_cast<int>(settings.busy_timeout.count()));
}

bool is_damage(int result_code) {
  const int primary = result_code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// PRAGMA quick_check: every page and every b-tree's structure, without comparing each index with
// its table (that costs as much again and adds little for damage that comes from the disk).
CheckVerdict quick_check(const fs::path& path, const CheckSettings& settings) {
  SqliteConnection connection;
  if (const int opened = open_for_check(path, SQLITE_OPEN_READONLY, settings, connection); opened != SQLITE_OK) {
    return is_damage(opened) ? CheckVerdict::Damaged : CheckVerdict::Unchecked;
  }
  auto check = connection.prepare("PRAGMA main.quick_check(1)");
  if (!check) return is_damage(connection.error_code()) ? CheckVerdict::Damaged : CheckVerdict::Unchecked;
  if (check->step() != StepResult::Row) {
    return is_damage(connection.error_code()) ? CheckVerdict::Damaged : CheckVerdict::Unchecked;
  }
  return check->text_column(0) == "ok" ? CheckVerdict::Sound : CheckVerdict::Damaged;
}

// FTS5's 'integrity-check' reads every message and its entries in the full-text index and
// answers SQLITE_CORRUPT_VTAB when the two disagree. It is an INSERT, refused on a read-only
// connection, but writes nothing.
CheckVerdict full_text_check(const fs::path& index_path, const CheckSettings& settings) {
  SqliteConnection connection;
  if (open_for_check(index_path, SQLITE_OPEN_READWRITE, settings, connection) != SQLITE_OK) {
    return CheckVerdict::Unchecked;
  }
  auto check = connection.prepare(
      "INSERT INTO main.search_messages_fts(search_messages_fts) VALUES ('integrity-check')");
  if (!check) return is_damage(connection.error_code()) ? CheckVerdict::Damaged : CheckVerdict::Unchecked;
  if (check->step() == StepResult::Done) return CheckVerdict::Sound;
  return is_damage(sqlite3_extended_errcode(connection.handle())) ? CheckVerdict::Damaged : CheckVerdict::Unchecked;
}

template <typename Check>
CheckVerdict timed(std::chrono::duration<double>& time, Check check) {
  const auto started = Clock::now();
  const CheckVerdict verdict = check();
  time = Clock::now() - started;
  return verdict;
}

}  // namespace

DatabaseCheckReport check_database_files(const fs::path& state_path, const fs::path& index_path,
                                         std::chrono::milliseconds busy_timeout, std::function<bool()> stop) {
  const CheckSettings settings{busy_timeout, &stop};
  DatabaseCheckReport report;
  report.state = timed(report.state_time, [&] { return quick_check(state_path, settings); });
  report.index = timed(report.index_time, [&] { return quick_check(index_path, settings); });
  if (report.index == CheckVerdict::Sound) {
    report.full_text = timed(report.full_text_time, [&] { return full_text_check(index_path, settings); });
  }
  // An interrupted check's answers say nothing.
  if (stop && stop()) report = DatabaseCheckReport{};
  return report;
}

DatabaseCheckReport check_store(SqliteDatabase& database) {
  // Taken before the files are read: a report about an index that an operation has set aside
  // since says nothing about the one in its place.
  const std::uint64_t generation = database.index_generation();
  DatabaseCheckReport report = check_database_files(database.state_path(), database.index_path(),
                                                    kBackgroundCheckBusyTimeout, [&] { return database.closed(); });
  if (report.state == CheckVerdict::Damaged) database.note_state_damaged();
  if (report.index == CheckVerdict::Damaged || report.full_text == CheckVerdict::Damaged) {
    database.set_aside_checked_index(generation);
  }
  return report;
}

}  // namespace vellumry::infrastructure::sqlite
