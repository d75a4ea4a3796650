#include "infrastructure/parsing/sqlite_private_copy.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "infrastructure/parsing/file.hpp"
#include "infrastructure/parsing/opened_file.hpp"
#include "infrastructure/parsing/parsing_error.hpp"

namespace vellumry::infrastructure::parsing::detail {
namespace {

namespace fs = std::filesystem;
using domain::contracts::Result;

constexpr std::size_t kCopyChunkBytes = 64 * 1024;

bool exists_without_following(const std::string& path) {
  struct stat metadata {};
  return ::lstat(path.c_str(), &metadata) == 0;
}

// Appends the open file `from` to the new file `to`, counting against `budget`.
Result<void> copy_open_file(int from, const fs::path& to, std::uint64_t& budget) {
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (out.get() < 0) return std::unexpected(io_parsing_error("source_read", errno));
  std::vector<char> chunk(kCopyChunkBytes);
  for (;;) {
    const ssize_t count = ::read(from, chunk.data(), chunk.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_parsing_error("source_read", errno));
    }
    if (count == 0) return {};
    if (static_cast<std::uint64_t>(count) > budget) {
      return std::unexpected(parsing_error(ParsingFailure::SourceSizeLimit));
    }
    budget -= static_cast<std::uint64_t>(count);
    for (ssize_t written = 0; written < count;) {
      const ssize_t step = ::write(out.get(), chunk.data() + written, static_cast<std::size_t>(count - written));
      if (step < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(io_parsing_error("source_read", errno));
      }
      written += step;
    }
  }
}

struct SourceFile {
  fs::path from;
  fs::path to;
};

// Copies each file while it is held open, then checks that none of them changed meanwhile: a
// log and a database copied across one of the owner's checkpoints would not fit together.
Result<void> copy_files(const std::vector<SourceFile>& files, std::uint64_t byte_limit) {
  std::uint64_t budget = byte_limit;
  std::vector<OpenedFile> opened;
  for (const SourceFile& file : files) {
    auto open = open_inspected_regular_file(file.from, budget);
    if (!open) return std::unexpected(std::move(open.error()));
    if (auto copied = copy_open_file(open->fd.get(), file.to, budget); !copied) return copied;
    opened.push_back(std::move(*open));
  }
  for (const OpenedFile& file : opened) {
    auto now = stat_open_file(file.fd.get());
    if (!now) return std::unexpected(std::move(now.error()));
    if (FileSnapshot::from_metadata(*now) != FileSnapshot::from_metadata(file.metadata)) {
      return std::unexpected(parsing_error(ParsingFailure::SourceChangedDuringRead));
    }
  }
  return {};
}

// Moves the log's committed transactions into the copied database, so that an immutable open,
// which never looks at a log, reads everything the owner has committed.
Result<void> checkpoint(const fs::path& database) {
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(database.c_str(), &raw,
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                                     nullptr);
  int applied = -1;
  const bool done = opened == SQLITE_OK &&
                    sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, &applied) == SQLITE_OK &&
                    sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &applied) == SQLITE_OK &&
                    sqlite3_exec(raw, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close_v2(raw);
  if (!done) return std::unexpected(parsing_error(ParsingFailure::SqliteInvalid));
  return {};
}

}  // namespace

bool PrivateDatabaseCopy::needed_for(const fs::path& database) {
  return exists_without_following(database.native() + "-wal") ||
         exists_without_following(database.native() + "-shm");
}

Result<PrivateDatabaseCopy> PrivateDatabaseCopy::create(const fs::path& database, std::uint64_t byte_limit) {
  std::error_code temp_error;
  const fs::path temp = fs::temp_directory_path(temp_error);
  if (temp_error) return std::unexpected(io_parsing_error("source_open", temp_error.value()));
  std::string pattern = (temp / "vellumry-sqlite-XXXXXX").native();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(io_parsing_error("source_open", errno));
  const fs::path folder(pattern);
  PrivateDatabaseCopy copy{folder, folder / "source.db"};

  // The log first: a checkpoint by the owner between the two copies then leaves a database
  // that already holds what the older log adds; the change check below catches the rest.
  std::vector<SourceFile> files;
  const std::string wal = database.native() + "-wal";
  const bool has_wal = exists_without_following(wal);
  if (has_wal) files.push_back({wal, copy.database_.native() + "-wal"});
  files.push_back({database, copy.database_});
  if (auto copied = copy_files(files, byte_limit); !copied) return std::unexpected(std::move(copied.error()));
  if (has_wal) {
    if (auto folded = checkpoint(copy.database_); !folded) return std::unexpected(std::move(folded.error()));
  }
  return copy;
}

PrivateDatabaseCopy::PrivateDatabaseCopy(PrivateDatabaseCopy&& other) noexcept
    : folder_(std::exchange(other.folder_, {})), database_(std::exchange(other.database_, {})) {}

PrivateDatabaseCopy& PrivateDatabaseCopy::operator=(PrivateDatabaseCopy&& other) noexcept {
  if (this != &other) {
    remove();
    folder_ = std::exchange(other.folder_, {});
    database_ = std::exchange(other.database_, {});
  }
  return *this;
}

PrivateDatabaseCopy::~PrivateDatabaseCopy() { remove(); }

void PrivateDatabaseCopy::remove() noexcept {
  if (folder_.empty()) return;
  std::error_code ignored;  // a folder of our own below the temporary directory; nothing to report
  fs::remove_all(folder_, ignored);
  folder_.clear();
}

}  // namespace vellumry::infrastructure::parsing::detail
