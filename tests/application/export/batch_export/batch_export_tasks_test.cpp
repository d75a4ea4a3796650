/*
 * Drives the task manager from outside: which requests it refuses, how many tasks may be active,
 * how ids are numbered and what the list and lookups return. With the default fake services a
 * batch has already ended when start returns, so those tests read the result at once. Passing
 * false puts the work on a real thread, and the test must then wait for the final state. A test
 * that needs a batch held midway blocks it inside the export hook.
 */
#include <pthread.h>

#include <latch>

#include "batch_export_fixture.hpp"

namespace vellumry::application::testing {
namespace {

using infrastructure::sqlite::testing::write_file;

// Parses the digits after the last dash, so "export-12-3" gives 3. An id without digits there
// makes std::stoull throw.
std::uint64_t sequence_of(const std::string& task_id) {
  return std::stoull(task_id.substr(task_id.rfind('-') + 1));
}

TEST_F(BatchExportTest, TheOutputFolderMustBeAnExistingAbsoluteDirectory) {
  write_file(dir.path() / "file", "x");
  fs::create_directory_symlink(output, dir.path() / "link");
  auto manager = BatchExportManager::create(fake_services());
  // In order: empty, relative, a regular file and a path that does not exist. The symlink made
  // above is accepted because it leads to a directory, and the task keeps the path as it was given
  // instead of the resolved one.
  const std::vector<std::string> refused{"", "out", (dir.path() / "file").string(),
                                         (dir.path() / "missing").string()};
  for (const auto& folder : refused) {
    SCOPED_TRACE(folder);
    auto req = request();
    req.output_directory = folder;
    auto started = start(*manager, req);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().code, "application.batch_export_directory_invalid");
    EXPECT_EQ(started.error().category, contracts::ErrorCategory::InvalidInput);
  }
  EXPECT_TRUE(manager->list().empty());
  auto req = request();
  req.output_directory = (dir.path() / "link").string();
  auto linked = start(*manager, req);
  ASSERT_TRUE(linked) << linked.error().code;
  EXPECT_EQ(linked->output_directory, req.output_directory);
  EXPECT_EQ(sequence_of(linked->task_id), 1u);  // refusals before matching take no number
}

TEST_F(BatchExportTest, AnEmptyBatchSucceedsAtOnceWithNoCounts) {
  auto manager = BatchExportManager::create(fake_services());
  auto started = start(*manager, request());
  ASSERT_TRUE(started);
  EXPECT_EQ(started->total_files, 0u);
  auto task = manager->get(started->task_id);
  EXPECT_EQ(task->status, BatchExportStatus::Succeeded);
  EXPECT_EQ(task->completed_files, 0u);
  EXPECT_TRUE(task->errors.empty());
}

TEST_F(BatchExportTest, OneTaskAtATimeOnItsNamedThread) {
  add_session(make_session("s-1", "one", "codex", 1, 100));
  // The first latch tells the test that the worker is inside an export, and the second keeps it
  // there. The names are written before count_down and read after wait, which orders the two
  // threads without a lock.
  std::latch entered(1);
  std::latch release(1);
  std::string thread_name;
  std::string full_name;
  on_export = [&](const std::string&) {
    char name[32] = {};
    // Linux keeps at most 15 characters of a thread name, so the 17 of "batch-export-task" come
    // back as "batch-export-ta". The full name has to come from current_task_thread_name.
    pthread_getname_np(pthread_self(), name, sizeof name);
    thread_name = name;
    full_name = current_task_thread_name();
    entered.count_down();
    release.wait();
  };
  auto manager = BatchExportManager::create(fake_services(false));
  auto first = start(*manager, request());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, BatchExportStatus::Queued);
  entered.wait();
  EXPECT_EQ(manager->get(first->task_id)->status, BatchExportStatus::Running);
  EXPECT_EQ(thread_name, "batch-export-ta");
  EXPECT_EQ(full_name, "batch-export-task");

  auto refused = start(*manager, request());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "application.batch_export_already_running");
  EXPECT_TRUE(manager->cancel(first->task_id));
  auto again = start(*manager, request());  // cancelling still counts as active
  ASSERT_FALSE(again);

  // The cancel is already registered when the export is let go, so the worker finds it before
  // writing and the folder stays empty.
  release.count_down();
  auto final_task = wait_final(*manager, first->task_id);
  EXPECT_EQ(final_task.status, BatchExportStatus::Cancelled);
  EXPECT_EQ(final_task.completed_files, 0u);
  EXPECT_TRUE(folder_names(output).empty());

  // A latch can't be counted below zero, so the hook must be gone before another export runs.
  on_export = nullptr;
  auto next = start(*manager, request());
  ASSERT_TRUE(next) << next.error().code;
  EXPECT_EQ(sequence_of(next->task_id), sequence_of(first->task_id) + 3);  // two refusals between
  wait_final(*manager, next->task_id);
  EXPECT_TRUE(manager->wait_for_idle_for(std::chrono::seconds(5)));
}

TEST_F(BatchExportTest, ARefusedThreadRemovesTheTask) {
  BatchExportServices services = fake_services();
  // Stands in for a system that can't give a thread. The manager reports its own code and message
  // instead of the "x" error, and takes back the task it had registered.
  services.start_thread = [](const std::string&, std::function<void()>) -> contracts::Result<void> {
    return std::unexpected(contracts::StructuredError("x", "x", contracts::ErrorCategory::Internal, "x", false));
  };
  auto manager = BatchExportManager::create(services);
  auto started = start(*manager, request());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code, "application.batch_export_thread_failed");
  EXPECT_EQ(started.error().message, "The batch export task could not start");
  EXPECT_TRUE(manager->list().empty());
  // A zero timeout allows no waiting, so the manager must already be idle when start returns the
  // refusal.
  EXPECT_TRUE(manager->wait_for_idle_for(std::chrono::milliseconds(0)));
}

TEST_F(BatchExportTest, ListIsNewestFirstByTextAndUnknownIdsChangeNothing) {
  auto manager = BatchExportManager::create(fake_services());
  EXPECT_TRUE(manager->list().empty());
  std::vector<std::string> ids;
  // Ten is the first count where text order and number order part: with the same middle number,
  // "-9" sorts above "-10". Each start is accepted because the empty batch before it has already
  // ended.
  for (int i = 0; i < 10; ++i) {
    auto started = start(*manager, request());
    ASSERT_TRUE(started);
    ids.push_back(started->task_id);
  }
  auto listed = manager->list();
  ASSERT_EQ(listed.size(), 10u);
  for (std::size_t i = 1; i < listed.size(); ++i) EXPECT_GT(listed[i - 1].task_id, listed[i].task_id);
  EXPECT_FALSE(manager->get("export-0-1"));
  EXPECT_FALSE(manager->cancel("export-0-1"));
  EXPECT_FALSE(manager->cancel(ids[0]));  // final
  EXPECT_EQ(manager->get(ids[0])->status, BatchExportStatus::Succeeded);
  // Neither call may create an entry for an id it does not find, so the list still holds ten.
  manager->update("export-0-1", [](BatchExportTask& task) { task.failed = 9; });
  manager->finish_cancelled("export-0-1");
  EXPECT_EQ(manager->list().size(), 10u);
}

}  // namespace
}  // namespace vellumry::application::testing
