// The check of both databases that runs after every start finds damage no operation has read,
// on connections of its own (the store's lock and a write transaction may be held meanwhile;
// the full-text check reads a snapshot it removes afterwards), and hands it to the
// store's recovery: a damaged index is set aside as when an operation meets it, a damaged state
// database is told as such with a copy kept.
#include "infrastructure/sqlite/database/check.hpp"

#include <sqlite3.h>

#include <fstream>
#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "damage.hpp"
#include "infrastructure/sqlite/database/recovery.hpp"
#include "store_fixture.hpp"
#include "support/fault_vfs.hpp"

namespace vellumry::infrastructure::sqlite::testing {
namespace {

using domain::contracts::StructuredError;

// Where the bits are flipped: the header of a leaf page, which every reader of the page checks;
// the entries of the full-text index (its pages stay sound), which only FTS5 can tell wrong; or
// one entry of a key index (its pages stay sound), which only a comparison with its table finds.
// Or one of the full-text index's own records, or a message it was made from (the pages stay
// sound), which only FTS5's own check compared with the messages finds.
enum class Spot { Header, FullTextEntries, KeyIndexEntry, FullTextRecord };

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

// An end without closing the store: a process that wrote and never closed leaves its frames in
// the log.
void leave_frames_in_log(const fs::path& index) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(index.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "UPDATE processing_runs SET updated_at_ms = 1", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  ASSERT_GT(fs::file_size(index.string() + "-wal"), 0u);
}

struct CheckCase {
  std::string name;
  std::string file;  // "state.sqlite3" or "index.sqlite3"; empty: nothing is flipped
  std::string tree;
  Spot spot;
  CheckVerdict state, index, full_text;
  FullTextRecord record = FullTextRecord::Version;  // for Spot::FullTextRecord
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
  void damage(const std::string& file, const std::string& tree, Spot spot,
              FullTextRecord record = FullTextRecord::Version) {
    const fs::path path = dir.path() / file;
    if (spot == Spot::FullTextRecord) {
      damage_full_text_record(path, record);
      return;
    }
    if (spot == Spot::FullTextEntries) {
      flip_full_text_entries(path);
      return;
    }
    if (spot == Spot::KeyIndexEntry) {
      misdirect_index_entry(path, tree);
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
  // The opening reads the state whole and mends it: what the check finds there came since.
  const bool while_open = c.file == "state.sqlite3";
  if (!c.file.empty() && !while_open) damage(c.file, c.tree, c.spot, c.record);
  auto opened = SqliteDatabase::open(state(), index());
  ASSERT_TRUE(opened) << opened.error().to_string();
  if (while_open) damage_while_open(**opened, [&] { damage(c.file, c.tree, c.spot, c.record); });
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
                  CheckVerdict::Sound, CheckVerdict::Sound},
        // Key indexes whose entries point at other rows: the next scan stored a session twice,
        // a deleted transcript left its messages, a favourite read as none.
        CheckCase{"sessions_key", "index.sqlite3", "sqlite_autoindex_sessions_1", Spot::KeyIndexEntry,
                  CheckVerdict::Sound, CheckVerdict::Damaged, CheckVerdict::Unchecked},
        CheckCase{"messages_key", "index.sqlite3", "sqlite_autoindex_search_messages_1", Spot::KeyIndexEntry,
                  CheckVerdict::Sound, CheckVerdict::Damaged, CheckVerdict::Unchecked},
        CheckCase{"messages_session", "index.sqlite3", "search_messages_session_idx", Spot::KeyIndexEntry,
                  CheckVerdict::Sound, CheckVerdict::Damaged, CheckVerdict::Unchecked},
        CheckCase{"messages_ending", "index.sqlite3", "search_messages_ending_idx", Spot::KeyIndexEntry,
                  CheckVerdict::Sound, CheckVerdict::Damaged, CheckVerdict::Unchecked},
        CheckCase{"favourites_key", "state.sqlite3", "sqlite_autoindex_favorites_1", Spot::KeyIndexEntry,
                  CheckVerdict::Damaged, CheckVerdict::Sound, CheckVerdict::Sound},
        CheckCase{"favourites_time", "state.sqlite3", "favorites_favorited_at_idx", Spot::KeyIndexEntry,
                  CheckVerdict::Damaged, CheckVerdict::Sound, CheckVerdict::Sound},
        CheckCase{"sessions_product", "index.sqlite3", "sessions_product_updated_idx", Spot::KeyIndexEntry,
                  CheckVerdict::Sound, CheckVerdict::Damaged, CheckVerdict::Unchecked},
        CheckCase{"sessions_directory", "index.sqlite3", "sessions_directory_idx", Spot::KeyIndexEntry,
                  CheckVerdict::Sound, CheckVerdict::Damaged, CheckVerdict::Unchecked},
        CheckCase{"sessions_location", "index.sqlite3", "sessions_source_location_idx", Spot::KeyIndexEntry,
                  CheckVerdict::Sound, CheckVerdict::Damaged, CheckVerdict::Unchecked},
        CheckCase{"messages_time", "index.sqlite3", "search_messages_time_idx", Spot::KeyIndexEntry,
                  CheckVerdict::Sound, CheckVerdict::Damaged, CheckVerdict::Unchecked},
        // The full-text index's own records: its version row read as another format ("unchecked",
        // and every scan and search failed for good); the others read as sound unless the check
        // compares the index with the messages.
        CheckCase{"full_text_version", "index.sqlite3", "", Spot::FullTextRecord, CheckVerdict::Sound,
                  CheckVerdict::Sound, CheckVerdict::Damaged, FullTextRecord::Version},
        CheckCase{"full_text_structure", "index.sqlite3", "", Spot::FullTextRecord, CheckVerdict::Sound,
                  CheckVerdict::Sound, CheckVerdict::Damaged, FullTextRecord::Structure},
        CheckCase{"full_text_totals", "index.sqlite3", "", Spot::FullTextRecord, CheckVerdict::Sound,
                  CheckVerdict::Sound, CheckVerdict::Damaged, FullTextRecord::Totals},
        CheckCase{"full_text_document_size", "index.sqlite3", "", Spot::FullTextRecord, CheckVerdict::Sound,
                  CheckVerdict::Sound, CheckVerdict::Damaged, FullTextRecord::DocumentSize},
        CheckCase{"full_text_segment_index", "index.sqlite3", "", Spot::FullTextRecord, CheckVerdict::Sound,
                  CheckVerdict::Sound, CheckVerdict::Damaged, FullTextRecord::SegmentIndex},
        CheckCase{"full_text_message_text", "index.sqlite3", "", Spot::FullTextRecord, CheckVerdict::Sound,
                  CheckVerdict::Sound, CheckVerdict::Damaged, FullTextRecord::MessageText}),
    [](const auto& param_info) { return param_info.param.name; });

class StoreCheck : public DatabaseCheck {
 protected:
  std::shared_ptr<SqliteDatabase> open_store(const SqliteOpenOptions& options = {}) {
    auto opened = SqliteDatabase::open(state(), index(), options);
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

// Each of the full-text index's own records, damaged, is found in the background: the index is
// set aside (kept, named in the notice) and made anew, which the next scan fills.
TEST_F(StoreCheck, ADamagedFullTextRecordIsSetAsideAndTold) {
  // A day apart: the full-text check is due at each round, whatever the last one recorded.
  auto clock = std::chrono::system_clock::time_point(std::chrono::hours(24 * 20000));
  const StoreCheckOptions options{.now = [&] { return clock; }};
  for (const FullTextRecord record : {FullTextRecord::Version, FullTextRecord::Structure, FullTextRecord::Totals,
                                      FullTextRecord::DocumentSize, FullTextRecord::SegmentIndex,
                                      FullTextRecord::MessageText}) {
    SCOPED_TRACE(to_string(record));
    clock += std::chrono::hours(25);
    if (!damaged_files(dir.path()).empty()) {
      auto refill = SqliteDatabase::open(state(), index());
      ASSERT_TRUE(refill);
      SqliteRepository repository(*refill);
      fill_like_a_scan(repository, **refill);
    }
    const auto kept_before = damaged_files(dir.path());
    damage("index.sqlite3", "", Spot::FullTextRecord, record);
    notices.clear();
    auto database = open_store();
    ASSERT_TRUE(database);
    const auto report = check_store(*database, options);
    EXPECT_EQ(report.index, CheckVerdict::Sound);
    EXPECT_EQ(report.full_text, CheckVerdict::Damaged);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].code, "storage.index_database_damaged");
    const std::string kept = notices[0].details.get().value("kept_file", std::string());
    EXPECT_EQ(std::count(kept_before.begin(), kept_before.end(), kept), 0) << kept;
    const auto kept_now = damaged_files(dir.path());
    EXPECT_EQ(std::count(kept_now.begin(), kept_now.end(), kept), 1) << kept;
    EXPECT_TRUE(database->index_replaced());
    EXPECT_EQ(query_store(*database, "SELECT count(*) FROM idx.sessions"), "0");
    EXPECT_EQ(query_store(*database, "SELECT count(*) FROM favorites"), "2");
    EXPECT_EQ(check_store(*database, options).full_text, CheckVerdict::Sound);
    EXPECT_EQ(notices.size(), 1u);
    ASSERT_TRUE(database->close());
  }
}

// A key index that points its entries elsewhere is found in the background and the index is
// set aside and made anew, as for any damage: the next scan fills it, and no session is stored
// twice nor keeps a deleted transcript's messages.
TEST_F(StoreCheck, ADamagedKeyIndexIsSetAsideAndTold) {
  for (const char* key_index : {"sqlite_autoindex_sessions_1", "search_messages_session_idx"}) {
    SCOPED_TRACE(key_index);
    if (!damaged_files(dir.path()).empty()) {
      // The index made anew at the last round, filled again.
      auto refill = SqliteDatabase::open(state(), index());
      ASSERT_TRUE(refill);
      SqliteRepository repository(*refill);
      fill_like_a_scan(repository, **refill);
    }
    const auto kept_before = damaged_files(dir.path());
    damage("index.sqlite3", key_index, Spot::KeyIndexEntry);
    notices.clear();
    auto database = open_store();
    ASSERT_TRUE(database);
    const auto report = check_store(*database);
    EXPECT_EQ(report.index, CheckVerdict::Damaged);
    // A copy of its own, beside the earlier round's, which stays.
    std::vector<std::string> kept;
    for (const std::string& name : damaged_files(dir.path())) {
      if (std::find(kept_before.begin(), kept_before.end(), name) == kept_before.end()) kept.push_back(name);
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(damaged_files(dir.path()).size(), kept_before.size() + 1);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], index_damaged(kept[0]));
    EXPECT_EQ(query_store(*database, "SELECT count(*) FROM idx.sessions"), "0");
    EXPECT_EQ(query_store(*database, "PRAGMA idx.integrity_check"), "ok");
    ASSERT_TRUE(database->close());
  }
}

// The same for the state's key index, damaged while the store is open: told, with a copy of the
// file as it was. (Damaged before, it is found at the opening.)
TEST_F(StoreCheck, ADamagedFavouritesKeyIsToldWithACopy) {
  auto database = open_store();
  ASSERT_TRUE(database);
  damage_while_open(*database, [&] { damage("state.sqlite3", "sqlite_autoindex_favorites_1", Spot::KeyIndexEntry); });
  const std::string state_bytes = bytes_of(state());
  EXPECT_EQ(check_store(*database).state, CheckVerdict::Damaged);
  const auto copies = damaged_files(dir.path(), "state.sqlite3");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(bytes_of(dir.path() / copies[0]) == state_bytes);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], state_damaged(copies[0]));
  EXPECT_FALSE(database->index_replaced());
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
  auto database = open_store();
  ASSERT_TRUE(database);
  damage_while_open(*database, [&] { damage("state.sqlite3", "favorites", Spot::Header); });
  const std::string state_bytes = bytes_of(state());
  EXPECT_EQ(check_store(*database).state, CheckVerdict::Damaged);
  const auto copies = damaged_files(dir.path(), "state.sqlite3");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(bytes_of(dir.path() / copies[0]) == state_bytes);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], state_damaged(copies[0]));
  EXPECT_FALSE(database->index_replaced());
  EXPECT_TRUE(damaged_files(dir.path()).empty());

  // Mended from what could be read: the favourites' only page is put together from their
  // indexes, and the rest goes on.
  SqliteRepository repository(database);
  auto favourites = repository.list_sessions({.favorite_only = true});
  ASSERT_TRUE(favourites) << favourites.error().to_string();
  ASSERT_EQ(favourites->items.size(), 1u);
  EXPECT_EQ(favourites->items[0].session_id.as_str(), "session:3");
  EXPECT_EQ(query_store(*database, "SELECT count(*) FROM favorites"), "2");
  EXPECT_TRUE(repository.get_ui_preferences());
  auto hits = repository.search({"checkpoint"});
  ASSERT_TRUE(hits);
  EXPECT_FALSE(hits->items.empty());
  EXPECT_EQ(notices.size(), 1u);

  // The next start finds it sound; the copy stays.
  ASSERT_TRUE(database->close());
  auto again = open_store();
  ASSERT_TRUE(again);
  EXPECT_EQ(check_store(*again).state, CheckVerdict::Sound);
  EXPECT_EQ(damaged_files(dir.path(), "state.sqlite3"), copies);
  EXPECT_EQ(notices.size(), 1u);
}

