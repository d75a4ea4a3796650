#include "infrastructure/sqlite/database/database.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <fcntl.h>
#include <sys/stat.h>

#include "domain/contracts/store_wait.hpp"
#include "infrastructure/sqlite/database/check.hpp"
#include "infrastructure/sqlite/database/file.hpp"
#include "infrastructure/sqlite/database/recovery.hpp"
#include "infrastructure/sqlite/database/schema.hpp"
#include "infrastructure/sqlite/database/state_mend.hpp"
#include "infrastructure/sqlite/database/storage_error.hpp"
#include "infrastructure/sqlite/search/query.hpp"
#include "infrastructure/sqlite/search/relevance.hpp"
#include "infrastructure/sqlite/search/tie_walk.hpp"

namespace vellumry::infrastructure::sqlite {

using domain::contracts::StructuredError;

namespace {

constexpr std::string_view kOpenFailed = "The local application databases could not be opened";
constexpr std::string_view kConfigurationFailed = "The local databases could not be configured";

StructuredError open_failed() { return storage_error("storage.database_open_failed", kOpenFailed); }
StructuredError configuration_failed() {
  return storage_error("storage.database_configuration_failed", kConfigurationFailed);
}

constexpr std::string_view kStateFileName = "state.sqlite3";

StructuredError state_unrecognized() {
  return storage_error("storage.state_database_unrecognized",
                       "The local state file is not a database of this application, or it cannot be read");
}

// Whether the database `schema` holds any table, index, view or trigger; nullopt when unreadable.
std::optional<bool> holds_schema_objects(SqliteConnection& connection, std::string_view schema) {
  auto statement = connection.prepare("SELECT EXISTS (SELECT 1 FROM " + std::string(schema) + ".sqlite_schema)");
  if (!statement || statement->step() != StepResult::Row) return std::nullopt;
  auto any = statement->int64_column(0);
  if (!any) return std::nullopt;
  return *any != 0;
}

// `PRAGMA <schema>.journal_mode = WAL`, accepted only when the database reports "wal".
bool set_wal(SqliteConnection& connection, std::string_view schema) {
  std::string sql = "PRAGMA ";
  sql.append(schema).append(".journal_mode = WAL");
  auto statement = connection.prepare(sql);
  if (!statement || statement->step() != StepResult::Row) return false;
  auto mode = statement->text_column(0);
  return mode && (*mode == "wal" || *mode == "WAL");
}

}  // namespace

SqliteDatabase::Guard::Guard(SqliteDatabase& database, std::unique_lock<FairLock> lock)
    : database_(&database), lock_(std::move(lock)), uncaught_at_start_(std::uncaught_exceptions()) {}

SqliteDatabase::Guard::~Guard() {
  if (!lock_.owns_lock()) return;
  if (std::uncaught_exceptions() > uncaught_at_start_) database_->broken_ = true;
  // An error that makes SQLite roll back on its own (a full disk, an I/O error) takes the whole
  // open group with it, writes that their operations already reported as done included.
  WriteGroup& group = database_->group_;
  if (group.open && !database_->connection_.in_transaction()) {
    group.open = false;
    group.lost = true;
    group.lost_to_full_disk = group.lost_to_full_disk || database_->connection_.failure_conditions().disk_full;
  }
}

SqliteDatabase::SqliteDatabase(SqliteConnection connection, std::filesystem::path state_path,
                               std::filesystem::path index_path, IndexDatabaseStatus status,
                               std::optional<StructuredError> index_page_size_error,
                               std::optional<std::string> damaged_index_kept_as,
                               std::optional<std::string> replaced_index_kept_as)
    : connection_(std::move(connection)),
      state_path_(std::move(state_path)),
      index_path_(std::move(index_path)),
      index_status_(status),
      index_page_size_error_(std::move(index_page_size_error)),
      damaged_index_kept_as_(std::move(damaged_index_kept_as)),
      damaged_at_opening_(damaged_index_kept_as_),
      replaced_index_kept_as_(std::move(replaced_index_kept_as)),
      index_replaced_(status == IndexDatabaseStatus::Rebuilt) {}

void SqliteDatabase::on_notice(std::function<void(const StructuredError&)> listener) {
  notice_listener_ = std::move(listener);
  if (state_mended_at_opening_) notify(*std::exchange(state_mended_at_opening_, std::nullopt));
  // Set aside before anyone could listen, and told by nothing else: the start-up scan only says
  // the index is being filled.
  if (damaged_at_opening_) notify(index_damaged(*damaged_at_opening_));
}

std::optional<std::string> SqliteDatabase::damaged_index_kept_as() {
  std::lock_guard<FairLock> lock(mutex_);
  return damaged_index_kept_as_;
}

std::optional<StructuredError> SqliteDatabase::set_aside_damaged_index_locked() {
  auto set_aside = set_aside_damaged_index(connection_, index_path_);
  // Reading what the damaged file still yields noted its damage again.
  connection_.clear_failure_conditions();
  if (!set_aside) {
    // Without an index attached nothing can go on; the next start creates one.
    if (!connection_.has_database("idx")) broken_ = true;
    return std::nullopt;
  }
  if (!set_aside->replaced) broken_ = true;
  StructuredError damaged = index_damaged(set_aside->kept_name);
  // The group's transaction went with the damaged file: its commit answers why.
  if (group_.owner) {
    group_.open = false;
    group_.lost = true;
    group_.lost_to_damage = damaged;
  }
  damaged_index_kept_as_ = set_aside->kept_name;
  index_sound_at_generation_.reset();
  index_generation_.fetch_add(1);
  index_replaced_.store(true);
  if (index_replaced_listener_) index_replaced_listener_();
  notify(damaged);
  return damaged;
}

SqliteDatabase::Damage SqliteDatabase::handle_damage_locked() {
  Damage damage;
  const CheckVerdict state = check_attached_database(connection_, "main");
  if (state == CheckVerdict::Sound) {
    damage.index = set_aside_damaged_index_locked();
    return damage;
  }
  if (state == CheckVerdict::Unchecked) {
    // A read that failed tells nothing of either file: the next operation that meets the damage
    // asks again, and nothing is set aside or rewritten meanwhile.
    connection_.clear_failure_conditions();
    return damage;
  }
  damage.state = note_state_damaged_locked();
  // Both files may be damaged: the index is checked on its own, once while the state stays
  // damaged, since the operations that read the state keep meeting its damage.
  const std::uint64_t generation = index_generation_.load();
  if (index_sound_at_generation_ != generation) {
    const CheckVerdict index = check_attached_database(connection_, "idx");
    if (index == CheckVerdict::Sound) {
      index_sound_at_generation_ = generation;
    } else if (index == CheckVerdict::Damaged) {
      damage.index = set_aside_damaged_index_locked();
    }
  }
  connection_.clear_failure_conditions();
  return damage;
}

StructuredError SqliteDatabase::note_state_damaged_locked() {
  if (state_damage_) return *state_damage_;
  // A copy first: what a later write does to the damaged pages cannot take what is readable now.
  state_damage_kept_as_ = keep_damaged_state_copy(state_path_);
  state_damage_ = state_damaged(state_damage_kept_as_);
  const StructuredError damage = *state_damage_;
  // Without the copy the damaged pages are not rewritten: the mend carries only what SQLite can
  // still read of them. The user is told once the mend says what it could not carry.
  state_mend_due_ = state_damage_kept_as_.has_value();
  if (!state_mend_due_) notify(damage);
  mend_state_locked();
  return damage;
}

void SqliteDatabase::mend_state_locked() {
  // A transaction or a statement under way holds the state's pages as they are.
  if (!state_mend_due_ || broken_ || !connection_.is_open() || connection_.in_transaction() ||
      sqlite3_txn_state(connection_.handle(), "main") != SQLITE_TXN_NONE) {
    return;
  }
  state_mend_due_ = false;
  const StateMendOutcome mended = mend_state_database(connection_);
  // What the mend read of the damaged pages is no operation's answer.
  connection_.clear_failure_conditions();
  notify(state_damaged(state_damage_kept_as_, mended.lost));
  if (mended.mend == StateMend::Failed) return;
  state_damage_.reset();
  state_generation_.fetch_add(1);
  index_sound_at_generation_.reset();
  end_state_damage(state_path_);
}

StructuredError SqliteDatabase::note_state_damaged(std::optional<std::uint64_t> found_at_generation) {
  std::lock_guard<FairLock> lock(mutex_);
  // Once closed, the files are no longer the store's to copy.
  if (broken_ && !connection_.is_open()) return state_damage_.value_or(state_damaged(std::nullopt));
  // A finding about the pages as they were before a mend since is of damage already mended.
  if (found_at_generation && *found_at_generation != state_generation_.load()) {
    return state_damage_.value_or(state_damaged(std::nullopt));
  }
  return note_state_damaged_locked();
}

void SqliteDatabase::note_settings_lost(const std::vector<StoredSetting>& lost) {
  if (lost.empty()) return;
  std::lock_guard<FairLock> lock(mutex_);
  if (broken_ || !connection_.is_open()) return;
  const auto kept = keep_damaged_state_copy(state_path_);
  // A scan's write group holds a transaction: the rows stay until a later read, told already.
  const bool removable = kept && !connection_.in_transaction();
  std::uint64_t removed = 0;
  if (removable) {
    SqliteTransaction transaction(connection_);
    auto remove = connection_.prepare("DELETE FROM main.settings WHERE key = ?1 AND value_json = ?2");
    bool done = transaction.begin() && remove.has_value();
    for (const StoredSetting& setting : lost) {
      if (!done) break;
      done = remove->bind_text(1, setting.key) && remove->bind_text(2, setting.value_json) && remove->run();
      removed += done ? static_cast<std::uint64_t>(sqlite3_changes(connection_.handle())) : 0;
      remove->reset();
    }
    remove.reset();
    if (!done || !transaction.commit()) removed = lost.size();  // told all the same
  }
  connection_.clear_failure_conditions();
  // Another call may have removed them already: told once.
  if (removable && removed == 0) return;
  StructuredError notice = state_damaged(kept, {{"settings", removable ? removed : lost.size(), false}});
  std::string keys;
  for (const StoredSetting& setting : lost) keys += (keys.empty() ? "" : ",") + setting.key;
  notice.with_detail("lost_setting_keys", keys);
  notify(notice);
}

std::optional<StructuredError> SqliteDatabase::set_aside_checked_index(std::uint64_t generation) {
  std::lock_guard<FairLock> lock(mutex_);
  if (broken_ || index_generation_.load() != generation) return std::nullopt;
  // A scan's group loses its transaction with the file: its commit answers the damage.
  return set_aside_damaged_index_locked();
}

namespace {

StructuredError lock_failed() {
  return storage_error("storage.database_lock_failed", "The local database is temporarily unavailable");
}

StructuredError busy() {
  return storage_error(domain::contracts::kStoreBusyCode, "The local database is busy with a scan");
}

}  // namespace

bool SqliteDatabase::lock_stopping_holder(const std::chrono::steady_clock::time_point* deadline) {
  constexpr auto kStopSlice = std::chrono::milliseconds(50);
  return mutex_.lock_calling_between(deadline, kStopSlice, [this] {
    const std::lock_guard<std::mutex> guard(interrupt_mutex_);
    if (connection_.is_open()) sqlite3_interrupt(connection_.handle());
  });
}

Result<SqliteDatabase::Guard> SqliteDatabase::connection() {
  std::unique_lock<FairLock> lock(mutex_, std::defer_lock);
  const auto deadline = domain::contracts::StoreWaitBound::deadline();
  if (domain::contracts::StoreHolderStop::active()) {
    if (!lock_stopping_holder(deadline ? &*deadline : nullptr)) {
      domain::contracts::StoreWaitBound::note_expired();
      return std::unexpected(busy());
    }
    lock = std::unique_lock<FairLock>(mutex_, std::adopt_lock);
  } else if (deadline) {
    if (!lock.try_lock_until(*deadline)) {
      domain::contracts::StoreWaitBound::note_expired();
      return std::unexpected(busy());
    }
  } else {
    lock.lock();
  }
  if (broken_) return std::unexpected(lock_failed());
  connection_.clear_failure_conditions();
  if (!settle_write_group()) {
    return std::unexpected(explained(storage_error("storage.search_index_transaction_failed")));
  }
  mend_state_locked();
  connection_.clear_failure_conditions();
  return Guard(*this, std::move(lock));
}

StructuredError SqliteDatabase::explained(StructuredError failure) const {
  if (connection_.failure_conditions().disk_full) return domain::contracts::disk_full(std::move(failure));
  return failure;
}

void SqliteDatabase::note_failure_conditions_locked() {
  // Damage or an I/O error on the pages an operation read may not be all there is: the next
  // check reads every page.
  const FailureConditions& met = connection_.failure_conditions();
  if (met.damaged || met.io_error) make_page_check_due(index_path_);
}

std::optional<StructuredError> SqliteDatabase::settle_operation(std::optional<StructuredError> failure) {
  note_failure_conditions_locked();
  const bool undecodable = connection_.failure_conditions().index_value_undecodable;
  // Also after a success: what it read or wrote came from a file SQLite found unsound.
  if (connection_.failure_conditions().damaged) {
    Damage damage = handle_damage_locked();
    if (damage.index) return damage.index;
    // A damaged state fails only what could not read it, and says why.
    if (failure && damage.state) return damage.state;
  }
  // SQLite read the value without a word: the index alone is known to be unsound, and no check
  // of the files would find it.
  if (undecodable) {
    if (auto set_aside = set_aside_damaged_index_locked()) return set_aside;
  }
  if (failure) return explained(std::move(*failure));
  return std::nullopt;
}

bool SqliteDatabase::settle_write_group() {
  if (!group_.owner) return true;
  if (*group_.owner != std::this_thread::get_id()) {
    if (group_.open && !commit_group_transaction()) {
      note_failure_conditions_locked();
      group_.lost = true;
      group_.lost_to_full_disk = group_.lost_to_full_disk || connection_.failure_conditions().disk_full;
      if (connection_.failure_conditions().damaged) (void)handle_damage_locked();
    }
    return true;
  }
  // Begun lazily, so that another thread's operation between two of the owner's finds the
  // group committed.
  if (!group_.open && !connection_.in_transaction()) {
    group_.open = connection_.execute("BEGIN DEFERRED");
    return group_.open;
  }
  return true;
}

bool SqliteDatabase::commit_group_transaction() {
  group_.open = false;
  if (!connection_.in_transaction()) return false;
  if ((!group_.apply || group_.apply(connection_)) && connection_.execute("COMMIT")) return true;
  if (connection_.in_transaction()) (void)connection_.execute("ROLLBACK");
  return false;
}

namespace {

// A full checkpoint of one database's log, truncating it: true when every frame was copied back.
bool copy_log_back(SqliteConnection& connection, std::string_view schema) {
  auto checkpoint = connection.prepare("PRAGMA " + std::string(schema) + ".wal_checkpoint(TRUNCATE)");
  return checkpoint && checkpoint->step() == StepResult::Row && checkpoint->int64_column(0) == 0;
}

}  // namespace

Result<void> SqliteDatabase::close() { return close_within(nullptr); }

Result<void> SqliteDatabase::close_by(std::chrono::steady_clock::time_point deadline) {
  return close_within(&deadline);
}

Result<void> SqliteDatabase::close_within(const std::chrono::steady_clock::time_point* deadline) {
  // Before the lock: a background check holding a read of the files ends at once, and its
  // connections are closed before this one.
  closing_.store(true);
  { const std::lock_guard<std::mutex> checks_done(reading_mutex_); }
  std::unique_lock<FairLock> lock(mutex_, std::defer_lock);
  if (deadline == nullptr) {
    lock.lock();
  } else {
    // A scan's operation in progress (one transaction may write a whole catalogue) is stopped:
    // it fails and rolls back, and the scan, whose run is no longer written, cannot finish
    // anyway.
    if (!lock_stopping_holder(deadline)) return std::unexpected(busy());
    lock = std::unique_lock<FairLock>(mutex_, std::adopt_lock);
  }
  if (!connection_.is_open()) return {};
  if (group_.open) (void)commit_group_transaction();
  group_ = WriteGroup{};
  if (connection_.in_transaction()) (void)connection_.execute("ROLLBACK");
  // Both, whatever the first answers.
  const bool state_whole = copy_log_back(connection_, "main");
  const bool index_whole = copy_log_back(connection_, "idx");
  {
    const std::lock_guard<std::mutex> guard(interrupt_mutex_);
    connection_.close();
  }
  broken_ = true;
  if (!state_whole || !index_whole) {
    return std::unexpected(storage_error("storage.database_close_failed",
                                         "The local databases could not be closed completely"));
  }
  return {};
}

bool SqliteDatabase::write_group_owned_here() const {
  return group_.owner && *group_.owner == std::this_thread::get_id();
}

Result<void> SqliteDatabase::begin_write_group(const GroupHook& prepare, GroupHook apply) {
  std::lock_guard<FairLock> lock(mutex_);
  if (broken_) return std::unexpected(lock_failed());
  const std::thread::id self = std::this_thread::get_id();
  connection_.clear_failure_conditions();
  if ((group_.owner && *group_.owner != self) ||
      (!group_.owner && prepare && (connection_.in_transaction() || !prepare(connection_)))) {
    return std::unexpected(explained(storage_error("storage.search_index_transaction_failed")));
  }
  if (!group_.owner) {
    group_.owner = self;
    group_.apply = std::move(apply);
  }
  return {};
}

Result<void> SqliteDatabase::commit_write_group() {
  std::lock_guard<FairLock> lock(mutex_);
  if (broken_) return std::unexpected(lock_failed());
  if (!group_.owner || *group_.owner != std::this_thread::get_id()) return {};
  connection_.clear_failure_conditions();
  bool durable = !group_.lost;
  const bool lost_to_full_disk = group_.lost_to_full_disk;
  std::optional<StructuredError> lost_to_damage = std::exchange(group_.lost_to_damage, std::nullopt);
  group_.lost = false;
  group_.lost_to_full_disk = false;
  if (group_.open) durable = commit_group_transaction() && durable;
  note_failure_conditions_locked();
  if (connection_.failure_conditions().damaged) {
    if (auto damaged = handle_damage_locked().index) {
      group_.lost = false;
      group_.lost_to_damage.reset();
      return std::unexpected(std::move(*damaged));
    }
  }
  if (!durable && lost_to_damage) return std::unexpected(std::move(*lost_to_damage));
  if (!durable) {
    StructuredError failure = explained(storage_error("storage.search_index_commit_failed"));
    if (lost_to_full_disk) failure = domain::contracts::disk_full(std::move(failure));
    return std::unexpected(std::move(failure));
  }
  return {};
}

Result<void> SqliteDatabase::end_write_group() {
  auto committed = commit_write_group();
  std::lock_guard<FairLock> lock(mutex_);
  if (group_.owner && *group_.owner == std::this_thread::get_id()) group_ = WriteGroup{};
  return committed;
}

Result<std::int64_t> millis_i64_at(std::chrono::system_clock::time_point time) {
  const auto since_epoch = time.time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  if (millis < 0) return 0;
  return static_cast<std::int64_t>(millis);
}

Result<std::int64_t> now_millis_i64() { return millis_i64_at(std::chrono::system_clock::now()); }

Result<std::int64_t> timestamp_to_i64(std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(timestamp_out_of_range());
  }
  return static_cast<std::int64_t>(value);
}

