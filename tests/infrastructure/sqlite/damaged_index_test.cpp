// An index that SQLite finds damaged (64 bits flipped in one of its pages) is set aside when an
// operation meets the damage: the damaged file is kept beside a new index, the operation says
// so and names the kept file, and everything after works on the new index, which the next scan
// fills; every kept copy stays until the user removes it. The state database, with the favourites, is never set
// aside, a damage of its own is never taken for the index's nor keeps the index from recovery.
#include <array>
#include <functional>
#include <random>

#include "damage.hpp"
#include "infrastructure/sqlite/database/recovery.hpp"
#include "infrastructure/sqlite/repository/processing_run_json.hpp"
#include "store_fixture.hpp"

namespace vellumry::infrastructure::sqlite::testing {
namespace {

using domain::contracts::StructuredError;

struct DamageCase {
  std::string name;
  std::string damaged_tree;  // the table or index one of whose pages is flipped
  Leaf leaf;
  // What meets the damage; a failure is what it answers.
  std::function<Result<void>(SqliteRepository&)> operation;
  // Instead of a page, one of the full-text index's own records (the pages stay sound).
  std::optional<FullTextRecord> record = std::nullopt;
  // Instead, SQL that leaves a value no longer as the program wrote it (the pages stay sound).
  std::string undecodable = {};
  // Whether the run under way is carried into the new index: not when its payload is the damage.
  bool run_carried = true;
  friend void PrintTo(const DamageCase& c, std::ostream* out) { *out << c.name; }
};

Result<void> as_void(auto result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

class DamagedIndexCases : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedIndexCases, AreSetAsideWhenAnOperationMeetsThem) {
  const DamageCase& c = GetParam();
  TempDir dir;
  const auto state = dir.path() / "state.sqlite3";
  const auto index = dir.path() / "index.sqlite3";
  {
    auto opened = SqliteDatabase::open(state, index);
    ASSERT_TRUE(opened);
    SqliteRepository repository(*opened);
    fill_like_a_scan(repository, **opened);
  }
  if (c.record) {
    damage_full_text_record(index, *c.record);
  } else if (!c.undecodable.empty()) {
    ASSERT_TRUE(exec_file(index, c.undecodable));
    ASSERT_EQ(query_file(index, "PRAGMA integrity_check(1)"), "ok");
  } else {
    flip(index, leaf_offset(index, c.damaged_tree, c.leaf));
  }
  const std::string damaged = bytes_of(index);
  if (!c.record && c.undecodable.empty()) {
    TempDir copy;
    fs::copy_file(index, copy.path() / "index.sqlite3");
    ASSERT_NE(query_file(copy.path() / "index.sqlite3", "PRAGMA integrity_check(1)"), "ok");
  }

  auto opened = SqliteDatabase::open(state, index);
  ASSERT_TRUE(opened) << opened.error().to_string();
  SqliteDatabase& database = **opened;
  ASSERT_EQ(database.index_status(), IndexDatabaseStatus::Reused);
  int replaced = 0;
  database.on_index_replaced([&replaced] { ++replaced; });
  std::vector<StructuredError> notices;
  database.on_notice([&notices](const StructuredError& notice) { notices.push_back(notice); });
  SqliteRepository repository(*opened);

