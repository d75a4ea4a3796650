#include "infrastructure/sqlite/database/recovery.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <vector>

#include "infrastructure/parsing/sqlite.hpp"
#include "infrastructure/sqlite/database/database.hpp"
#include "infrastructure/sqlite/database/side_files.hpp"
#include "infrastructure/sqlite/database/storage_error.hpp"
#include "infrastructure/sqlite/repository/processing_run_json.hpp"

namespace vellumry::infrastructure::sqlite {

namespace fs = std::filesystem;
using domain::contracts::Result;
using domain::contracts::StructuredError;

namespace {

// Enough for any number of damaged indexes within one second.
constexpr int kMaxKeptNameAttempts = 1000;

// The failure of a set-aside whose rename failed with `failure` (an errno), which errno keeps for
// the caller.
std::unexpected<StructuredError> set_aside_failed(int failure, const fs::path& index_path) {
  StructuredError error =
      storage_error("storage.index_database_set_aside_failed", "The damaged local index could not be set aside");
  error = explain_file_failure(std::move(error), classify_errno(failure), index_path.filename().string());
  errno = failure;
  return std::unexpected(std::move(error));
}

bool exists(const std::string& path) {
  struct stat metadata {};
  return ::lstat(path.c_str(), &metadata) == 0;
}

// Copies `from` to a new file `to` (0600); false, with nothing left at `to`, on any failure.
bool copy_file_bytes(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    ::close(in);
    return false;
  }
  char buffer[1 << 16];
  bool copied = true;
  for (;;) {
    const ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      copied = false;
      break;
    }
    for (ssize_t written = 0; written < got;) {
      const ssize_t put = ::write(out, buffer + written, static_cast<std::size_t>(got - written));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        copied = false;
        break;
      }
      written += put;
    }
    if (!copied) break;
  }
  copied = ::fsync(out) == 0 && copied;
  ::close(in);
  copied = ::close(out) == 0 && copied;
  if (!copied) (void)::unlink(to.c_str());
  return copied;
}

// The runs the damaged index still yields, row by row up to the first it cannot read: a scan
// under way records its end in its own row, and the window's history keeps what it showed.
void carry_runs_over(SqliteConnection& connection, const fs::path& kept_path) {
  // Read-only: a connection that may write copies the kept log into the damaged file when it lets
  // go of it, and deletes the log.
  auto attach = connection.prepare("ATTACH DATABASE ?1 AS damaged_idx");
  if (!attach || !attach->bind_text(1, parsing::file_uri(kept_path, "mode=ro")) || !attach->run()) return;
  attach.reset();
  {
    SqliteTransaction transaction(connection);
    auto select = connection.prepare(
        "SELECT processing_run_id, status, cancel_requested, payload_json, updated_at_ms "
        "FROM damaged_idx.processing_runs");
    auto insert = connection.prepare(
        "INSERT OR IGNORE INTO idx.processing_runs "
        "(processing_run_id, status, cancel_requested, payload_json, updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (transaction.begin() && select && insert) {
      while (select->step() == StepResult::Row) {
        // A payload that no longer decodes is the damage, or part of it: carried, it would have
        // the new index set aside in turn.
        const auto payload = select->text_column(3);
        if (!payload || !processing_run_from_json(*payload, {})) continue;
        for (int column = 0; column < 5; ++column) {
          (void)sqlite3_bind_value(insert->raw(), column + 1, sqlite3_column_value(select->raw(), column));
        }
        (void)insert->step();  // a row whose values the table's checks refuse is left out
        insert->reset();
      }
      select.reset();
      insert.reset();
      // The errors an active run keeps in rows go with it; an older file has no such table.
      (void)connection.execute(
          "INSERT OR IGNORE INTO idx.processing_run_errors (processing_run_id, ordinal, error_json) "
          "SELECT e.processing_run_id, e.ordinal, e.error_json FROM damaged_idx.processing_run_errors e "
          "JOIN idx.processing_runs r ON r.processing_run_id = e.processing_run_id");
      (void)transaction.commit();
    }
  }
  (void)connection.execute("DETACH DATABASE damaged_idx");
}

}  // namespace

std::optional<FileIdentity> file_identity(const fs::path& path) {
  struct statx metadata {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_BTIME, &metadata) != 0) return std::nullopt;
  FileIdentity identity{(static_cast<std::uint64_t>(metadata.stx_dev_major) << 32) | metadata.stx_dev_minor,
                        metadata.stx_ino, 0};
  if ((metadata.stx_mask & STATX_BTIME) != 0) {
    identity.birth_ns = static_cast<std::uint64_t>(metadata.stx_btime.tv_sec) * 1000000000ULL +
                        metadata.stx_btime.tv_nsec;
  }
  return identity;
}

