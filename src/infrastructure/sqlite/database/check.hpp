// Checking both database files for damage that no operation reads. SQLite notices a damaged page
// only when a statement reads it, so a page that the searches and scans of a session never touch
// (or one whose damage gives wrong answers instead of errors, as a full-text index page can) stays
// unnoticed. The check reads each file whole on connections of its own, so the store's
// connection lock is never held for it; a file found damaged goes through the store's own
// recovery (see SqliteDatabase::set_aside_checked_index and note_state_damaged).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vellumry::infrastructure::sqlite {

class SqliteConnection;
class SqliteDatabase;

// Unchecked: the check could not run to its end (the file busy for too long, an I/O error), or
// was not due: it says nothing about the file.
enum class CheckVerdict { Sound, Damaged, Unchecked };

// Why a start runs the full-text check, or that it need not. The check reads every message and
// copies the whole index for it (seconds and hundreds of megabytes on a large index), so it runs
// only when the full-text index may have changed since it last passed: never passed for this
// index file, the last process ended without closing the store (its log still held frames), a
// new version of the program writes it, the page check found damage on the disk, or a day has
// gone by since (damage that leaves the pages sound comes from the disk at any time).
enum class FullTextCheckDue { NotDue, NeverPassed, UncleanEnd, NewProgramVersion, PageDamage, DayPassed };
std::string_view to_string(FullTextCheckDue due);

inline constexpr std::chrono::hours kFullTextCheckInterval{24};

// The last full-text check that passed, kept beside the index ("index.sqlite3-full-text-checked")
// for the index file it was made on: a record names the file (device and inode), and is no
// record of any other file put in the index's place.
struct FullTextCheckRecord {
  std::int64_t passed_at_ms = 0;
  std::string program_version;
};
std::filesystem::path full_text_check_record_path(const std::filesystem::path& index_path);
// The record of the index file now at `index_path`; none when there is none for it.
std::optional<FullTextCheckRecord> read_full_text_check_record(const std::filesystem::path& index_path);
// Records a pass of the full-text check of the index file now at `index_path` (best effort: a
// record that cannot be written leaves the check due).
void record_full_text_check_pass(const std::filesystem::path& index_path, const FullTextCheckRecord& record);

struct FullTextCheckInputs {
  std::optional<FullTextCheckRecord> last_pass;
  bool unclean_end = false;
  bool page_damage = false;
  std::string program_version;
  std::chrono::system_clock::time_point now;
};
FullTextCheckDue full_text_check_due(const FullTextCheckInputs& inputs);

// Why a start reads every page of the index (PRAGMA integrity_check, seconds of CPU on an index of a
// gigabyte), or that it need not. Damage on the pages any operation reads is met by that operation
// (see SqliteDatabase::settle_operation), so the whole file is read only when it may hold damage
// nothing met yet: no pass is recorded for this index file (never checked, or an operation has
// met damage or an I/O error since the last pass), the last process ended without closing the
// store, or a day has gone by since the last pass. The state database is small and always
// checked whole.
enum class PageCheckDue { NotDue, NeverPassed, UncleanEnd, DayPassed };
std::string_view to_string(PageCheckDue due);

inline constexpr std::chrono::hours kPageCheckInterval{24};

// The last page check of the index that passed, kept beside it ("index.sqlite3-pages-checked"):
// the time it passed, for the index file it was made on.
std::filesystem::path page_check_record_path(const std::filesystem::path& index_path);
// When the page check last passed on the index file now at `index_path`, in milliseconds since
// the epoch; none when no pass is recorded for it.
std::optional<std::int64_t> read_page_check_record(const std::filesystem::path& index_path);
// Records a pass of the page check of the index file now at `index_path` (best effort: a record
// that cannot be written leaves the check due).
void record_page_check_pass(const std::filesystem::path& index_path, std::int64_t passed_at_ms);
// Forgets the last pass: the next check reads every page. For an operation that met damage or an
// I/O error, which may be a sign of more than it read.
void make_page_check_due(const std::filesystem::path& index_path);