// A state database damaged again after it was replaced, or after a check found it sound, is a
// new damage: it gets a copy of its own, which its notice names; the copy of the earlier damage
// stays (it may hold favourites the later file never had). Found at the opening, and the check
// after it finds the state sound.
TEST_F(StoreCheck, EachDamageOfTheStateDatabaseIsCopiedAsItWas) {
  const auto damage_state = [&] {
    damage("state.sqlite3", "favorites", Spot::Header);
    return bytes_of(state());
  };
  const auto checked_copy = [&](const std::string& damaged_bytes) -> std::string {
    notices.clear();
    auto database = open_store();
    EXPECT_TRUE(database);
    if (!database) return {};
    EXPECT_EQ(notices.size(), 1u);
    EXPECT_EQ(check_store(*database).state, CheckVerdict::Sound);
    EXPECT_EQ(notices.size(), 1u);
    EXPECT_TRUE(database->close());
    if (notices.empty() || !notices[0].details.get().contains("kept_file")) return {};
    const std::string kept = notices[0].details.get().at("kept_file").get<std::string>();
    EXPECT_TRUE(bytes_of(dir.path() / kept) == damaged_bytes) << "the copy is not of the damage told";
    return kept;
  };
  const std::string first = checked_copy(damage_state());
  ASSERT_FALSE(first.empty());

  // Replaced by a new file, which gets favourites of its own and is damaged in its turn.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(state().string() + suffix);
  {
    auto database = open_store();
    ASSERT_TRUE(database);
    SqliteRepository repository(database);
    for (int i = 1; i <= 300; ++i) {
      ASSERT_TRUE(repository.set_session_favorite(SessionId("session:" + std::to_string(i)), true));
    }
    ASSERT_TRUE(database->close());
  }
  const std::string second = checked_copy(damage_state());
  EXPECT_NE(second, first);
  EXPECT_EQ(query_file(dir.path() / second, "SELECT count(*) FROM favorites"), "300");

  // Restored in place (the same file: a copy over it keeps its inode), found sound, then damaged
  // again.
  const std::string sound_state = [&] {
    TempDir other;
    auto fresh = SqliteDatabase::open(other.path() / "state.sqlite3", other.path() / "index.sqlite3");
    EXPECT_TRUE(fresh && (*fresh)->close());
    return bytes_of(other.path() / "state.sqlite3");
  }();
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(state().string() + suffix);
  {
    std::ofstream in_place(state(), std::ios::binary | std::ios::trunc);
    in_place.write(sound_state.data(), static_cast<std::streamsize>(sound_state.size()));
  }
  {
    auto database = open_store();
    ASSERT_TRUE(database);
    EXPECT_EQ(check_store(*database).state, CheckVerdict::Sound);
    SqliteRepository repository(database);
    ASSERT_TRUE(repository.set_session_favorite(SessionId("session:7"), true));
    ASSERT_TRUE(database->close());
  }
  EXPECT_FALSE(fs::exists(state_damage_memo_path(state())));
  const std::string third = checked_copy(damage_state());
  EXPECT_NE(third, second);
  EXPECT_NE(third, first);
  EXPECT_EQ(damaged_files(dir.path(), "state.sqlite3").size(), 3u);
}

