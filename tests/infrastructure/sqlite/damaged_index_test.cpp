// An index that SQLite finds damaged (64 bits flipped in one of its pages) is set aside when an
// operation meets the damage: the damaged file is kept beside a new index, the operation says
// so and names the kept file, and everything after works on the new index, which the next scan
// fills. The state database, with the favourites, is never touched, and a damage of its own is
// never taken for the index's.
#include <array>
#include <functional>
#include <random>

#include "damage.hpp"
#include "store_fixture.hpp"

namespace vellumry::infrastructure::sqlite::testing {
namespace {

using domain::contracts::MessageRole;
using domain::contracts::ProcessingRun;
using domain::contracts::ProcessingRunId;
using domain::contracts::ProcessingRunStatus;
using domain::contracts::Session;
using domain::contracts::SessionId;
using domain::contracts::SourceLocationId;
using domain::contracts::SourceProduct;
using search_records::SearchSegment;

constexpr std::array kWords{"parser", "scanner", "index",  "session", "transcript", "favourite", "export",
                            "markdown", "thread", "worker", "checkpoint", "cancel", "migration", "schema",
                            "trigram", "tokenizer", "会话", "索引", "数据库", "测试", "扫描", "搜索", "导出"};
constexpr int kSessions = 400;

repo::SourceLocation codex_location() {
  return {SourceLocationId("loc:codex"), SourceProduct::codex(), repo::SourceLocationKind::InstalledApplication,
          "Codex"};
}

std::vector<Session> catalogue(int sessions) {
  std::vector<Session> listed;
  for (int i = 1; i <= sessions; ++i) {
    Session s;
    s.session_id = SessionId("session:" + std::to_string(i));
    s.source_product = SourceProduct::codex();
    s.title = "title " + std::to_string(i);
    s.working_directory = "/home/dev/p" + std::to_string(i % 9);
    s.updated_at = 1000 + static_cast<std::uint64_t>(i);
    listed.push_back(std::move(s));
  }
  return listed;
}

// What a scan leaves: a catalogue, each session's messages, a run; and favourites.
void fill_like_a_scan(SqliteRepository& repository, SqliteDatabase& database) {
  std::mt19937 random(11);
  std::uniform_int_distribution<std::size_t> word(0, kWords.size() - 1);
  std::uniform_int_distribution<int> length(5, 120);
  const std::vector<Session> sessions = catalogue(kSessions);
  // A favourite of a session that has since left the index: favourites outlive it.
  std::vector<Session> with_gone = sessions;
  with_gone.push_back(sessions.front());
  with_gone.back().session_id = SessionId("session:gone");
  ASSERT_TRUE(repository.replace_source_catalog(codex_location(), {}, with_gone, {}));
  ASSERT_TRUE(repository.set_session_favorite(SessionId("session:gone"), true));
  ASSERT_TRUE(repository.replace_source_catalog(codex_location(), {}, sessions, {}));
  for (const Session& s : sessions) {
    std::vector<SearchSegment> segments;
    for (int m = 0; m < 12; ++m) {
      std::string body;
      for (int w = length(random); w > 0; --w) body += std::string(kWords[word(random)]) + " ";
      segments.push_back({"m" + std::to_string(m), static_cast<std::uint64_t>(m),
                          m % 2 == 0 ? MessageRole::User : MessageRole::Assistant, body, std::nullopt, std::nullopt});
    }
    ASSERT_TRUE(repository.replace_session_segments(s, "rev", segments));
  }
  ProcessingRun run;
  run.processing_run_id = ProcessingRunId("run:under-way");
  run.status = ProcessingRunStatus::Running;
  ASSERT_TRUE(repository.save_run(run));
  ASSERT_TRUE(repository.set_session_favorite(SessionId("session:3"), true));
  ASSERT_TRUE(database.close());
}

std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> damaged_files(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("index.sqlite3.damaged-")) names.push_back(name);
  }
  return names;
}

struct DamageCase {
  std::string name;
  std::string damaged_tree;  // the table or index one of whose pages is flipped
  Leaf leaf;
  // What meets the damage; a failure is what it answers.
  std::function<Result<void>(SqliteRepository&)> operation;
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
  flip(index, leaf_offset(index, c.damaged_tree, c.leaf));
  const std::string damaged = bytes_of(index);
  {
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
  SqliteRepository repository(*opened);

  auto met = c.operation(repository);
  ASSERT_FALSE(met) << "the operation did not meet the damage";
  EXPECT_EQ(met.error().code, "storage.index_database_damaged");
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
  ASSERT_TRUE(run && run->has_value());
  EXPECT_EQ((*run)->status, ProcessingRunStatus::Running);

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
                   }}),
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

// A damage in the state database is not the index's: nothing is set aside, the operation
// fails as it did, and the index stays where it is.
TEST_F(DamagedIndexTest, ADamagedStateDatabaseIsNeverTakenForTheIndex) {
  flip(state(), leaf_offset(state(), "favorites", Leaf::Middle));
  const std::string index_bytes = bytes_of(index());
  auto opened = SqliteDatabase::open(state(), index());
  ASSERT_TRUE(opened) << opened.error().to_string();
  SqliteRepository repository(*opened);
  auto favourites = repository.list_sessions({.favorite_only = true});
  ASSERT_FALSE(favourites);
  EXPECT_EQ(favourites.error().code, "storage.session_list_failed");
  EXPECT_TRUE(damaged_files(dir.path()).empty());
  EXPECT_FALSE((*opened)->index_replaced());
  EXPECT_EQ(query_store(**opened, "SELECT count(*) FROM idx.sessions"), std::to_string(kSessions));
  ASSERT_TRUE((*opened)->close());
  EXPECT_TRUE(bytes_of(index()) == index_bytes);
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
  EXPECT_EQ(query_store(**opened, "PRAGMA idx.page_size"), "65536");
  EXPECT_EQ(query_store(**opened, "SELECT count(*) FROM idx.sessions"), "0");
  EXPECT_EQ(query_store(**opened, "SELECT count(*) FROM favorites"), "2");
}

}  // namespace
}  // namespace vellumry::infrastructure::sqlite::testing
