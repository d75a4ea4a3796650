// An index made with SQLite's default pages by an earlier version is copied once to the larger
// pages when the store opens it, without losing a row; a copy that fails for any reason leaves
// the old index exactly as it was, and the store uses it and says why, once.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "application/scanning/small_disk.hpp"
#include "failing_vfs.hpp"
#include "index_contents.hpp"
#include "store_fixture.hpp"

namespace vellumry::infrastructure::sqlite::testing {
namespace {

std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned mode_of(const fs::path& path) {
  struct stat metadata {};
  return ::stat(path.c_str(), &metadata) == 0 ? (metadata.st_mode & 07777u) : 0u;
}

TEST(IndexPageSize, AnIndexMadeWithDefaultPagesIsMovedToLargerOnesWithEveryRow) {
  TempDir dir;
  const auto state = dir.path() / "state.sqlite3";
  const auto index = dir.path() / "index.sqlite3";
  make_index_with_default_pages(state, index);
  ASSERT_GT(fs::file_size(index.string() + "-wal"), fs::file_size(index)) << "the rows are in the log";
  ASSERT_EQ(query_file(index, "PRAGMA page_size"), "4096");
  const auto before = file_contents(index);
  ASSERT_EQ(before.at("search_messages").size(), 4000u);
  ASSERT_TRUE(before.contains("search_messages_fts_data"));

  {
    auto opened = SqliteDatabase::open(state, index);
    ASSERT_TRUE(opened) << opened.error().code;
    SqliteDatabase& database = **opened;
    EXPECT_EQ(database.index_status(), IndexDatabaseStatus::Reused);
    EXPECT_FALSE(database.index_page_size_error());
    EXPECT_EQ(query_store(database, "PRAGMA idx.page_size"), "65536");
    EXPECT_EQ(query_store(database, "PRAGMA idx.journal_mode"), "wal");
    EXPECT_EQ(query_store(database, "PRAGMA idx.user_version"), "1");
    EXPECT_EQ(query_store(database, "PRAGMA idx.application_id"), "1447841097");
    EXPECT_EQ(query_store(database, "PRAGMA idx.integrity_check"), "ok");
    EXPECT_EQ(query_store(database, "SELECT count(*) FROM favorites f "
                                    "JOIN idx.sessions s ON s.session_id = f.conversation_id"),
              "2");
    auto hits = SqliteRepository(*opened).search(application::search::SearchQuery{"m1234x 会话索引"});
    ASSERT_TRUE(hits) << hits.error().code;
    ASSERT_EQ(hits->items.size(), 1u);
    EXPECT_EQ(hits->items[0].message_id, "message-1234");
    {
      auto guard = database.connection();
      ASSERT_TRUE(guard);
      EXPECT_EQ(table_contents((*guard)->handle(), "idx"), before);
    }
    EXPECT_TRUE(exec_store(database, "INSERT INTO idx.search_messages_fts(search_messages_fts) "
                                     "VALUES ('integrity-check')"));
  }
  EXPECT_EQ(file_contents(index), before);
  EXPECT_EQ(mode_of(index), 0600u);
  EXPECT_FALSE(fs::exists(index_copy_path(index)));

  // Once moved, later starts leave the file alone.
  const std::string moved = bytes_of(index);
  auto again = SqliteDatabase::open(state, index);
  ASSERT_TRUE(again);
  EXPECT_FALSE((*again)->index_page_size_error());
  EXPECT_EQ(bytes_of(index), moved);
}

// A fault SQLite meets on the copy ("index.sqlite3-resized"), once the copy is finished and being
// checked or while it is being written.
struct CopyFault {
  VfsFault fault;
  VfsCall call;
  bool while_checked;
};

struct FailureCase {
  std::string name;
  IndexPageSizeSeams seams;
  bool log_copied_back;  // the failure comes after the old log was copied into the old file
  // An I/O error or a refused permission may pass: the next start tries again. Anything else
  // waits for another version.
  bool retried_at_next_start = false;
  std::optional<CopyFault> copy_fault;
  std::string reason;  // the "reason" detail the failure names, when it names one
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class IndexPageSizeFailures : public ::testing::TestWithParam<FailureCase> {};

// The old index and its log stay as they were, byte for byte, the store opens with them as
// they are and reports why; the next opening tries again at once after a fault that may pass,
// otherwise only in another version.
TEST_P(IndexPageSizeFailures, LeaveTheOldIndexAsItWas) {
  const FailureCase& c = GetParam();
  TempDir dir;
  const auto state = dir.path() / "state.sqlite3";
  const auto index = dir.path() / "index.sqlite3";
  const std::string wal = index.string() + "-wal";
  make_index_with_default_pages(state, index);
  const auto before = file_contents(index);
  const std::string index_bytes = bytes_of(index);
  const std::string wal_bytes = bytes_of(wal);

  SqliteOpenOptions options;
  options.page_size_seams = c.seams;
  bool checking = false;
  {
    std::optional<FailingVfs> vfs;
    if (c.copy_fault) {
      const std::string copy = index_copy_path(index).string();
      vfs.emplace(c.copy_fault->fault, [&, copy](VfsCall call, std::string_view path) {
        return path == copy && call == c.copy_fault->call && checking == c.copy_fault->while_checked;
      });
      const auto after_copy = options.page_size_seams.after_copy;
      options.page_size_seams.after_copy = [&checking, after_copy](const fs::path& copy_path) {
        if (after_copy) after_copy(copy_path);
        checking = true;
      };
    }
    auto opened = SqliteDatabase::open(state, index, options);
    ASSERT_TRUE(opened) << opened.error().code;
    if (vfs) {
      EXPECT_GT(vfs->failures(), 0) << "the fault was never met";
    }
    ASSERT_TRUE((*opened)->index_page_size_error());
    EXPECT_EQ((*opened)->index_page_size_error()->code, "storage.index_page_size_migration_failed");
    const auto& details = (*opened)->index_page_size_error()->details.get();
    EXPECT_EQ(details.contains("reason") ? details.at("reason").get<std::string>() : "", c.reason);
    EXPECT_EQ((*opened)->index_status(), IndexDatabaseStatus::Reused);
    EXPECT_EQ(query_store(**opened, "PRAGMA idx.page_size"), "4096");
    EXPECT_EQ(query_store(**opened, "SELECT count(*) FROM idx.search_messages"), "4000");
    EXPECT_FALSE(fs::exists(index_copy_path(index)));
    if (!c.log_copied_back) {
      EXPECT_TRUE(bytes_of(index) == index_bytes) << "the index file changed";
      EXPECT_TRUE(bytes_of(wal) == wal_bytes) << "the log changed";
    }
  }
  EXPECT_EQ(file_contents(index), before);
  EXPECT_TRUE(fs::exists(page_move_memo_path(index)));

  if (c.retried_at_next_start) {
    auto retried = SqliteDatabase::open(state, index, {});
    ASSERT_TRUE(retried);
    EXPECT_FALSE((*retried)->index_page_size_error());
    EXPECT_EQ(query_store(**retried, "PRAGMA idx.page_size"), "65536") << "not tried at the next start";
    EXPECT_EQ(query_store(**retried, "SELECT count(*) FROM idx.search_messages"), "4000");
    EXPECT_FALSE(fs::exists(page_move_memo_path(index)));
    return;
  }
  // The same program is not asked to copy the whole index again at every start, nor to say so
  // again; another version tries once more.
  options.page_size_seams.rename = [](const fs::path& from, const fs::path& to) {
    ADD_FAILURE() << "the move was tried again";
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  {
    auto again = SqliteDatabase::open(state, index, options);
    ASSERT_TRUE(again);
    EXPECT_FALSE((*again)->index_page_size_error());
    EXPECT_EQ(query_store(**again, "PRAGMA idx.page_size"), "4096");
  }
  auto retried = SqliteDatabase::open(state, index, {.program_version = "a later version"});
  ASSERT_TRUE(retried);
  EXPECT_FALSE((*retried)->index_page_size_error());
  EXPECT_EQ(query_store(**retried, "PRAGMA idx.page_size"), "65536");
  EXPECT_FALSE(fs::exists(page_move_memo_path(index)));
}

// Too little room for the copy: nothing is copied, the store says how much it needs once, and
// a later start with room moves the index.
TEST(IndexPageSize, NoCopyIsStartedWithoutRoomForIt) {
  TempDir dir;
  const auto state = dir.path() / "state.sqlite3";
  const auto index = dir.path() / "index.sqlite3";
  make_index_with_default_pages(state, index);
  const auto before = file_contents(index);
  const std::uint64_t index_size = fs::file_size(index) + fs::file_size(index.string() + "-wal");
  std::uint64_t free = index_size;  // the copy alone would fit, not with room to spare
  SqliteOpenOptions options;
  options.page_size_seams.free_bytes = [&free](const fs::path&) { return std::optional<std::uint64_t>(free); };
  options.page_size_seams.after_copy = [&free](const fs::path&) {
    if (free < (1ULL << 40)) ADD_FAILURE() << "a copy was made without room for it";
  };
  for (int start = 0; start < 2; ++start) {
    auto opened = SqliteDatabase::open(state, index, options);
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_EQ(query_store(**opened, "PRAGMA idx.page_size"), "4096");
    EXPECT_FALSE(fs::exists(index_copy_path(index)));
    if (start == 1) {
      EXPECT_FALSE((*opened)->index_page_size_error()) << "told again";
      continue;
    }
    const auto& skipped = (*opened)->index_page_size_error();
    ASSERT_TRUE(skipped);
    EXPECT_EQ(skipped->code, "storage.index_page_size_migration_skipped");
    const std::uint64_t needed = skipped->details.get().at("needed_bytes").get<std::uint64_t>();
    EXPECT_GT(needed, index_size);
    EXPECT_EQ(skipped->details.get().at("free_bytes").get<std::uint64_t>(), free);
  }
  EXPECT_EQ(file_contents(index), before);

  free = 1ULL << 40;
  auto roomy = SqliteDatabase::open(state, index, options);
  ASSERT_TRUE(roomy);
  EXPECT_FALSE((*roomy)->index_page_size_error());
  EXPECT_EQ(query_store(**roomy, "PRAGMA idx.page_size"), "65536");
  EXPECT_EQ(query_store(**roomy, "SELECT count(*) FROM idx.search_messages"), "4000");
  EXPECT_FALSE(fs::exists(page_move_memo_path(index)));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, IndexPageSizeFailures,
    ::testing::Values(
        // A copy that lost its end (a disk that dropped writes) fails its check.
        FailureCase{"the_copy_is_cut_short",
                    IndexPageSizeSeams{[](const fs::path& copy) { fs::resize_file(copy, fs::file_size(copy) / 2); },
                                       {}},
                    false},
        // A copy missing rows is whole to SQLite but not to the row counts.
        FailureCase{"the_copy_lost_rows",
                    IndexPageSizeSeams{[](const fs::path& copy) {
                                         ASSERT_TRUE(exec_file(copy, "DELETE FROM search_messages WHERE rowid = 7"));
                                       },
                                       {}},
                    false},
        FailureCase{"the_rename_fails",
                    IndexPageSizeSeams{{}, [](const fs::path&, const fs::path&) { return EIO; }}, true, true,
                    std::nullopt, "io_error"},
        FailureCase{"the_rename_is_refused",
                    IndexPageSizeSeams{{}, [](const fs::path&, const fs::path&) { return EACCES; }}, true, true,
                    std::nullopt, "permission_denied"},
        // A rename the file system cannot make (another device) is no fault that passes.
        FailureCase{"the_rename_crosses_devices",
                    IndexPageSizeSeams{{}, [](const fs::path&, const fs::path&) { return EXDEV; }}, true, false},
        FailureCase{"the_copy_cannot_be_written", {}, false, true, CopyFault{VfsFault::Io, VfsCall::Write, false},
                    "io_error"},
        FailureCase{"the_copy_cannot_be_read_back", {}, false, true, CopyFault{VfsFault::Io, VfsCall::Read, true},
                    "io_error"},
        FailureCase{"the_copy_cannot_be_opened_to_check", {}, false, true,
                    CopyFault{VfsFault::Permission, VfsCall::Open, true}, "permission_denied"}),
    [](const auto& param_info) { return param_info.param.name; });

// A move that ran out of room after the room was measured (the copy, or its rename, met a full
// disk) says the disk is full, as the window then tells the user to free some space, and names
// the room its copy needs. It is not tried again while less than that is free, and is once that
// much is, whatever the version and whatever room there was when it failed: another program may
// have filled the disk for a moment.
TEST(IndexPageSize, AMoveThatRanOutOfRoomIsTriedAgainOnceItsCopyHasRoom) {
  TempDir dir;
  const auto state = dir.path() / "state.sqlite3";
  const auto index = dir.path() / "index.sqlite3";
  make_index_with_default_pages(state, index);
  // Out of the log first, as each start's close moves them: the copy needs the same at each.
  ASSERT_TRUE(exec_file(index, "PRAGMA wal_checkpoint(TRUNCATE)"));
  const auto before = file_contents(index);
  std::uint64_t free = 1ULL << 40;
  bool room_runs_out = true;
  int renames = 0;
  SqliteOpenOptions options{.program_version = "1.0"};
  options.page_size_seams.free_bytes = [&free](const fs::path&) { return std::optional<std::uint64_t>(free); };
  options.page_size_seams.rename = [&](const fs::path& from, const fs::path& to) {
    ++renames;
    if (room_runs_out) return ENOSPC;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  std::uint64_t needed = 0;
  {
    auto opened = SqliteDatabase::open(state, index, options);
    ASSERT_TRUE(opened) << opened.error().to_string();
    const auto& failed = (*opened)->index_page_size_error();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->code, "storage.index_page_size_migration_failed");
    EXPECT_TRUE(domain::contracts::is_disk_full(*failed)) << failed->to_string();
    EXPECT_EQ(failed->details.get().at("failed_step"), "replace");
    EXPECT_EQ(failed->details.get().at("free_bytes").get<std::uint64_t>(), free);
    needed = failed->details.get().at("needed_bytes").get<std::uint64_t>();
    EXPECT_GT(needed, fs::file_size(index) + fs::file_size(index.string() + "-wal"));
    EXPECT_LT(needed, free);
    EXPECT_EQ(query_store(**opened, "PRAGMA idx.page_size"), "4096");
  }
  EXPECT_EQ(renames, 1);
  EXPECT_EQ(file_contents(index), before);

  // Less room than the copy needs, a new version: not tried, not told again.
  options.program_version = "1.1";
  free = needed - 1;
  {
    auto again = SqliteDatabase::open(state, index, options);
    ASSERT_TRUE(again);
    EXPECT_FALSE((*again)->index_page_size_error());
    EXPECT_EQ(query_store(**again, "PRAGMA idx.page_size"), "4096");
  }
  EXPECT_EQ(renames, 1);

  // The room the copy needs, far less than there was when it failed: tried, and moved.
  free = needed;
  room_runs_out = false;
  auto roomy = SqliteDatabase::open(state, index, options);
  ASSERT_TRUE(roomy);
  EXPECT_FALSE((*roomy)->index_page_size_error());
  EXPECT_EQ(renames, 2) << "not tried with room for the copy";
  EXPECT_EQ(query_store(**roomy, "PRAGMA idx.page_size"), "65536");
  EXPECT_EQ(query_store(**roomy, "SELECT count(*) FROM idx.search_messages"), "4000");
  EXPECT_FALSE(fs::exists(page_move_memo_path(index)));
}

// The same on a real small disk whose room the measure overstates: the copy itself runs out.
TEST(IndexPageSize, ACopyThatRanOutOfRoomOnARealDiskIsTriedAgainOnceThereIsMore) {
  application::testing::SmallDisk disk("64m");
  if (disk.unavailable()) GTEST_SKIP() << *disk.unavailable();
  const auto state = disk.path() / "state.sqlite3";
  const auto index = disk.path() / "index.sqlite3";
  make_index_with_default_pages(state, index);
  // Its rows are moved out of the log first: closing the store moves them itself, which takes
  // room of its own, as much as the rows, and the disk below is left with less than that.
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(index.c_str(), &raw), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  }
  const std::string index_bytes = bytes_of(index);
  const std::string wal_bytes = bytes_of(index.string() + "-wal");
  const auto space = fs::space(disk.path());
  ASSERT_TRUE(disk.resize(std::to_string((space.capacity - space.available) / 1024 + 512) + "k"));
  // The measure overstates the room by a whole gigabyte, as an estimate that fell short would.
  SqliteOpenOptions options;
  options.page_size_seams.free_bytes = [](const fs::path& folder) {
    return std::optional<std::uint64_t>(fs::space(folder).available + (1ULL << 30));
  };
  int copies = 0;
  options.page_size_seams.after_copy = [&copies](const fs::path&) { ++copies; };
  for (int start = 0; start < 2; ++start) {
    auto opened = SqliteDatabase::open(state, index, options);
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_EQ(query_store(**opened, "PRAGMA idx.page_size"), "4096");
    EXPECT_FALSE(fs::exists(index_copy_path(index)));
    const auto& failed = (*opened)->index_page_size_error();
    if (start == 1) {
      EXPECT_FALSE(failed) << "told again";
      continue;
    }
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->details.get().at("failed_step"), "copy");
    EXPECT_TRUE(domain::contracts::is_disk_full(*failed)) << failed->to_string();
  }
  EXPECT_EQ(copies, 0);
  EXPECT_TRUE(bytes_of(index) == index_bytes);
  EXPECT_TRUE(bytes_of(index.string() + "-wal") == wal_bytes);

