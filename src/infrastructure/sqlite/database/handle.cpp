/*
 * Carries SQL from text to typed results and gathers what its failures mean. A connection shares
 * one FailureConditions object with the statements it prepares, so an error met in a step, reset
 * or finalization shows up on the connection, even when the caller only sees false or nullopt.
 * Cached statements belong to the connection and must go before it closes, while those from
 * prepare belong to the caller. Transactions run through execute and ask SQLite itself whether one
 * is already open, which decides between a real transaction and a savepoint.
 */
#include "infrastructure/sqlite/database/handle.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "infrastructure/sqlite/database/file.hpp"

namespace vellumry::infrastructure::sqlite {

// Only ever sets flags, so a condition outlives later successful calls until the connection clears
// it. It must run before another call on db replaces the error that SQLite keeps there.
void FailureConditions::note(sqlite3* db, int result_code) {
  // The low byte is the primary code: SQLITE_IOERR_WRITE is 778, and 778 & 0xff is 10,
  // SQLITE_IOERR.
  switch (result_code & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return;
    default:
      break;
  }
  // Read as the opening reads a failure: a write that found no room may be reported as the
  // failed call (its log's index growing, a sync, a log or journal that could not be created)
  // with the full disk only in the system error.
  const std::string_view message = db != nullptr ? sqlite3_errmsg(db) : "";
  // The extended code: what a constraint was tells the schema's own from the full-text index's.
  const int code = db != nullptr ? sqlite3_extended_errcode(db) : result_code;
  switch (classify_file_failure(code, db != nullptr ? sqlite3_system_errno(db) : 0, message)) {
    case FileFailure::DiskFull:
      disk_full = true;
      return;
    case FileFailure::NotOurs:
      damaged = true;
      return;
    case FileFailure::Io:
      io_error = true;
      return;
    // Busy, permission and other failures set no flag; the caller's own error has to tell them.
    default:
      return;
  }
}

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)), conditions_(std::move(other.conditions_)) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    finalize();
    statement_ = std::exchange(other.statement_, nullptr);
    conditions_ = std::move(other.conditions_);
  }
  return *this;
}

SqliteStatement::~SqliteStatement() { finalize(); }

void SqliteStatement::finalize() {
  if (statement_ == nullptr) return;
  // Fetched first, because the statement can no longer be asked for its connection once it is
  // finalized.
  sqlite3* db = sqlite3_db_handle(statement_);
  // Finalizing answers the last step's error again: a statement stepped through raw() is
  // noted here.
  const int result = sqlite3_finalize(statement_);
  statement_ = nullptr;
  if (conditions_) conditions_->note(db, result);
}

std::optional<SqliteStatement> SqliteStatement::prepare(sqlite3* db, std::string_view sql,
                                                        bool persistent,
                                                        std::shared_ptr<FailureConditions> conditions) {
  // The length is passed to SQLite as an int, so a longer text is refused before the cast could
  // change it.
  if (db == nullptr || sql.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  sqlite3_stmt* statement = nullptr;
  const unsigned flags = persistent ? SQLITE_PREPARE_PERSISTENT : 0;
  const int result =
      sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &statement, nullptr);
  // SQLITE_OK with no statement happens when the text is empty or holds only a comment. It counts
  // as a failure here, but note ignores the OK code, so no condition is set.
  if (result != SQLITE_OK || statement == nullptr) {
    if (conditions) conditions->note(db, result);
    sqlite3_finalize(statement);
    return std::nullopt;
  }
  return SqliteStatement(statement, std::move(conditions));
}

bool SqliteStatement::bind_text(int index, std::string_view text) {
  // SQLite binds NULL for a null pointer: an empty view without storage must stay an empty text.
  const char* data = text.data() != nullptr ? text.data() : "";
  return sqlite3_bind_text64(statement_, index, data, text.size(), SQLITE_TRANSIENT,
                             SQLITE_UTF8) == SQLITE_OK;
}

bool SqliteStatement::bind_int64(int index, std::int64_t value) {
  return sqlite3_bind_int64(statement_, index, value) == SQLITE_OK;
}

bool SqliteStatement::bind_null(int index) {
  return sqlite3_bind_null(statement_, index) == SQLITE_OK;
}

