// An index made with SQLite's default pages by an earlier version is copied once to the larger
// pages when the store opens it, without losing a row; a copy that fails for any reason leaves
// the old index exactly as it was, and the store uses it and says why, once.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "application/scanning/small_disk.hpp"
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

struct FailureCase {
  std::string name;
  IndexPageSizeSeams seams;
  bool log_copied_back;  // the failure comes after the old log was copied into the old file
};

class IndexPageSizeFailures : public ::testing::TestWithParam<FailureCase> {};

// The old index and its log stay as they were, byte for byte, the store opens with them as
// they are and reports why; the next opening tries again only in another version.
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
  {
    auto opened = SqliteDatabase::open(state, index, options);
    ASSERT_TRUE(opened) << opened.error().code;
    ASSERT_TRUE((*opened)->index_page_size_error());
    EXPECT_EQ((*opened)->index_page_size_error()->code, "storage.index_page_size_migration_failed");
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
                    IndexPageSizeSeams{{}, [](const fs::path&, const fs::path&) { return EIO; }}, true}),
    [](const auto& param_info) { return param_info.param.name; });

// A move that ran out of room after the room was measured (the copy, or its rename, met a full
// disk) says the disk is full, as the window then tells the user to free some space; it is not
// tried again while the room is what it was, and is once there is more, whatever the version.
TEST(IndexPageSize, AMoveThatRanOutOfRoomIsTriedAgainOnceThereIsMore) {
  TempDir dir;
  const auto state = dir.path() / "state.sqlite3";
  const auto index = dir.path() / "index.sqlite3";
  make_index_with_default_pages(state, index);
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
  {
    auto opened = SqliteDatabase::open(state, index, options);
    ASSERT_TRUE(opened) << opened.error().to_string();
    const auto& failed = (*opened)->index_page_size_error();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->code, "storage.index_page_size_migration_failed");
    EXPECT_TRUE(domain::contracts::is_disk_full(*failed)) << failed->to_string();
    EXPECT_EQ(failed->details.get().at("failed_step"), "replace");
    EXPECT_EQ(query_store(**opened, "PRAGMA idx.page_size"), "4096");
  }
  EXPECT_EQ(renames, 1);
  EXPECT_EQ(file_contents(index), before);

  // The same room, a new version: not tried, not told again. A few bytes more: the same.
  options.program_version = "1.1";
  for (std::uint64_t more : {0ULL, 4096ULL}) {
    free = (1ULL << 40) + more;
    auto again = SqliteDatabase::open(state, index, options);
    ASSERT_TRUE(again);
    EXPECT_FALSE((*again)->index_page_size_error());
    EXPECT_EQ(query_store(**again, "PRAGMA idx.page_size"), "4096");
  }
  EXPECT_EQ(renames, 1);

  // Room freed: tried, and moved.
  free = (1ULL << 40) + (1ULL << 30);
  room_runs_out = false;
  auto roomy = SqliteDatabase::open(state, index, options);
  ASSERT_TRUE(roomy);
  EXPECT_FALSE((*roomy)->index_page_size_error());
  EXPECT_EQ(query_store(**roomy, "PRAGMA idx.page_size"), "65536");
  EXPECT_EQ(query_store(**roomy, "SELECT count(*) FROM idx.search_messages"), "4000");
  EXPECT_FALSE(fs::exists(page_move_memo_path(index)));
}

// The same on a real small disk whose room the measure overstates: the copy itself runs out.
TEST(IndexPageSize, ACopyThatRanOutOfRoomOnARealDiskIsTriedAgainOnceThereIsMore) {
  application::testing::SmallDisk disk("16m");
  if (disk.unavailable()) GTEST_SKIP() << *disk.unavailable();
  const auto state = disk.path() / "state.sqlite3";
  const auto index = disk.path() / "index.sqlite3";
  make_index_with_default_pages(state, index);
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
      EXPECT_FALSE(failed) << "tried or told again";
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