// The full-text check reads every message and copies the whole index: it runs when the index may
// have changed since it last passed, on a clock the test keeps, and its pass is recorded for the
// index file.
TEST_F(StoreCheck, TheFullTextCheckRunsWhenTheIndexMayHaveChanged) {
  auto clock = std::chrono::system_clock::time_point(std::chrono::hours(24 * 20000));
  SqliteOpenOptions options{.program_version = "1.0"};
  const auto start = [&](FullTextCheckDue due) {
    auto database = open_store(options);
    EXPECT_TRUE(database);
    if (!database) return DatabaseCheckReport{};
    const auto report = check_store(*database, {.now = [&] { return clock; }});
    EXPECT_EQ(report.full_text_due, due) << to_string(report.full_text_due);
    EXPECT_TRUE(database->close());
    return report;
  };
  const auto passed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.time_since_epoch()).count();
  };

  auto report = start(FullTextCheckDue::NeverPassed);
  EXPECT_EQ(report.full_text, CheckVerdict::Sound);
  EXPECT_EQ(report.full_text_last_passed_at_ms, passed_ms());
  ASSERT_TRUE(read_full_text_check_record(index()));
  EXPECT_EQ(read_full_text_check_record(index())->program_version, "1.0");

  // Not due: not run, and a damage only it finds stays unseen...
  clock += std::chrono::hours(1);
  flip_full_text_entries(index());
  report = start(FullTextCheckDue::NotDue);
  EXPECT_EQ(report.full_text, CheckVerdict::Unchecked);
  EXPECT_EQ(report.full_text_time.count(), 0);
  EXPECT_EQ(report.index, CheckVerdict::Unchecked);  // nor the page check, passed an hour ago
  EXPECT_TRUE(notices.empty());
  // ... until a day has passed since it last passed.
  clock += std::chrono::hours(23);
  report = start(FullTextCheckDue::DayPassed);
  EXPECT_EQ(report.full_text, CheckVerdict::Damaged);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].code, "storage.index_database_damaged");
  // The index made anew has no pass of its own.
  EXPECT_FALSE(read_full_text_check_record(index()));
  EXPECT_EQ(start(FullTextCheckDue::NeverPassed).full_text, CheckVerdict::Sound);

  // Each other way the index may have changed makes it due once more.
  struct Way {
    const char* name;
    std::function<void()> between;
    FullTextCheckDue due;
  };
  const Way ways[] = {
      {"an end without closing the store",
       [&] { leave_frames_in_log(index()); },
       FullTextCheckDue::UncleanEnd},
      {"another version", [&] { options.program_version = "1.1"; }, FullTextCheckDue::NewProgramVersion},
      {"another index file in its place",
       [&] {
         const fs::path other = dir.path() / "other.sqlite3";
         fs::copy_file(index(), other);
         fs::rename(other, index());
       },
       FullTextCheckDue::NeverPassed},
      {"damaged pages of the state", [&] { damage("state.sqlite3", "favorites", Spot::Header); },
       FullTextCheckDue::PageDamage},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    clock += std::chrono::hours(1);
    way.between();
    report = start(way.due);
    EXPECT_EQ(report.full_text, CheckVerdict::Sound);
    EXPECT_EQ(report.full_text_last_passed_at_ms, passed_ms());
    clock += std::chrono::hours(1);
    EXPECT_EQ(start(FullTextCheckDue::NotDue).full_text, CheckVerdict::Unchecked);
  }
}

