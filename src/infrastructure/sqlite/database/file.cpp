#include "infrastructure/sqlite/database/file.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "infrastructure/sqlite/database/handle.hpp"
#include "infrastructure/sqlite/database/storage_error.hpp"

namespace vellumry::infrastructure::sqlite {

using domain::contracts::Result;
using domain::contracts::StructuredError;

namespace {

// Every SQLite database file starts with these 16 bytes, and its header is 100 bytes long.
constexpr std::string_view kSqliteMagic{"SQLite format 3\0", 16};
constexpr std::size_t kSqliteHeaderBytes = 100;

// How FTS5 begins the text of its SQLITE_ERROR for records of its own in no format it knows.
constexpr std::string_view kFullTextFormatRefused = "invalid fts5 file format";

StructuredError inspection_failed(const std::filesystem::path& path, int system_errno) {
  return explain_file_failure(storage_error("storage.database_open_failed",
                                            "The local application databases could not be opened"),
                              classify_errno(system_errno), path.filename().string());
}

}  // namespace

Result<DatabaseFileKind> inspect_database_file(const std::filesystem::path& path, const DatabaseFileSeams& seams) {
  struct stat metadata {};
  if (::lstat(path.c_str(), &metadata) != 0) {
    if (errno == ENOENT) return DatabaseFileKind::Missing;
    return std::unexpected(inspection_failed(path, errno));
  }
  if (!S_ISREG(metadata.st_mode)) return DatabaseFileKind::NotOurs;
  if (metadata.st_size == 0) return DatabaseFileKind::Empty;

  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  const int fd = seams.open ? seams.open(path.c_str(), flags) : ::open(path.c_str(), flags);
  if (fd < 0) {
    if (errno == EACCES || errno == EPERM) return DatabaseFileKind::Unreadable;
    // Replaced by something else since the look at it: not a file of ours either.
    if (errno == ELOOP || errno == ENXIO || errno == ENOENT) return DatabaseFileKind::NotOurs;
    return std::unexpected(inspection_failed(path, errno));
  }
  std::array<char, kSqliteHeaderBytes> header{};
  std::size_t got = 0;
  while (got < header.size()) {
    const ssize_t read = ::read(fd, header.data() + got, header.size() - got);
    if (read == 0) break;
    if (read < 0) {
      if (errno == EINTR) continue;
      const int failure = errno;
      ::close(fd);
      return std::unexpected(inspection_failed(path, failure));
    }
    got += static_cast<std::size_t>(read);
  }
  ::close(fd);
  if (got < kSqliteHeaderBytes || std::string_view(header.data(), kSqliteMagic.size()) != kSqliteMagic) {
    return DatabaseFileKind::NotOurs;
  }
  return DatabaseFileKind::Database;
}

FileFailure classify_errno(int system_errno) {
  switch (system_errno) {
    case ENOSPC:
    case EDQUOT:
      return FileFailure::DiskFull;
    case EACCES:
    case EPERM:
    case EROFS:
      return FileFailure::Permission;
    case EIO:
      return FileFailure::Io;
    default:
      return FileFailure::Other;
  }
}

FileFailure classify_file_failure(int result_code, int system_errno, std::string_view message) {
  // FTS5 writes a new segment under the first id its structure record says is free: a structure
  // record that names a segment twice frees an id whose rows are still stored, and the write
  // fails on them as a constraint, bare. A constraint of the schema's own tables always answers
  // with the extended code of its kind (unique, check, not null, foreign key).
  if (result_code == SQLITE_CONSTRAINT) return FileFailure::NotOurs;
  const int primary_code = result_code & 0xff;
  switch (primary_code) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
      return FileFailure::NotOurs;
    case SQLITE_ERROR:
      // FTS5 answers most damage to its records as SQLITE_CORRUPT_VTAB, but a version row that
      // no longer reads as its format's ("invalid fts5 file format (found 0, expected 4) - run
      // 'rebuild'") as SQLITE_ERROR; every statement on the index fails so from then on.
      return message.starts_with(kFullTextFormatRefused) ? FileFailure::NotOurs : FileFailure::Other;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return FileFailure::Busy;
    case SQLITE_FULL:
      return FileFailure::DiskFull;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
      return FileFailure::Permission;
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN: {
      const FileFailure behind = classify_errno(system_errno);
      if (behind != FileFailure::Other) return behind;
      return primary_code == SQLITE_IOERR ? FileFailure::Io : FileFailure::Other;
    }
    default:
      return FileFailure::Other;
  }
}

FileFailure classify_connection_failure(const SqliteConnection& connection) {
  if (connection.failure_conditions().disk_full) return FileFailure::DiskFull;
  if (!connection.is_open()) return FileFailure::Other;
  return classify_file_failure(sqlite3_extended_errcode(connection.handle()), sqlite3_system_errno(connection.handle()),
                               connection.error_message());
}

StructuredError explain_file_failure(StructuredError error, FileFailure failure, std::string_view file_name) {
  const std::string named = file_name.empty() ? std::string() : ": " + std::string(file_name);
  switch (failure) {
    case FileFailure::DiskFull:
      error = domain::contracts::disk_full(std::move(error));
      break;
    case FileFailure::Permission:
      error.message = "The local data cannot be read or written with this user's permissions" + named;
      error.with_detail(domain::contracts::kReasonDetail, "permission_denied");
      break;
    case FileFailure::Io:
      error.message = "The disk holding the local data could not be read or written" + named;
      error.with_detail(domain::contracts::kReasonDetail, "io_error");
      break;
    default:
      break;
  }
  if (!file_name.empty()) error.with_detail("file", file_name);
  return error;
}

bool names_its_cause(const StructuredError& error) {
  return error.details.is_object() && error.details.get().contains(std::string(domain::contracts::kReasonDetail));
}

}  // namespace vellumry::infrastructure::sqlite