Result<void> validate_state_compatibility(SqliteConnection& connection) {
  // A file SQLite cannot read as a database is not one of ours; any other failure to read it is
  // said as what it is, and the file is left as it lies.
  const auto read_failure = [&connection](std::string_view code) -> std::unexpected<StructuredError> {
    const FileFailure failure = classify_connection_failure(connection);
    if (failure == FileFailure::NotOurs) return std::unexpected(state_unrecognized());
    return std::unexpected(explain_file_failure(storage_error(code, kSchemaInitFailed), failure, kStateFileName));
  };
  connection.clear_failure_conditions();
  auto version = connection.pragma_integer("main", "user_version");
  if (!version) return read_failure("storage.schema_version_read_failed");
  auto identity = connection.pragma_integer("main", "application_id");
  if (!identity) return read_failure("storage.application_id_read_failed");
  if (*version == 0) {
    // New or empty: the schema script runs in one transaction, so a file of ours at version 0
    // holds nothing. Tables there are another application's, and ours are not added to them;
    // so is a file that carries another application's identity.
    const auto holds = holds_schema_objects(connection, "main");
    if (!holds) return read_failure("storage.schema_version_read_failed");
    if (*holds || (*identity != 0 && *identity != kStateApplicationId)) return std::unexpected(state_unrecognized());
    return {};
  }
  // The identity decides whose the file is, whatever its version: many applications leave the
  // identity at 0 and count their own versions from 1, and a file of ours with one bit changed
  // in its identity is no longer one the user can be told to open with another version.
  if (*identity != kStateApplicationId) return std::unexpected(state_unrecognized());
  // Only a later version of this program writes a later version under its identity.
  if (*version != kSchemaVersion) {
    return std::unexpected(storage_error("storage.state_database_created_by_newer_version",
                                         "This database was created by a newer application version"));
  }
  return {};
}

