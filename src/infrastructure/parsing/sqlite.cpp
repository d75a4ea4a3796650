/*
 * Opens a SQLite file read-only and turns its table names and pages of rows into plain values.
 * Opening settles which file the engine gets, the caller's or a private copy, and whether as
 * immutable, then applies settings and limits and probes the file before handing the reader out.
 * Each read goes through in_read_transaction, steps a Statement to its end and copies the results,
 * so nothing returned points into engine memory. Names from the caller are checked against the
 * schema before they enter SQL text. Engine failures become one fixed error, without the engine's
 * own message.
 */
#include "infrastructure/parsing/sqlite.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "infrastructure/parsing/folder_faults.hpp"
#include "infrastructure/parsing/parsing_error.hpp"
#include "infrastructure/parsing/sqlite_private_copy.hpp"

namespace vellumry::infrastructure::parsing {

namespace {

constexpr int kBusyTimeoutMillis = 5000;
constexpr std::uint64_t kMaxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

constexpr const char* kConnectionSetup = "PRAGMA query_only = ON; PRAGMA trusted_schema = OFF;";
constexpr const char* kProbe = "PRAGMA schema_version";
constexpr const char* kBegin = "BEGIN DEFERRED";
constexpr const char* kRollback = "ROLLBACK";
constexpr const char* kTableList =
    "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name "
    "LIMIT ?1";
constexpr const char* kTableCheck =
    "SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1)";

StructuredError sqlite_error() { return parsing_error(ParsingFailure::SqliteInvalid); }

// A prepared statement finalized on every way out.
class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  // Finalizing a null pointer does nothing, so a statement that was never prepared needs no check.
  // Copying is deleted because two owners would finalize the same statement twice.
  ~Statement() { sqlite3_finalize(statement_); }
  sqlite3_stmt** out() { return &statement_; }
  sqlite3_stmt* get() const { return statement_; }

