// A small RAII layer over the sqlite3 C API: an owned connection, owned prepared statements with
// checked binding and typed column reads, a cache of statements prepared once per connection,
// and a transaction that rolls back unless committed. Every call reports success as a bool (or an
// optional) so that each store operation can map a failure to its own error code; the database's
// own message stays available through `SqliteConnection::error_message`, and the failures that
// change what an error means to the user are kept as the connection's `FailureConditions`.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace vellumry::infrastructure::sqlite {

class SqliteConnection;

// What SQLite answered on a connection since its conditions were last cleared, beyond "it
// failed": the answers that tell the user something an operation's own error cannot.
struct FailureConditions {
  bool disk_full = false;  // SQLITE_FULL, or an I/O or open error whose system error was ENOSPC
  bool damaged = false;    // SQLITE_CORRUPT, SQLITE_NOTADB or the full-text index's refusal of its
                           // own records (see classify_file_failure): a database file is not sound
  bool io_error = false;   // an I/O error that says nothing more (FileFailure::Io)
  // A value this program stored in the index no longer decodes as what it wrote (see
  // undecodable in operation.hpp): the index is damaged, though SQLite read it without a word.
  bool index_value_undecodable = false;

  // Takes in one result code of a call on `db`.
  void note(sqlite3* db, int result_code);
};

// The outcome of one step of a statement.
enum class StepResult { Row, Done, Error };

class SqliteStatement {
 public:
  SqliteStatement() = default;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  ~SqliteStatement();

  // Prepares `sql` (one statement) on `db`. `persistent` hints that it will be reused. The
  // failures of the preparation, of every step and of the statement's reset and finalization
  // are noted in `conditions` when given.
  static std::optional<SqliteStatement> prepare(sqlite3* db, std::string_view sql,
                                                bool persistent = false,
                                                std::shared_ptr<FailureConditions> conditions = {});

  bool valid() const { return statement_ != nullptr; }
  // The statement itself, for what the typed calls below do not offer: bound pointers, blob
  // columns, text read in place without a copy in a hot loop.
  sqlite3_stmt* raw() const { return statement_; }

  // Parameters are numbered from 1. Text is copied by SQLite (no lifetime coupling).
  [[nodiscard]] bool bind_text(int index, std::string_view text);
  [[nodiscard]] bool bind_int64(int index, std::int64_t value);
  [[nodiscard]] bool bind_null(int index);
  [[nodiscard]] bool bind_optional_text(int index, const std::optional<std::string>& text);
  [[nodiscard]] bool bind_optional_int64(int index, const std::optional<std::int64_t>& value);

  StepResult step();
  // Steps once and expects no row (a write).
  [[nodiscard]] bool run();

  // Typed column reads of the current row; false/nullopt when the stored type differs.
  bool is_null(int column) const;
  std::optional<std::int64_t> int64_column(int column) const;
  std::optional<std::string> text_column(int column) const;
  // The text in place: valid until the next step, reset or read of the column as another type.
  std::optional<std::string_view> text_view_column(int column) const;
  // NULL gives an engaged outer optional holding nullopt; another type than the one asked for
  // gives nullopt.
  std::optional<std::optional<std::int64_t>> nullable_int64_column(int column) const;
  std::optional<std::optional<std::string>> nullable_text_column(int column) const;

  // Makes the statement ready for the next use: resets it and clears its bindings.
  void reset();

  // A value of the current row, read from the index, does not decode as this program wrote it.
  void note_index_value_undecodable() const {
    if (conditions_) conditions_->index_value_undecodable = true;
  }

 private:
  SqliteStatement(sqlite3_stmt* statement, std::shared_ptr<FailureConditions> conditions)
      : statement_(statement), conditions_(std::move(conditions)) {}
  void finalize();
  sqlite3_stmt* statement_ = nullptr;
  std::shared_ptr<FailureConditions> conditions_;
};