  auto met = c.operation(repository);
  ASSERT_FALSE(met) << "the operation did not meet the damage";
  EXPECT_EQ(met.error().code, "storage.index_database_damaged") << met.error().to_string();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], met.error());
  const auto kept = damaged_files(dir.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(met.error().details.dump(), "{\"kept_file\":\"" + kept[0] + "\"}");
  EXPECT_NE(met.error().message.find(kept[0]), std::string::npos) << met.error().message;
  EXPECT_EQ(database.damaged_index_kept_as(), kept[0]);
  EXPECT_TRUE(database.index_replaced());
  EXPECT_EQ(replaced, 1);

  // The damaged file is kept as it was; a new, sound index is in its place.
  EXPECT_TRUE(bytes_of(dir.path() / kept[0]) == damaged);
  EXPECT_EQ(query_store(database, "PRAGMA idx.integrity_check"), "ok");
  EXPECT_EQ(query_store(database, "PRAGMA idx.user_version"), "1");
  EXPECT_EQ(query_store(database, "PRAGMA idx.page_size"), "65536");
  EXPECT_EQ(query_store(database, "SELECT count(*) FROM idx.sessions"), "0");
  // The state database is untouched; a run under way can still record its end.
  EXPECT_EQ(query_store(database, "SELECT group_concat(conversation_id) FROM "
                                  "(SELECT conversation_id FROM favorites ORDER BY 1)"),
            "session:3,session:gone");
  auto run = repository.get_run(ProcessingRunId("run:under-way"));
  ASSERT_TRUE(run);
  ASSERT_EQ(run->has_value(), c.run_carried);
  if (c.run_carried) {
    EXPECT_EQ((*run)->status, ProcessingRunStatus::Running);
  }

  // The next scan fills the new index, and what met the damage works again.
  ASSERT_TRUE(repository.replace_source_catalog(codex_location(), {}, catalogue(kSessions), {}));
  EXPECT_TRUE(c.operation(repository));
  auto favourites = repository.list_sessions({.favorite_only = true});
  ASSERT_TRUE(favourites);
  ASSERT_EQ(favourites->items.size(), 1u);
  EXPECT_EQ(favourites->items[0].session_id.as_str(), "session:3");
  EXPECT_EQ(damaged_files(dir.path()).size(), 1u);
  EXPECT_EQ(replaced, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, DamagedIndexCases,
    ::testing::Values(
        // Every later scan failed here with storage.source_catalog_replace_failed.
        DamageCase{"sessions_met_by_a_catalogue", "sessions", Leaf::Middle,
                   [](SqliteRepository& r) {
                     return r.replace_source_catalog(codex_location(), {}, catalogue(kSessions / 2), {});
                   }},
        // Searches failed here with storage.search_query_failed.
        // "sc" reads every message holding it: the index's "s" also stands for the long s.
        DamageCase{"messages_met_by_a_two_character_search", "search_messages", Leaf::Middle,
                   [](SqliteRepository& r) { return as_void(r.search({"sc"})); }},
        // The page holding the full-text index's structure, which every full-text search reads.
        DamageCase{"full_text_index_met_by_a_search", "search_messages_fts_data", Leaf::First,
                   [](SqliteRepository& r) { return as_void(r.search({"checkpoint"})); }},
        // Reading a conversation's messages failed here with storage.search_result_invalid.
        DamageCase{"message_order_met_by_reading_sessions", "search_messages_session_idx", Leaf::Middle,
                   [](SqliteRepository& r) -> Result<void> {
                     for (int i = 1; i <= kSessions; ++i) {
                       auto read = r.session_segments(SessionId("session:" + std::to_string(i)));
                       if (!read) return std::unexpected(std::move(read.error()));
                     }
                     return {};
                   }},
        // The full-text index's version row read as another format: every scan failed for good
        // with storage.source_catalog_replace_failed, every search with storage.search_query_failed.
        DamageCase{"full_text_version_met_by_a_catalogue", "", Leaf::Middle,
                   [](SqliteRepository& r) {
                     return r.replace_source_catalog(codex_location(), {}, catalogue(kSessions / 2), {});
                   },
                   FullTextRecord::Version},
        DamageCase{"full_text_version_met_by_a_search", "", Leaf::Middle,
                   [](SqliteRepository& r) { return as_void(r.search({"checkpoint"})); }, FullTextRecord::Version},
        DamageCase{"full_text_version_met_by_a_message_write", "", Leaf::Middle,
                   [](SqliteRepository& r) {
                     const std::vector<SearchSegment> segments{
                         {"m1", 1, MessageRole::User, "checkpoint words", std::nullopt, std::nullopt}};
                     return r.replace_session_segments(catalogue(1)[0], "rev-2", segments);
                   },
                   FullTextRecord::Version},
        DamageCase{"full_text_structure_met_by_a_search", "", Leaf::Middle,
                   [](SqliteRepository& r) { return as_void(r.search({"checkpoint"})); }, FullTextRecord::Structure},
        DamageCase{"full_text_structure_met_by_a_catalogue", "", Leaf::Middle,
                   [](SqliteRepository& r) {
                     return r.replace_source_catalog(codex_location(), {}, catalogue(kSessions / 2), {});
                   },
                   FullTextRecord::Structure},
        // Reads go on; the first write answers a bare SQLITE_CONSTRAINT. Every scan failed here with
        // storage.source_catalog_replace_failed, stale sessions stayed, and nothing was set aside.
        DamageCase{"full_text_segment_id_met_by_a_catalogue", "", Leaf::Middle,
                   [](SqliteRepository& r) {
                     return r.replace_source_catalog(codex_location(), {}, catalogue(kSessions / 2), {});
                   },
                   FullTextRecord::StructureSegmentId},
        DamageCase{"full_text_segment_id_met_by_a_message_write", "", Leaf::Middle,
                   [](SqliteRepository& r) {
                     const std::vector<SearchSegment> segments{
                         {"m1", 1, MessageRole::User, "checkpoint words", std::nullopt, std::nullopt}};
                     return r.replace_session_segments(catalogue(1)[0], "rev-2", segments);
                   },
                   FullTextRecord::StructureSegmentId}),
    [](const auto& param_info) { return param_info.param.name; });

DamageCase catalogue_meets(std::string name, std::string undecodable) {
  return DamageCase{std::move(name), "", Leaf::Middle,
                    [](SqliteRepository& r) {
                      return r.replace_source_catalog(codex_location(), {}, catalogue(kSessions / 2), {});
                    },
                    std::nullopt, std::move(undecodable)};
}

// A value the program wrote that no longer decodes, one of each kind, each met by what reads it.
// Each failed that operation (and every scan, for the sessions' and locations' values) for good,
// with its own read error, and nothing was set aside or told.
INSTANTIATE_TEST_SUITE_P(
    UndecodableValues, DamagedIndexCases,
    ::testing::Values(
        // A JSON column: every scan failed with storage.session_read_failed.
        catalogue_meets("observation_ids_met_by_a_catalogue",
                        "UPDATE sessions SET observation_ids_json = '{]' WHERE session_id = 'session:200'"),
        // A time.
        catalogue_meets("session_time_met_by_a_catalogue",
                        "UPDATE sessions SET created_at_ms = 'noon' WHERE session_id = 'session:201'"),
        // An id; met by the revisions every indexing pass reads.
        DamageCase{"session_id_met_by_the_revisions", "", Leaf::Middle,
                   [](SqliteRepository& r) {
                     const std::vector<SessionId> ids{SessionId("session:1"), SessionId("session:2")};
                     return as_void(r.indexed_revisions(ids));
                   },
                   std::nullopt,
                   "UPDATE sessions SET session_id = CAST(session_id AS BLOB) WHERE session_id = 'session:202'"},
        // A revision.
        DamageCase{"revision_met_by_reading_it", "", Leaf::Middle,
                   [](SqliteRepository& r) { return as_void(r.indexed_revision(SessionId("session:7"))); },
                   std::nullopt, "UPDATE sessions SET source_revision = x'00ff' WHERE session_id = 'session:7'"},
        // An enum: the location's kind.
        DamageCase{"location_kind_met_by_reading_the_location", "", Leaf::Middle,
                   [](SqliteRepository& r) { return as_void(r.get_source_location(codex_location().source_location_id)); },
                   std::nullopt, "UPDATE source_locations SET kind = 'installed_applicatioN'"},
        // The run payloads, read under the lock and after it.
        DamageCase{"run_payload_met_by_reading_the_run", "", Leaf::Middle,
                   [](SqliteRepository& r) { return as_void(r.get_run(ProcessingRunId("run:under-way"))); },
                   std::nullopt, "UPDATE processing_runs SET payload_json = '{]'", false},
        DamageCase{"run_payload_met_by_the_incomplete_runs", "", Leaf::Middle,
                   [](SqliteRepository& r) { return as_void(r.list_incomplete_runs()); }, std::nullopt,
                   "UPDATE processing_runs SET payload_json = '{\"status\": 7}'", false},
        DamageCase{"run_payload_met_by_the_recent_runs", "", Leaf::Middle,
                   [](SqliteRepository& r) { return as_void(r.list_recent_runs(10)); }, std::nullopt,
                   "UPDATE processing_runs SET payload_json = '{]'", false},
        DamageCase{"checkpoint_met_by_reading_it", "", Leaf::Middle,
                   [](SqliteRepository& r) { return as_void(r.get_checkpoint(ProcessingRunId("run:under-way"), "k")); },
                   std::nullopt,
                   "INSERT INTO processing_checkpoints VALUES ('run:under-way', 'k', 1, '{]', 0)"},
        // A search hit: that search failed with storage.search_result_invalid.
        DamageCase{"message_sequence_met_by_a_search", "", Leaf::Middle,
                   [](SqliteRepository& r) { return as_void(r.search({"checkpoint"})); }, std::nullopt,
                   "UPDATE search_messages SET sequence = 'first' WHERE body LIKE '%checkpoint%'"},
        // A catalogue preview.
        DamageCase{"catalogue_preview_met_by_a_listing", "", Leaf::Middle,
                   [](SqliteRepository& r) { return as_void(r.get_catalog_previews(codex_location().source_location_id)); },
                   std::nullopt,
                   "INSERT INTO catalog_previews VALUES ('loc:codex', 'a/b.jsonl', 1, 2, 3, 4, 5, 'v1', NULL, NULL, "
                   "NULL, NULL, 'many')"}),
    [](const auto& param_info) { return param_info.param.name; });

class DamagedIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = SqliteDatabase::open(state(), index());
    ASSERT_TRUE(opened);
    SqliteRepository repository(*opened);
    fill_like_a_scan(repository, **opened);
  }
  fs::path state() const { return dir.path() / "state.sqlite3"; }
  fs::path index() const { return dir.path() / "index.sqlite3"; }
  TempDir dir;
};

