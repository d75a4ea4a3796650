// The check of both databases that runs after every start finds damage no operation has read,
// on connections of its own (the store's lock and a write transaction may be held meanwhile;
// the full-text check reads a snapshot it removes afterwards), and hands it to the
// store's recovery: a damaged index is set aside as when an operation meets it, a damaged state
// database is told as such with a copy kept.
#include "infrastructure/sqlite/database_check.hpp"

#include <sqlite3.h>

#include <vector>

#include "damage.hpp"
#include "infrastructure/sqlite/index_recovery.hpp"
#include "store_fixture.hpp"

namespace vellumry::infrastructure::sqlite::testing {
namespace {

using domain::contracts::StructuredError;

// Where the bits are flipped: the header of a leaf page, which every reader of the page checks,
// or the entries of the full-text index (its pages stay sound), which only FTS5 can tell wrong.
enum class Spot { Header, FullTextEntries };

// 64 bits flipped near the end of one block of the full-text index's entries (its rows past the
// ten FTS5 keeps for itself), written back as SQLite writes any value: the file's pages stay
// sound, the entries no longer match the messages.
void flip_full_text_entries(const fs::path& index) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(index.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_stmt* read = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT id, block FROM search_messages_fts_data WHERE id > 10 ORDER BY id "
                               "LIMIT 1 OFFSET (SELECT count(*) * 3 / 4 FROM search_messages_fts_data WHERE id > 10)",
                               -1, &read, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(read), SQLITE_ROW);
  const sqlite3_int64 id = sqlite3_column_int64(read, 0);
  const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(read, 1));
  std::vector<unsigned char> block(bytes, bytes + sqlite3_column_bytes(read, 1));
  sqlite3_finalize(read);
  ASSERT_GT(block.size(), 64u);
  for (std::size_t i = block.size() * 9 / 10, end = i + 8; i < end; ++i) block[i] = static_cast<unsigned char>(~block[i]);
  sqlite3_stmt* write = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE search_messages_fts_data SET block = ?1 WHERE id = ?2", -1, &write, nullptr),
            SQLITE_OK);
  sqlite3_bind_blob(write, 1, block.data(), static_cast<int>(block.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(write, 2, id);
  EXPECT_EQ(sqlite3_step(write), SQLITE_DONE);
  sqlite3_finalize(write);
  sqlite3_close(db);
  // The damage is real, and only FTS5's own check sees it.
  EXPECT_EQ(query_file(index, "PRAGMA quick_check"), "ok");
  EXPECT_FALSE(exec_file(index, "INSERT INTO search_messages_fts(search_messages_fts) VALUES ('integrity-check')"));
}

struct CheckCase {
  std::string name;
  std::string file;  // "state.sqlite3" or "index.sqlite3"; empty: nothing is flipped
  std::string tree;
  Spot spot;
  CheckVerdict state, index, full_text;
  friend void PrintTo(const CheckCase& c, std::ostream* out) { *out << c.name; }
};

class DatabaseCheck : public ::testing::TestWithParam<CheckCase> {
 protected:
  void SetUp() override {
    auto opened = SqliteDatabase::open(state(), index());
    ASSERT_TRUE(opened);
    SqliteRepository repository(*opened);
    fill_like_a_scan(repository, **opened);
  }
  void damage(const std::string& file, const std::string& tree, Spot spot) {
    const fs::path path = dir.path() / file;
    if (spot == Spot::FullTextEntries) {
      flip_full_text_entries(path);
      return;
    }
    const auto page = leaf_offset(path, tree, Leaf::Middle);
    const auto page_size = std::stoull(query_file(path, "PRAGMA page_size").value_or("4096"));
    flip(path, spot == Spot::Header ? page : page + page_size - 64);
  }
  fs::path state() const { return dir.path() / "state.sqlite3"; }
  fs::path index() const { return dir.path() / "index.sqlite3"; }
  TempDir dir;
};

TEST_P(DatabaseCheck, FindsTheDamageOfEachFileWhileTheStoreHoldsItsLock) {
  const CheckCase& c = GetParam();
  if (!c.file.empty()) damage(c.file, c.tree, c.spot);
  auto opened = SqliteDatabase::open(state(), index());
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto guard = (*opened)->connection();
  ASSERT_TRUE(guard);
  // A scan's write transaction stays open meanwhile: the check neither waits for it nor holds
  // it off.
  ASSERT_TRUE((*guard)->execute("BEGIN IMMEDIATE; INSERT INTO idx.processing_runs "
                                "(processing_run_id, status, payload_json, updated_at_ms) "
                                "VALUES ('run:meanwhile', 'running', '{}', 0)"));
  const DatabaseCheckReport report = check_database_files(state(), index(), std::chrono::milliseconds(50));
  EXPECT_EQ(report.state, c.state);
  EXPECT_EQ(report.index, c.index);
  EXPECT_EQ(report.full_text, c.full_text);
  EXPECT_TRUE((*guard)->execute("COMMIT"));
  EXPECT_FALSE(fs::exists(full_text_check_snapshot_path(index())));
}

INSTANTIATE_TEST_SUITE_P(
    Files, DatabaseCheck,
    ::testing::Values(
        CheckCase{"sound", "", "", Spot::Header, CheckVerdict::Sound, CheckVerdict::Sound, CheckVerdict::Sound},
        CheckCase{"index_page", "index.sqlite3", "sessions", Spot::Header, CheckVerdict::Sound,
                  CheckVerdict::Damaged, CheckVerdict::Unchecked},
        // Sound pages whose full-text entries no longer match the messages: searches gave wrong
        // totals silently.
        CheckCase{"full_text_entries", "index.sqlite3", "search_messages_fts_data", Spot::FullTextEntries,
                  CheckVerdict::Sound, CheckVerdict::Sound, CheckVerdict::Damaged},
        CheckCase{"state_page", "state.sqlite3", "favorites", Spot::Header, CheckVerdict::Damaged,
                  CheckVerdict::Sound, CheckVerdict::Sound}),
    [](const auto& param_info) { return param_info.param.name; });

class StoreCheck : public DatabaseCheck {
 protected:
  std::shared_ptr<SqliteDatabase> open_store() {
    auto opened = SqliteDatabase::open(state(), index());
    EXPECT_TRUE(opened);
    if (!opened) return nullptr;
    (*opened)->on_notice([this](const StructuredError& notice) { notices.push_back(notice); });
    return *opened;
  }
  std::vector<StructuredError> notices;
};

TEST_F(StoreCheck, ADamagedFullTextIndexIsSetAsideAndTold) {
  damage("index.sqlite3", "search_messages_fts_data", Spot::FullTextEntries);
  auto database = open_store();
  ASSERT_TRUE(database);
  SqliteRepository repository(database);
  // No operation notices it.
  ASSERT_TRUE(repository.search({"checkpoint"}));
  ASSERT_FALSE(database->index_replaced());

  const auto report = check_store(*database);
  EXPECT_EQ(report.full_text, CheckVerdict::Damaged);
  const auto kept = damaged_files(dir.path());
  ASSERT_EQ(kept.size(), 1u);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], index_damaged(kept[0]));
  EXPECT_TRUE(database->index_replaced());
  EXPECT_EQ(query_store(*database, "SELECT count(*) FROM idx.sessions"), "0");
  EXPECT_EQ(query_store(*database, "SELECT count(*) FROM favorites"), "2");
  // The run under way still records its end.
  auto run = repository.get_run(ProcessingRunId("run:under-way"));
  ASSERT_TRUE(run && run->has_value());

  // Checked again: the new index is sound, nothing more is set aside.
  EXPECT_EQ(check_store(*database).full_text, CheckVerdict::Sound);
  EXPECT_EQ(damaged_files(dir.path()).size(), 1u);
  EXPECT_EQ(notices.size(), 1u);
}

