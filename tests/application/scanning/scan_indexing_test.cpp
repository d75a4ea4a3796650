// The indexing pass's write groups seen from outside: what a crash leaves behind, and what the
// next scan makes of it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "application/agent_store_fixture.hpp"
#include "application/scanning/source_scanning.hpp"
#include "infrastructure/adapter_runtime/identity.hpp"

namespace vellumry::application {
namespace {

using contracts::ProcessingRun;
using contracts::ProcessingRunStatus;
using contracts::SessionId;
using testing::AgentStore;

using testing::kAllSources;

std::vector<SessionId> populated_session_ids() {
  namespace runtime = infrastructure::adapter_runtime;
  return {runtime::scoped_session_id("antigravity_cli", "product_native_id", {"g-one"}),
          runtime::scoped_session_id("claude_code_jsonl", "product_native_id", {"c-one"}),
          runtime::scoped_session_id("claude_code_jsonl", "product_native_id", {"c-two"}),
          runtime::scoped_session_id("codex_cli", "product_native_id", {"x-one"}),
          runtime::scoped_session_id("codex_cli", "product_native_id", {"x-two"})};
}

std::shared_ptr<infrastructure::sqlite::SqliteRepository> open_store(const std::filesystem::path& dir) {
  auto database = infrastructure::sqlite::SqliteDatabase::open(dir / "state.sqlite3", dir / "index.sqlite3");
  if (!database) return nullptr;
  return std::make_shared<infrastructure::sqlite::SqliteRepository>(std::move(*database));
}

// Runs one scan of all sources to its end and answers the finished run.
ProcessingRun scan_all(const std::shared_ptr<infrastructure::sqlite::SqliteRepository>& repository,
                       const AgentStore& store, ScanHooks hooks) {
  auto manager = TaskManager::create(repository);
  auto run = spawn_source_scan(*manager, "scan-all-sources-task", repository, repository, store.roots,
                               {kAllSources.begin(), kAllSources.end()}, true, std::move(hooks));
  EXPECT_TRUE(run.has_value());
  manager->wait_for_idle();
  auto stored = repository->get_run(run->processing_run_id);
  EXPECT_TRUE(stored && stored->has_value());
  return **stored;
}

ScanHooks groups_of_two() {
  ScanHooks hooks;
  hooks.indexing.group_sessions = 2;
  hooks.indexing.group_age = std::chrono::hours(1);
  return hooks;
}

// A scan process that dies with a write group open loses that group alone: the groups committed
// before it stay indexed, the open group's revisions were never recorded, and the next scan
// parses exactly the sessions that are not indexed.
TEST(ScanWriteGroupTest, ACrashMidGroupLosesOnlyTheOpenGroupAndTheNextScanIndexesIt) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this test's folders
  AgentStore store;
  store.populate();
  testing::TempDir data;
  EXPECT_EXIT(
      {
        auto repository = open_store(data.path());
        if (!repository) _exit(1);
        ScanHooks hooks = groups_of_two();
        int seen = 0;
        // Sessions one and two are a committed group; the third is stored in the open group
        // when the fourth begins.
        hooks.before_session = [&seen](const contracts::Session&) {
          if (++seen == 4) _exit(7);
        };
        (void)scan_all(repository, store, hooks);
        _exit(0);
      },
      ::testing::ExitedWithCode(7), "");

  auto repository = open_store(data.path());
  ASSERT_TRUE(repository);
  std::size_t indexed = 0;
  for (const SessionId& id : populated_session_ids()) {
    auto session = repository->get_session(id);
    ASSERT_TRUE(session && session->has_value()) << "the catalogue was committed before the pass";
    auto revision = repository->indexed_revision(id);
    ASSERT_TRUE(revision);
    auto rows = repository->session_segments(id);
    ASSERT_TRUE(rows);
    EXPECT_EQ(revision->has_value(), !rows->empty()) << "rows and revision go together";
    if (revision->has_value()) ++indexed;
  }
  EXPECT_EQ(indexed, 2u);

  std::atomic<int> parses = 0;
  ScanHooks counting = groups_of_two();
  counting.after_parse = [&parses](const contracts::Session&, const std::filesystem::path&) { ++parses; };
  ProcessingRun run = scan_all(repository, store, counting);
  EXPECT_EQ(run.status, ProcessingRunStatus::Succeeded);
  EXPECT_EQ(parses.load(), 3);
  for (const SessionId& id : populated_session_ids()) {
    EXPECT_TRUE(repository->indexed_revision(id)->has_value());
  }
}

// A group is also committed once the text it stages reaches its bound, whatever its count: with a
// bound of one byte each session is a group of its own, and a crash as the fourth begins leaves
// the three before it indexed.
TEST(ScanWriteGroupTest, AGroupIsCommittedOnceItsStagedTextReachesItsBound) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this test's folders
  AgentStore store;
  store.populate();
  testing::TempDir data;
  EXPECT_EXIT(
      {
        auto repository = open_store(data.path());
        if (!repository) _exit(1);
        ScanHooks hooks;
        hooks.indexing.group_sessions = 1000;
        hooks.indexing.group_age = std::chrono::hours(1);
        hooks.indexing.group_bytes = 1;
        int seen = 0;
        hooks.before_session = [&seen](const contracts::Session&) {
          if (++seen == 4) _exit(7);
        };
        (void)scan_all(repository, store, hooks);
        _exit(0);
      },
      ::testing::ExitedWithCode(7), "");
  auto repository = open_store(data.path());
  ASSERT_TRUE(repository);
  std::size_t indexed = 0;
  for (const SessionId& id : populated_session_ids()) {
    auto revision = repository->indexed_revision(id);
    ASSERT_TRUE(revision);
    if (revision->has_value()) ++indexed;
  }
  EXPECT_EQ(indexed, 3u);
}

}  // namespace
}  // namespace vellumry::application