// The index's pages are read whole (seconds of CPU on a large index) only when they may hold
// damage no operation met: never checked, after an end without closing the store, after an
// operation met an I/O error, and a day after the last pass; at any other start nothing of the
// index is read, and a damaged page that no operation reads stays unseen until then.
TEST_F(StoreCheck, TheIndexPagesAreReadOnlyWhenTheirCheckIsDue) {
  auto clock = std::chrono::system_clock::time_point(std::chrono::hours(24 * 20000));
  const auto start = [&](PageCheckDue due) {
    auto database = open_store();
    EXPECT_TRUE(database);
    if (!database) return DatabaseCheckReport{};
    const auto report = check_store(*database, {.now = [&] { return clock; }});
    EXPECT_EQ(report.index_due, due) << to_string(report.index_due);
    EXPECT_TRUE(database->close());
    return report;
  };

  EXPECT_EQ(start(PageCheckDue::NeverPassed).index, CheckVerdict::Sound);
  ASSERT_TRUE(read_page_check_record(index()));
  clock += std::chrono::hours(1);
  damage("index.sqlite3", "sessions", Spot::Header);
  auto report = start(PageCheckDue::NotDue);
  EXPECT_EQ(report.index, CheckVerdict::Unchecked);
  EXPECT_EQ(report.index_time.count(), 0);
  EXPECT_EQ(report.state, CheckVerdict::Sound);  // the state is small, and read whole each time
  EXPECT_TRUE(notices.empty());
  EXPECT_TRUE(damaged_files(dir.path()).empty());
  clock += std::chrono::hours(23);
  report = start(PageCheckDue::DayPassed);
  EXPECT_EQ(report.index, CheckVerdict::Damaged);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].code, "storage.index_database_damaged");
  // The index made anew has no pass of its own.
  EXPECT_EQ(start(PageCheckDue::NeverPassed).index, CheckVerdict::Sound);

  struct Way {
    const char* name;
    std::function<void()> between;
    PageCheckDue due;
  };
  const Way ways[] = {
      {"an end without closing the store",
       [&] { leave_frames_in_log(index()); },
       PageCheckDue::UncleanEnd},
      {"an operation that met an I/O error",
       [&] {
         // Installed before the store opens, so that its connection goes through it.
         vellumry::testing::FaultVfs& vfs = vellumry::testing::FaultVfs::install();
         auto database = open_store();
         ASSERT_TRUE(database);
         SqliteRepository repository(database);
         vfs.arm(vellumry::testing::FaultKind::IoError, 1, dir.path());
         const auto listed = repository.list_sessions({.offset = 0, .limit = 10});
         vfs.disarm();
         EXPECT_FALSE(listed) << "the operation did not meet the error";
         ASSERT_TRUE(database->close());
       },
       PageCheckDue::NeverPassed},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    clock += std::chrono::hours(1);
    EXPECT_EQ(start(PageCheckDue::NotDue).index, CheckVerdict::Unchecked);
    way.between();
    EXPECT_EQ(start(way.due).index, CheckVerdict::Sound);
  }
}