bool openable_as_database(const std::filesystem::path& path) {
  struct stat metadata {};
  return ::stat(path.c_str(), &metadata) == 0 && S_ISREG(metadata.st_mode);
}

Result<PreparedIndex> prepare_index_path(const std::filesystem::path& index_path, const SqliteOpenOptions& options) {
  const std::string file_name = index_path.filename().string();
  // Not an index of ours: kept aside under a name of its own (it may hold sessions whose
  // transcripts are gone), and a new index is made in its place.
  const auto replace = [&]() -> Result<PreparedIndex> {
    auto kept = keep_index_file_aside(index_path, kReplacedKind, options.file_seams);
    if (!kept) {
      const int failure = errno;
      return std::unexpected(explain_file_failure(
          storage_error("storage.index_database_rebuild_failed", "The incompatible local index could not be replaced"),
          classify_errno(failure), file_name));
    }
    return PreparedIndex{IndexDatabaseStatus::Rebuilt, std::move(*kept)};
  };

  auto kind = inspect_database_file(index_path, options.file_seams);
  if (!kind) return std::unexpected(kind.error());
  switch (*kind) {
    case DatabaseFileKind::Missing:
    case DatabaseFileKind::Empty:  // SQLite takes it for a new database: version 0, identity 0
      return PreparedIndex{IndexDatabaseStatus::Created, std::nullopt};
    case DatabaseFileKind::NotOurs:
    case DatabaseFileKind::Unreadable:
      return replace();
    case DatabaseFileKind::Database:
      break;
  }

  std::optional<std::int64_t> version;
  std::optional<std::int64_t> identity;
  std::optional<bool> holds_objects = false;
  FileFailure failure = FileFailure::Other;
  // Read-only first. A transaction that could not finish (a full disk midway) leaves a hot
  // journal, which only a connection that may write can roll back: the file is read again on one
  // (SQLite rolls the journal back as it opens it), since refusing it would refuse every start.
  for (const int mode : {SQLITE_OPEN_READONLY, SQLITE_OPEN_READWRITE}) {
    version.reset();
    identity.reset();
    holds_objects = false;
    SqliteConnection probe;
    int system_errno = 0;
    const int opened = SqliteConnection::open(index_path.string(), mode | SQLITE_OPEN_NOMUTEX, probe, &system_errno);
    if (opened != SQLITE_OK) {
      failure = classify_file_failure(opened, system_errno);
      break;
    }
    sqlite3_busy_timeout(probe.handle(), static_cast<int>(options.busy_timeout.count()));
    version = probe.pragma_integer("main", "user_version");
    if (version) identity = probe.pragma_integer("main", "application_id");
    if (identity && *version == 0 && *identity == 0) holds_objects = holds_schema_objects(probe, "main");
    if (version && identity && holds_objects) break;
    failure = classify_connection_failure(probe);
    if (sqlite3_extended_errcode(probe.handle()) != SQLITE_READONLY_ROLLBACK) break;
  }  // the probe is closed before anything is moved

  if (!version || !identity || !holds_objects) {
    if (failure == FileFailure::NotOurs) return replace();
    // Another process may hold the index, the disk may be full, the folder may refuse a side
    // file: none of that makes the file any less ours, and a new one would fail the same way.
    return std::unexpected(explain_file_failure(open_failed(), failure, file_name));
  }
  if (*version == kSchemaVersion && *identity == kIndexApplicationId) {
    return PreparedIndex{IndexDatabaseStatus::Reused, std::nullopt};
  }
  // Version 0 with identity 0 and nothing in it is a new file of ours; tables there are another
  // application's. Any other identity is another application's whatever its version (a state
  // database saved here included): it is kept aside like a file of another version, never
  // refused at every start.
  if (*version == 0 && *identity == 0 && !*holds_objects) {
    return PreparedIndex{IndexDatabaseStatus::Created, std::nullopt};
  }
  return replace();
}

