// SqliteDatabase: the program's one connection to its two database files (state as main, index
// attached as `idx`), behind the connection lock. Opening checks both files' versions and
// identities, replaces an index that is not ours (kept aside, never deleted), configures the
// connection, creates the schemas, and checks the small state whole (damage found is copied and
// mended before any answer, and told).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "domain/contracts/error.hpp"
#include "infrastructure/sqlite/database/fair_lock.hpp"
#include "infrastructure/sqlite/database/file.hpp"
#include "infrastructure/sqlite/database/handle.hpp"
#include "infrastructure/sqlite/database/opening_step.hpp"
#include "infrastructure/sqlite/database/page_size.hpp"

namespace vellumry::infrastructure::sqlite {

using domain::contracts::Result;

inline constexpr std::int64_t kStateApplicationId = 1447841107;  // "VLMS"
inline constexpr std::int64_t kIndexApplicationId = 1447841097;  // "VLMI"
inline constexpr std::int64_t kSchemaVersion = 1;

// Pages of the index. Searches that cannot use the trigram index read every stored message,
// and the trigram index reads long runs of its own pages: at 64 KiB a page read brings sixteen
// times what it does at SQLite's default 4 KiB, and a long message fits in its page instead of a
// chain of overflow pages read one by one. A new index is created with them; an index made
// with smaller pages by an earlier version is copied to them once, when the store opens it.
inline constexpr int kIndexPageSize = 65536;

// What the opening did with the index file.
enum class IndexDatabaseStatus : std::uint8_t { Reused = 0, Created = 1, Rebuilt = 2 };

// How long the background check of the files waits for another connection's lock (a write
// transaction never blocks its reads; an opening's recovery of a log can) before it gives up.
inline constexpr std::chrono::milliseconds kBackgroundCheckBusyTimeout{60000};

struct SqliteOpenOptions {
  // How long a statement waits for another process's lock before failing.
  std::chrono::milliseconds busy_timeout{5000};
  IndexPageSizeSeams page_size_seams;
  // The program's version: a page move that failed for a reason the program's own code may
  // answer for is tried again only by another version (see page_size.hpp).
  std::string program_version;
  DatabaseFileSeams file_seams;
  OpeningStepObserver step_begins;  // empty: nobody is told
};

class SqliteDatabase {
 public:
  // Holds the connection lock. An exception that unwinds through a live guard marks the
  // connection broken for the rest of the process: the operation may have left it half-done.
  class Guard {
   public:
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard();
    SqliteConnection& operator*() const { return database_->connection_; }
    SqliteConnection* operator->() const { return &database_->connection_; }

    // What the operation answers, given what its body returned: a failure that met a full disk
    // says so (see domain::contracts::disk_full), with its own code.
    template <typename T>
    Result<T> conclude(Result<T> result) const {
      std::optional<domain::contracts::StructuredError> failure;
      if (!result) failure = std::move(result.error());
      failure = database_->settle_operation(std::move(failure));
      if (failure) return std::unexpected(std::move(*failure));
      return result;
    }

   private:
    friend class SqliteDatabase;
    explicit Guard(SqliteDatabase& database, std::unique_lock<FairLock> lock);
    SqliteDatabase* database_;
    std::unique_lock<FairLock> lock_;
    int uncaught_at_start_;
  };

  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  static Result<std::shared_ptr<SqliteDatabase>> open(const std::filesystem::path& state_path,
                                                      const std::filesystem::path& index_path,
                                                      const SqliteOpenOptions& options = {});

  // The connection lock, or "storage.database_lock_failed" once the connection is broken. Within a
  // StoreWaitBound (domain/contracts/store_wait.hpp) the wait ends at its deadline with
  // "storage.database_busy".
  // While a write group is open, taking the lock from the group's thread puts the operation
  // inside the group's transaction; taking it from any other thread commits the group first, so
  // no other operation ever joins the group and readers see only whole operations.
  Result<Guard> connection();

