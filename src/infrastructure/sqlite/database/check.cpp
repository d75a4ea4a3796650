#include "infrastructure/sqlite/database/check.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "infrastructure/sqlite/database/database.hpp"
#include "infrastructure/sqlite/database/handle.hpp"
#include "infrastructure/sqlite/database/page_size.hpp"
#include "infrastructure/sqlite/database/recovery.hpp"
#include "infrastructure/sqlite/database/side_files.hpp"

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

// A busy wait that gives up as soon as `stop` answers true: a store that closes must not wait
// out the whole time-out of a check that is waiting for one of its locks.
int wait_unless_stopped(void* settings, int attempts) {
  constexpr std::chrono::milliseconds kPause{10};
  const auto& check = *static_cast<const CheckSettings*>(settings);
  if ((*check.stop)() || attempts * kPause >= check.busy_timeout) return 0;
  std::this_thread::sleep_for(kPause);
  return 1;
}

// The open's primary result code.
int open_for_check(const fs::path& path, int flags, const CheckSettings& settings, SqliteConnection& out) {
  const int opened = SqliteConnection::open(path.string(), flags | SQLITE_OPEN_NOMUTEX, out);
  if (opened != SQLITE_OK) return opened;
  // Whatever the check does, closing it must leave the files to the store as they were.
  (void)sqlite3_db_config(out.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  if (*settings.stop) {
    sqlite3_progress_handler(out.handle(), kStepsBetweenStopChecks, &ask_stop,
                             const_cast<CheckSettings*>(&settings));
    return sqlite3_busy_handler(out.handle(), &wait_unless_stopped, const_cast<CheckSettings*>(&settings));
  }
  return sqlite3_busy_timeout(out.handle(), static_cast<int>(settings.busy_timeout.count()));
}

bool is_damage(int result_code) {
  return classify_file_failure(result_code, 0) == FileFailure::NotOurs;
}

// Whether the last answer on `connection` tells damage, its text read as the store's own
// connection reads it (the full-text index says some of its damage only in words).
bool is_damage(const SqliteConnection& connection) {
  return classify_connection_failure(connection) == FileFailure::NotOurs;
}

// Whether the check's answer tells of a page it could not read rather than of one it read unsound:
// SQLite answers a failed read as a finding ("Page 5: unable to get the page. error code=266",
// "On tree page 408 cell 0: failed to get page 405" for an overflow page), and an I/O error says
// nothing of what the file holds. A page number out of the file's range is told otherwise
// ("invalid page number").
bool read_failure_in(std::string_view answer) {
  if (answer.find("failed to get page") != std::string_view::npos) return true;
  constexpr std::string_view kCode = "error code=";
  for (std::size_t at = answer.find(kCode); at != std::string_view::npos; at = answer.find(kCode, at + 1)) {
    int code = 0;
    const char* first = answer.data() + at + kCode.size();
    const auto parsed = std::from_chars(first, answer.data() + answer.size(), code);
    if (parsed.ec == std::errc() && !is_damage(code)) return true;
  }
  return false;
}

// The verdict of one PRAGMA integrity_check or quick_check (`sql`) on `connection`.
CheckVerdict pragma_verdict(SqliteConnection& connection, const std::string& sql) {
  auto check = connection.prepare(sql);
  if (!check) return is_damage(connection) ? CheckVerdict::Damaged : CheckVerdict::Unchecked;
  if (check->step() != StepResult::Row) {
    return is_damage(connection) ? CheckVerdict::Damaged : CheckVerdict::Unchecked;
  }
  const std::string answer = check->text_column(0).value_or("");
  if (answer == "ok") return CheckVerdict::Sound;
  if (read_failure_in(answer)) return CheckVerdict::Unchecked;
  // A read that fails midway may also end the statement after a finding with nothing but its
  // heading: the statement's own end says which it was.
  StepResult next = StepResult::Row;
  while (next == StepResult::Row) next = check->step();
  if (next != StepResult::Done && !is_damage(connection)) return CheckVerdict::Unchecked;
  return CheckVerdict::Damaged;
}

// PRAGMA integrity_check: every page, every b-tree's structure, and every index against its
// table. The last costs about as much again as the pages, and is what finds a key index whose
// entries a stray write moved (the pages stay sound, and lookups by key go wrong).
CheckVerdict integrity_check(const fs::path& path, const CheckSettings& settings) {
  SqliteConnection connection;
  if (const int opened = open_for_check(path, SQLITE_OPEN_READONLY, settings, connection); opened != SQLITE_OK) {
    return is_damage(opened) ? CheckVerdict::Damaged : CheckVerdict::Unchecked;
  }
  return pragma_verdict(connection, "PRAGMA main.integrity_check(1)");
}

void remove_snapshot(const fs::path& snapshot) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) (void)::unlink((snapshot.string() + suffix).c_str());
}