// A scan writes in a write group: the operation that meets the damage answers it, and so does
// the group's commit, since what the group held went with the damaged file; the next group
// writes into the new index.
TEST_F(DamagedIndexTest, AWriteGroupAnswersTheDamageItsOperationMet) {
  flip(index(), leaf_offset(index(), "sessions", Leaf::Middle));
  auto opened = SqliteDatabase::open(state(), index());
  ASSERT_TRUE(opened);
  SqliteRepository repository(*opened);
  const std::vector<SearchSegment> segments{{"m1", 1, MessageRole::User, "staged words", std::nullopt, std::nullopt}};

  ASSERT_TRUE(repository.begin_write_group());
  ASSERT_TRUE(repository.replace_session_segments(catalogue(1)[0], "rev-2", segments));
  auto read = repository.indexed_revision(SessionId("session:200"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, "storage.index_database_damaged");
  auto ended = repository.end_write_group();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), read.error());

  ASSERT_TRUE(repository.replace_source_catalog(codex_location(), {}, catalogue(2), {}));
  ASSERT_TRUE(repository.begin_write_group());
  ASSERT_TRUE(repository.replace_session_segments(catalogue(1)[0], "rev-2", segments));
  ASSERT_TRUE(repository.end_write_group());
  auto hits = repository.search({"staged words"});
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->items.size(), 1u);
  EXPECT_EQ(damaged_files(dir.path()).size(), 1u);
}