struct PageCheckInputs {
  std::optional<std::int64_t> last_pass_ms;
  bool unclean_end = false;
  std::chrono::system_clock::time_point now;
};
PageCheckDue page_check_due(const PageCheckInputs& inputs);

struct DatabaseCheckReport {
  CheckVerdict state = CheckVerdict::Unchecked;      // PRAGMA integrity_check of the state database
  CheckVerdict index = CheckVerdict::Unchecked;      // PRAGMA integrity_check of the index (when due)
  CheckVerdict full_text = CheckVerdict::Unchecked;  // FTS5's own 'integrity-check' of the index
  // Whether the full-text check was due, and when it last passed (of check_store only).
  FullTextCheckDue full_text_due = FullTextCheckDue::NeverPassed;
  std::optional<std::int64_t> full_text_last_passed_at_ms;
  // Whether the index's page check was due (of check_store only).
  PageCheckDue index_due = PageCheckDue::NeverPassed;
  std::chrono::duration<double> state_time{};
  std::chrono::duration<double> index_time{};
  std::chrono::duration<double> full_text_time{};
};

// SQLite's own check of the database attached as `schema` on `connection`, a connection that
// meets damage uses to tell which file it is in: "main" (the state: small) whole with
// integrity_check, "idx" by its pages and b-trees with quick_check. Unchecked when a page could
// not be read: an I/O error says nothing of what the file holds.
CheckVerdict check_attached_database(SqliteConnection& connection, std::string_view schema);

// The snapshot the full-text check reads, beside the index; removed after each check.
std::filesystem::path full_text_check_snapshot_path(const std::filesystem::path& index_path);

// Checks the files at `state_path` and `index_path` (both may be open on other connections):
// PRAGMA integrity_check of each, which also compares every index with its table (a key index
// that has lost or misplaced entries reads as sound to the pages alone, and the store then
// stores a session twice or keeps a deleted session's messages).
// The index's pages are read when `index_pages_wanted` (asked with the state's verdict; empty:
// always) answers true, else the index stays Unchecked.
// The full-text check runs only on an index whose pages are sound, and when `full_text_wanted`
// (asked with the page checks' report; empty: always) answers true. It compares the full-text
// index with the messages it was made from, on a snapshot of the index made beside it (FTS5
// runs its check as a write, which on the index itself would hold off a scan's writes), and is
// not made without room for the snapshot. Locks of other connections are waited for up to
// `busy_timeout`. `stop`, when given, is asked now and then; once it answers true the check
// ends, Unchecked.
DatabaseCheckReport check_database_files(
    const std::filesystem::path& state_path, const std::filesystem::path& index_path,
    std::chrono::milliseconds busy_timeout, std::function<bool()> stop = {},
    const std::function<bool(const DatabaseCheckReport& pages)>& full_text_wanted = {},
    const std::function<bool(const DatabaseCheckReport& state)>& index_pages_wanted = {});

struct StoreCheckOptions {
  // The clock the day between two full-text checks is counted on. Empty: the system's.
  std::function<std::chrono::system_clock::time_point()> now;
};

// Checks the files of `database` and hands what is damaged to its recovery: a damaged index is
// set aside and made anew, unless an operation has replaced it meanwhile; a damaged state
// database is reported as such. The state is checked whole every time (the opening checks it
// too, before the first answer: what this finds came while the store was open); the index's
// pages when
// their check is due (page_check_due) or the full-text check is, whose pass is recorded like
// the full-text check's. The full-text check runs when it is due (full_text_check_due; a
// state the opening found damaged counts as damage on the disk);
// its record is dropped before it runs, so a check that does not pass leaves it due, and
// written again once it passes. It ends early once the store is closed, which it would
// otherwise keep from copying its logs back. The report, for the caller's record of the times.
DatabaseCheckReport check_store(SqliteDatabase& database, const StoreCheckOptions& options = {});

}  // namespace vellumry::infrastructure::sqlite