  ASSERT_TRUE(disk.resize("64m"));
  auto retried = SqliteDatabase::open(state, index, options);
  ASSERT_TRUE(retried);
  EXPECT_FALSE((*retried)->index_page_size_error());
  EXPECT_EQ(query_store(**retried, "PRAGMA idx.page_size"), "65536");
  EXPECT_EQ(query_store(**retried, "SELECT count(*) FROM idx.search_messages"), "4000");
  EXPECT_EQ(copies, 1);
}

// A disk without room for the copy, a real small one: the copy is not started.
TEST(IndexPageSize, ADiskWithoutRoomForTheCopyKeepsTheOldIndex) {
  application::testing::SmallDisk disk("16m");
  if (disk.unavailable()) GTEST_SKIP() << *disk.unavailable();
  const auto state = disk.path() / "state.sqlite3";
  const auto index = disk.path() / "index.sqlite3";
  make_index_with_default_pages(state, index);
  const std::string index_bytes = bytes_of(index);
  const std::string wal_bytes = bytes_of(index.string() + "-wal");
  // What is left is less than the copy needs, and more than the opening itself writes.
  const auto space = fs::space(disk.path());
  const auto index_size = fs::file_size(index) + fs::file_size(index.string() + "-wal");
  ASSERT_GT(index_size, 2u * 1024u * 1024u);
  ASSERT_TRUE(disk.resize(std::to_string((space.capacity - space.available) / 1024 + 512) + "k"));

  {
    auto opened = SqliteDatabase::open(state, index);
    ASSERT_TRUE(opened) << opened.error().to_string();
    ASSERT_TRUE((*opened)->index_page_size_error());
    EXPECT_EQ((*opened)->index_page_size_error()->code, "storage.index_page_size_migration_skipped");
    EXPECT_EQ(query_store(**opened, "PRAGMA idx.page_size"), "4096");
    EXPECT_FALSE(fs::exists(index_copy_path(index)));
    EXPECT_TRUE(bytes_of(index) == index_bytes);
    EXPECT_TRUE(bytes_of(index.string() + "-wal") == wal_bytes);
  }
  ASSERT_TRUE(disk.resize("32m"));
  auto retried = SqliteDatabase::open(state, index);
  ASSERT_TRUE(retried);
  EXPECT_FALSE((*retried)->index_page_size_error());
  EXPECT_EQ(query_store(**retried, "PRAGMA idx.page_size"), "65536");
  EXPECT_EQ(query_store(**retried, "SELECT count(*) FROM idx.search_messages"), "4000");
}

}  // namespace
}  // namespace vellumry::infrastructure::sqlite::testing
