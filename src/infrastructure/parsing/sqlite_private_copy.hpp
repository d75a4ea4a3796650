// Internal to the parsing module: a private copy of a foreign SQLite database whose owner keeps
// side files beside it. Even a read-only connection maps and writes a live database's "-shm"
// file, so such a database is never opened in place: the main file and its write-ahead log are
// copied into a folder of our own, the log is folded into the copy there, and the copy is then
// read as immutable. The folder is removed when the copy is dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "domain/contracts/error.hpp"

namespace vellumry::infrastructure::parsing::detail {

class PrivateDatabaseCopy {
 public:
  // Whether `database` has a "-wal" or "-shm" file beside it (a link counts).
  static bool needed_for(const std::filesystem::path& database);

  // Copies `database` and its "-wal" file (when present) into a new folder below the temporary
  // directory, at most `byte_limit` bytes together ("source_size_limit"), and checkpoints the
  // copied log into the copied database ("sqlite_invalid" when the engine refuses). The source
  // files must not change while they are copied ("source_changed_during_read"). The "-shm"
  // file is never copied: it is an index of the log that the engine rebuilds from the log.
  static domain::contracts::Result<PrivateDatabaseCopy> create(const std::filesystem::path& database,
                                                               std::uint64_t byte_limit);

  PrivateDatabaseCopy(PrivateDatabaseCopy&& other) noexcept;
  PrivateDatabaseCopy& operator=(PrivateDatabaseCopy&& other) noexcept;
  PrivateDatabaseCopy(const PrivateDatabaseCopy&) = delete;
  PrivateDatabaseCopy& operator=(const PrivateDatabaseCopy&) = delete;
  ~PrivateDatabaseCopy();

  // The copied database, complete without its log.
  const std::filesystem::path& database() const { return database_; }

 private:
  PrivateDatabaseCopy(std::filesystem::path folder, std::filesystem::path database)
      : folder_(std::move(folder)), database_(std::move(database)) {}
  void remove() noexcept;

  std::filesystem::path folder_;  // empty once moved from
  std::filesystem::path database_;
};

}  // namespace vellumry::infrastructure::parsing::detail
