#include "infrastructure/sqlite/database/page_size.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "infrastructure/sqlite/database/file.hpp"
#include "infrastructure/sqlite/database/handle.hpp"
#include "infrastructure/sqlite/database/side_files.hpp"
#include "infrastructure/sqlite/database/storage_error.hpp"

namespace vellumry::infrastructure::sqlite {

namespace fs = std::filesystem;
using domain::contracts::Result;

namespace {

constexpr std::string_view kMigrationFailed =
    "The local index could not be moved to larger pages and is used as it was";

constexpr std::string_view kFailedStep = "failed_step";

constexpr std::string_view kFreeBytes = "free_bytes";
constexpr std::string_view kNeededBytes = "needed_bytes";

// The room the copy needs with its spare, and the room there was, as measured before the copy.
struct Room {
  std::optional<std::uint64_t> needed;
  std::optional<std::uint64_t> free;
};

// A step that met a full disk names the room the copy needs and the room there was when it was
// begun: the move is tried again once the need is free. One that met an I/O error or a refused
// permission names that reason: such a cause may pass at any time, and the move is tried at the
// next start.
auto migration_failed(std::string_view step, FileFailure cause = FileFailure::Other, const Room& room = {}) {
  auto failure = storage_error("storage.index_page_size_migration_failed", kMigrationFailed);
  failure.with_detail(kFailedStep, step);
  switch (cause) {
    case FileFailure::DiskFull:
      if (room.free) failure.details.get()[std::string(kFreeBytes)] = *room.free;
      if (room.needed) failure.details.get()[std::string(kNeededBytes)] = *room.needed;
      return std::unexpected(domain::contracts::disk_full(std::move(failure)));
    case FileFailure::Io:
      failure.with_detail(domain::contracts::kReasonDetail, "io_error");
      break;
    case FileFailure::Permission:
      failure.with_detail(domain::contracts::kReasonDetail, "permission_denied");
      break;
    default:
      break;
  }
  return std::unexpected(std::move(failure));
}

// Why `connection`'s last call failed, for a step of the move: a full disk, an I/O error, a
// refused permission, or anything else.
FileFailure cause_on(const SqliteConnection& connection) { return classify_connection_failure(connection); }

auto migration_skipped(std::uint64_t needed, std::uint64_t free) {
  auto skipped = storage_error("storage.index_page_size_migration_skipped",
                               "The local index keeps its earlier page size: the disk has no room for its copy");
  skipped.details.get()[std::string(kNeededBytes)] = needed;
  skipped.details.get()["free_bytes"] = free;
  return std::unexpected(std::move(skipped));
}

// What the copy may take: the index with its log, and one new page more for each b-tree, since
// each starts on a page of its own and the new pages are larger.
std::optional<std::uint64_t> copy_bytes_needed(SqliteConnection& index, const fs::path& index_path, int page_size) {
  auto trees = index.prepare("SELECT count(*) FROM main.sqlite_schema WHERE rootpage > 0");
  if (!trees || trees->step() != StepResult::Row) return std::nullopt;
  auto count = trees->int64_column(0);
  if (!count) return std::nullopt;
  return file_bytes(index_path.string()) + file_bytes(index_path.string() + "-wal") +
         static_cast<std::uint64_t>(*count + 1) * static_cast<std::uint64_t>(page_size);
}

bool open_database(const fs::path& path, int flags, std::chrono::milliseconds busy_timeout,
                   SqliteConnection& out) {
  if (SqliteConnection::open(path.string(), flags | SQLITE_OPEN_NOMUTEX, out) != SQLITE_OK) return false;
  return sqlite3_busy_timeout(out.handle(), static_cast<int>(busy_timeout.count())) == SQLITE_OK;
}

bool remove_if_present(const fs::path& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

// fsync of a file or a folder: the copy must be on the disk before it takes the index's name,
// and the rename itself before the old file's data can be counted as gone.
bool sync_path(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

// The rows of every ordinary table, FTS5's own tables included (they hold the full-text index);
// the virtual table itself is only a view of them. nullopt when one cannot be counted.
std::optional<std::map<std::string, std::int64_t>> table_rows(SqliteConnection& connection) {
  std::vector<std::string> tables;
  {
    auto names = connection.prepare(
        "SELECT name FROM main.sqlite_schema WHERE type = 'table' AND sql NOT LIKE 'CREATE VIRTUAL%'");
    if (!names) return std::nullopt;
    for (StepResult step = names->step(); step != StepResult::Done; step = names->step()) {
      if (step == StepResult::Error) return std::nullopt;
      auto name = names->text_column(0);
      if (!name) return std::nullopt;
      tables.push_back(std::move(*name));
    }
  }
  std::map<std::string, std::int64_t> rows;
  for (const std::string& table : tables) {
    std::string quoted;
    for (char c : table) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    auto count = connection.prepare("SELECT count(*) FROM main.\"" + quoted + "\"");
    if (!count || count->step() != StepResult::Row) return std::nullopt;
    auto value = count->int64_column(0);
    if (!value) return std::nullopt;
    rows.emplace(table, *value);
  }
  return rows;
}

struct Identity {
  std::int64_t user_version = 0;
  std::int64_t application_id = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
};

std::optional<Identity> identity_of(SqliteConnection& connection) {
  auto version = connection.pragma_integer("main", "user_version");
  auto application = connection.pragma_integer("main", "application_id");
  if (!version || !application) return std::nullopt;
  return Identity{*version, *application};
}

// Whether the copy holds what the index holds: SQLite finds no fault in it, it has the new pages
// and the index's identity, and every table has as many rows as it has in the index. nullopt
// when it does; otherwise why it could not be told (the failure SQLite met reading it), or Other
// when it was read and found wanting.
std::optional<FileFailure> copy_is_whole(const fs::path& copy_path, int page_size, const Identity& identity,
                                         const std::map<std::string, std::int64_t>& rows,
                                         std::chrono::milliseconds busy_timeout) {
  SqliteConnection copy;
  int system_errno = 0;
  if (const int opened =
          SqliteConnection::open(copy_path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, copy, &system_errno);
      opened != SQLITE_OK) {
    return classify_file_failure(opened, system_errno);
  }
  (void)sqlite3_busy_timeout(copy.handle(), static_cast<int>(busy_timeout.count()));
  auto check = copy.prepare("PRAGMA main.integrity_check(1)");
  if (!check || check->step() != StepResult::Row) return cause_on(copy);
  if (check->text_column(0) != "ok") return FileFailure::Other;
  check.reset();
  if (copy.pragma_integer("main", "page_size") == page_size && identity_of(copy) == identity &&
      table_rows(copy) == rows) {
    return std::nullopt;
  }
  return cause_on(copy);
}

}  // namespace

fs::path index_copy_path(const fs::path& index_path) { return fs::path(index_path.string() + "-resized"); }

Result<IndexPageSizeOutcome> move_index_to_page_size(const fs::path& index_path, int page_size,
                                                     std::chrono::milliseconds busy_timeout,
                                                     const IndexPageSizeSeams& seams) {
  const fs::path copy_path = index_copy_path(index_path);
  const std::string copy_journal = copy_path.string() + "-journal";
  // The copy is only ever ours: a crash during an earlier move can have left one.
  auto discard_copy = [&] {
    (void)remove_if_present(copy_path);
    (void)remove_if_present(copy_journal);
  };
  SqliteConnection index;
  if (!open_database(index_path, SQLITE_OPEN_READWRITE, busy_timeout, index)) return migration_failed("open");
  // Until the copy is known whole, closing leaves the index and its log byte for byte as they
  // were; the log is copied back below, on purpose, only once the copy is to take its place.
  if (sqlite3_db_config(index.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK) {
    return migration_failed("open");
  }
  // The first read makes the shared-memory file, which a full disk refuses.
  auto current = index.pragma_integer("main", "page_size");
  if (!current) return migration_failed("open", cause_on(index));
  if (*current == page_size) return IndexPageSizeOutcome::AlreadySized;

  // A copy that cannot fit would fill the disk the state database shares, and fail anyway.
  const fs::path folder = index_path.parent_path().empty() ? fs::path(".") : index_path.parent_path();
  const auto needed = copy_bytes_needed(index, index_path, page_size);
  const auto free = seams.free_bytes ? seams.free_bytes(folder) : free_bytes(folder);
  if (!needed) return migration_failed("open", cause_on(index));
  const std::uint64_t wanted = *needed + page_move_spare_bytes(*needed);
  if (free && *free < wanted) return migration_skipped(wanted, *free);
  const Room room{wanted, free};

  discard_copy();
  // Made here, empty, so that it has the data folder's mode from its first byte on; VACUUM INTO
  // accepts an empty file.
  const int fd = ::open(copy_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const FileFailure cause = classify_errno(errno);
    return migration_failed(cause == FileFailure::DiskFull ? "copy" : "not_writable", cause, room);
  }
  ::close(fd);

  // The copy reads the index through its log, and takes the page size the connection asked for
  // last (a WAL database keeps its own).
  auto vacuum = index.prepare("VACUUM main INTO ?1");
  const bool copied = index.execute("PRAGMA main.page_size = " + std::to_string(page_size)) && vacuum &&
                      vacuum->bind_text(1, copy_path.string()) && vacuum->run();
  vacuum.reset();
  if (!copied || !sync_path(copy_path)) {
    const FileFailure cause = copied ? classify_errno(errno) : cause_on(index);
    discard_copy();
    if (index.failure_conditions().damaged) return IndexPageSizeOutcome::Damaged;
    return migration_failed("copy", index.failure_conditions().disk_full ? FileFailure::DiskFull : cause, room);
  }
  if (seams.after_copy) seams.after_copy(copy_path);

  // Nothing else writes the index meanwhile: the data-folder lock keeps other processes out,
  // and the store attaches it only after this.
  auto identity = identity_of(index);
  auto rows = table_rows(index);
  const std::optional<FileFailure> not_whole =
      !identity || !rows ? std::optional(cause_on(index))
                         : copy_is_whole(copy_path, page_size, *identity, *rows, busy_timeout);
  if (not_whole) {
    discard_copy();
    if (index.failure_conditions().damaged) return IndexPageSizeOutcome::Damaged;
    return migration_failed("check", *not_whole, room);
  }

  // The old log must be empty before the copy takes the index's name: its frames are pages of
  // the old file, and applied to the copy they would corrupt it. Copied back into the old file
  // first, they leave it whole should anything below fail or the process end.
  auto checkpoint = index.prepare("PRAGMA main.wal_checkpoint(TRUNCATE)");
  const bool answered = checkpoint && checkpoint->step() == StepResult::Row;
  const bool emptied = answered && checkpoint->int64_column(0) == 0;
  // A checkpoint that answered but could not copy every frame (a reader held it back) met no
  // fault of the disk's.
  const FileFailure checkpoint_cause = answered ? FileFailure::Other : cause_on(index);
  checkpoint.reset();
  index.close();
  const std::string wal = index_path.string() + "-wal";
  struct stat log {};
  if (!emptied) {
    discard_copy();
    return migration_failed("replace", checkpoint_cause, room);
  }
  if ((::stat(wal.c_str(), &log) == 0 && log.st_size > 0)) {
    discard_copy();
    return migration_failed("replace", FileFailure::Other, room);
  }
  if (!remove_if_present(wal) || !remove_if_present(index_path.string() + "-shm")) {
    const FileFailure cause = classify_errno(errno);
    discard_copy();
    return migration_failed("replace", cause, room);
  }
  const int renamed = seams.rename ? seams.rename(copy_path, index_path)
                                   : (::rename(copy_path.c_str(), index_path.c_str()) == 0 ? 0 : errno);
  if (renamed != 0) {
    discard_copy();
    return migration_failed("replace", classify_errno(renamed), room);
  }
  // The new index is in place either way; a folder that cannot be synced only leaves the rename
  // to the file system's next write-back.
  (void)sync_path(index_path.parent_path().empty() ? fs::path(".") : index_path.parent_path());
  return IndexPageSizeOutcome::Moved;
}

fs::path page_move_memo_path(const fs::path& index_path) { return fs::path(index_path.string() + "-page-move"); }

namespace {

// What the memo keeps of a failure: why, which version of the program met it, and for a move
// that ran out of room, the room the copy needed.
struct PageMoveMemo {
  std::string reason;  // the failed step, "no_room", or "passing_error"
  std::string program_version;
  std::optional<std::uint64_t> needed_bytes;
};

// Any step that met a full disk is remembered as the room's: room is what it waits for, as the
// window's full-disk text says, not another version. An I/O error or a refused permission at a
// step that has no check of its own is remembered as passing.
PageMoveMemo memo_of(const domain::contracts::StructuredError& failure, const std::string& program_version) {
  PageMoveMemo memo{"unknown", program_version, std::nullopt};
  const nlohmann::json& details = failure.details.get();
  const auto number = [&details](std::string_view key) -> std::optional<std::uint64_t> {
    auto found = details.find(std::string(key));
    if (found == details.end() || !found->is_number_unsigned()) return std::nullopt;
    return found->get<std::uint64_t>();
  };
  const auto text = [&details](std::string_view key) -> std::string {
    auto found = details.find(std::string(key));
    return found != details.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  if (failure.code == "storage.index_page_size_migration_skipped" || domain::contracts::is_disk_full(failure)) {
    memo.reason = "no_room";
    memo.needed_bytes = number(kNeededBytes);
  } else if (const std::string step = text(kFailedStep); step == "not_writable" || step == "open") {
    memo.reason = step;
  } else if (const std::string reason = text(domain::contracts::kReasonDetail);
             reason == "io_error" || reason == "permission_denied") {
    memo.reason = "passing_error";
  } else if (!step.empty()) {
    memo.reason = step;
  }
  return memo;
}

std::optional<PageMoveMemo> read_memo(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  PageMoveMemo memo;
  if (!std::getline(in, memo.reason) || !std::getline(in, memo.program_version)) return std::nullopt;
  // A memo of an earlier version may have no third line, or the room there was in it: read as
  // the need, that only has the move tried sooner, and the move measures the room itself.
  if (std::string needed; std::getline(in, needed) && !needed.empty()) {
    try {
      memo.needed_bytes = std::stoull(needed);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return memo;
}

void write_memo(const fs::path& path, const PageMoveMemo& memo) {
  (void)write_record_whole(path, memo.reason + "\n" + memo.program_version + "\n" +
                                     (memo.needed_bytes ? std::to_string(*memo.needed_bytes) + "\n" : std::string()));
}

// Whether a new file can be made in `folder` now.
bool folder_writable(const fs::path& folder) {
  const fs::path probe = folder / ".page-move-probe";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST;
  ::close(fd);
  (void)::unlink(probe.c_str());
  return true;
}

// Whether what made the remembered move fail may have changed since. A move that had too little
// room is tried once the room its copy needs is free (the move measures it again itself); the
// room there was when it failed says nothing, as another program may have filled the disk for a
// moment. An I/O error or a refused permission may pass at any time, and an index that could not
// be opened costs nothing to try: both are tried at every start. A step that failed after the
// copy for a reason of the program's own waits for another version.
bool cause_may_have_changed(const PageMoveMemo& memo, const fs::path& index_path, const std::string& program_version,
                            const IndexPageSizeSeams& seams) {
  const fs::path folder = index_path.parent_path().empty() ? fs::path(".") : index_path.parent_path();
  if (memo.reason == "no_room") {
    if (!memo.needed_bytes) return true;
    const auto free = seams.free_bytes ? seams.free_bytes(folder) : free_bytes(folder);
    return !free || *free >= *memo.needed_bytes;
  }
  if (memo.reason == "not_writable") return folder_writable(folder);
  if (memo.reason == "open" || memo.reason == "passing_error") return true;
  return memo.program_version != program_version;
}

std::optional<std::int64_t> page_size_of(const fs::path& index_path, std::chrono::milliseconds busy_timeout) {
  SqliteConnection index;
  if (!open_database(index_path, SQLITE_OPEN_READONLY, busy_timeout, index)) return std::nullopt;
  return index.pragma_integer("main", "page_size");
}

}  // namespace

PageMoveAtOpening move_index_at_opening(const fs::path& index_path, int page_size,
                                        std::chrono::milliseconds busy_timeout, const std::string& program_version,
                                        const IndexPageSizeSeams& seams) {
  const fs::path memo_path = page_move_memo_path(index_path);
  const auto memo = read_memo(memo_path);
  PageMoveAtOpening answer;
  if (memo && !cause_may_have_changed(*memo, index_path, program_version, seams)) {
    if (page_size_of(index_path, busy_timeout) == page_size) {
      (void)remove_if_present(memo_path);
      return answer;
    }
    answer.outcome = migration_failed(memo->reason);
    answer.reported_before = true;
    return answer;
  }
  answer.outcome = move_index_to_page_size(index_path, page_size, busy_timeout, seams);
  if (answer.outcome) {
    (void)remove_if_present(memo_path);
    return answer;
  }
  const PageMoveMemo failed = memo_of(answer.outcome.error(), program_version);
  answer.reported_before = memo && memo->reason == failed.reason;
  write_memo(memo_path, failed);
  return answer;
}

}  // namespace vellumry::infrastructure::sqlite