 private:
  sqlite3_stmt* statement_ = nullptr;
};

// The length is passed along, so `sql` need not end in a zero byte. The null check matters because
// the engine reports success, without a statement, for text that holds only blanks or comments.
Result<void> prepare(sqlite3* connection, std::string_view sql, Statement& statement) {
  if (sqlite3_prepare_v2(connection, sql.data(), static_cast<int>(sql.size()), statement.out(),
                         nullptr) != SQLITE_OK ||
      statement.get() == nullptr) {
    return std::unexpected(sqlite_error());
  }
  return {};
}

Result<void> execute(sqlite3* connection, const char* sql) {
  if (sqlite3_exec(connection, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(sqlite_error());
  }
  return {};
}

Result<void> set_db_config(sqlite3* connection, int option, int value) {
  int applied = -1;
  if (sqlite3_db_config(connection, option, value, &applied) != SQLITE_OK || applied != value) {
    return std::unexpected(sqlite_error());
  }
  return {};
}

// Sets one engine limit; a negative value is refused before it reaches the engine, and the
// limit must read back as set.
Result<void> set_limit(sqlite3* connection, int limit, std::int32_t value) {
  if (value < 0) return std::unexpected(sqlite_error());
  sqlite3_limit(connection, limit, value);
  // Passing -1 reads the limit without changing it. The engine quietly lowers a value above its
  // built-in ceiling, so such a value fails here instead of leaving a different limit in force.
  if (sqlite3_limit(connection, limit, -1) != value) return std::unexpected(sqlite_error());
  return {};
}

// Decodes each sequence to its code point, because the lead and continuation patterns alone do not
// show every overlong form. C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9, which is valid; C0
// 80 gives 0, below 0x80, and is refused. Empty text and zero bytes inside the text are accepted.
bool valid_utf8(const unsigned char* text, std::size_t size) {
  std::size_t i = 0;
  while (i < size) {
    const unsigned char c = text[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    std::uint32_t code;
    if ((c & 0xE0) == 0xC0) {
      length = 2;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      code = c & 0x07;
    } else {
      return false;
    }
    // `i` is below `size` here, so the subtraction cannot wrap, and a sequence cut off by the end
    // of the text is refused before its missing bytes are read.
    if (size - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((text[i + k] & 0xC0) != 0x80) return false;
      code = (code << 6) | (text[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((length == 2 && code < 0x80) || (length == 3 && code < 0x800) ||
        (length == 4 && (code < 0x10000 || code > 0x10FFFF)) || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

// Runs `reads` between "BEGIN DEFERRED" and "ROLLBACK", so every read of one call comes from one
// snapshot. The rollback runs after success and failure alike; its own failure only matters
// when the reads succeeded.
template <typename Reads>
auto in_read_transaction(sqlite3* connection, Reads&& reads) -> decltype(reads()) {
  if (auto begun = execute(connection, kBegin); !begun) return std::unexpected(begun.error());
  auto result = reads();
  auto rolled_back = execute(connection, kRollback);
  if (result && !rolled_back) return std::unexpected(rolled_back.error());
  return result;
}

// Runs inside the caller's transaction, so that the existence check, the column list and the
// caller's own query see the same schema. The check comes first because table_info returns no
// rows, not an error, for an unknown name; it also keeps views out, as only entries of type
// 'table' count.
Result<std::vector<SqliteColumn>> table_columns(sqlite3* connection, std::string_view table) {
  {
    Statement check;
    if (auto prepared = prepare(connection, kTableCheck, check); !prepared) {
      return std::unexpected(prepared.error());
    }
    if (sqlite3_bind_text(check.get(), 1, table.data(), static_cast<int>(table.size()),
                          SQLITE_TRANSIENT) != SQLITE_OK ||
        sqlite3_step(check.get()) != SQLITE_ROW) {
      return std::unexpected(sqlite_error());
    }
    if (sqlite3_column_int(check.get(), 0) == 0) {
      return std::unexpected(parsing_error(ParsingFailure::SqliteUnknownTable));
    }
  }

  Statement info;
  const std::string sql = "PRAGMA table_info(" + quote_identifier(table) + ")";
  if (auto prepared = prepare(connection, sql, info); !prepared) return std::unexpected(prepared.error());
  std::vector<SqliteColumn> columns;
  for (;;) {
    const int step = sqlite3_step(info.get());
    if (step == SQLITE_DONE) break;
    if (step != SQLITE_ROW) return std::unexpected(sqlite_error());
    // The text is fetched before its size, since fetching may convert the value and the size must
    // be that of the converted text. A null pointer becomes an empty string.
    auto text = [&](int index) {
      const auto* bytes = sqlite3_column_text(info.get(), index);
      const int size = sqlite3_column_bytes(info.get(), index);
      return bytes == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(bytes), size);
    };
    SqliteColumn column;
    column.name = text(1);
    column.declared_type = text(2);
    // Field 3 is the NOT NULL flag, hence the inversion. Field 5 is 0 outside the primary key and
    // otherwise the column's place in it, counted from 1, so the second column of a key gives 2
    // and still counts.
    column.nullable = sqlite3_column_int64(info.get(), 3) == 0;
    column.primary_key = sqlite3_column_int64(info.get(), 5) != 0;
    // A null text pointer can also mean that memory ran out, which would otherwise pass as an
    // empty name or type.
    if (sqlite3_errcode(connection) == SQLITE_NOMEM) return std::unexpected(sqlite_error());
    columns.push_back(std::move(column));
  }
  return columns;
}

// The type is read before the value, as it is only meaningful until a conversion takes place. Text
// and blobs are copied out, because the engine's pointers do not outlive the next step.
Result<SqliteValue> read_cell(sqlite3_stmt* statement, int index) {
  switch (sqlite3_column_type(statement, index)) {
    case SQLITE_NULL:
      return SqliteValue(std::monostate{});
    case SQLITE_INTEGER:
      return SqliteValue(static_cast<std::int64_t>(sqlite3_column_int64(statement, index)));
    case SQLITE_FLOAT:
      return SqliteValue(sqlite3_column_double(statement, index));
    case SQLITE_TEXT: {
      const unsigned char* text = sqlite3_column_text(statement, index);
      const int size = sqlite3_column_bytes(statement, index);
      if (text == nullptr) return std::unexpected(sqlite_error());
      if (!valid_utf8(text, static_cast<std::size_t>(size))) {
        return std::unexpected(parsing_error(ParsingFailure::SqliteInvalidTextEncoding));
      }
      return SqliteValue(std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size)));
    }
    case SQLITE_BLOB: {
      const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, index));
      const int size = sqlite3_column_bytes(statement, index);
      // The engine returns a null pointer for a blob of length 0, which is a valid empty value;
      // only a null with a size above 0 is a failure.
      if (bytes == nullptr && size > 0) return std::unexpected(sqlite_error());
      return SqliteValue(SqliteBlob(bytes, bytes + size));
    }
    default:
      return std::unexpected(sqlite_error());
  }
}

// A database in WAL mode without its "-wal" and "-shm" files has no live writer, and the engine
// would create those files beside it even for a read-only connection: a write into the owner's
// folder. Such a file is then opened as immutable, which reads the main file alone. (With either
// side file present the database is read from a private copy instead.)
bool needs_immutable_open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;  // the engine's own open reports the failure
  unsigned char header[20] = {};
  const ssize_t count = ::pread(fd, header, sizeof header, 0);
  ::close(fd);
  constexpr unsigned char kWalVersion = 2;  // header bytes 18 and 19: file format versions
  // The text has 15 characters, so comparing 16 bytes includes its closing zero. A file shorter
  // than 20 bytes gives false and takes the plain open, where the engine judges it.
  return count == static_cast<ssize_t>(sizeof header) &&
         std::memcmp(header, "SQLite format 3", 16) == 0 && header[18] == kWalVersion &&
         header[19] == kWalVersion;
}

// The name handed to the engine for a plain open. This SQLite may be built to read any name that
// begins with "file:" as a URI, which would open another file, or this one with other parameters.
std::string plain_open_name(const std::filesystem::path& path) {
  if (path.native().starts_with("file:")) return "./" + path.native();
  return path.native();
}

}  // namespace

std::string file_uri(const std::filesystem::path& path, std::string_view query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = path.native().starts_with('/') ? "file://" : "file:";
  for (const unsigned char c : path.native()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      uri.push_back(static_cast<char>(c));
    } else {
      uri.push_back('%');
      uri.push_back(kHex[c >> 4]);
      uri.push_back(kHex[c & 0x0F]);
    }
  }
  return uri + "?" + std::string(query);
}

std::string immutable_uri(const std::filesystem::path& path) { return file_uri(path, "immutable=1"); }

std::string quote_identifier(std::string_view name) {
  std::string quoted;
  quoted.reserve(name.size() + 2);
  quoted.push_back('"');
  for (const char c : name) {
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

ReadOnlySqlite::ReadOnlySqlite(sqlite3* connection, std::uint64_t max_rows,
                               std::unique_ptr<detail::PrivateDatabaseCopy> private_copy)
    : max_rows_(max_rows), connection_(connection), private_copy_(std::move(private_copy)) {}

ReadOnlySqlite::ReadOnlySqlite(ReadOnlySqlite&& other) noexcept
    : max_rows_(other.max_rows_),
      connection_(std::exchange(other.connection_, nullptr)),
      private_copy_(std::move(other.private_copy_)) {}

ReadOnlySqlite& ReadOnlySqlite::operator=(ReadOnlySqlite&& other) noexcept {
  if (this != &other) {
    // The old connection is closed first, because assigning private_copy_ below deletes the folder
    // that holds its database file.
    sqlite3_close_v2(connection_);
    max_rows_ = other.max_rows_;
    connection_ = std::exchange(other.connection_, nullptr);
    private_copy_ = std::move(other.private_copy_);
  }
  return *this;
}

ReadOnlySqlite::~ReadOnlySqlite() {
  sqlite3_close_v2(connection_);
  private_copy_.reset();  // only once the connection is closed
}

Result<ReadOnlySqlite> ReadOnlySqlite::open(const std::filesystem::path& path,
                                            const ParsingLimits& limits) {
  struct stat inspected {};
  if (::lstat(path.c_str(), &inspected) != 0) {
    return std::unexpected(io_parsing_error("source_open", errno));
  }
  if (!S_ISREG(inspected.st_mode)) {
    return std::unexpected(parsing_error(ParsingFailure::SqliteSourceNotRegularFile));
  }
  if (const int injected = injected_file_open_fault(path)) {
    return std::unexpected(io_parsing_error("source_open", injected));
  }

  std::unique_ptr<detail::PrivateDatabaseCopy> private_copy;
  // The copy must be complete before the engine opens anything, so that the original is never
  // opened by the engine while side files lie beside it. max_source_bytes is applied only here; a
  // database without side files is opened whatever its size.
  if (detail::PrivateDatabaseCopy::needed_for(path)) {
    auto copied = detail::PrivateDatabaseCopy::create(path, limits.max_source_bytes);
    if (!copied) return std::unexpected(std::move(copied.error()));
    private_copy = std::make_unique<detail::PrivateDatabaseCopy>(std::move(*copied));
  }
  const std::filesystem::path& target = private_copy ? private_copy->database() : path;

  sqlite3* raw = nullptr;
  // NOFOLLOW closes the gap between the link check above and this open.
  constexpr int kFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  // A private copy already holds what its log had committed, so it is opened as immutable without
  // a look at the header.
  const int opened = private_copy || needs_immutable_open(target)
                         ? sqlite3_open_v2(immutable_uri(target).c_str(), &raw, kFlags | SQLITE_OPEN_URI,
                                           nullptr)
                         : sqlite3_open_v2(plain_open_name(target).c_str(), &raw, kFlags, nullptr);
  // Closes the connection, and removes the copy, on every failure.
  ReadOnlySqlite reader(raw, limits.max_sqlite_rows, std::move(private_copy));
  if (opened != SQLITE_OK || raw == nullptr) return std::unexpected(sqlite_error());
  if (sqlite3_busy_timeout(raw, kBusyTimeoutMillis) != SQLITE_OK) return std::unexpected(sqlite_error());

  for (const auto& [option, value] : {std::pair{SQLITE_DBCONFIG_DEFENSIVE, 1},
                                      std::pair{SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},
                                      std::pair{SQLITE_DBCONFIG_ENABLE_TRIGGER, 0}}) {
    if (auto set = set_db_config(raw, option, value); !set) return std::unexpected(set.error());
  }
  if (auto setup = execute(raw, kConnectionSetup); !setup) return std::unexpected(setup.error());
  // A limit of 0 for ATTACHED makes ATTACH fail, and 0 for WORKER_THREADS keeps sorting on the
  // calling thread. The others come from the caller's limits and bind every later statement,
  // including page queries built from column names.
  for (const auto& [limit, value] : {std::pair{SQLITE_LIMIT_LENGTH, limits.sqlite_max_length},
                                     std::pair{SQLITE_LIMIT_SQL_LENGTH, limits.sqlite_max_sql_length},
                                     std::pair{SQLITE_LIMIT_COLUMN, limits.sqlite_max_columns},
                                     std::pair{SQLITE_LIMIT_EXPR_DEPTH, limits.sqlite_max_expr_depth},
                                     std::pair{SQLITE_LIMIT_ATTACHED, 0},
                                     std::pair{SQLITE_LIMIT_WORKER_THREADS, 0}}) {
    if (auto set = set_limit(raw, limit, value); !set) return std::unexpected(set.error());
  }

  // Reading the schema version makes the engine read the file now, so a file that is not a
  // database fails here rather than at the first read.
  Statement probe;
  if (auto prepared = prepare(raw, kProbe, probe); !prepared) return std::unexpected(prepared.error());
  if (sqlite3_step(probe.get()) != SQLITE_ROW) return std::unexpected(sqlite_error());
  return reader;
}

Result<std::vector<std::string>> ReadOnlySqlite::list_tables() {
  if (max_rows_ > kMaxSigned) return std::unexpected(parsing_error(ParsingFailure::SqlitePageRange));
  return in_read_transaction(connection_, [&]() -> Result<std::vector<std::string>> {
    Statement statement;
    if (auto prepared = prepare(connection_, kTableList, statement); !prepared) {
      return std::unexpected(prepared.error());
    }
    // Asks for one name more than allowed, to tell a full list from one that is too long: with
    // max_rows_ at 100 it fetches up to 101, and the 101st turns the result into an error instead
    // of a shortened list. At the signed maximum, adding 1 would overflow.
    const std::uint64_t fetch = max_rows_ == kMaxSigned ? kMaxSigned : max_rows_ + 1;
    if (sqlite3_bind_int64(statement.get(), 1, static_cast<sqlite3_int64>(fetch)) != SQLITE_OK) {
      return std::unexpected(sqlite_error());
    }
    std::vector<std::string> names;
    for (;;) {
      const int step = sqlite3_step(statement.get());
      if (step == SQLITE_DONE) break;
      if (step != SQLITE_ROW || sqlite3_column_type(statement.get(), 0) != SQLITE_TEXT) {
        return std::unexpected(sqlite_error());
      }
      const unsigned char* name = sqlite3_column_text(statement.get(), 0);
      if (name == nullptr) return std::unexpected(sqlite_error());
      names.emplace_back(reinterpret_cast<const char*>(name),
                         static_cast<std::size_t>(sqlite3_column_bytes(statement.get(), 0)));
    }
    if (names.size() > max_rows_) {
      return std::unexpected(parsing_error(ParsingFailure::SqliteSchemaSizeLimit));
    }
    return names;
  });
}

// Checks the arguments before a transaction begins, then checks the names and reads the rows
// inside one. A page size of 0, or an offset past the last row, gives an empty page, but an
// unknown table or column still fails.
Result<std::vector<SqliteRow>> ReadOnlySqlite::read_table_page(std::string_view table,
                                                               const std::vector<std::string>& columns,
                                                               std::uint64_t offset,
                                                               std::uint64_t page_size) {
  if (columns.empty()) return std::unexpected(parsing_error(ParsingFailure::SqliteColumnsRequired));
  if (page_size > max_rows_) return std::unexpected(parsing_error(ParsingFailure::SqlitePageSizeLimit));
  // Cast to signed, 2^63 would become negative, and the engine takes a negative LIMIT as no limit
  // at all.
  if (page_size > kMaxSigned || offset > kMaxSigned) {
    return std::unexpected(parsing_error(ParsingFailure::SqlitePageRange));
  }
  return in_read_transaction(connection_, [&]() -> Result<std::vector<SqliteRow>> {
    auto table_info = table_columns(connection_, table);
    if (!table_info) return std::unexpected(std::move(table_info.error()));

    std::string column_list;
    for (const std::string& requested : columns) {
      bool known = false;
      // The exact match is needed because the engine may read a double-quoted name that matches no
      // column as a string literal, and would then return that name in every row instead of
      // failing.
      for (const SqliteColumn& column : *table_info) known = known || column.name == requested;
      if (!known) return std::unexpected(parsing_error(ParsingFailure::SqliteUnknownColumn));
      if (!column_list.empty()) column_list += ", ";
      column_list += quote_identifier(requested);
    }
    std::string order_list;
    // Without ORDER BY the engine promises no row order, and pages taken by offset could repeat or
    // skip rows. The columns come in table order, not key order: a table (a, b) with PRIMARY KEY
    // (b, a) is ordered by a, then b.
    for (const SqliteColumn& column : *table_info) {
      if (!column.primary_key) continue;
      if (!order_list.empty()) order_list += ", ";
      order_list += quote_identifier(column.name);
    }
    // A table declared WITHOUT ROWID must have a primary key, so it does not reach this fallback.
    if (order_list.empty()) order_list = "rowid";

    // Identifiers cannot be bound, so they are quoted into the text, while the numbers are bound.
    // Columns id and name of users, with key id, give: SELECT "id", "name" FROM "users" ORDER BY
    // "id" LIMIT ?1 OFFSET ?2.
    const std::string sql = "SELECT " + column_list + " FROM " + quote_identifier(table) +
                            " ORDER BY " + order_list + " LIMIT ?1 OFFSET ?2";
    Statement statement;
    if (auto prepared = prepare(connection_, sql, statement); !prepared) {
      return std::unexpected(prepared.error());
    }
    if (sqlite3_bind_int64(statement.get(), 1, static_cast<sqlite3_int64>(page_size)) != SQLITE_OK ||
        sqlite3_bind_int64(statement.get(), 2, static_cast<sqlite3_int64>(offset)) != SQLITE_OK) {
      return std::unexpected(sqlite_error());
    }
    std::vector<SqliteRow> rows;
    const int width = sqlite3_column_count(statement.get());
    for (;;) {
      const int step = sqlite3_step(statement.get());
      if (step == SQLITE_DONE) break;
      if (step != SQLITE_ROW) return std::unexpected(sqlite_error());
      SqliteRow row;
      row.reserve(static_cast<std::size_t>(width));
      for (int index = 0; index < width; ++index) {
        // One unreadable cell, such as text that is not UTF-8, fails the whole page; the rows read
        // so far are dropped.
        auto cell = read_cell(statement.get(), index);
        if (!cell) return std::unexpected(std::move(cell.error()));
        row.push_back(std::move(*cell));
      }
      rows.push_back(std::move(row));
    }
    return rows;
  });
}

}  // namespace vellumry::infrastructure::parsing
