// The facade's batch-export side: starting a batch over the facade's own repositories and roots,
// copies sharing one task table, and batch exports counting as long-running work.
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "application/agent_store_fixture.hpp"
#include "application/core_application.hpp"
#include "application/fake_run_repository.hpp"

namespace vellumry::application {
namespace {

using testing::AgentStore;
using testing::OpenedStore;

// Keeps every started thread body until the test runs it.
struct HeldThreads {
  std::vector<std::function<void()>> pending;
  ThreadStarter starter() {
    // The starter captures this, so the HeldThreads must outlive every facade using it. It reports
    // success at once although nothing runs yet, which is what keeps a task queued.
    return [this](const std::string&, std::function<void()> work) -> Result<void> {
      pending.push_back(std::move(work));
      return {};
    };
  }
  void run_all() {
    // The queue is moved out before the loop, so a body that starts more work adds to a fresh list
    // instead of the one being walked. Such work waits for the next run_all().
    auto work = std::move(pending);
    pending.clear();
    for (auto& body : work) std::thread(std::move(body)).join();
  }
};

// Scans and exports get separate held queues, so a test can finish the scan and still keep the
// export waiting. Each test's facade is a local and goes before these members, which its starters
// point into.
class CoreApplicationBatchTest : public ::testing::Test {
 protected:
  AgentStore store;
  OpenedStore opened;
  HeldThreads scan_threads;
  HeldThreads export_threads;
  testing::TempDir output;

  void SetUp() override {
    ASSERT_TRUE(opened.repository);
    store.populate();
  }

  CoreApplication make() {
    BatchExportServices services = BatchExportServices::standard();
    services.start_thread = export_threads.starter();
    return CoreApplication(opened.repository, opened.repository, opened.repository,
                           opened.repository, opened.repository, store.roots,
                           scan_threads.starter(), std::move(services));
  }

  // Indexes the fixture's five sessions.
  void scan(CoreApplication& core) {
    // The scan is only queued by this call; running the held body is what fills the index. The
    // last check makes sure no scan is left to count as active work in the export tests.
    ASSERT_TRUE(core.scan_all_sources().has_value());
    scan_threads.run_all();
    ASSERT_FALSE(core.has_active_long_running_tasks());
  }

  BatchExportRequest request(std::string directory) {
    BatchExportRequest request;
    request.output_directory = std::move(directory);
    return request;
  }
};

TEST_F(CoreApplicationBatchTest, BatchExportRunsOverTheFacadesStoreAndCountsAsActiveUntilDone) {
  CoreApplication core = make();
  scan(core);
  CoreApplication copy = core;

  auto task = core.start_authorized_batch_export(request(output.path().string()));
  ASSERT_TRUE(task.has_value()) << task.error().to_string();
  EXPECT_EQ(task->status, BatchExportStatus::Queued);
  // Two Claude Code, two Codex and one AntiGravity session make five; the fixture's notes.json is
  // not a rollout and adds none.
  EXPECT_EQ(task->total_files, 5u);
  EXPECT_EQ(task->output_directory, output.path().string());

  // Copies share the one task table; a queued export is long-running work for both.
  ASSERT_TRUE(copy.batch_exports()->get(task->task_id).has_value());
  EXPECT_TRUE(copy.has_active_long_running_tasks());
  EXPECT_TRUE(core.has_active_long_running_tasks());

  // The export body runs and is joined here, so the reads below see its final state without
  // waiting.
  export_threads.run_all();
  auto done = core.batch_exports()->get(task->task_id);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->status, BatchExportStatus::Succeeded);
  EXPECT_EQ(done->succeeded, 5u);
  EXPECT_FALSE(core.has_active_long_running_tasks());
  EXPECT_FALSE(copy.has_active_long_running_tasks());
}

TEST_F(CoreApplicationBatchTest, TheManagersRefusalsComeBackUnchanged) {
  CoreApplication core = make();
  scan(core);

  auto relative = core.start_authorized_batch_export(request("relative/folder"));
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().code, "application.batch_export_directory_invalid");
  // A refused request leaves no task behind in the list.
  EXPECT_TRUE(core.batch_exports()->list().empty());

  // The first export's body is still held, so it is unfinished when the second request arrives,
  // and that is what gets the second refused.
  ASSERT_TRUE(core.start_authorized_batch_export(request(output.path().string())).has_value());
  auto second = core.start_authorized_batch_export(request(output.path().string()));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code, "application.batch_export_already_running");
  export_threads.run_all();
}

TEST_F(CoreApplicationBatchTest, ACancelledExportNoLongerCountsOnceItHasEnded) {
  CoreApplication core = make();
  scan(core);
  auto task = core.start_authorized_batch_export(request(output.path().string()));
  ASSERT_TRUE(task.has_value());
  // The worker has not begun when the cancel arrives; its body must still run before the task
  // reaches Cancelled.
  ASSERT_TRUE(core.batch_exports()->cancel(task->task_id));
  // Cancelling is still active work until the worker has stopped.
  EXPECT_TRUE(core.has_active_long_running_tasks());
  export_threads.run_all();
  EXPECT_EQ(core.batch_exports()->get(task->task_id)->status, BatchExportStatus::Cancelled);
  EXPECT_FALSE(core.has_active_long_running_tasks());
}

TEST(CoreApplicationBatchStoreTest, AnUnreadableRunListCountsAsActiveWithoutAnyExport) {
  auto runs = std::make_shared<testing::FakeRunRepository>();
  OpenedStore opened;
  ASSERT_TRUE(opened.repository);
  CoreApplication core(runs, opened.repository, opened.repository, opened.repository,
                       opened.repository, LocalSourceRoots::under_home(opened.data.path()));
  // With a run list that answers and no exports the facade is idle, so the true at the end can
  // only come from the listing error.
  EXPECT_FALSE(core.has_active_long_running_tasks());
  runs->fail_list = contracts::StructuredError("storage.processing_run_list_failed", "storage",
                                               contracts::ErrorCategory::Storage,
                                               "The local database operation failed", false);
  // The export table is empty, which rules it out as the source of the active answer.
  EXPECT_TRUE(core.batch_exports()->list().empty());
  EXPECT_TRUE(core.has_active_long_running_tasks());
}

}  // namespace
}  // namespace vellumry::application
