// ReadOnlySqlite: reads a SQLite database that belongs to another, possibly running, program.
// The connection is read-only and hardened against untrusted files (defensive mode, untrusted
// schema, no triggers, engine limits, nothing attachable); every read runs in its own deferred
// transaction ended by rollback, so each call sees one consistent snapshot. Not thread-safe: the
// engine mutex is off, one caller at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/contracts/error.hpp"
#include "infrastructure/parsing/limits.hpp"

struct sqlite3;

namespace vellumry::infrastructure::parsing {

namespace detail {
class PrivateDatabaseCopy;
}

using domain::contracts::Result;

// One cell, by the stored value's storage class (not the declared column type). The index of
// each alternative is its SqliteValueKind.
using SqliteBlob = std::vector<std::uint8_t>;
using SqliteValue = std::variant<std::monostate, std::int64_t, double, std::string, SqliteBlob>;
enum class SqliteValueKind { Null = 0, Integer = 1, Real = 2, Text = 3, Blob = 4 };
inline SqliteValueKind kind_of(const SqliteValue& value) {
  return static_cast<SqliteValueKind>(value.index());
}

using SqliteRow = std::vector<SqliteValue>;  // one value per requested column, in request order

// One column as "PRAGMA table_info" reports it.
struct SqliteColumn {
  std::string name;
  std::string declared_type;  // empty when the schema declares none
  bool nullable = true;
  bool primary_key = false;
};

class ReadOnlySqlite {
 public:
  // A database with a "-wal" or "-shm" file beside it is read from a private copy (the file and
  // its log, at most `max_source_bytes` together), which lives as long as the reader; nothing
  // beside the owner's database is opened for writing or touched.
  static Result<ReadOnlySqlite> open(const std::filesystem::path& path, const ParsingLimits& limits);

  ReadOnlySqlite(ReadOnlySqlite&& other) noexcept;
  ReadOnlySqlite& operator=(ReadOnlySqlite&& other) noexcept;
  ReadOnlySqlite(const ReadOnlySqlite&) = delete;
  ReadOnlySqlite& operator=(const ReadOnlySqlite&) = delete;
  ~ReadOnlySqlite();

  // Names of the ordinary tables (not views, not "sqlite_%"), ascending by binary collation.
  Result<std::vector<std::string>> list_tables();

  // Up to `page_size` rows of `columns` (exact, case-sensitive names; repeats allowed) from
  // `table`, ordered by its primary-key columns in table order, or by rowid without one.
  Result<std::vector<SqliteRow>> read_table_page(std::string_view table,
                                                 const std::vector<std::string>& columns,
                                                 std::uint64_t offset, std::uint64_t page_size);

  std::uint64_t max_rows() const { return max_rows_; }

 private:
  ReadOnlySqlite(sqlite3* connection, std::uint64_t max_rows,
                 std::unique_ptr<detail::PrivateDatabaseCopy> private_copy);

  std::uint64_t max_rows_;
  sqlite3* connection_;
  std::unique_ptr<detail::PrivateDatabaseCopy> private_copy_;  // removed after the connection closes
};

// `name` as a double-quoted SQL identifier (inner quotation marks doubled).
std::string quote_identifier(std::string_view name);

// The "file:" URI that opens `path` with the URI parameters `query` (open it with
// SQLITE_OPEN_URI). Every byte outside the unreserved set is percent-encoded; an absolute path
// goes after an empty authority, so that a path beginning with "//" is not read as one.
std::string file_uri(const std::filesystem::path& path, std::string_view query);

// file_uri opening `path` as immutable: the engine reads the main file alone and creates nothing
// beside it.
std::string immutable_uri(const std::filesystem::path& path);

}  // namespace vellumry::infrastructure::parsing