// A damage in the state database (come while the store is open) is not the index's: nothing is
// set aside and the index stays where it is. What failed on the state says so as the state's
// damage, a copy of the state file as it was is kept beside it, and what can still be read (the
// settings) still is.
TEST_F(DamagedIndexTest, ADamagedStateDatabaseIsNeverTakenForTheIndex) {
  const std::string index_bytes = bytes_of(index());
  auto opened = SqliteDatabase::open(state(), index());
  ASSERT_TRUE(opened) << opened.error().to_string();
  damage_while_open(**opened, [&] { flip(state(), leaf_offset(state(), "favorites", Leaf::Middle)); });
  const std::string state_bytes = bytes_of(state());
  std::vector<domain::contracts::StructuredError> notices;
  (*opened)->on_notice([&notices](const auto& notice) { notices.push_back(notice); });
  SqliteRepository repository(*opened);
  auto favourites = repository.list_sessions({.favorite_only = true});
  ASSERT_FALSE(favourites);
  EXPECT_EQ(favourites.error().code, "storage.state_database_damaged");
  // Mended once the copy was kept, from what could be read.
  favourites = repository.list_sessions({.favorite_only = true});
  ASSERT_TRUE(favourites) << favourites.error().to_string();
  ASSERT_EQ(favourites->items.size(), 1u);
  EXPECT_EQ(favourites->items[0].session_id.as_str(), "session:3");
  const auto copies = damaged_files(dir.path(), "state.sqlite3");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(bytes_of(dir.path() / copies[0]) == state_bytes);
  // Told once, naming the copy.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].code, "storage.state_database_damaged");
  EXPECT_EQ(notices[0].details.dump(), "{\"kept_file\":\"" + copies[0] + "\"}");
  EXPECT_TRUE(repository.get_ui_preferences());
  EXPECT_TRUE(repository.search({"checkpoint"}));

  EXPECT_TRUE(damaged_files(dir.path()).empty());
  EXPECT_FALSE((*opened)->index_replaced());
  EXPECT_EQ(query_store(**opened, "SELECT count(*) FROM idx.sessions"), std::to_string(kSessions));
  ASSERT_TRUE((*opened)->close());
  EXPECT_TRUE(bytes_of(index()) == index_bytes);
}

