// A data folder on a real disk that fills up. Injected store errors show what the code does
// with an error; a real full disk also shows where SQLite, its write-ahead log and the note
// file fail, and in what order.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <random>

#include "application/agent_store_fixture.hpp"
#include "application/core_application.hpp"
#include "application/scanning/run_failure_notes.hpp"
#include "application/scanning/small_disk.hpp"
#include "infrastructure/adapter_runtime/identity.hpp"

namespace vellumry::application {
namespace {

namespace fs = std::filesystem;
using contracts::ProcessingRun;
using contracts::ProcessingRunStatus;
using contracts::SessionId;
using contracts::StructuredError;
using testing::SmallDisk;

using testing::kAllSources;
using testing::claude_id;


// Text whose trigrams hardly repeat, so that its index takes about as much room as it does.
std::string varied_text(std::mt19937& random, std::size_t bytes) {
  std::uniform_int_distribution<int> letter('a', 'z');
  std::uniform_int_distribution<int> length(3, 9);
  std::string text;
  while (text.size() < bytes) {
    for (int i = length(random); i > 0; --i) text.push_back(static_cast<char>(letter(random)));
    text.push_back(' ');
  }
  return text;
}

std::vector<std::string> note_files(const fs::path& folder) {
  std::vector<std::string> notes;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(kRunFailureNotePrefix)) notes.push_back(name);
  }
  return notes;
}

std::string index_check(const fs::path& index, const char* sql) {
  sqlite3* db = nullptr;
  std::string answer = "cannot open";
  if (sqlite3_open_v2(index.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    answer = "cannot prepare";
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
      const int step = sqlite3_step(statement);
      answer = step == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))
               : step == SQLITE_DONE ? "done"
                                     : sqlite3_errmsg(db);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return answer;
}

// The note of a run's end is written when the disk is already full: the room it needs was set
// aside when the run began.
TEST(FullDiskTest, TheNoteOfAnUnrecordedEndIsWrittenOnAFullDisk) {
  SmallDisk disk("256k");
  if (disk.unavailable()) GTEST_SKIP() << *disk.unavailable();
  testing::OpenedStore store;  // elsewhere: here only the note meets the full disk
  ASSERT_TRUE(store.repository);
  ProcessingRun run;
  run.processing_run_id = contracts::ProcessingRunId("boundary-1-1-1");
  run.status = ProcessingRunStatus::Running;
  ASSERT_TRUE(store.repository->save_run(run));
  const RunFailureNotes notes(disk.path());
  const StructuredError full("storage.search_index_commit_failed", "storage",
                             contracts::ErrorCategory::Storage, "The local database operation failed", false);

  notes.reserve(run.processing_run_id);
  ASSERT_TRUE(disk.fill(disk.path() / "filler"));
  notes.leave(run.processing_run_id, full);

  ASSERT_EQ(note_files(disk.path()).size(), 1u) << "the note was lost to the full disk";
  notes.apply(*store.repository);
  auto recorded = store.repository->get_run(run.processing_run_id);
  ASSERT_TRUE(recorded && recorded->has_value());
  EXPECT_EQ((*recorded)->status, ProcessingRunStatus::Failed);
  ASSERT_FALSE((*recorded)->errors.empty());
  EXPECT_EQ((*recorded)->errors.back(), full);
  EXPECT_TRUE(note_files(disk.path()).empty());

  // A reservation that was never written (the process died) is no error of its run.
  notes.reserve(run.processing_run_id);
  fs::remove(disk.path() / "filler");
  notes.reserve(contracts::ProcessingRunId("boundary-1-1-2"));
  notes.apply(*store.repository);
  EXPECT_TRUE(note_files(disk.path()).empty());
  notes.discard(run.processing_run_id);
}

struct DiskCase {
  std::string name;
  std::string size;
  // Fill the disk before the scan (-1), before its n-th session (n >= 0), or never.
  std::optional<int> fill_at;
};