std::string to_lines(const FileIdentity& identity) {
  return std::to_string(identity.device) + "\n" + std::to_string(identity.inode) + "\n" +
         std::to_string(identity.birth_ns) + "\n";
}

std::optional<FileIdentity> identity_from_lines(std::istream& in) {
  std::string device;
  std::string inode;
  std::string birth;
  if (!std::getline(in, device) || !std::getline(in, inode) || !std::getline(in, birth)) return std::nullopt;
  try {
    return FileIdentity{std::stoull(device), std::stoull(inode), std::stoull(birth)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

fs::path kept_file_path(const fs::path& path, std::string_view kind, std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc {};
  ::gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = path.string() + "." + std::string(kind) + "-" + stamp;
  std::string candidate = base;
  const auto taken = [](const std::string& name) {
    return exists(name) || exists(name + "-wal") || exists(name + "-journal");
  };
  for (int attempt = 2; attempt <= kMaxKeptNameAttempts && taken(candidate); ++attempt) {
    candidate = base + "-" + std::to_string(attempt);
  }
  return fs::path(candidate);
}

Result<std::string> keep_index_file_aside(const fs::path& index_path, std::string_view kind,
                                          const DatabaseFileSeams& seams) {
  const auto move = [&seams](const fs::path& from, const fs::path& to) {
    return seams.rename ? seams.rename(from, to) : rename_without_replacing(from, to);
  };
  const fs::path kept = kept_file_path(index_path, kind, std::chrono::system_clock::now());
  // A log or a rollback journal goes with its database: left beside the new index, SQLite would
  // delete it (it belongs to no page of an empty file), and with it what the kept file needs to
  // be read whole. The logs move first, so that a database that cannot follow them is joined by
  // them again, and a process that ends between the two leaves every file under a name nothing
  // deletes.
  std::vector<std::string> moved;
  const auto move_back = [&] {
    for (const std::string& suffix : moved) (void)move(kept.string() + suffix, index_path.string() + suffix);
  };
  std::vector<std::string> empty;
  for (const char* suffix : {"-wal", "-journal"}) {
    const std::string side = index_path.string() + suffix;
    struct stat metadata {};
    if (::lstat(side.c_str(), &metadata) != 0) continue;
    if (metadata.st_size == 0) {
      empty.push_back(side);
      continue;
    }
    if (const int failed = move(side, kept.string() + suffix); failed != 0) {
      move_back();
      return set_aside_failed(failed, index_path);
    }
    moved.push_back(suffix);
  }
  if (const int failed = move(index_path, kept); failed != 0) {
    move_back();
    return set_aside_failed(failed, index_path);
  }
  // An empty log or journal and the shared memory hold nothing; SQLite makes them anew.
  for (const std::string& side : empty) (void)::unlink(side.c_str());
  (void)::unlink((index_path.string() + "-shm").c_str());
  return kept.filename().string();
}

fs::path state_damage_memo_path(const fs::path& state_path) { return fs::path(state_path.string() + "-damage"); }

void end_state_damage(const fs::path& state_path) { (void)::unlink(state_damage_memo_path(state_path).c_str()); }

namespace {

struct StateDamageMemo {
  std::string kept_name;
  FileIdentity copied;  // the state file the copy was taken of
};

std::optional<StateDamageMemo> read_state_damage_memo(const fs::path& path) {
  std::ifstream in(path);
  StateDamageMemo memo;
  if (!in || !std::getline(in, memo.kept_name)) return std::nullopt;
  auto copied = identity_from_lines(in);
  // Only a name of ours, in the state's own folder.
  if (!copied || memo.kept_name.empty() || memo.kept_name.find('/') != std::string::npos) return std::nullopt;
  memo.copied = *copied;
  return memo;
}

// Whole or not at all. A memo that could not be written only makes the next finding of the same
// damage take a copy of its own.
void write_state_damage_memo(const fs::path& path, const StateDamageMemo& memo) {
  (void)write_record_whole(path, memo.kept_name + "\n" + to_lines(memo.copied));
}

}  // namespace

std::optional<std::string> keep_damaged_state_copy(const fs::path& state_path) {
  const auto state = file_identity(state_path);
  if (!state) return std::nullopt;
  const fs::path memo_path = state_damage_memo_path(state_path);
  const fs::path folder = state_path.parent_path().empty() ? fs::path(".") : state_path.parent_path();
  if (const auto memo = read_state_damage_memo(memo_path);
      memo && memo->copied.same_file(*state) && exists((folder / memo->kept_name).string())) {
    return memo->kept_name;
  }
  const fs::path kept = damaged_index_path(state_path, std::chrono::system_clock::now());
  if (exists(kept.string()) || !copy_file_bytes(state_path.string(), kept.string())) return std::nullopt;
  const std::string wal = state_path.string() + "-wal";
  struct stat log {};
  const bool log_holds_frames = ::lstat(wal.c_str(), &log) == 0 && log.st_size > 0;
  if (log_holds_frames && !copy_file_bytes(wal, kept.string() + "-wal")) {
    (void)::unlink(kept.c_str());
    return std::nullopt;
  }
  write_state_damage_memo(memo_path, {kept.filename().string(), *state});
  return kept.filename().string();
}

Result<SetAsideIndex> set_aside_damaged_index(SqliteConnection& connection, const fs::path& index_path) {
  // What an operation or a write group left open goes with the damaged file.
  if (connection.in_transaction()) (void)connection.execute("ROLLBACK");
  // Statements prepared on the damaged file are not to be reused on the new one.
  connection.clear_statement_cache();
  if (connection.has_database("idx") && !connection.execute("DETACH DATABASE idx")) {
    return set_aside_failed(0, index_path);
  }
  auto kept = keep_damaged_index_file(index_path);
  if (!kept) {
    // Attached again as it was: its operations fail as before, and the next one tries again.
    auto attach = connection.prepare("ATTACH DATABASE ?1 AS idx");
    if (attach && attach->bind_text(1, index_path.string()) && attach->run()) {
      attach.reset();
      (void)configure_index(connection);
    }
    return std::unexpected(kept.error());
  }
  SetAsideIndex set_aside{*kept, false};
  if (attach_index(connection, index_path)) {
    set_aside.replaced = true;
    carry_runs_over(connection, index_path.parent_path() / *kept);
  }
  return set_aside;
}

StructuredError index_damaged(const std::string& kept_name) {
  const std::string message = "The local index was damaged; it was kept as " + kept_name +
                              " and a new index was made, which the next scan fills";
  StructuredError error = storage_error("storage.index_database_damaged", message);
  error.with_detail("kept_file", kept_name);
  return error;
}

StructuredError index_replaced(const std::string& kept_name) {
  const std::string message = "The local index could not be used by this version; it was kept as " + kept_name +
                              " and a new index was made, which the next scan fills";
  StructuredError error = storage_error("storage.index_database_replaced", message);
  error.with_detail("kept_file", kept_name);
  return error;
}

namespace {

// What the user calls the rows of a table of the state: one, and more.
std::pair<std::string_view, std::string_view> row_words(std::string_view table) {
  if (table == "favorites") return {"favourite", "favourites"};
  if (table == "settings") return {"setting", "settings"};
  return {"record", "records"};
}

// "1 favourite", "3 settings", "some favourites", "2 or more settings".
std::string lost_rows_text(const StateLoss& loss) {
  const auto [one, many] = row_words(loss.table);
  if (loss.rows == 0) return "some " + std::string(many);
  return std::to_string(loss.rows) + " " + std::string(loss.rows == 1 ? one : many) +
         (loss.unseen_rows ? " or more" : "");
}

}  // namespace

StructuredError state_damaged(const std::optional<std::string>& kept_name, const std::vector<StateLoss>& lost) {
  std::string message = "The database of favourites and settings is damaged; what can still be read is kept and used";
  if (!lost.empty()) {
    std::string what;
    for (std::size_t at = 0; at < lost.size(); ++at) {
      what += (at == 0 ? "" : at + 1 == lost.size() ? " and " : ", ") + lost_rows_text(lost[at]);
    }
    message += "; " + what + " could not be read and " + (lost.size() == 1 && lost[0].rows == 1 ? "is" : "are") +
               " lost";
  }
  if (kept_name) message += (lost.empty() ? ", and " : "; ") + std::string("the file as it was is kept as ") + *kept_name;
  StructuredError error = storage_error("storage.state_database_damaged", message);
  if (kept_name) error.with_detail("kept_file", *kept_name);
  for (const StateLoss& loss : lost) {
    const std::string count = loss.rows == 0 ? "some" : std::to_string(loss.rows) + (loss.unseen_rows ? "+" : "");
    error.with_detail("lost_" + loss.table, count);
  }
  return error;
}

}  // namespace vellumry::infrastructure::sqlite
