// Checking both database files for damage that no operation reads. SQLite notices a damaged page
// only when a statement reads it, so a page that the searches and scans of a session never touch
// (or one whose damage gives wrong answers instead of errors, as a full-text index page can) stays
// unnoticed. The check reads each file whole on connections of its own, so the store's
// connection lock is never held for it; a file found damaged goes through the store's own
// recovery (see SqliteDatabase::set_aside_checked_index and note_state_damaged).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace vellumry::infrastructure::sqlite {

class SqliteDatabase;

// Unchecked: the check could not run to its end (the file busy for too long, an I/O error): it
// says nothing about the file.
enum class CheckVerdict { Sound, Damaged, Unchecked };

struct DatabaseCheckReport {
  CheckVerdict state = CheckVerdict::Unchecked;      // PRAGMA quick_check of the state database
  CheckVerdict index = CheckVerdict::Unchecked;      // PRAGMA quick_check of the index
  CheckVerdict full_text = CheckVerdict::Unchecked;  // FTS5's own 'integrity-check' of the index
  std::chrono::duration<double> state_time{};
  std::chrono::duration<double> index_time{};
  std::chrono::duration<double> full_text_time{};
};

// Checks the files at `state_path` and `index_path` (both may be open on other connections).
// The full-text check runs only on an index whose pages are sound. It compares the full-text
// index with the messages it was made from, on a snapshot of the index made beside it (FTS5
// runs its check as a write, which on the index itself would hold off a scan's writes), and is
// not made without room for the snapshot. Locks of other connections are waited for up to
// `busy_timeout`.
// The snapshot the full-text check reads, beside the index; removed after each check.
std::filesystem::path full_text_check_snapshot_path(const std::filesystem::path& index_path);

// `stop`, when given, is asked now and then; once it answers true the check ends, Unchecked.
DatabaseCheckReport check_database_files(const std::filesystem::path& state_path,
                                         const std::filesystem::path& index_path,
                                         std::chrono::milliseconds busy_timeout,
                                         std::function<bool()> stop = {});

// Checks the files of `database` and hands what is damaged to its recovery: a damaged index is
// set aside and made anew, unless an operation has replaced it meanwhile; a damaged state
// database is reported as such. It ends early once the store is closed, which it would
// otherwise keep from copying its logs back. The report, for the caller's record of the times.
DatabaseCheckReport check_store(SqliteDatabase& database);

}  // namespace vellumry::infrastructure::sqlite