// A finding about an index another one has replaced since says nothing about the new one.
TEST_F(StoreCheck, AFindingAboutAnIndexReplacedMeanwhileIsDropped) {
  auto database = open_store();
  ASSERT_TRUE(database);
  const std::uint64_t checked = database->index_generation();
  database->set_aside_checked_index(checked);
  ASSERT_EQ(damaged_files(dir.path()).size(), 1u);
  database->set_aside_checked_index(checked);
  EXPECT_EQ(damaged_files(dir.path()).size(), 1u);
  EXPECT_EQ(notices.size(), 1u);
}

TEST_F(StoreCheck, ADamagedStateDatabaseIsToldWithACopyAndTheIndexKept) {
  damage("state.sqlite3", "favorites", Spot::Header);
  const std::string state_bytes = bytes_of(state());
  auto database = open_store();
  ASSERT_TRUE(database);
  EXPECT_EQ(check_store(*database).state, CheckVerdict::Damaged);
  const auto copies = damaged_files(dir.path(), "state.sqlite3");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(bytes_of(dir.path() / copies[0]) == state_bytes);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], state_damaged(copies[0]));
  EXPECT_FALSE(database->index_replaced());
  EXPECT_TRUE(damaged_files(dir.path()).empty());

  // What reads the damaged page says so; the rest goes on.
  SqliteRepository repository(database);
  auto favourites = repository.list_sessions({.favorite_only = true});
  ASSERT_FALSE(favourites);
  EXPECT_EQ(favourites.error(), state_damaged(copies[0]));
  EXPECT_TRUE(repository.get_ui_preferences());
  auto hits = repository.search({"checkpoint"});
  ASSERT_TRUE(hits);
  EXPECT_FALSE(hits->items.empty());
  EXPECT_EQ(notices.size(), 1u);

  // The next start finds it again and tells it again, naming the copy kept first.
  ASSERT_TRUE(database->close());
  auto again = open_store();
  ASSERT_TRUE(again);
  EXPECT_EQ(check_store(*again).state, CheckVerdict::Damaged);
  EXPECT_EQ(damaged_files(dir.path(), "state.sqlite3"), copies);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[1], state_damaged(copies[0]));
}

// The store's closing ends a check under way at once, and it reports nothing.
TEST_F(StoreCheck, EndsWhenTheStoreCloses) {
  auto database = open_store();
  ASSERT_TRUE(database);
  ASSERT_TRUE(database->close());
  const auto report = check_store(*database);
  EXPECT_EQ(report.state, CheckVerdict::Unchecked);
  EXPECT_EQ(report.index, CheckVerdict::Unchecked);
  EXPECT_TRUE(notices.empty());
}

}  // namespace
}  // namespace vellumry::infrastructure::sqlite::testing
