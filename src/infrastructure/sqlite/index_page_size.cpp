#include "infrastructure/sqlite/index_page_size.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "infrastructure/sqlite/sqlite_handle.hpp"
#include "infrastructure/sqlite/storage_error.hpp"

namespace vellumry::infrastructure::sqlite {

namespace fs = std::filesystem;
using domain::contracts::Result;

namespace {

constexpr std::string_view kMigrationFailed =
    "The local index could not be moved to larger pages and is used as it was";

constexpr std::string_view kFailedStep = "failed_step";

constexpr std::string_view kFreeBytes = "free_bytes";

// A step that met a full disk names the room there was when the copy was begun, when it was
// measured: the move is tried again once there is more.
auto migration_failed(std::string_view step, bool disk_full = false,
                      std::optional<std::uint64_t> free_at_start = std::nullopt) {
  auto failure = storage_error("storage.index_page_size_migration_failed", kMigrationFailed);
  failure.with_detail(kFailedStep, step);
  if (!disk_full) return std::unexpected(std::move(failure));
  if (free_at_start) failure.details.get()[std::string(kFreeBytes)] = *free_at_start;
  return std::unexpected(domain::contracts::disk_full(std::move(failure)));
}

auto migration_skipped(std::uint64_t needed, std::uint64_t free) {
  auto skipped = storage_error("storage.index_page_size_migration_skipped",
                               "The local index keeps its earlier page size: the disk has no room for its copy");
  skipped.details.get()["needed_bytes"] = needed;
  skipped.details.get()["free_bytes"] = free;
  return std::unexpected(std::move(skipped));
}

std::optional<std::uint64_t> system_free_bytes(const fs::path& folder) {
  struct statvfs space {};
  if (::statvfs(folder.c_str(), &space) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(space.f_bavail) * static_cast<std::uint64_t>(space.f_frsize);
}

std::uint64_t file_bytes(const std::string& path) {
  struct stat metadata {};
  return ::stat(path.c_str(), &metadata) == 0 ? static_cast<std::uint64_t>(metadata.st_size) : 0;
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

// The copy holds what the index holds: SQLite finds no fault in it, it has the new pages and
// the index's identity, and every table has as many rows as it has in the index.
bool copy_is_whole(const fs::path& copy_path, int page_size, const Identity& identity,
                   const std::map<std::string, std::int64_t>& rows, std::chrono::milliseconds busy_timeout) {
  SqliteConnection copy;
  if (!open_database(copy_path, SQLITE_OPEN_READONLY, busy_timeout, copy)) return false;
  auto check = copy.prepare("PRAGMA main.integrity_check(1)");
  if (!check || check->step() != StepResult::Row || check->text_column(0) != "ok") return false;
  check.reset();
  return copy.pragma_integer("main", "page_size") == page_size && identity_of(copy) == identity &&
         table_rows(copy) == rows;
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
  if (!current) return migration_failed("open", index.failure_conditions().disk_full);
  if (*current == page_size) return IndexPageSizeOutcome::AlreadySized;

  // A copy that cannot fit would fill the disk the state database shares, and fail anyway.
  const fs::path folder = index_path.parent_path().empty() ? fs::path(".") : index_path.parent_path();
  const auto needed = copy_bytes_needed(index, index_path, page_size);
  const auto free = seams.free_bytes ? seams.free_bytes(folder) : system_free_bytes(folder);
  if (!needed) return migration_failed("open", index.failure_conditions().disk_full);
  const std::uint64_t wanted = *needed + page_move_spare_bytes(*needed);
  if (free && *free < wanted) return migration_skipped(wanted, *free);

  discard_copy();
  // Made here, empty, so that it has the data folder's mode from its first byte on; VACUUM INTO
  // accepts an empty file.
  const int fd = ::open(copy_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return migration_failed(errno == ENOSPC ? "copy" : "not_writable", errno == ENOSPC, free);
  ::close(fd);

  // The copy reads the index through its log, and takes the page size the connection asked for
  // last (a WAL database keeps its own).
  auto vacuum = index.prepare("VACUUM main INTO ?1");
  const bool copied = index.execute("PRAGMA main.page_size = " + std::to_string(page_size)) && vacuum &&
                      vacuum->bind_text(1, copy_path.string()) && vacuum->run();
  vacuum.reset();
  if (!copied || !sync_path(copy_path)) {
    const bool no_room = index.failure_conditions().disk_full || (copied && errno == ENOSPC);
    discard_copy();
    if (index.failure_conditions().damaged) return IndexPageSizeOutcome::Damaged;
    return migration_failed("copy", no_room, free);
  }
  if (seams.after_copy) seams.after_copy(copy_path);

  // Nothing else writes the index meanwhile: the data-folder lock keeps other processes out,
  // and the store attaches it only after this.
  auto identity = identity_of(index);
  auto rows = table_rows(index);
  if (!identity || !rows || !copy_is_whole(copy_path, page_size, *identity, *rows, busy_timeout)) {
    discard_copy();
    if (index.failure_conditions().damaged) return IndexPageSizeOutcome::Damaged;
    return migration_failed("check");
  }

  // The old log must be empty before the copy takes the index's name: its frames are pages of
  // the old file, and applied to the copy they would corrupt it. Copied back into the old file
  // first, they leave it whole should anything below fail or the process end.
  auto checkpoint = index.prepare("PRAGMA main.wal_checkpoint(TRUNCATE)");
  const bool emptied = checkpoint && checkpoint->step() == StepResult::Row && checkpoint->int64_column(0) == 0;
  checkpoint.reset();
  index.close();
  const std::string wal = index_path.string() + "-wal";
  struct stat log {};
  if (!emptied || (::stat(wal.c_str(), &log) == 0 && log.st_size > 0) || !remove_if_present(wal) ||
      !remove_if_present(index_path.string() + "-shm")) {
    const bool no_room = index.failure_conditions().disk_full;
    discard_copy();
    return migration_failed("replace", no_room, free);
  }
  const int renamed = seams.rename ? seams.rename(copy_path, index_path)
                                   : (::rename(copy_path.c_str(), index_path.c_str()) == 0 ? 0 : errno);
  if (renamed != 0) {
    discard_copy();
    return migration_failed("replace", renamed == ENOSPC, free);
  }
  // The new index is in place either way; a folder that cannot be synced only leaves the rename
  // to the file system's next write-back.
  (void)sync_path(index_path.parent_path().empty() ? fs::path(".") : index_path.parent_path());
  return IndexPageSizeOutcome::Moved;
}

fs::path page_move_memo_path(const fs::path& index_path) { return fs::path(index_path.string() + "-page-move"); }

namespace {

// What the memo keeps of a failure: why, which version of the program met it, and for a move
// that ran out of room, how much there was when it began.
struct PageMoveMemo {
  std::string reason;  // the failed step, or "no_room"
  std::string program_version;
  std::optional<std::uint64_t> free_bytes;
};

// Any step that met a full disk is remembered as the room's: more room is what it waits for,
// as the window's full-disk text says, not another version.
PageMoveMemo memo_of(const domain::contracts::StructuredError& failure, const std::string& program_version) {
  PageMoveMemo memo{"unknown", program_version, std::nullopt};
  const nlohmann::json& details = failure.details.get();
  if (failure.code == "storage.index_page_size_migration_skipped") {
    memo.reason = "no_room";
  } else if (domain::contracts::is_disk_full(failure)) {
    memo.reason = "no_room";
    auto free = details.find(std::string(kFreeBytes));
    if (free != details.end() && free->is_number_unsigned()) memo.free_bytes = free->get<std::uint64_t>();
  } else if (auto step = details.find(std::string(kFailedStep)); step != details.end() && step->is_string()) {
    memo.reason = step->get<std::string>();
  }
  return memo;
}

std::optional<PageMoveMemo> read_memo(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  PageMoveMemo memo;
  if (!std::getline(in, memo.reason) || !std::getline(in, memo.program_version)) return std::nullopt;
  // A memo of an earlier version has no third line.
  if (std::string free; std::getline(in, free) && !free.empty()) {
    try {
      memo.free_bytes = std::stoull(free);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return memo;
}

void write_memo(const fs::path& path, const PageMoveMemo& memo) {
  const fs::path part = path.string() + ".part";
  {
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string text = memo.reason + "\n" + memo.program_version + "\n" +
                             (memo.free_bytes ? std::to_string(*memo.free_bytes) + "\n" : std::string());
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written) {
      (void)::unlink(part.c_str());
      return;
    }
  }
  if (::rename(part.c_str(), path.c_str()) != 0) (void)::unlink(part.c_str());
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

// Whether what made the remembered move fail may have changed since. The room is measured before
// every copy, so a move skipped for it is always tried: the measure itself decides. A copy that
// ran out of room although the measure found enough is tried once there is more room than it
// had (by the spare the move keeps, so that the disk's small changes do not make every start
// copy the whole index again). An index that could not be opened costs nothing to try again. A
// step that failed after the copy for a reason of the program's own waits for another version.
bool cause_may_have_changed(const PageMoveMemo& memo, const fs::path& index_path, const std::string& program_version,
                            const IndexPageSizeSeams& seams) {
  const fs::path folder = index_path.parent_path().empty() ? fs::path(".") : index_path.parent_path();
  if (memo.reason == "no_room") {
    if (!memo.free_bytes) return true;
    const auto free = seams.free_bytes ? seams.free_bytes(folder) : system_free_bytes(folder);
    return !free || *free > *memo.free_bytes + kPageMoveMinimumSpareBytes;
  }
  if (memo.reason == "not_writable") return folder_writable(folder);
  if (memo.reason == "open") return true;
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