  // Group commit for a long series of writes from one thread (a scan's indexing pass). After
  // `begin_write_group` the calling thread's operations share one transaction, begun at its next
  // operation; each operation's own transaction becomes a savepoint in it, so a failing one
  // rolls back alone. `commit_write_group` runs the group's `apply` hook (writes the operations
  // staged, inside the transaction) and commits, and the group goes on; it fails with
  // "storage.search_index_commit_failed" when the hook or the commit fails or when the database
  // rolled the group back since the last commit (a full disk, an I/O error), and the writes since
  // the last commit are then lost. `end_write_group` commits and ends the group. A crash loses
  // only what the group wrote since its last commit. A thread that owns no group gets success
  // from commit and end without any effect; begin fails with
  // "storage.search_index_transaction_failed" while another thread owns the group, or when
  // `prepare` (run under the lock, outside any transaction) fails.
  using GroupHook = std::function<bool(SqliteConnection&)>;
  Result<void> begin_write_group(const GroupHook& prepare, GroupHook apply);
  Result<void> commit_write_group();
  Result<void> end_write_group();
  // Whether the calling thread owns the write group; only with the connection lock held.
  bool write_group_owned_here() const;

  IndexDatabaseStatus index_status() const { return index_status_; }
  // Whether the index this process uses was made anew: at the opening (status Rebuilt), or
  // since, when an operation found the index damaged and it was set aside.
  bool index_replaced() const { return index_replaced_.load(); }
  // The file name the last damaged index was kept under (beside the new one), if any was.
  std::optional<std::string> damaged_index_kept_as();
  // The file name an index that was not one of ours was kept under at the opening, when one was
  // replaced (status Rebuilt).
  const std::optional<std::string>& replaced_index_kept_as() const { return replaced_index_kept_as_; }
  // Called (on the thread whose operation found the damage, with the connection lock held)
  // each time a damaged index is set aside while the store is open. Set before the store is
  // shared.
  void on_index_replaced(std::function<void()> listener) { index_replaced_listener_ = std::move(listener); }
  // Why an index with smaller pages kept them at this opening (it is used as it was), when the
  // user has not been told yet: a move that fails again for the same reason is not reported
  // again. Empty when the index has its pages or the failure was reported at an earlier start.
  const std::optional<domain::contracts::StructuredError>& index_page_size_error() const {
    return index_page_size_error_;
  }

  // Whether the index's write-ahead log held frames when the store opened it: the process
  // before ended without closing the store, and what it wrote last was never checked.
  bool index_log_held_frames_at_opening() const { return index_log_held_frames_at_opening_; }
  // The program version the store was opened by (SqliteOpenOptions::program_version).
  const std::string& program_version() const { return program_version_; }

  const std::filesystem::path& state_path() const { return state_path_; }
  const std::filesystem::path& index_path() const { return index_path_; }
  // Counts the indexes set aside since the opening: a finding about the file checked under one
  // generation applies to no other.
  std::uint64_t index_generation() const { return index_generation_.load(); }
  // What the user is to be told about the files beyond an operation's own answer: an index set
  // aside ("storage.index_database_damaged"), a damaged state database
  // ("storage.state_database_damaged"). Called once for each, with or without the connection
  // lock held, from the thread that found it. Set before the store is shared; a state mended at
  // the opening, and a damaged index the opening set aside, are told to it at once.
  void on_notice(std::function<void(const domain::contracts::StructuredError&)> listener);
  // Sets the index aside as damaged, as an operation that met the damage does, unless another
  // index has taken its place since `generation`. Waits for the connection lock. The error an
  // operation that met the damage answers; none when nothing was set aside. Also for a value
  // read from the index under `generation` and decoded after the lock was let go that does not
  // decode (see undecodable in operation.hpp).
  std::optional<domain::contracts::StructuredError> set_aside_checked_index(std::uint64_t generation);
  // Records that the state database is damaged: its file and log are copied as they are beside
  // it (state.sqlite3.damaged-<UTC time>, unless one was kept of the same damage, see
  // keep_damaged_state_copy), the user is told once, and the state is mended from what can still
  // be read (see state_mend.hpp), at once or, while a transaction is open on the connection, at
  // the next operation that finds none; the user is told once it is mended, with what it could
  // not carry. Waits for the connection lock. The error operations answer when they fail on the
  // state before it is mended. A finding read at `found_at_generation` (state_generation) is
  // dropped when the state has been mended since: it is of the pages the mend replaced.
  domain::contracts::StructuredError note_state_damaged(std::optional<std::uint64_t> found_at_generation = {});
  // A setting as stored: its key and its value's text.
  struct StoredSetting {
    std::string key;
    std::string value_json;
  };
  // Settings whose stored values this program wrote and can no longer decode (one changed bit
  // turns a theme into no JSON at all): the state is copied as it is (keep_damaged_state_copy),
  // each row still holding that value is removed, so that its default is read from now on, and
  // the user is told once that these settings are lost. Without a copy nothing is removed.
  // Waits for the connection lock.
  void note_settings_lost(const std::vector<StoredSetting>& lost);
  // Whether the opening found the state damaged (its schema, or its whole check): a sign of a
  // disk that damages what it holds, for the checks of the index.
  bool state_damaged_at_opening() const { return state_damaged_at_opening_; }
  // Counts the mends of the state since the opening.
  std::uint64_t state_generation() const { return state_generation_.load(); }

