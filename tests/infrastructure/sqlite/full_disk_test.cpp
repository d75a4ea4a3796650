// The store on a real disk that is full: each operation that cannot write keeps its own code and
// says that the disk is full, for the state database and the index alike, and works again once
// there is room.
#include <functional>

#include "application/scanning/small_disk.hpp"
#include "store_fixture.hpp"

namespace vellumry::infrastructure::sqlite::testing {
namespace {

using domain::contracts::MessageRole;
using domain::contracts::Session;
using domain::contracts::SessionId;
using domain::contracts::SourceProduct;
using search_records::SearchSegment;

// Writes large enough that no room left over at the end of a file can take them.
const std::string kLarge(256 * 1024, 'w');

Session session(const std::string& id, std::string title = "Title") {
  Session s;
  s.session_id = SessionId(id);
  s.source_product = SourceProduct::codex();
  s.title = std::move(title);
  return s;
}

struct FullDiskCase {
  std::string name;
  std::function<Result<void>(SqliteRepository&)> write;
  std::string code;
};

TEST(StoreOnAFullDisk, EveryWriteSaysTheDiskIsFullUnderItsOwnCode) {
  application::testing::SmallDisk disk("8m");
  if (disk.unavailable()) GTEST_SKIP() << *disk.unavailable();
  auto opened = SqliteDatabase::open(disk.path() / "state.sqlite3", disk.path() / "index.sqlite3");
  ASSERT_TRUE(opened) << opened.error().to_string();
  SqliteRepository repository(*opened);
  ASSERT_TRUE(repository.save_session(session("session:stored")));
  // Only a session the index holds can be marked.
  ASSERT_TRUE(repository.save_session(session("session:" + kLarge)));

  const std::vector<FullDiskCase> cases{
      {"a favourite, in the state database",
       [](SqliteRepository& store) { return store.set_session_favorite(SessionId("session:" + kLarge), true); },
       "storage.session_favorite_failed"},
      {"preferences, in the state database",
       [](SqliteRepository& store) {
         repo::UiPreferences preferences;
         preferences.display_fields = {kLarge};
         return store.save_ui_preferences(preferences);
       },
       "storage.ui_preferences_save_failed"},
      {"a session, in the index",
       [](SqliteRepository& store) { return store.save_session(session("session:large", kLarge)); },
       "storage.session_save_failed"},
      {"segments, in the index",
       [](SqliteRepository& store) {
         const std::vector<SearchSegment> segments{{"m1", 1, MessageRole::User, kLarge, std::nullopt, std::nullopt}};
         return store.replace_session_segments(session("session:stored"), "revision", segments);
       },
       "storage.search_index_commit_failed"},
      {"a write group's commit, in the index",
       [](SqliteRepository& store) -> Result<void> {
         if (auto begun = store.begin_write_group(); !begun) return begun;
         const std::vector<SearchSegment> segments{{"m1", 1, MessageRole::User, kLarge, std::nullopt, std::nullopt}};
         if (auto staged = store.replace_session_segments(session("session:stored"), "revision", segments);
             !staged) {
           (void)store.end_write_group();
           return staged;
         }
         return store.end_write_group();
       },
       "storage.search_index_commit_failed"},
  };

  ASSERT_TRUE(disk.fill(disk.path() / "filler"));
  for (const FullDiskCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto written = c.write(repository);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, c.code);
    EXPECT_EQ(written.error().message, domain::contracts::kDiskFullMessage);
    EXPECT_TRUE(domain::contracts::is_disk_full(written.error())) << written.error().details.dump();
    EXPECT_EQ(written.error().component, "storage");
  }

  // Another failure is not taken for a full disk.
  auto missing = repository.save_checkpoint(
      {domain::contracts::ProcessingRunId("run:none"), "k", domain::contracts::JsonValue::object(), 1, 1});
  ASSERT_FALSE(missing);
  EXPECT_FALSE(domain::contracts::is_disk_full(missing.error()));

  fs::remove(disk.path() / "filler");
  for (const FullDiskCase& c : cases) {
    SCOPED_TRACE(c.name + ", with room");
    auto written = c.write(repository);
    EXPECT_TRUE(written) << written.error().to_string();
  }
}

}  // namespace
}  // namespace vellumry::infrastructure::sqlite::testing