// The records kept beside the files, when they cannot be written (here a folder holds their
// place): the full-text check stays due and runs at each start, and each finding of a damaged
// state database takes a copy of its own; nothing is lost either way.
TEST_F(StoreCheck, RecordsThatCannotBeWrittenLeaveTheChecksOnTheSafeSide) {
  fs::create_directory(full_text_check_record_path(index()));
  fs::create_directory(state_damage_memo_path(state()));
  std::vector<std::string> copies;
  for (int start = 0; start < 2; ++start) {
    // Damaged again: each start mends what it finds.
    damage("state.sqlite3", "favorites", Spot::Header);
    const std::string damaged = bytes_of(state());
    notices.clear();
    auto database = open_store();
    ASSERT_TRUE(database);
    const auto report = check_store(*database);
    EXPECT_EQ(report.full_text_due, FullTextCheckDue::NeverPassed);
    EXPECT_EQ(report.full_text, CheckVerdict::Sound);
    ASSERT_EQ(notices.size(), 1u);
    copies.push_back(notices[0].details.get().at("kept_file").get<std::string>());
    EXPECT_TRUE(bytes_of(dir.path() / copies.back()) == damaged);
    ASSERT_TRUE(database->close());
  }
  EXPECT_NE(copies[0], copies[1]);
  EXPECT_TRUE(fs::is_directory(full_text_check_record_path(index())));
}