// A statement taken from the connection's cache; resets it when released so the next user starts
// clean and no read lock is held between uses.
class CachedStatement {
 public:
  explicit CachedStatement(SqliteStatement& statement) : statement_(&statement) {}
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  CachedStatement(CachedStatement&& other) noexcept : statement_(other.statement_) {
    other.statement_ = nullptr;
  }
  CachedStatement& operator=(CachedStatement&& other) noexcept {
    if (this != &other) {
      if (statement_ != nullptr) statement_->reset();
      statement_ = other.statement_;
      other.statement_ = nullptr;
    }
    return *this;
  }
  ~CachedStatement() {
    if (statement_ != nullptr) statement_->reset();
  }
  SqliteStatement& operator*() const { return *statement_; }
  SqliteStatement* operator->() const { return statement_; }

 private:
  SqliteStatement* statement_;
};

class SqliteConnection {
 public:
  SqliteConnection() = default;
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;
  SqliteConnection(SqliteConnection&& other) noexcept;
  SqliteConnection& operator=(SqliteConnection&& other) noexcept;
  ~SqliteConnection();

  // Opens `path` with the given sqlite3_open_v2 flags; the primary result code on failure, with
  // the system error behind it in `system_errno` when given.
  static int open(const std::string& path, int flags, SqliteConnection& out, int* system_errno = nullptr);

  sqlite3* handle() const { return db_; }
  bool is_open() const { return db_ != nullptr; }

  // Runs one or more statements without results; false on the first failure.
  [[nodiscard]] bool execute(std::string_view sql);
  std::optional<SqliteStatement> prepare(std::string_view sql) const;
  // A statement prepared once per connection and kept for reuse. Only for fixed SQL texts.
  std::optional<CachedStatement> cached(std::string_view sql);

  // `PRAGMA <schema>.<name>` as an integer; nullopt when it cannot be read.
  std::optional<std::int64_t> pragma_integer(std::string_view schema, std::string_view name);

  bool in_transaction() const;
  // Whether a database is attached under `schema`.
  bool has_database(std::string_view schema) const;
  // What the connection's calls answered since `clear_failure_conditions`; a raw statement
  // stepped outside the typed calls is noted when it is reset or finalized.
  const FailureConditions& failure_conditions() const { return *conditions_; }
  void clear_failure_conditions() { *conditions_ = FailureConditions{}; }
  // A value read from the index on this connection does not decode as this program wrote it.
  void note_index_value_undecodable() { conditions_->index_value_undecodable = true; }
  // Forgets every cached statement (none may be in use).
  void clear_statement_cache() { statements_.clear(); }
  std::int64_t changes() const;
  int error_code() const;           // primary result code of the last failure
  std::string error_message() const;

  void close();

 private:
  sqlite3* db_ = nullptr;
  std::shared_ptr<FailureConditions> conditions_ = std::make_shared<FailureConditions>();
  std::map<std::string, SqliteStatement, std::less<>> statements_;
};

// "BEGIN DEFERRED" on construction via `begin`; rolled back on destruction unless committed. A
// failure of the rollback itself is ignored: the connection leaves the transaction either way.
// Begun while the connection is already inside a transaction (a write group, see
// SqliteDatabase), it is a savepoint of that transaction instead: committing releases the
// savepoint, rolling back undoes only this operation's changes, and the enclosing transaction
// goes on.
class SqliteTransaction {
 public:
  explicit SqliteTransaction(SqliteConnection& connection) : connection_(&connection) {}
  SqliteTransaction(const SqliteTransaction&) = delete;
  SqliteTransaction& operator=(const SqliteTransaction&) = delete;
  ~SqliteTransaction() { rollback(); }

  [[nodiscard]] bool begin(std::string_view statement = "BEGIN DEFERRED");
  // On failure the transaction is rolled back before returning false.
  [[nodiscard]] bool commit();
  void rollback();

 private:
  SqliteConnection* connection_;
  bool active_ = false;
  bool nested_ = false;  // a savepoint inside a transaction begun by someone else
};

}  // namespace vellumry::infrastructure::sqlite