// The databases hold every conversation's text, so only the user may read them. A missing
// database file is created empty (SQLite takes an empty file as a new database) with mode 0600,
// an existing one and its -wal and -shm companions are set to 0600; SQLite gives companions it
// creates later the mode of their database.
Result<void> make_database_files_private(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(explain_file_failure(open_failed(), classify_errno(errno), path.filename().string()));
  }
  const bool restricted = ::fchmod(fd, 0600) == 0;
  ::close(fd);
  if (!restricted) return std::unexpected(open_failed());
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string companion = path.string() + suffix;
    if (::chmod(companion.c_str(), 0600) != 0 && errno != ENOENT) return std::unexpected(open_failed());
  }
  return {};
}

// The index's page cache, in KiB. Set in bytes, not pages: a new index is attached while it still
// has SQLite's default pages, and the number of pages it was given then would become 16 times as
// many bytes once its pages are 64 KiB. A search reads every page once, and a new process pays
// for each cache page it touches, so a larger cache makes the first search slower.
constexpr int kIndexCacheKib = 2000;
// Pages the write-ahead log may gather before it is copied back: 16 MiB at 64 KiB pages. SQLite's
// default of 1000 pages would let the log of a scan reach 64 MiB, and the file keeps its largest
// size until the program ends.
constexpr int kWalCheckpointPages = 256;
// Pages a transaction may change before SQLite writes some of them to the log ahead of its
// commit: about 31 MiB at 64 KiB pages, about what a write group stages. Past the page cache (32
// pages) SQLite would otherwise spill them early, and a page a group changes again after its
// spill is written to the log once more at the commit; a first scan of many small sessions wrote
// a fifth of its bytes so. Set in pages: SQLite converts a size in KiB once, by the pages of that
// moment. The pragma also reads its number as a switch by its low byte, so it must not be a
// multiple of 256 (512 would turn spilling off, and a group's pages would have no bound).
constexpr int kIndexSpillPages = 500;
static_assert(kIndexSpillPages % 256 != 0);