  // Closes both files for the rest of the process, at exit and before a restart by exec:
  // waits for the operation in progress, commits an open write group of whatever thread,
  // copies both write-ahead logs back into their databases and truncates them, and closes the
  // connection, so that the data folder holds whole databases. Every later operation fails
  // with "storage.database_lock_failed". Fails with "storage.database_close_failed" when a log
  // could not be copied back whole (the databases are closed all the same and SQLite finishes
  // the copy at the next opening). A second call does nothing.
  Result<void> close();
  // close at the program's end, waiting for the lock only until `deadline`: an operation in
  // progress meanwhile is interrupted (it fails and rolls back), and a store still busy at the
  // deadline is left as it is (SQLite finishes its logs at the next opening) with
  // "storage.database_busy".
  Result<void> close_by(std::chrono::steady_clock::time_point deadline);
  // Threads waiting for the connection lock; for tests.
  std::size_t lock_waiters() const { return mutex_.waiting(); }
  // Whether close has begun; from any thread.
  bool closed() const { return closing_.load(); }
  // Held by a check that reads the files on connections of its own, for as long as those are
  // open. Close waits for it: the connection that closes last is the one that removes the
  // write-ahead logs, and a check's connection must not be that one.
  std::unique_lock<std::mutex> hold_files_for_reading() { return std::unique_lock<std::mutex>(reading_mutex_); }

 private:
  SqliteDatabase(SqliteConnection connection, std::filesystem::path state_path, std::filesystem::path index_path,
                 IndexDatabaseStatus status,
                 std::optional<domain::contracts::StructuredError> index_page_size_error,
                 std::optional<std::string> damaged_index_kept_as, std::optional<std::string> replaced_index_kept_as);

  // Sets the damaged index aside (see index_recovery.hpp) and answers the error the operation
  // that found it reports; none when it could not be set aside. Called with the lock held.
  std::optional<domain::contracts::StructuredError> set_aside_damaged_index_locked();
  // What SQLite found unsound when an operation met damage: the state database when its own
  // check fails (told once), the index when the state is sound or the index's own check fails
  // too (set aside); neither when a check could not read a page, which says nothing of the file.
  // Index recovery never waits on the state's health. Called with the lock held.
  struct Damage {
    std::optional<domain::contracts::StructuredError> index;  // the index was set aside
    std::optional<domain::contracts::StructuredError> state;  // the state database is damaged
  };
  Damage handle_damage_locked();
  domain::contracts::StructuredError note_state_damaged_locked();
  // Mends the damaged state when it is due and nothing holds the state open; once mended, a later
  // damage is another one. Called with the lock held.
  void mend_state_locked();
  // Makes the next check of the index read every page when the connection met damage or an I/O
  // error since its conditions were cleared. Called with the lock held.
  void note_failure_conditions_locked();
  void notify(const domain::contracts::StructuredError& notice) const {
    if (notice_listener_) notice_listener_(notice);
  }

  // Guarded by mutex_.
  struct WriteGroup {
    std::optional<std::thread::id> owner;
    GroupHook apply;
    bool open = false;  // the group's transaction has begun and not yet ended
    bool lost = false;  // the database rolled the group back since its last commit
    bool lost_to_full_disk = false;  // ... because the disk was full
    // ... because the index it wrote was damaged and set aside: what its commit answers
    std::optional<domain::contracts::StructuredError> lost_to_damage;
  };

  Result<void> close_within(const std::chrono::steady_clock::time_point* deadline);
  // Waits in line for the lock (until `deadline`, if any) and stops the operation that holds
  // it: its running statement is interrupted, which fails it and rolls its transaction back.
  // Asked again after every slice of the wait, as an interrupt reaches only the statements
  // running when it is asked. True when the lock was taken (then held by the caller).
  bool lock_stopping_holder(const std::chrono::steady_clock::time_point* deadline);
  // Begins the owner's transaction (false when it cannot) or commits another thread's group;
  // called with the lock held.
  bool settle_write_group();
  // The failure an operation reports (none for a success), from what its body returned and
  // what SQLite answered meanwhile; called with the lock held.
  std::optional<domain::contracts::StructuredError> settle_operation(
      std::optional<domain::contracts::StructuredError> failure);
  // `failure` as what SQLite answered since the conditions were cleared tells it.
  domain::contracts::StructuredError explained(domain::contracts::StructuredError failure) const;
  // Ends the group's open transaction; false when its writes did not become durable.
  bool commit_group_transaction();