bool SqliteStatement::bind_optional_text(int index, const std::optional<std::string>& text) {
  return text ? bind_text(index, *text) : bind_null(index);
}

bool SqliteStatement::bind_optional_int64(int index, const std::optional<std::int64_t>& value) {
  return value ? bind_int64(index, *value) : bind_null(index);
}

// The failure is noted at once, while the connection still holds this step's extended code and
// system error.
StepResult SqliteStatement::step() {
  const int result = sqlite3_step(statement_);
  switch (result) {
    case SQLITE_ROW:
      return StepResult::Row;
    case SQLITE_DONE:
      return StepResult::Done;
    default:
      if (conditions_) conditions_->note(sqlite3_db_handle(statement_), result);
      return StepResult::Error;
  }
}

// A row counts as failure too, so a statement that returns rows needs step instead.
bool SqliteStatement::run() { return step() == StepResult::Done; }

bool SqliteStatement::is_null(int column) const {
  return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

std::optional<std::int64_t> SqliteStatement::int64_column(int column) const {
  // Without this check SQLite would convert: a stored text '12' would be read as 12, and 'abc' as
  // 0.
  if (sqlite3_column_type(statement_, column) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(statement_, column);
}

std::optional<std::string> SqliteStatement::text_column(int column) const {
  auto text = text_view_column(column);
  if (!text) return std::nullopt;
  return std::string(*text);
}

std::optional<std::string_view> SqliteStatement::text_view_column(int column) const {
  if (sqlite3_column_type(statement_, column) != SQLITE_TEXT) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  // Asked after the text, so that it is the length of the UTF-8 form just fetched. Using it rather
  // than a search for the terminator keeps zero bytes inside the value.
  const int length = sqlite3_column_bytes(statement_, column);
  if (text == nullptr) return std::nullopt;  // out of memory while converting the value
  return std::string_view(text, static_cast<std::size_t>(length));
}

std::optional<std::optional<std::int64_t>> SqliteStatement::nullable_int64_column(
    int column) const {
  // NULL has to be told apart first, since int64_column answers nullopt for NULL and for a wrong
  // type alike.
  if (is_null(column)) return std::optional<std::int64_t>();
  auto value = int64_column(column);
  if (!value) return std::nullopt;
  return std::optional<std::int64_t>(*value);
}

std::optional<std::optional<std::string>> SqliteStatement::nullable_text_column(
    int column) const {
  if (is_null(column)) return std::optional<std::string>();
  auto value = text_column(column);
  if (!value) return std::nullopt;
  return std::optional<std::string>(std::move(*value));
}

void SqliteStatement::reset() {
  if (statement_ == nullptr) return;
  // Like finalizing, resetting answers the last step's error again.
  const int result = sqlite3_reset(statement_);
  if (conditions_) conditions_->note(sqlite3_db_handle(statement_), result);
  // A reset alone keeps the bound values, and the next use would silently run with any it did not
  // bind again.
  sqlite3_clear_bindings(statement_);
}

// The moved-from connection gets a fresh conditions object, so failure_conditions can still be
// called on it. The cached statements keep pointing at the old object, which moves here with them.
SqliteConnection::SqliteConnection(SqliteConnection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      conditions_(std::exchange(other.conditions_, std::make_shared<FailureConditions>())),
      statements_(std::move(other.statements_)) {}

SqliteConnection& SqliteConnection::operator=(SqliteConnection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    conditions_ = std::exchange(other.conditions_, std::make_shared<FailureConditions>());
    statements_ = std::move(other.statements_);
  }
  return *this;
}

SqliteConnection::~SqliteConnection() { close(); }

// Whatever out held is closed first, and on failure it stays closed.
int SqliteConnection::open(const std::string& path, int flags, SqliteConnection& out, int* system_errno) {
  out.close();
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails. The error details are read from
    // it, and it still has to be closed afterwards.
    const int primary = db != nullptr ? (sqlite3_errcode(db) & 0xff) : (rc & 0xff);
    if (system_errno != nullptr) *system_errno = db != nullptr ? sqlite3_system_errno(db) : 0;
    sqlite3_close_v2(db);
    // A failure must not come back as 0, which callers read as success.
    return primary == SQLITE_OK ? SQLITE_ERROR : primary;
  }
  out.db_ = db;
  return SQLITE_OK;
}

bool SqliteConnection::execute(std::string_view sql) {
  if (db_ == nullptr) return false;
  // sqlite3_exec needs a terminated string, which a string_view does not promise. It stops at the
  // first failing statement; what ran before that is undone only by an enclosing transaction.
  const std::string text(sql);
  const int result = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  conditions_->note(db_, result);
  return result == SQLITE_OK;
}

std::optional<SqliteStatement> SqliteConnection::prepare(std::string_view sql) const {
  return SqliteStatement::prepare(db_, sql, false, conditions_);
}

// Each distinct text adds an entry that stays until the cache is cleared or the connection closes.
// Asking again for a text still in use returns the same statement, and releasing either holder
// resets it for both.
std::optional<CachedStatement> SqliteConnection::cached(std::string_view sql) {
  auto found = statements_.find(sql);
  if (found == statements_.end()) {
    auto statement = SqliteStatement::prepare(db_, sql, true, conditions_);
    if (!statement) return std::nullopt;
    found = statements_.emplace(std::string(sql), std::move(*statement)).first;
  }
  // A map's elements stay where they are when others are added, so this reference survives later
  // calls with new texts.
  return std::optional<CachedStatement>(std::in_place, found->second);
}

std::optional<std::int64_t> SqliteConnection::pragma_integer(std::string_view schema,
                                                             std::string_view name) {
  std::string sql = "PRAGMA ";
  sql.append(schema).append(".").append(name);
  auto statement = prepare(sql);
  if (!statement || statement->step() != StepResult::Row) return std::nullopt;
  return statement->int64_column(0);
}

bool SqliteConnection::in_transaction() const {
  // Autocommit is off exactly while a transaction is open, including one that a savepoint started.
  return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

bool SqliteConnection::has_database(std::string_view schema) const {
  return db_ != nullptr && sqlite3_db_filename(db_, std::string(schema).c_str()) != nullptr;
}

std::int64_t SqliteConnection::changes() const {
  return db_ != nullptr ? sqlite3_changes64(db_) : 0;
}

int SqliteConnection::error_code() const {
  return db_ != nullptr ? (sqlite3_errcode(db_) & 0xff) : SQLITE_MISUSE;
}

std::string SqliteConnection::error_message() const {
  return db_ != nullptr ? std::string(sqlite3_errmsg(db_)) : std::string("no connection");
}

void SqliteConnection::close() {
  // Statements must be finalized before the connection closes.
  statements_.clear();
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

namespace {
// One name serves every depth, because SQLite applies RELEASE and ROLLBACK TO to the most recent
// savepoint of that name.
constexpr std::string_view kSavepoint = "SAVEPOINT vellumry_operation";
constexpr std::string_view kReleaseSavepoint = "RELEASE vellumry_operation";
// ROLLBACK TO undoes the changes but leaves the savepoint in place, so the RELEASE is needed to
// remove it.
constexpr std::string_view kRollbackSavepoint =
    "ROLLBACK TO vellumry_operation; RELEASE vellumry_operation";
}  // namespace

// When nested, the given statement is not used: a BEGIN inside a transaction would fail.
bool SqliteTransaction::begin(std::string_view statement) {
  nested_ = connection_->in_transaction();
  active_ = connection_->execute(nested_ ? kSavepoint : statement);
  return active_;
}

bool SqliteTransaction::commit() {
  if (!active_) return false;
  if (connection_->execute(nested_ ? kReleaseSavepoint : "COMMIT")) {
    active_ = false;
    return true;
  }
  // A COMMIT refused as busy leaves the transaction open, so it is ended here rather than left on
  // the connection.
  rollback();
  return false;
}

void SqliteTransaction::rollback() {
  if (!active_) return;
  // Cleared before anything can fail, so the destructor does not try a second time.
  active_ = false;
  if (!connection_->in_transaction()) return;
  // A savepoint whose enclosing transaction SQLite already rolled back (a full disk, an I/O
  // error) no longer exists; that failure is ignored like any other rollback failure.
  (void)connection_->execute(nested_ ? kRollbackSavepoint : "ROLLBACK");
}

}  // namespace vellumry::infrastructure::sqlite
