// The opening of the store when its files are not what they should be, or cannot be read. Only
// a file that is not a database of ours is replaced: the index at once, kept aside under the
// name the store reports; the state only after the user agrees, so the opening refuses it and
// leaves it as it lies. A full disk, an I/O error or a refused permission ends the opening with
// its own error and changes nothing, and the next opening, the fault gone, finds all as it was.
#include <sqlite3.h>

#include <cerrno>
#include <set>

#include "domain/contracts/error.hpp"
#include "failing_vfs.hpp"
#include "infrastructure/sqlite/database/side_files.hpp"
#include "foreign_files.hpp"
#include "store_fixture.hpp"

namespace vellumry::infrastructure::sqlite::testing {
namespace {

constexpr const char* kStateFile = "state.sqlite3";
constexpr const char* kIndexFile = "index.sqlite3";

// A data folder of ours, closed: one favourite in the state, one session in the index.
void make_store(const fs::path& dir) {
  auto opened = SqliteDatabase::open(dir / kStateFile, dir / kIndexFile);
  ASSERT_TRUE(opened) << opened.error().to_string();
  ASSERT_TRUE(exec_store(**opened,
                         "INSERT INTO favorites VALUES ('session:kept', 5);"
                         "INSERT INTO idx.source_locations VALUES ('loc', 'codex', 'Codex', "
                         "'installed_application', 'Codex', 0);"
                         "INSERT INTO idx.sessions (session_id, source_location_id, product_id, product_name, "
                         "stored_at_ms) VALUES ('session:kept', 'loc', 'codex', 'Codex', 0);"));
  ASSERT_TRUE((*opened)->close());
}

void remove_database(const fs::path& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
}

// Every name in the folder that a kept copy would have.
std::vector<std::string> kept_copies(const fs::path& dir) {
  std::vector<std::string> kept;
  for (const std::string& name : names_starting(dir, "")) {
    if (name.find(".replaced-") != std::string::npos || name.find(".damaged-") != std::string::npos) {
      kept.push_back(name);
    }
  }
  return kept;
}

std::string reason_of(const domain::contracts::StructuredError& error) {
  const auto& details = error.details;
  if (!details.is_object()) return "";
  const std::string dumped = details.dump();
  for (const char* reason : {"disk_full", "io_error", "permission_denied"}) {
    if (dumped.find(std::string("\"reason\":\"") + reason + "\"") != std::string::npos) return reason;
  }
  return "";
}

// What a later opening without faults finds: the favourite and the session, in the same files.
void expect_store_as_it_was(const fs::path& dir) {
  auto reopened = SqliteDatabase::open(dir / kStateFile, dir / kIndexFile);
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  EXPECT_EQ((*reopened)->index_status(), IndexDatabaseStatus::Reused);
  EXPECT_EQ(query_store(**reopened, "SELECT group_concat(conversation_id) FROM favorites"), "session:kept");
  EXPECT_EQ(query_store(**reopened, "SELECT group_concat(session_id) FROM idx.sessions"), "session:kept");
  EXPECT_EQ(kept_copies(dir), std::vector<std::string>{});
}

TEST(ForeignDatabaseFiles, AnIndexThatIsNotOursIsKeptAsideAndANewOneMade) {
  for (const ForeignFileCase& c : foreign_file_cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TempDir outside;
    make_store(dir.path());
    const fs::path index = dir.path() / kIndexFile;
    remove_database(index);
    c.make(index, outside.path());
    const std::string before = fingerprint(index);
    SqliteOpenOptions options;
    if (c.unreadable) options.file_seams = refusing_reads_of(index);

    auto opened = SqliteDatabase::open(dir.path() / kStateFile, index, options);
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_EQ(query_store(**opened, "PRAGMA idx.user_version"), "1");
    EXPECT_EQ(query_store(**opened, "SELECT conversation_id FROM favorites"), "session:kept");
    if (c.empty) {
      EXPECT_EQ((*opened)->index_status(), IndexDatabaseStatus::Created);
      EXPECT_FALSE((*opened)->replaced_index_kept_as().has_value());
      continue;
    }
    EXPECT_EQ((*opened)->index_status(), IndexDatabaseStatus::Rebuilt);
    const auto& kept = (*opened)->replaced_index_kept_as();
    ASSERT_TRUE(kept.has_value());
    EXPECT_TRUE(kept->starts_with("index.sqlite3.replaced-")) << *kept;
    EXPECT_EQ(fingerprint(dir.path() / *kept), before);
    EXPECT_EQ(kept_copies(dir.path()), std::vector<std::string>{*kept});
    if (c.name == "symlink") {
      EXPECT_EQ(fingerprint(outside.path() / "target"), "file: a file elsewhere");
    }
  }
}

// A copy kept aside stays until the user removes it: a later set-aside keeps its own copy
// beside the earlier ones, under a name of its own even within the same second. Here every case
// in turn lies at the index's place of one data folder.
TEST(ForeignDatabaseFiles, EveryFileKeptAsideStaysKept) {
  TempDir dir;
  TempDir outside;
  make_store(dir.path());
  const fs::path index = dir.path() / kIndexFile;
  std::multiset<std::string> kept_fingerprints;
  for (const ForeignFileCase& c : foreign_file_cases()) {
    if (c.empty) continue;
    SCOPED_TRACE(c.name);
    remove_database(index);
    c.make(index, outside.path());
    kept_fingerprints.insert(fingerprint(index));
    SqliteOpenOptions options;
    if (c.unreadable) options.file_seams = refusing_reads_of(index);
    auto opened = SqliteDatabase::open(dir.path() / kStateFile, index, options);
    ASSERT_TRUE(opened) << opened.error().to_string();
    ASSERT_TRUE((*opened)->replaced_index_kept_as().has_value());
    ASSERT_TRUE((*opened)->close());
  }
  std::multiset<std::string> found;
  for (const std::string& name : kept_copies(dir.path())) found.insert(fingerprint(dir.path() / name));
  EXPECT_EQ(found, kept_fingerprints);
}

// A database of another application in WAL mode, closed with frames still in its log.
void write_database_with_log(const fs::path& path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "PRAGMA journal_mode = WAL; CREATE TABLE notes (body TEXT);"
                         "INSERT INTO notes VALUES ('only in the log');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  ASSERT_GT(fs::file_size(path.string() + "-wal"), 0u);
}

std::string bytes_at(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The log of a file kept aside goes with it or the file stays: a rename of either that fails
// leaves both where they were, byte for byte, and the opening says why; the next opening, the
// fault gone, keeps both under the kept name.
TEST(DatabaseOpeningFaults, AnIndexKeptAsideTakesItsLogOrStays) {
  const struct {
    const char* name;
    bool log_fails;  // else the file's own rename fails, after its log's
    int error;
    const char* reason;
  } cases[] = {
      {"log, I/O error", true, EIO, "io_error"},
      {"log, refused", true, EACCES, "permission_denied"},
      {"log, disk full", true, ENOSPC, "disk_full"},
      {"file, I/O error", false, EIO, "io_error"},
      {"file, refused", false, EPERM, "permission_denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    make_store(dir.path());
    const fs::path index = dir.path() / kIndexFile;
    const fs::path wal = index.string() + "-wal";
    remove_database(index);
    write_database_with_log(index);
    const std::string index_bytes = bytes_at(index);
    const std::string wal_bytes = bytes_at(wal);

    SqliteOpenOptions options;
    int renames = 0;
    options.file_seams.rename = [&](const fs::path& from, const fs::path& to) {
      ++renames;
      if (from.string().ends_with("-wal") == c.log_fails) return c.error;
      return rename_without_replacing(from, to);
    };
    auto refused = SqliteDatabase::open(dir.path() / kStateFile, index, options);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "storage.index_database_rebuild_failed");
    EXPECT_EQ(reason_of(refused.error()), c.reason) << refused.error().debug_string();
    EXPECT_GT(renames, 0);
    EXPECT_TRUE(bytes_at(index) == index_bytes) << "the file changed";
    EXPECT_TRUE(bytes_at(wal) == wal_bytes) << "the log changed";
    EXPECT_EQ(kept_copies(dir.path()), std::vector<std::string>{});

    auto opened = SqliteDatabase::open(dir.path() / kStateFile, index);
    ASSERT_TRUE(opened) << opened.error().to_string();
    ASSERT_TRUE((*opened)->replaced_index_kept_as().has_value());
    const fs::path kept = dir.path() / *(*opened)->replaced_index_kept_as();
    EXPECT_TRUE(bytes_at(kept) == index_bytes);
    EXPECT_TRUE(bytes_at(kept.string() + "-wal") == wal_bytes);
    EXPECT_EQ(query_store(**opened, "SELECT group_concat(conversation_id) FROM favorites"), "session:kept");
  }
}

// A rollback journal beside a file that is kept aside is the rest of that file: it goes with it,
// not left for SQLite to delete beside the new index.
TEST(ForeignDatabaseFiles, AJournalGoesWithTheFileKeptAside) {
  TempDir dir;
  make_store(dir.path());
  const fs::path index = dir.path() / kIndexFile;
  remove_database(index);
  write_file(index, "SQLite format 3");  // a header cut short: not a database SQLite can open
  write_file(index.string() + "-journal", "the pages it had before");
  auto opened = SqliteDatabase::open(dir.path() / kStateFile, index);
  ASSERT_TRUE(opened) << opened.error().to_string();
  ASSERT_TRUE((*opened)->replaced_index_kept_as().has_value());
  const fs::path kept = dir.path() / *(*opened)->replaced_index_kept_as();
  EXPECT_EQ(bytes_at(kept), "SQLite format 3");
  EXPECT_EQ(bytes_at(kept.string() + "-journal"), "the pages it had before");
  EXPECT_EQ(query_store(**opened, "PRAGMA idx.user_version"), "1");
}

TEST(ForeignDatabaseFiles, AStateFileThatIsNotOursIsRefusedAndLeftAsItLies) {
  for (const ForeignFileCase& c : foreign_file_cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TempDir outside;
    make_store(dir.path());
    const fs::path state = dir.path() / kStateFile;
    const fs::path index = dir.path() / kIndexFile;
    remove_database(state);
    c.make(state, outside.path());
    const std::string before = fingerprint(state);
    const std::string index_before = fingerprint(index);
    SqliteOpenOptions options;
    if (c.unreadable) options.file_seams = refusing_reads_of(state);

    auto opened = SqliteDatabase::open(state, index, options);
    if (c.empty) {
      // Nothing to lose: it becomes the new state database.
      ASSERT_TRUE(opened) << opened.error().to_string();
      EXPECT_EQ(query_store(**opened, "PRAGMA main.user_version"), "1");
      EXPECT_EQ((*opened)->index_status(), IndexDatabaseStatus::Reused);
      continue;
    }
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, "storage.state_database_unrecognized");
    EXPECT_EQ(fingerprint(state), before);
    EXPECT_EQ(fingerprint(index), index_before);
    EXPECT_FALSE(fs::exists(state.string() + "-wal"));
    EXPECT_FALSE(fs::exists(state.string() + "-shm"));
    EXPECT_EQ(kept_copies(dir.path()), std::vector<std::string>{});
    if (c.name == "symlink") {
      EXPECT_EQ(fingerprint(outside.path() / "target"), "file: a file elsewhere");
    }
  }
}

// Faults SQLite meets while the opening reads a file of ours: each is said as what it is, and
// neither file is replaced, kept aside or changed. The first case is a start on a nearly full
// disk, where creating the index's shared memory fails.
TEST(DatabaseOpeningFaults, AFaultReadingAFileOfOursEndsTheOpeningWithItsOwnError) {
  const struct {
    const char* name;
    VfsFault fault;
    VfsCall call;
    const char* file;
    const char* reason;
  } cases[] = {
      {"index shared memory, disk full", VfsFault::DiskFull, VfsCall::ShmMap, kIndexFile, "disk_full"},
      {"index read, I/O error", VfsFault::Io, VfsCall::Read, kIndexFile, "io_error"},
      {"index size, I/O error", VfsFault::Io, VfsCall::FileSize, kIndexFile, "io_error"},
      {"index shared memory, refused", VfsFault::Permission, VfsCall::ShmMap, kIndexFile, "permission_denied"},
      {"index open, refused", VfsFault::Permission, VfsCall::Open, kIndexFile, "permission_denied"},
      {"index open, I/O error", VfsFault::Io, VfsCall::Open, kIndexFile, "io_error"},
      {"state shared memory, disk full", VfsFault::DiskFull, VfsCall::ShmMap, kStateFile, "disk_full"},
      {"state read, I/O error", VfsFault::Io, VfsCall::Read, kStateFile, "io_error"},
      {"state open, refused", VfsFault::Permission, VfsCall::Open, kStateFile, "permission_denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    make_store(dir.path());
    const std::string target = (dir.path() / c.file).string();
    {
      FailingVfs vfs(c.fault, [&](VfsCall call, std::string_view path) { return call == c.call && path == target; });
      auto opened = SqliteDatabase::open(dir.path() / kStateFile, dir.path() / kIndexFile);
      ASSERT_FALSE(opened);
      EXPECT_GT(vfs.failures(), 0);
      EXPECT_EQ(reason_of(opened.error()), c.reason) << opened.error().debug_string();
      EXPECT_NE(opened.error().code, "storage.state_database_unrecognized");
      if (std::string_view(c.reason) == "disk_full") {
        EXPECT_EQ(opened.error().message, domain::contracts::kDiskFullMessage);
      } else {
        EXPECT_TRUE(opened.error().message.ends_with(c.file)) << opened.error().message;
      }
    }
    expect_store_as_it_was(dir.path());
  }
}

// The same for every call the opening makes: each one in turn fails once, as a full disk, a
// failing disk or a refused permission would fail it, on a store of ours and on one whose index
// is not ours and is being replaced. Whatever the opening answers, nothing is lost: the index
// of ours is neither replaced nor set aside, the other one lies at its place or under the one
// name it was kept as; and a failure says its cause.
TEST(DatabaseOpeningFaults, EveryCallOfTheOpeningMayFailWithoutLosingAnything) {
  TempDir pristine;
  make_store(pristine.path());
  const std::string markdown = "# A conversation saved over the index\n";
  const auto prepare = [&](const fs::path& dir, bool index_of_ours) {
    fs::copy_file(pristine.path() / kStateFile, dir / kStateFile);
    if (index_of_ours) {
      fs::copy_file(pristine.path() / kIndexFile, dir / kIndexFile);
    } else {
      write_file(dir / kIndexFile, markdown);
    }
  };
  for (const bool index_of_ours : {true, false}) {
    for (const auto& [fault, reason] : {std::pair{VfsFault::DiskFull, "disk_full"},
                                        std::pair{VfsFault::Io, "io_error"},
                                        std::pair{VfsFault::Permission, "permission_denied"}}) {
      // The calls this fault can meet in an opening that meets none.
      int calls = 0;
      {
        FailingVfs counter(fault, [&](VfsCall, std::string_view) {
          ++calls;
          return false;
        });
        TempDir dir;
        prepare(dir.path(), index_of_ours);
        ASSERT_TRUE(SqliteDatabase::open(dir.path() / kStateFile, dir.path() / kIndexFile));
      }
      ASSERT_GT(calls, 2);
      for (int failing = 1; failing <= calls; ++failing) {
        SCOPED_TRACE(std::string(index_of_ours ? "index of ours, " : "index not ours, ") + reason + ", call " +
                     std::to_string(failing));
        TempDir dir;
        prepare(dir.path(), index_of_ours);
        {
          int seen = 0;
          VfsCall failed_call = VfsCall::Open;
          FailingVfs vfs(fault, [&](VfsCall call, std::string_view) {
            if (++seen != failing) return false;
            failed_call = call;
            return true;
          });
          auto opened = SqliteDatabase::open(dir.path() / kStateFile, dir.path() / kIndexFile);
          if (!opened) {
            EXPECT_NE(opened.error().code, "storage.state_database_unrecognized") << to_string(failed_call);
            EXPECT_EQ(reason_of(opened.error()), reason)
                << to_string(failed_call) << ": " << opened.error().debug_string();
          }
        }
        if (index_of_ours) {
          expect_store_as_it_was(dir.path());
        } else {
          // Where it was, or under the one name it was kept as, before anything was written.
          const auto kept = names_starting(dir.path(), "index.sqlite3.replaced-");
          ASSERT_LE(kept.size(), 1u);
          EXPECT_EQ(fingerprint(kept.empty() ? dir.path() / kIndexFile : dir.path() / kept[0]), "file: " + markdown);
          auto reopened = SqliteDatabase::open(dir.path() / kStateFile, dir.path() / kIndexFile);
          ASSERT_TRUE(reopened) << reopened.error().to_string();
          EXPECT_EQ(query_store(**reopened, "SELECT group_concat(conversation_id) FROM favorites"), "session:kept");
          const auto after = names_starting(dir.path(), "index.sqlite3.replaced-");
          ASSERT_EQ(after.size(), 1u);
          EXPECT_EQ(fingerprint(dir.path() / after[0]), "file: " + markdown);
        }
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

}  // namespace
}  // namespace vellumry::infrastructure::sqlite::testing