  FairLock mutex_;
  bool broken_ = false;  // guarded by mutex_; never cleared
  WriteGroup group_;
  SqliteConnection connection_;
  const std::filesystem::path state_path_;
  const std::filesystem::path index_path_;
  const IndexDatabaseStatus index_status_;
  const std::optional<domain::contracts::StructuredError> index_page_size_error_;
  std::optional<std::string> damaged_index_kept_as_;  // guarded by mutex_
  const std::optional<std::string> damaged_at_opening_;  // the damaged index the opening set aside
  const std::optional<std::string> replaced_index_kept_as_;
  std::atomic<bool> index_replaced_;
  std::atomic<std::uint64_t> index_generation_{0};
  std::atomic<bool> closing_{false};
  std::mutex reading_mutex_;  // see hold_files_for_reading
  // Held while the connection is interrupted from a thread that does not hold the lock, and
  // while it is closed: an interrupt must never reach a closed connection.
  std::mutex interrupt_mutex_;
  std::optional<domain::contracts::StructuredError> state_damage_;  // guarded by mutex_
  std::optional<std::string> state_damage_kept_as_;                  // guarded by mutex_
  std::atomic<std::uint64_t> state_generation_{0};
  bool state_mend_due_ = false;                                      // guarded by mutex_
  // The index generation whose own check passed while the state was damaged: the damage the
  // operations meet then is the state's, and the index is not checked again for each.
  std::optional<std::uint64_t> index_sound_at_generation_;  // guarded by mutex_
  bool index_log_held_frames_at_opening_ = false;  // set once, before the store is shared
  // The notice of a state found damaged at the opening, until told.
  std::optional<domain::contracts::StructuredError> state_mended_at_opening_;
  bool state_damaged_at_opening_ = false;  // set once, before the store is shared
  std::string program_version_;                     // likewise
  std::function<void()> index_replaced_listener_;
  std::function<void(const domain::contracts::StructuredError&)> notice_listener_;
};

// The store's write time in signed milliseconds since the epoch; 0 before the epoch.
Result<std::int64_t> now_millis_i64();
Result<std::int64_t> millis_i64_at(std::chrono::system_clock::time_point time);

// Unsigned record time to column value; 2^63 and above give "storage.timestamp_out_of_range".
Result<std::int64_t> timestamp_to_i64(std::uint64_t value);

// Whether the file at `path` (a symbolic link followed) may be opened with SQLite: only a regular
// file is. SQLite's open(2) of a FIFO waits for a writer that never comes, and nothing else at a
// database's path can be a database. Anything that opens the store's files first asks this.
bool openable_as_database(const std::filesystem::path& path);

// Steps of the opening, exposed for tests.
// Refuses a state file that is not a database of ours (it carries another identity, whatever
// its version, its tables are another application's, or SQLite cannot read it as a database)
// with "storage.state_database_unrecognized", which
// start-up answers with the reset that keeps the file aside; a failure to read it for another
// reason (a full disk, an I/O error, a permission) is that failure's own error. A file of ours
// of a later version is "storage.state_database_created_by_newer_version".
Result<void> validate_state_compatibility(SqliteConnection& connection);
struct PreparedIndex {
  IndexDatabaseStatus status;
  std::optional<std::string> replaced_as;  // the name a file that was not an index of ours is kept under
};
// Decides the index's status. Only a file that is not an index of ours (not SQLite, another
// application's or of another identity, another version's, not a regular file, not readable
// by the user) is replaced,
// and it is first kept aside under its own name, never deleted; any other failure to read it
// ends the opening with that failure's error and leaves the file as it is.
Result<PreparedIndex> prepare_index_path(const std::filesystem::path& index_path,
                                         const SqliteOpenOptions& options = {});
Result<void> configure_index(SqliteConnection& connection);
// Attaches the index file at `index_path` as `idx` (made private first, created when missing),
// configures it and creates its schema when it has none.
Result<void> attach_index(SqliteConnection& connection, const std::filesystem::path& index_path,
                          const OpeningStepObserver& step_begins = {});

}  // namespace vellumry::infrastructure::sqlite