// Both damaged: the index is still set aside when an operation meets its damage (the state's
// health is no condition), and the state's damage is told as well.
TEST_F(DamagedIndexTest, ADamagedIndexBesideADamagedStateIsSetAsideAllTheSame) {
  flip(index(), leaf_offset(index(), "sessions", Leaf::Middle));
  auto opened = SqliteDatabase::open(state(), index());
  ASSERT_TRUE(opened) << opened.error().to_string();
  // The state's damage comes while the store is open: the opening mends what it finds.
  damage_while_open(**opened, [&] { flip(state(), leaf_offset(state(), "favorites", Leaf::Middle)); });
  std::vector<std::string> told;
  (*opened)->on_notice([&told](const auto& notice) { told.push_back(notice.code); });
  SqliteRepository repository(*opened);
  auto met = repository.replace_source_catalog(codex_location(), {}, catalogue(kSessions / 2), {});
  ASSERT_FALSE(met);
  EXPECT_EQ(met.error().code, "storage.index_database_damaged");
  EXPECT_EQ(damaged_files(dir.path()).size(), 1u);
  EXPECT_EQ(damaged_files(dir.path(), "state.sqlite3").size(), 1u);
  EXPECT_EQ(told, (std::vector<std::string>{"storage.state_database_damaged", "storage.index_database_damaged"}));
  // The next scan fills the new index.
  ASSERT_TRUE(repository.replace_source_catalog(codex_location(), {}, catalogue(kSessions), {}));
  EXPECT_EQ(query_store(**opened, "SELECT count(*) FROM idx.sessions"), std::to_string(kSessions));
}

// Each set-aside keeps one whole copy, and a later one removes none of the earlier: the first
// holds the sessions whose transcripts were deleted before the second damage.
TEST_F(DamagedIndexTest, EveryKeptCopyStays) {
  std::vector<std::string> kept;
  std::vector<std::string> damaged;
  for (int round = 0; round < 3; ++round) {
    flip(index(), leaf_offset(index(), "sessions", Leaf::Middle));
    damaged.push_back(bytes_of(index()));
    auto opened = SqliteDatabase::open(state(), index());
    ASSERT_TRUE(opened) << opened.error().to_string();
    SqliteRepository repository(*opened);
    ASSERT_FALSE(repository.replace_source_catalog(codex_location(), {}, catalogue(kSessions / 2), {}));
    ASSERT_TRUE((*opened)->damaged_index_kept_as());
    kept.push_back(*(*opened)->damaged_index_kept_as());
    // Filled again, for the next round to damage.
    ASSERT_TRUE(repository.replace_source_catalog(codex_location(), {}, catalogue(kSessions), {}));
    ASSERT_TRUE((*opened)->close());
  }
  std::vector<std::string> sorted = kept;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(damaged_files(dir.path()), sorted);
  for (int round = 0; round < 3; ++round) {
    EXPECT_TRUE(bytes_of(dir.path() / kept[round]) == damaged[round]) << "round " << round;
  }
  EXPECT_EQ(query_file(state(), "SELECT count(*) FROM favorites"), "2");
}