Result<void> configure_index(SqliteConnection& connection) {
  if (!connection.execute("PRAGMA idx.page_size = " + std::to_string(kIndexPageSize)) ||
      !connection.execute("PRAGMA idx.cache_size = -" + std::to_string(kIndexCacheKib)) ||
      !connection.execute("PRAGMA idx.cache_spill = " + std::to_string(kIndexSpillPages))) {
    return std::unexpected(configuration_failed());
  }
  if (!set_wal(connection, "idx")) return std::unexpected(configuration_failed());
  // It holds for the whole connection: the state database (4 KiB pages) is copied back at 1 MiB.
  if (!connection.execute("PRAGMA wal_autocheckpoint = " + std::to_string(kWalCheckpointPages))) {
    return std::unexpected(configuration_failed());
  }
  // The index is rebuildable and WAL keeps it consistent; only the state file needs full syncs.
  if (!connection.execute("PRAGMA idx.synchronous = NORMAL")) {
    return std::unexpected(configuration_failed());
  }
  return {};
}

std::string_view to_string(OpeningStep step) {
  switch (step) {
    case OpeningStep::StateOpening: return "state opening";
    case OpeningStep::StateVersion: return "state version";
    case OpeningStep::IndexVersion: return "index version";
    case OpeningStep::PageMove: return "page move";
    case OpeningStep::IndexAttach: return "index attach";
    case OpeningStep::BodyRepair: return "body repair";
  }
  return "?";
}

