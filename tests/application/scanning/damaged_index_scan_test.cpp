// A scan that meets a damaged index: its run ends failed with the error that names the file the
// damaged index was kept as, recorded in the new index, and the next scan fills that index. It
// used to end "failed" with storage.source_catalog_replace_failed at every scan, for ever.
#include <gtest/gtest.h>

#include "application/agent_store_fixture.hpp"
#include "infrastructure/sqlite/damage.hpp"

namespace vellumry::application {
namespace {

namespace fs = std::filesystem;
using contracts::ProcessingRun;
using contracts::ProcessingRunStatus;
using infrastructure::sqlite::SqliteDatabase;
using infrastructure::sqlite::SqliteRepository;
using testing::kAllSources;

struct Store {
  explicit Store(const fs::path& data)
      : database(*SqliteDatabase::open(data / "state.sqlite3", data / "index.sqlite3")),
        repository(std::make_shared<SqliteRepository>(database)),
        manager(TaskManager::create(repository)) {}

  ProcessingRun scan(const LocalSourceRoots& roots) {
    auto started = spawn_source_scan(*manager, "scan-all-sources-task", repository, repository, roots,
                                     {kAllSources.begin(), kAllSources.end()}, true);
    EXPECT_TRUE(started);
    manager->wait_for_idle();
    auto stored = repository->get_run(started->processing_run_id);
    EXPECT_TRUE(stored && stored->has_value()) << "the run's end is in the store";
    return stored && stored->has_value() ? std::move(**stored) : ProcessingRun{};
  }

  std::shared_ptr<SqliteDatabase> database;
  std::shared_ptr<SqliteRepository> repository;
  std::shared_ptr<TaskManager> manager;
};

TEST(DamagedIndexScan, TheRunThatMeetsItSaysWhereTheIndexWasKeptAndTheNextScanFillsANewOne) {
  testing::AgentStore home;
  home.populate();
  testing::TempDir data;
  const auto index = data.path() / "index.sqlite3";
  {
    Store store(data.path());
    ASSERT_EQ(store.scan(home.roots).status, ProcessingRunStatus::Succeeded);
    ASSERT_TRUE(store.repository->set_session_favorite(testing::claude_id("c-one"), true));
    ASSERT_TRUE(store.database->close());
  }
  namespace damage = infrastructure::sqlite::testing;
  damage::flip(index, damage::leaf_offset(index, "sessions", damage::Leaf::Middle));

  Store store(data.path());
  const ProcessingRun met = store.scan(home.roots);
  EXPECT_EQ(met.status, ProcessingRunStatus::Failed);
  ASSERT_FALSE(met.errors.empty());
  const contracts::StructuredError& error = met.errors.back();
  EXPECT_EQ(error.code, "storage.index_database_damaged");
  const auto kept = store.database->damaged_index_kept_as();
  ASSERT_TRUE(kept);
  EXPECT_TRUE(fs::exists(data.path() / *kept));
  EXPECT_EQ(error.details.dump(), "{\"kept_file\":\"" + *kept + "\"}");
  EXPECT_NE(error.message.find(*kept), std::string::npos);

  const ProcessingRun next = store.scan(home.roots);
  EXPECT_EQ(next.status, ProcessingRunStatus::Succeeded);
  auto page = store.repository->list_sessions({});
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->items.empty());
  auto favourites = store.repository->count_favorite_sessions();
  ASSERT_TRUE(favourites);
  EXPECT_EQ(*favourites, 1u) << "the favourite survived and finds its session again";
}

// One value the program wrote that no longer decodes (a session's observation ids, "[]" made
// "{]"): every scan failed with storage.session_read_failed, for good, the other sessions'
// changes were never indexed, and nothing was set aside or told. The scan that meets it sets the
// index aside and says so, once; the next scan fills a new index with every session.
TEST(DamagedIndexScan, AnUndecodableValueFailsOneScanAndTheNextFillsANewIndex) {
  testing::AgentStore home;
  home.populate();
  testing::TempDir data;
  const auto index = data.path() / "index.sqlite3";
  std::uint64_t listed = 0;
  {
    Store store(data.path());
    ASSERT_EQ(store.scan(home.roots).status, ProcessingRunStatus::Succeeded);
    auto page = store.repository->list_sessions({});
    ASSERT_TRUE(page);
    listed = page->total;
    ASSERT_GT(listed, 1u);
    ASSERT_TRUE(store.database->close());
  }
  ASSERT_TRUE(infrastructure::sqlite::testing::exec_file(
      index, "UPDATE sessions SET observation_ids_json = '{]' WHERE rowid = (SELECT min(rowid) FROM sessions)"));

  Store store(data.path());
  std::vector<std::string> told;
  store.database->on_notice([&told](const contracts::StructuredError& notice) { told.push_back(notice.code); });
  const ProcessingRun met = store.scan(home.roots);
  EXPECT_EQ(met.status, ProcessingRunStatus::Failed);
  ASSERT_FALSE(met.errors.empty());
  EXPECT_EQ(met.errors.back().code, "storage.index_database_damaged") << met.errors.back().to_string();
  EXPECT_EQ(told, std::vector<std::string>{"storage.index_database_damaged"});

  const ProcessingRun next = store.scan(home.roots);
  EXPECT_EQ(next.status, ProcessingRunStatus::Succeeded);
  auto page = store.repository->list_sessions({});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, listed);
  EXPECT_EQ(told.size(), 1u);
}

}  // namespace
}  // namespace vellumry::application
