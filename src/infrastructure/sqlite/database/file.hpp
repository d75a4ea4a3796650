// What lies at a database file's path before SQLite is given it, and what a failure to read it
// means. Only a file that is not a database of ours may be replaced (a state file after the
// user's consent, an index at once, each kept aside under a name of its own); a full disk, an
// I/O error or a permission the file's folder refuses says so and changes nothing, since a
// database made anew there would fail the same way and the old one would be lost for nothing.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "domain/contracts/error.hpp"

namespace vellumry::infrastructure::sqlite {

class SqliteConnection;

enum class DatabaseFileKind {
  Missing,     // nothing at the path: SQLite creates the file
  Empty,       // a regular file of no bytes: SQLite takes it as a new database
  Database,    // a regular file that starts with SQLite's header: SQLite decides the rest
  NotOurs,     // anything else at the path: no header, a cut one, a directory, a FIFO, a link
  Unreadable,  // a regular file the user may not read: what it holds cannot be known
};

// The calls the inspection and the keeping aside of a file make, replaceable by tests (CI runs
// as root, where no permission is refused).
struct DatabaseFileSeams {
  std::function<int(const char* path, int flags)> open;  // empty: open(2), with errno on failure
  // Empty: rename_without_replacing; 0 or the errno.
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
};

// Looks at `path` without following a link and without opening anything but a regular file
// (a FIFO would block the opening for ever). A failure other than a refused read of the file
// itself (the folder cannot be searched, an I/O error) is the error `explain_file_failure`
// gives for its errno.
domain::contracts::Result<DatabaseFileKind> inspect_database_file(const std::filesystem::path& path,
                                                                  const DatabaseFileSeams& seams = {});

// Why SQLite failed on a file, from the primary result code and the system error behind it.
enum class FileFailure {
  NotOurs,     // SQLITE_NOTADB, SQLITE_CORRUPT, or the full-text index's own records unreadable
               // or refusing a write: the file is not a sound database
  Busy,        // another connection holds it
  DiskFull,    // SQLITE_FULL, or ENOSPC behind an I/O error
  Permission,  // EACCES, EPERM, EROFS, or SQLite's own read-only and permission codes
  Io,          // EIO, or an I/O error without a system error that says more
  Other,
};
// `result_code` is the extended result code where one is known (a bare SQLITE_CONSTRAINT is the
// full-text index refusing a write its damaged records cannot take); `message` is SQLite's text
// for the failure: the full-text index tells a record of its own it cannot read (its version
// row, say) as a plain SQLITE_ERROR, whose text alone says it is damage.
FileFailure classify_file_failure(int result_code, int system_errno, std::string_view message = {});
// What SQLite answered last on `connection` (its result code, system error and text), classified.
FileFailure classify_connection_failure(const SqliteConnection& connection);
FileFailure classify_errno(int system_errno);

// `error` with its message saying what `failure` means for the file `file_name` (a name in the
// data folder), and the details "reason" ("disk_full", "permission_denied", "io_error") and
// "file". A failure of another kind is returned with only the file named.
domain::contracts::StructuredError explain_file_failure(domain::contracts::StructuredError error,
                                                        FileFailure failure, std::string_view file_name);
// Whether `error` already says its cause (a "reason" detail).
bool names_its_cause(const domain::contracts::StructuredError& error);

}  // namespace vellumry::infrastructure::sqlite