// FTS5's own check of the full-text index on `snapshot`. With rank 1 it also reads every message
// and compares it with its entries: without, an index whose content is another table's is checked
// against itself alone, and damage to the messages' sizes, to the totals or to the messages
// themselves reads as sound.
CheckVerdict full_text_integrity(SqliteConnection& snapshot) {
  auto check = snapshot.prepare(
      "INSERT INTO main.search_messages_fts(search_messages_fts, rank) VALUES ('integrity-check', 1)");
  if (check && check->step() == StepResult::Done) return CheckVerdict::Sound;
  return is_damage(snapshot) ? CheckVerdict::Damaged : CheckVerdict::Unchecked;
}

// FTS5's 'integrity-check' reads every message and its entries in the full-text index and
// answers SQLITE_CORRUPT_VTAB when the two disagree. It is an INSERT, refused on a read-only
// connection: run on the index itself it would hold the index's write lock for as long as it
// reads (seconds on a large index), and a scan's writes wait only 5 s. So it runs on a snapshot:
// the index copied page by page within one read of it (SQLite's backup, which lets writers go
// on), beside it, removed afterwards. Without room for the snapshot the check is not made.
CheckVerdict full_text_check(const fs::path& index_path, const CheckSettings& settings) {
  const fs::path snapshot = full_text_check_snapshot_path(index_path);
  remove_snapshot(snapshot);  // a check that ended with the process leaves one
  const fs::path folder = index_path.parent_path().empty() ? fs::path(".") : index_path.parent_path();
  const std::uint64_t needed = file_bytes(index_path.string()) + file_bytes(index_path.string() + "-wal");
  const auto free = free_bytes(folder);
  if (!free || *free < needed + page_move_spare_bytes(needed)) return CheckVerdict::Unchecked;

  SqliteConnection source;
  if (const int opened = open_for_check(index_path, SQLITE_OPEN_READONLY, settings, source); opened != SQLITE_OK) {
    return is_damage(opened) ? CheckVerdict::Damaged : CheckVerdict::Unchecked;
  }
  // Made here, so that the copy of every message is the user's alone from its first byte.
  const int fd = ::open(snapshot.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return CheckVerdict::Unchecked;
  ::close(fd);
  CheckVerdict verdict = CheckVerdict::Unchecked;
  {
    SqliteConnection copy;
    if (open_for_check(snapshot, SQLITE_OPEN_READWRITE, settings, copy) == SQLITE_OK) {
      sqlite3_backup* backup = sqlite3_backup_init(copy.handle(), "main", source.handle(), "main");
      const int copied = backup != nullptr ? sqlite3_backup_step(backup, -1) : SQLITE_ERROR;
      if (backup != nullptr) (void)sqlite3_backup_finish(backup);
      if (copied == SQLITE_DONE && !(*settings.stop && (*settings.stop)())) {
        verdict = full_text_integrity(copy);
      } else if (is_damage(copied) || is_damage(source)) {
        verdict = CheckVerdict::Damaged;
      }
    }
  }
  remove_snapshot(snapshot);
  return verdict;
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
                                         std::chrono::milliseconds busy_timeout, std::function<bool()> stop,
                                         const std::function<bool(const DatabaseCheckReport&)>& full_text_wanted,
                                         const std::function<bool(const DatabaseCheckReport&)>& index_pages_wanted) {
  const CheckSettings settings{busy_timeout, &stop};
  DatabaseCheckReport report;
  report.state = timed(report.state_time, [&] { return integrity_check(state_path, settings); });
  if (!index_pages_wanted || index_pages_wanted(report)) report.index = timed(report.index_time, [&] { return integrity_check(index_path, settings); });
  if (report.index == CheckVerdict::Sound && (!full_text_wanted || full_text_wanted(report))) {
    report.full_text = timed(report.full_text_time, [&] { return full_text_check(index_path, settings); });
  }
  // An interrupted check's answers say nothing.
  if (stop && stop()) report = DatabaseCheckReport{};
  return report;
}

CheckVerdict check_attached_database(SqliteConnection& connection, std::string_view schema) {
  return pragma_verdict(connection, "PRAGMA " + std::string(schema) +
                                        (schema == "main" ? ".integrity_check(1)" : ".quick_check(1)"));
}

std::string_view to_string(FullTextCheckDue due) {
  switch (due) {
    case FullTextCheckDue::NotDue: return "not_due";
    case FullTextCheckDue::NeverPassed: return "never_passed";
    case FullTextCheckDue::UncleanEnd: return "unclean_end";
    case FullTextCheckDue::NewProgramVersion: return "new_program_version";
    case FullTextCheckDue::PageDamage: return "page_damage";
    case FullTextCheckDue::DayPassed: return "day_passed";
  }
  return "never_passed";
}

std::string_view to_string(PageCheckDue due) {
  switch (due) {
    case PageCheckDue::NotDue: return "not_due";
    case PageCheckDue::NeverPassed: return "never_passed";
    case PageCheckDue::UncleanEnd: return "unclean_end";
    case PageCheckDue::DayPassed: return "day_passed";
  }
  return "never_passed";
}

namespace {

// Whether `interval` has passed since `passed_at_ms` by `now`. A clock set back since is no
// reason to trust the record longer.
bool interval_passed(std::int64_t passed_at_ms, std::chrono::system_clock::time_point now,
                     std::chrono::hours interval) {
  const auto now_ms = millis_i64_at(now);
  const std::int64_t since = now_ms ? *now_ms - passed_at_ms : -1;
  return since < 0 || since >= std::chrono::duration_cast<std::chrono::milliseconds>(interval).count();
}

}  // namespace

FullTextCheckDue full_text_check_due(const FullTextCheckInputs& inputs) {
  if (!inputs.last_pass) return FullTextCheckDue::NeverPassed;
  if (inputs.unclean_end) return FullTextCheckDue::UncleanEnd;
  if (inputs.last_pass->program_version != inputs.program_version) return FullTextCheckDue::NewProgramVersion;
  if (inputs.page_damage) return FullTextCheckDue::PageDamage;
  if (interval_passed(inputs.last_pass->passed_at_ms, inputs.now, kFullTextCheckInterval)) {
    return FullTextCheckDue::DayPassed;
  }
  return FullTextCheckDue::NotDue;
}

PageCheckDue page_check_due(const PageCheckInputs& inputs) {
  if (!inputs.last_pass_ms) return PageCheckDue::NeverPassed;
  if (inputs.unclean_end) return PageCheckDue::UncleanEnd;
  if (interval_passed(*inputs.last_pass_ms, inputs.now, kPageCheckInterval)) return PageCheckDue::DayPassed;
  return PageCheckDue::NotDue;
}

namespace {

// The record's lines: the time it passed, the program version, the index file's identity.
std::optional<std::pair<FullTextCheckRecord, FileIdentity>> read_record_file(const fs::path& path) {
  std::ifstream in(path);
  std::string passed;
  std::string version;
  if (!in || !std::getline(in, passed) || !std::getline(in, version)) return std::nullopt;
  const auto checked = identity_from_lines(in);
  if (!checked) return std::nullopt;
  try {
    std::size_t used = 0;
    FullTextCheckRecord record{std::stoll(passed, &used), version};
    if (used != passed.size()) return std::nullopt;
    return std::pair{record, *checked};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Written whole or not at all: a half-written record must not read as a pass.
void write_record_file(const fs::path& path, const FullTextCheckRecord& record, const FileIdentity& identity) {
  (void)write_record_whole(path, std::to_string(record.passed_at_ms) + "\n" + record.program_version + "\n" +
                                     to_lines(identity));
}

}  // namespace

fs::path full_text_check_record_path(const fs::path& index_path) {
  return fs::path(index_path.string() + "-full-text-checked");
}

std::optional<FullTextCheckRecord> read_full_text_check_record(const fs::path& index_path) {
  auto record = read_record_file(full_text_check_record_path(index_path));
  const auto file = file_identity(index_path);
  if (!record || !file || !file->same_file(record->second)) return std::nullopt;
  return record->first;
}

void record_full_text_check_pass(const fs::path& index_path, const FullTextCheckRecord& record) {
  if (const auto file = file_identity(index_path)) write_record_file(full_text_check_record_path(index_path), record, *file);
}

// The page check's record is the full-text check's, with no program version: a new version
// reads the same pages.
fs::path page_check_record_path(const fs::path& index_path) {
  return fs::path(index_path.string() + "-pages-checked");
}

std::optional<std::int64_t> read_page_check_record(const fs::path& index_path) {
  auto record = read_record_file(page_check_record_path(index_path));
  const auto file = file_identity(index_path);
  if (!record || !file || !file->same_file(record->second)) return std::nullopt;
  return record->first.passed_at_ms;
}

void record_page_check_pass(const fs::path& index_path, std::int64_t passed_at_ms) {
  if (const auto file = file_identity(index_path)) {
    write_record_file(page_check_record_path(index_path), {passed_at_ms, ""}, *file);
  }
}

void make_page_check_due(const fs::path& index_path) { (void)::unlink(page_check_record_path(index_path).c_str()); }

DatabaseCheckReport check_store(SqliteDatabase& database, const StoreCheckOptions& options) {
  // Taken before the files are read: a report about an index that an operation has set aside
  // since says nothing about the one in its place.
  const std::uint64_t generation = database.index_generation();
  const std::uint64_t state_generation = database.state_generation();
  const fs::path& index_path = database.index_path();
  const fs::path record_path = full_text_check_record_path(index_path);
  const auto checked_file = file_identity(index_path);
  const auto last_pass = read_full_text_check_record(index_path);
  const auto now = options.now ? options.now() : std::chrono::system_clock::now();
  const PageCheckDue pages_due =
      page_check_due({read_page_check_record(index_path), database.index_log_held_frames_at_opening(), now});
  const auto due_given = [&](const DatabaseCheckReport& pages) {
    return full_text_check_due({last_pass, database.index_log_held_frames_at_opening(),
                                pages.state == CheckVerdict::Damaged || database.state_damaged_at_opening(),
                                database.program_version(), now});
  };
  // Until it passes again the check stays due, whatever ends this one (a busy file, the store
  // closing, the process ending): the record goes first.
  const auto keep_due = [&] { (void)::unlink(record_path.c_str()); };
  if (due_given(DatabaseCheckReport{}) != FullTextCheckDue::NotDue) keep_due();
  std::optional<FullTextCheckDue> due;
  DatabaseCheckReport report;
  {
    const auto reading = database.hold_files_for_reading();
    if (database.closed()) return report;
    report = check_database_files(
        database.state_path(), index_path, kBackgroundCheckBusyTimeout, [&] { return database.closed(); },
        [&](const DatabaseCheckReport& pages) {
          due = due_given(pages);
          if (*due == FullTextCheckDue::NotDue) return false;
          keep_due();
          return true;
        },
        // The full-text check reads only an index whose pages were found sound.
        [&](const DatabaseCheckReport& state) {
          return pages_due != PageCheckDue::NotDue || due_given(state) != FullTextCheckDue::NotDue;
        });
  }
  report.index_due = pages_due;
  report.full_text_due = due.value_or(due_given(report));
  if (last_pass) report.full_text_last_passed_at_ms = last_pass->passed_at_ms;
  const auto file_now = file_identity(index_path);
  // What was read is of the file checked, and no operation has set it aside since.
  const bool same_index = checked_file && file_now && file_now->same_file(*checked_file) &&
                          database.index_generation() == generation;
  const auto passed_at = millis_i64_at(now);
  if (report.index == CheckVerdict::Sound && same_index && passed_at) {
    write_record_file(page_check_record_path(index_path), {*passed_at, ""}, *checked_file);
  }
  if (report.full_text == CheckVerdict::Sound && same_index && passed_at) {
    write_record_file(record_path, {*passed_at, database.program_version()}, *checked_file);
    report.full_text_last_passed_at_ms = *passed_at;
  }
  if (report.state == CheckVerdict::Damaged) database.note_state_damaged(state_generation);
  if (report.state == CheckVerdict::Sound && database.state_generation() == state_generation) {
    end_state_damage(database.state_path());
  }
  if (report.index == CheckVerdict::Damaged || report.full_text == CheckVerdict::Damaged) {
    database.set_aside_checked_index(generation);
  }
  return report;
}

fs::path full_text_check_snapshot_path(const fs::path& index_path) {
  return fs::path(index_path.string() + "-check");
}

}  // namespace vellumry::infrastructure::sqlite
