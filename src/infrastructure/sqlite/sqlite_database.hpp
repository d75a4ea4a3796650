// SqliteDatabase: the program's one connection to its two database files (state as main, index
// attached as `idx`), behind the connection lock. Opening checks both files' versions and
// identities, rebuilds an incompatible index, configures the connection and creates the schemas.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "domain/contracts/error.hpp"
#include "infrastructure/sqlite/sqlite_handle.hpp"

namespace vellumry::infrastructure::sqlite {

using domain::contracts::Result;

inline constexpr std::int64_t kStateApplicationId = 1447841107;  // "VLMS"
inline constexpr std::int64_t kIndexApplicationId = 1447841097;  // "VLMI"
inline constexpr std::int64_t kSchemaVersion = 1;

// What the opening did with the index file.
enum class IndexDatabaseStatus : std::uint8_t { Reused = 0, Created = 1, Rebuilt = 2 };

struct SqliteOpenOptions {
  // How long a statement waits for another process's lock before failing.
  std::chrono::milliseconds busy_timeout{5000};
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

   private:
    friend class SqliteDatabase;
    explicit Guard(SqliteDatabase& database, std::unique_lock<std::mutex> lock);
    SqliteDatabase* database_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_at_start_;
  };

  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  static Result<std::shared_ptr<SqliteDatabase>> open(const std::filesystem::path& state_path,
                                                      const std::filesystem::path& index_path,
                                                      const SqliteOpenOptions& options = {});

  // The connection lock, or "storage.database_lock_failed" once the connection is broken.
  Result<Guard> connection();

  IndexDatabaseStatus index_status() const { return index_status_; }

 private:
  SqliteDatabase(SqliteConnection connection, IndexDatabaseStatus status);

  std::mutex mutex_;
  bool broken_ = false;  // guarded by mutex_; never cleared
  SqliteConnection connection_;
  const IndexDatabaseStatus index_status_;
};

// The store's write time in signed milliseconds since the epoch; 0 before the epoch.
Result<std::int64_t> now_millis_i64();
Result<std::int64_t> millis_i64_at(std::chrono::system_clock::time_point time);

// Unsigned record time to column value; 2^63 and above give "storage.timestamp_out_of_range".
Result<std::int64_t> timestamp_to_i64(std::uint64_t value);

// Steps of the opening, exposed for tests.
Result<void> validate_state_compatibility(SqliteConnection& connection);
Result<IndexDatabaseStatus> prepare_index_path(const std::filesystem::path& index_path,
                                               const SqliteOpenOptions& options = {});
Result<void> remove_index_file(const std::filesystem::path& path);
Result<void> configure_index(SqliteConnection& connection);

}  // namespace vellumry::infrastructure::sqlite
