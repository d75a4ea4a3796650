// The indexing pass's write groups seen from outside: what a crash leaves behind, and what the
// next scan makes of it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "application/agent_store_fixture.hpp"
#include "application/scanning/file_settling.hpp"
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

constexpr std::int64_t kSecond = 1000000000;

// The settled rule on made-up identities: a change before the clock's tick is settled, one in it
// is not; whole-second times need two seconds more.
TEST(FileSettlingTest, AFileIsSettledOnlyWhenChangedBeforeTheTickOrTwoSecondsBeforeOnWholeSeconds) {
  const std::int64_t tick = 1700000000 * kSecond + 500000000;
  struct Case {
    const char* name;
    std::int64_t modified_ns, changed_ns;
    bool settled;
  } const cases[] = {
      {"changed a nanosecond before the tick", tick - 5 * kSecond, tick - 1, true},
      {"changed in the tick", tick - 5 * kSecond, tick, false},
      {"changed after the tick", tick - 5 * kSecond, tick + 1, false},
      {"whole seconds, the second before the tick", 1699999990 * kSecond, 1700000000 * kSecond, false},
      {"whole seconds, a second and a half before", 1699999990 * kSecond, 1699999999 * kSecond, false},
      {"whole seconds, two and a half before", 1699999990 * kSecond, 1699999998 * kSecond, true},
      {"a whole-second change time beside a finer modification time", tick - 7, 1700000000 * kSecond, true},
  };
  for (const Case& c : cases) {
    contracts::FileIdentity identity;
    identity.modified_ns = c.modified_ns;
    identity.changed_ns = c.changed_ns;
    EXPECT_EQ(settled_at(identity, tick), c.settled) << c.name;
  }
}

std::int64_t change_time_ns(const std::filesystem::path& path) {
  struct stat metadata {};
  EXPECT_EQ(::stat(path.c_str(), &metadata), 0);
  return metadata.st_ctim.tv_sec * kSecond + metadata.st_ctim.tv_nsec;
}

std::size_t hits(infrastructure::sqlite::SqliteRepository& repository, const std::string& text) {
  auto page = repository.search(search::SearchQuery{text, 0, 10});
  EXPECT_TRUE(page) << text;
  return page ? page->items.size() : 0;
}

// On a file system of whole seconds a transcript rewritten at the same size, its modification
// time put back, in the second it was indexed keeps the identity it was indexed at: the index
// then holds words the file no longer has, under the revision of the file as it is. That state is
// made here by storing the earlier words under the revision the scan recorded. Indexed while not
// settled (its listing began in the tick of the rewrite), the file is read again by the next scan,
// which finds the new words; indexed settled, its identity stands for its content.
TEST(ScanSettledRevisionTest, AFileIndexedBeforeItSettledIsReadAgainByTheNextScan) {
  struct Case {
    const char* name;
    std::int64_t listing_after_change_ns;
    bool read_again;
  } const cases[] = {
      {"listing in the tick of the rewrite", 0, true},
      {"listing three seconds after the rewrite", 3 * kSecond, false},
  };
  const SessionId id =
      infrastructure::adapter_runtime::scoped_session_id("claude_code_jsonl", "product_native_id", {"c-one"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentStore store;
    store.populate();
    const std::filesystem::path file = store.claude("-home-dev-p1/c-one.jsonl");
    const std::string before = testing::read_file(file);
    const std::string earlier_words = "bound the reader", later_words = "bound the writer";
    std::string after = before;
    after.replace(after.find(earlier_words), earlier_words.size(), later_words);
    struct stat metadata {};
    ASSERT_EQ(::stat(file.c_str(), &metadata), 0);
    testing::write_file(file, after);
    const struct timespec times[2] = {metadata.st_mtim, metadata.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

    testing::TempDir data;
    auto repository = open_store(data.path());
    ASSERT_TRUE(repository);
    ScanHooks hooks;
    const std::int64_t listing = change_time_ns(file) + c.listing_after_change_ns;
    hooks.file_clock = [listing] { return listing; };
    EXPECT_EQ(scan_all(repository, store, hooks).status, ProcessingRunStatus::Succeeded);
    EXPECT_EQ(hits(*repository, later_words), 1u);

    // What a read before the rewrite would have left, under the revision recorded now.
    auto revision = repository->indexed_revision(id);
    ASSERT_TRUE(revision && revision->has_value());
    auto segments = repository->session_segments(id);
    ASSERT_TRUE(segments && !segments->empty());
    for (search::SearchSegment& segment : *segments) {
      if (const std::size_t at = segment.body.find(later_words); at != std::string::npos) {
        segment.body.replace(at, later_words.size(), earlier_words);
      }
    }
    auto session = repository->get_session(id);
    ASSERT_TRUE(session && session->has_value());
    ASSERT_TRUE(repository->replace_session_segments(**session, **revision, *segments));
    ASSERT_EQ(hits(*repository, earlier_words), 1u);

    std::atomic<int> reads = 0;
    ScanHooks later;
    later.file_clock = [listing] { return listing + 10 * kSecond; };
    later.after_parse = [&](const contracts::Session& parsed, const std::filesystem::path&) {
      if (parsed.session_id == id) ++reads;
    };
    EXPECT_EQ(scan_all(repository, store, later).status, ProcessingRunStatus::Succeeded);
    EXPECT_EQ(reads.load(), c.read_again ? 1 : 0);
    EXPECT_EQ(hits(*repository, later_words), c.read_again ? 1u : 0u);
    EXPECT_EQ(hits(*repository, earlier_words), c.read_again ? 0u : 1u);
    // Read settled, the file is not read again.
    reads = 0;
    EXPECT_EQ(scan_all(repository, store, later).status, ProcessingRunStatus::Succeeded);
    EXPECT_EQ(reads.load(), 0);
  }
}

}  // namespace
}  // namespace vellumry::application