// A scan whose data folder runs out of room ends "failed" with the storage error, recorded in
// the store or, when the store can no longer write, in the note that the next start records;
// never "running" with nothing said, nor "stopped when the application exited" after a
// restart. What was indexed before stays indexed and the index stays whole.
TEST(FullDiskTest, AScanThatRunsOutOfRoomEndsFailedWithTheStorageErrorAcrossARestart) {
  const std::vector<DiskCase> cases{
      {"the index outgrows a small disk", "6m", std::nullopt},
      {"the index outgrows a larger disk", "10m", std::nullopt},
      {"another program fills the disk during the scan", "32m", 5},
      {"the disk is full when the scan starts", "32m", -1},
  };
  for (const DiskCase& c : cases) {
    SCOPED_TRACE(c.name);
    SmallDisk disk(c.size);
    if (disk.unavailable()) GTEST_SKIP() << *disk.unavailable();
    const fs::path data = disk.path() / "data";
    fs::create_directories(data);
    testing::AgentStore home;
    testing::write_file(home.claude("-home-dev-p1/c-before.jsonl"),
                        testing::claude_transcript("c-before", "earlier question kept", "earlier answer"));
    const SessionId before = claude_id("c-before");

    std::optional<ProcessingRun> answered;
    std::optional<StructuredError> refused;
    {
      auto database = infrastructure::sqlite::SqliteDatabase::open(data / "state.sqlite3",
                                                                   data / "index.sqlite3");
      ASSERT_TRUE(database) << database.error().to_string();
      auto repository = std::make_shared<infrastructure::sqlite::SqliteRepository>(std::move(*database));
      auto manager = TaskManager::create(repository);
      manager->set_failure_notes(RunFailureNotes(data));
      auto scan = [&](ScanHooks hooks) {
        hooks.indexing.group_age = std::chrono::hours(1);  // groups by count alone
        return spawn_source_scan(*manager, "scan-all-sources-task", repository, repository,
                                 home.roots, {kAllSources.begin(), kAllSources.end()}, true, std::move(hooks));
      };
      auto first = scan({});
      ASSERT_TRUE(first);
      manager->wait_for_idle();
      ASSERT_EQ((*manager->read_run(first->processing_run_id))->status, ProcessingRunStatus::Succeeded);

      // The home grows past what the disk can index.
      std::mt19937 random(7);
      for (int i = 0; i < 120; ++i) {
        const std::string id = "c-big-" + std::to_string(i);
        testing::write_file(home.claude("-home-dev-p2/" + id + ".jsonl"),
                            testing::claude_transcript(id, varied_text(random, 24 * 1024),
                                                       varied_text(random, 24 * 1024)));
      }
      ScanHooks hooks;
      int sessions = 0;
      if (c.fill_at && *c.fill_at >= 0) {
        hooks.before_session = [&](const contracts::Session&) {
          if (sessions++ == *c.fill_at) disk.fill(disk.path() / "filler");
        };
      }
      if (c.fill_at == -1) disk.fill(disk.path() / "filler");
      auto second = scan(std::move(hooks));
      manager->wait_for_idle();
      if (second) {
        auto read = manager->read_run(second->processing_run_id);
        ASSERT_TRUE(read && read->has_value());
        answered = **read;
        EXPECT_EQ(answered->status, ProcessingRunStatus::Failed);
        ASSERT_FALSE(answered->errors.empty());
        EXPECT_TRUE(answered->errors.back().code.starts_with("storage.")) << answered->errors.back().code;
        EXPECT_TRUE(contracts::is_disk_full(answered->errors.back())) << answered->errors.back().to_string();
        // Not "running" without a word: either the store has the end, or the note does.
        auto stored = repository->get_run(second->processing_run_id);
        if (stored && stored->has_value() && contracts::is_active((*stored)->status)) {
          EXPECT_EQ(note_files(data).size(), 1u) << "the end is neither stored nor noted";
        }
      } else {
        refused = second.error();
        EXPECT_TRUE(refused->code.starts_with("storage.")) << refused->code;
        EXPECT_TRUE(contracts::is_disk_full(*refused)) << refused->to_string();
      }
    }

    // The next start, with room made.
    fs::remove(disk.path() / "filler");
    ASSERT_TRUE(disk.resize("128m"));
    auto database = infrastructure::sqlite::SqliteDatabase::open(data / "state.sqlite3",
                                                                 data / "index.sqlite3");
    ASSERT_TRUE(database) << database.error().to_string();
    auto repository = std::make_shared<infrastructure::sqlite::SqliteRepository>(std::move(*database));
    RunFailureNotes(data).apply(*repository);
    CoreApplication core(repository, repository, repository, repository, repository, home.roots);
    EXPECT_TRUE(note_files(data).empty());
    if (answered) {
      auto stored = repository->get_run(answered->processing_run_id);
      ASSERT_TRUE(stored && stored->has_value());
      EXPECT_EQ((*stored)->status, ProcessingRunStatus::Failed);
      ASSERT_FALSE((*stored)->errors.empty());
      EXPECT_EQ((*stored)->errors.back().code, answered->errors.back().code);
      for (const StructuredError& error : (*stored)->errors) {
        EXPECT_NE(error.code, "application.task_interrupted");
      }
    }
    auto active = repository->list_incomplete_runs();
    ASSERT_TRUE(active);
    EXPECT_TRUE(active->empty());

    EXPECT_EQ(index_check(data / "index.sqlite3", "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(index_check(data / "index.sqlite3",
                          "INSERT INTO search_messages_fts(search_messages_fts) VALUES('integrity-check')"),
              "done");
    EXPECT_TRUE(repository->indexed_revision(before)->has_value());
    auto hits = repository->search(search::SearchQuery{"earlier question kept"});
    ASSERT_TRUE(hits);
    EXPECT_EQ(hits->items.size(), 1u);
  }
}

}  // namespace
}  // namespace vellumry::application