Result<void> attach_index(SqliteConnection& connection, const std::filesystem::path& index_path,
                          const OpeningStepObserver& step_begins) {
  if (auto made = make_database_files_private(index_path); !made) return std::unexpected(made.error());
  auto attach = connection.prepare("ATTACH DATABASE ?1 AS idx");
  // The same bytes the probe used, so the file attached is the file that was checked.
  if (!attach || !attach->bind_text(1, index_path.string()) || !attach->run()) {
    attach.reset();
    return std::unexpected(
        explain_file_failure(open_failed(), classify_connection_failure(connection), index_path.filename().string()));
  }
  attach.reset();
  if (auto configured = configure_index(connection); !configured) return std::unexpected(configured.error());
  return create_index_schema(connection, [&step_begins] {
    if (step_begins) step_begins(OpeningStep::BodyRepair);
  });
}

namespace {

struct OpenedFiles {
  IndexDatabaseStatus status;
  std::optional<StructuredError> page_size_error;
  std::optional<std::string> damaged_index_kept_as;
  std::optional<std::string> replaced_index_kept_as;
  std::optional<StructuredError> state_mended;  // the notice of a state found damaged at the opening
  // A damage found at the opening that could not be mended: what operations that fail on it answer.
  std::optional<StructuredError> state_damage;
  std::optional<std::string> state_damage_kept_as;
};

Result<void> configure_state(SqliteConnection& connection, const SqliteOpenOptions& options) {
  // Statement journals and the write group's staging tables in memory. A statement inside a
  // transaction that fires triggers or cascades keeps the pages it changes as they were, in case
  // it must be undone alone; SQLite writes that journal to a temporary file once it passes 64 KiB,
  // which one page of the index (64 KiB pages) already does, so nearly every such statement of a
  // scan wrote its journal to a file. What they hold is bounded by the pages one statement or one
  // group changes.
  if (sqlite3_busy_timeout(connection.handle(), static_cast<int>(options.busy_timeout.count())) != SQLITE_OK ||
      !connection.execute("PRAGMA temp_store = MEMORY") ||
      !connection.execute("PRAGMA foreign_keys = ON") || !set_wal(connection, "main")) {
    return std::unexpected(configuration_failed());
  }
  return create_state_schema(connection);
}

// A state of ours (its header reads well) that SQLite calls damaged as it reads its schema
// ("malformed database schema"): copied as it is, then mended from what can be read, as a
// damage an operation meets is; the notice to tell. When nothing of it can be read, the user
// chooses between ending and a new state (the file kept aside), as for a file that is no
// database.
Result<StructuredError> mend_state_at_opening(SqliteConnection& connection, const std::filesystem::path& state_path) {
  // Without the copy nothing is rewritten.
  const auto kept = keep_damaged_state_copy(state_path);
  if (!kept) return std::unexpected(configuration_failed());
  const StateMendOutcome mended = mend_state_database(connection);
  if (mended.mend == StateMend::Failed) {
    if (connection.failure_conditions().disk_full) return std::unexpected(configuration_failed());
    return std::unexpected(state_unrecognized());
  }
  end_state_damage(state_path);
  return state_damaged(kept, mended.lost);
}

// The state is small (favourites and settings, tens of KiB), so it is read whole before the
// first answer: damage that SQLite reads without an error (an index entry that names another
// row, a row its table should refuse) otherwise answers partial lists and counts, with no word,
// until the background check finds it. Damage found is copied and mended as an operation's is;
// a state that cannot be mended, or copied, is used as it is and told, as after such a mend
// later on. A page the check could not read says nothing of the file: it is met, if at all, by
// the operation that reads it.
void check_state_at_opening(SqliteConnection& connection, const std::filesystem::path& state_path,
                            OpenedFiles& opened) {
  const CheckVerdict verdict = check_attached_database(connection, "main");
  if (verdict == CheckVerdict::Sound) end_state_damage(state_path);
  if (verdict != CheckVerdict::Damaged) return;
  const auto kept = keep_damaged_state_copy(state_path);
  const StateMendOutcome mended = kept ? mend_state_database(connection) : StateMendOutcome{};
  opened.state_mended = state_damaged(kept, mended.lost);
  if (mended.mend != StateMend::Failed) {
    end_state_damage(state_path);
    return;
  }
  opened.state_damage = state_damaged(kept);
  opened.state_damage_kept_as = kept;
}

// The steps of the opening on `connection`; on failure the caller closes it.
Result<OpenedFiles> open_files(const std::filesystem::path& state_path, const std::filesystem::path& index_path,
                               const SqliteOpenOptions& options, SqliteConnection& connection) {
  const auto step = [&options](OpeningStep begun) {
    if (options.step_begins) options.step_begins(begun);
  };
  step(OpeningStep::StateOpening);
  // Before anything opens it: a FIFO would block the opening, and a link, a directory or a file
  // without SQLite's header is not the user's state, to be replaced only after they agree.
  auto state_kind = inspect_database_file(state_path, options.file_seams);
  if (!state_kind) return std::unexpected(state_kind.error());
  if (*state_kind == DatabaseFileKind::NotOurs || *state_kind == DatabaseFileKind::Unreadable) {
    return std::unexpected(state_unrecognized());
  }
  if (auto made = make_database_files_private(state_path); !made) return std::unexpected(made.error());
  int system_errno = 0;
  if (const int opened = SqliteConnection::open(
          state_path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
          connection, &system_errno);
      opened != SQLITE_OK) {
    return std::unexpected(
        explain_file_failure(open_failed(), classify_file_failure(opened, system_errno), kStateFileName));
  }
  step(OpeningStep::StateVersion);
  if (auto compatible = validate_state_compatibility(connection); !compatible) {
    return std::unexpected(compatible.error());
  }
  step(OpeningStep::IndexVersion);
  auto prepared = prepare_index_path(index_path, options);
  if (!prepared) return std::unexpected(prepared.error());
  std::optional<IndexDatabaseStatus> status = prepared->status;
  // Before the index is attached: the move needs the only connection to it.
  std::optional<StructuredError> page_size_error;
  std::optional<std::string> kept_as;
  if (*status == IndexDatabaseStatus::Reused) {
    step(OpeningStep::PageMove);
    auto attempt = move_index_at_opening(index_path, kIndexPageSize, options.busy_timeout, options.program_version,
                                         options.page_size_seams);
    auto& moved = attempt.outcome;
    if (!moved) {
      if (!attempt.reported_before) page_size_error = std::move(moved.error());
    } else if (*moved == IndexPageSizeOutcome::Damaged) {
      auto kept = keep_damaged_index_file(index_path, options.file_seams);
      if (!kept) return std::unexpected(kept.error());
      kept_as = std::move(*kept);
      *status = IndexDatabaseStatus::Rebuilt;
    }
  }
  connection.clear_failure_conditions();
  auto configured = configure_state(connection, options);
  std::optional<StructuredError> state_mended;
  if (!configured && connection.failure_conditions().damaged) {
    auto mended = mend_state_at_opening(connection, state_path);
    if (!mended) return std::unexpected(mended.error());
    state_mended = std::move(*mended);
    connection.clear_failure_conditions();
    configured = configure_state(connection, options);
  }
  if (!configured) return std::unexpected(configured.error());
  OpenedFiles opened{*status, std::move(page_size_error), std::move(kept_as), std::move(prepared->replaced_as),
                     std::move(state_mended)};
  // A state just mended was found sound by its mend.
  connection.clear_failure_conditions();
  if (!opened.state_mended) check_state_at_opening(connection, state_path, opened);

  connection.clear_failure_conditions();
  step(OpeningStep::IndexAttach);
  if (auto attached = attach_index(connection, index_path, options.step_begins); !attached) {
    // A file whose header reads well and whose schema does not is as damaged as any.
    if (!connection.failure_conditions().damaged) return std::unexpected(attached.error());
    auto set_aside = set_aside_damaged_index(connection, index_path);
    connection.clear_failure_conditions();
    if (!set_aside || !set_aside->replaced) return std::unexpected(attached.error());
    opened.status = IndexDatabaseStatus::Rebuilt;
    opened.damaged_index_kept_as = set_aside->kept_name;
  }
  return opened;
}

}  // namespace