TEST(FullTextCheckDue, FollowsWhatMayHaveChangedTheIndex) {
  const auto at = std::chrono::system_clock::time_point(std::chrono::hours(24 * 400));
  const auto at_ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  const FullTextCheckRecord passed{at_ms, "1.0"};
  using std::chrono::hours;
  using std::chrono::minutes;
  struct Case {
    const char* name;
    FullTextCheckInputs inputs;
    FullTextCheckDue due;
  };
  const Case cases[] = {
      {"never passed", {std::nullopt, false, false, "1.0", at}, FullTextCheckDue::NeverPassed},
      {"passed an hour ago", {passed, false, false, "1.0", at + hours(1)}, FullTextCheckDue::NotDue},
      {"a minute short of a day", {passed, false, false, "1.0", at + hours(24) - minutes(1)},
       FullTextCheckDue::NotDue},
      {"a day since", {passed, false, false, "1.0", at + hours(24)}, FullTextCheckDue::DayPassed},
      {"the clock set back", {passed, false, false, "1.0", at - minutes(1)}, FullTextCheckDue::DayPassed},
      {"an unclean end", {passed, true, false, "1.0", at + hours(1)}, FullTextCheckDue::UncleanEnd},
      {"another version", {passed, false, false, "1.1", at + hours(1)}, FullTextCheckDue::NewProgramVersion},
      {"damaged pages", {passed, false, true, "1.0", at + hours(1)}, FullTextCheckDue::PageDamage},
  };
  for (const Case& c : cases) EXPECT_EQ(full_text_check_due(c.inputs), c.due) << c.name;
}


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