// What the damaged index still yields is read from it without writing to it: the kept file and
// its log, frames and all, stay as they were set aside.
TEST_F(DamagedIndexTest, TheKeptFileAndItsLogAreReadWithoutBeingChanged) {
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(index().c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
    // A run that decodes: one that does not is the damage, and stays with the kept file alone.
    ProcessingRun in_the_log;
    in_the_log.processing_run_id = ProcessingRunId("run:in-the-log");
    in_the_log.status = ProcessingRunStatus::Running;
    auto payload = processing_run_to_json(in_the_log);
    ASSERT_TRUE(payload);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, "INSERT INTO processing_runs VALUES ('run:in-the-log', 'running', 0, ?1, 1)", -1,
                                 &insert, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(insert, 1, payload->c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_finalize(insert);
    sqlite3_close(raw);
  }
  const std::string wal = index().string() + "-wal";
  ASSERT_GT(fs::file_size(wal), 0u);
  const std::string file_bytes = bytes_of(index());
  const std::string log_bytes = bytes_of(wal);

  SqliteConnection connection;
  ASSERT_EQ(SqliteConnection::open(state().string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, connection), SQLITE_OK);
  auto set_aside = set_aside_damaged_index(connection, index());
  ASSERT_TRUE(set_aside) << set_aside.error().to_string();
  ASSERT_TRUE(set_aside->replaced);
  auto carried = connection.prepare("SELECT count(*) FROM idx.processing_runs WHERE processing_run_id = 'run:in-the-log'");
  ASSERT_TRUE(carried);
  ASSERT_EQ(carried->step(), StepResult::Row);
  EXPECT_EQ(carried->int64_column(0), 1);
  carried.reset();
  connection.close();
  const fs::path kept = dir.path() / set_aside->kept_name;
  EXPECT_TRUE(bytes_of(kept) == file_bytes) << "the kept file changed";
  ASSERT_TRUE(fs::exists(kept.string() + "-wal")) << "the kept log is gone";
  EXPECT_TRUE(bytes_of(kept.string() + "-wal") == log_bytes) << "the kept log changed";
}

// An index of an earlier version (4 KiB pages) that is damaged cannot be copied to larger
// pages: it is set aside when the store opens it, which reports it Rebuilt.
TEST_F(DamagedIndexTest, ADamagedIndexMetWhenItsPagesAreMovedIsSetAsideAtTheOpening) {
  ASSERT_TRUE(exec_file(index(), "PRAGMA journal_mode = DELETE; PRAGMA page_size = 4096; VACUUM;"
                                 " PRAGMA journal_mode = WAL;"));
  flip(index(), leaf_offset(index(), "search_messages", Leaf::Middle));
  const std::string damaged = bytes_of(index());
  auto opened = SqliteDatabase::open(state(), index());
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ((*opened)->index_status(), IndexDatabaseStatus::Rebuilt);
  EXPECT_TRUE((*opened)->index_replaced());
  EXPECT_FALSE((*opened)->index_page_size_error());
  const auto kept = damaged_files(dir.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ((*opened)->damaged_index_kept_as(), kept[0]);
  EXPECT_TRUE(bytes_of(dir.path() / kept[0]) == damaged);
  // Told like a damage an operation meets, once someone listens: it used to be told by nothing.
  std::vector<StructuredError> notices;
  (*opened)->on_notice([&notices](const StructuredError& notice) { notices.push_back(notice); });
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], index_damaged(kept[0]));
  EXPECT_EQ(query_store(**opened, "PRAGMA idx.page_size"), "65536");
  EXPECT_EQ(query_store(**opened, "SELECT count(*) FROM idx.sessions"), "0");
  EXPECT_EQ(query_store(**opened, "SELECT count(*) FROM favorites"), "2");
}

}  // namespace
}  // namespace vellumry::infrastructure::sqlite::testing