Result<std::shared_ptr<SqliteDatabase>> SqliteDatabase::open(const std::filesystem::path& state_path,
                                                             const std::filesystem::path& index_path,
                                                             const SqliteOpenOptions& options) {
  try {
    // Before anything of this process opens the index: a log that a closed store leaves is
    // gone or empty.
    struct stat log {};
    const bool log_held_frames = ::stat((index_path.string() + "-wal").c_str(), &log) == 0 && log.st_size > 0;
    SqliteConnection connection;
    auto opened = open_files(state_path, index_path, options, connection);
    if (!opened) {
      // Whichever step it was, that the disk is full is what the user needs to know.
      if (connection.failure_conditions().disk_full) {
        return std::unexpected(domain::contracts::disk_full(std::move(opened.error())));
      }
      // A step that named no cause: what SQLite answered last says whether it was one.
      if (!names_its_cause(opened.error())) {
        const FileFailure failure = classify_connection_failure(connection);
        if (failure == FileFailure::DiskFull || failure == FileFailure::Permission || failure == FileFailure::Io) {
          return std::unexpected(explain_file_failure(std::move(opened.error()), failure, ""));
        }
      }
      return std::unexpected(std::move(opened.error()));
    }
    // Without it searches still answer, through SQLite's own (slower) ranking.
    (void)register_relevance_function(connection);
    (void)register_substring_function(connection);
    (void)register_tie_walk_function(connection);
    std::shared_ptr<SqliteDatabase> database(new SqliteDatabase(std::move(connection), state_path, index_path,
                                                                opened->status, std::move(opened->page_size_error),
                                                                std::move(opened->damaged_index_kept_as),
                                                                std::move(opened->replaced_index_kept_as)));
    database->index_log_held_frames_at_opening_ = log_held_frames;
    database->state_damaged_at_opening_ = opened->state_mended.has_value();
    database->state_mended_at_opening_ = std::move(opened->state_mended);
    database->state_damage_ = std::move(opened->state_damage);
    database->state_damage_kept_as_ = std::move(opened->state_damage_kept_as);
    database->program_version_ = options.program_version;
    return database;
  } catch (...) {
    return std::unexpected(open_failed());
  }
}

}  // namespace vellumry::infrastructure::sqlite
