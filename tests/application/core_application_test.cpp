/*
 * Exercises the facade's run handling with task threads held back, so a test can look at a run
 * while it is queued and then let it finish. Outcomes are mostly read back from a real store, and
 * copies of the facade show what state they share. Scans depend on a marker file in the store's
 * data folder, which a requested scan writes and the start-up scan only looks for. The last test
 * swaps in a fake run repository to make listing fail.
 */
#include "application/core_application.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "application/agent_store_fixture.hpp"
#include "application/fake_run_repository.hpp"

namespace vellumry::application {
namespace {

using contracts::ProcessingRun;
using contracts::ProcessingRunStatus;
using testing::AgentStore;
using testing::OpenedStore;

// Holds every task's thread until the test lets it run.
struct HeldThreads {
  std::vector<std::function<void()>> pending;
  ThreadStarter starter() {
    // Returns success without starting anything, so the facade treats the run as started while
    // pending grows by one. Tests read the size of pending as the number of tasks started.
    return [this](const std::string&, std::function<void()> work) -> Result<void> {
      pending.push_back(std::move(work));
      return {};
    };
  }
  void run_all() {
    // Bodies run one after another, each joined before the next. The vector is walked in place, so
    // a body must not start another task through this starter: the push_back could invalidate the
    // loop. Clearing afterwards keeps the moved-from bodies from being run again.
    for (auto& work : pending) std::thread(std::move(work)).join();
    pending.clear();
  }
};

class CoreApplicationTest : public ::testing::Test {
 protected:
  AgentStore store;
  OpenedStore opened;
  HeldThreads threads;

  void SetUp() override {
    ASSERT_TRUE(opened.repository);
    store.populate();
  }
  CoreApplication make() {
    CoreApplication core(opened.repository, opened.repository, opened.repository, opened.repository,
                         opened.repository, store.roots, threads.starter());
    // The marker lives in the store's own data folder, apart from the agents' folders under the
    // temporary home.
    core.set_scan_authorization(ScanAuthorization{opened.data.path() / "scan-authorized"});
    return core;
  }
  // Reads the run by id from the store, since a ProcessingRun returned earlier is a snapshot and
  // still shows the status it had then.
  ProcessingRun stored(const ProcessingRun& run) {
    return opened.repository->get_run(run.processing_run_id).value().value();
  }
};

// Both runs are saved before make(), because building the facade is what closes leftovers. The
// unfinished one must become Failed, the finished one must stay as it was.
TEST_F(CoreApplicationTest, StartClosesRunsAnEarlierProcessLeftUnfinished) {
  ProcessingRun left;
  left.processing_run_id = contracts::ProcessingRunId("boundary-1-1-1");
  left.status = ProcessingRunStatus::Running;
  left.started_at = 1700000000000;
  // An error already on the run shows that closing appends: it stays at index 0 and the
  // interruption lands at index 1.
  left.errors.push_back(contracts::StructuredError("x.earlier", "test", contracts::ErrorCategory::Io, "e", false));
  ASSERT_TRUE(opened.repository->save_run(left).has_value());
  ProcessingRun done = left;
  // A different id makes this a second stored run beside the first.
  done.processing_run_id = contracts::ProcessingRunId("boundary-1-1-2");
  done.status = ProcessingRunStatus::Succeeded;
  ASSERT_TRUE(opened.repository->save_run(done).has_value());

  CoreApplication core = make();

  ProcessingRun closed = stored(left);
  EXPECT_EQ(closed.status, ProcessingRunStatus::Failed);
  EXPECT_TRUE(closed.finished_at.has_value());
  EXPECT_EQ(closed.started_at, 1700000000000u);
  ASSERT_EQ(closed.errors.size(), 2u);
  EXPECT_EQ(closed.errors[0].code, "x.earlier");
  EXPECT_EQ(closed.errors[1].code, "application.task_interrupted");
  EXPECT_EQ(closed.errors[1].message, "The previous scan stopped when the application exited");
  EXPECT_TRUE(closed.errors[1].retryable);
  EXPECT_EQ(stored(done).status, ProcessingRunStatus::Succeeded);
  EXPECT_FALSE(core.has_active_long_running_tasks());
}

TEST_F(CoreApplicationTest, OneScanAtATimeAndTheMarkerFirst) {
  CoreApplication core = make();
  const auto marker = opened.data.path() / "scan-authorized";
  EXPECT_FALSE(std::filesystem::exists(marker));

  auto all = core.scan_all_sources();
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_EQ(all->status, ProcessingRunStatus::Queued);
  // One input for each of the three products a scan can cover.
  EXPECT_EQ(all->inputs.size(), 3u);

  // Removing the marker shows whether the next scan request writes it again even though it starts
  // nothing.
  std::filesystem::remove(marker);
  CoreApplication copy = core;  // copies share the slot and the manager
  auto codex = copy.scan_codex();
  ASSERT_TRUE(codex.has_value());
  EXPECT_EQ(codex->processing_run_id, all->processing_run_id) << "the active scan is answered";
  EXPECT_TRUE(std::filesystem::exists(marker)) << "written even when nothing starts";
  // Still one held body: the Codex request was answered with the running scan and started no
  // thread.
  EXPECT_EQ(threads.pending.size(), 1u);
  EXPECT_TRUE(core.has_active_long_running_tasks());

  // A probe is not limited by the scan.
  auto probe = core.start_boundary_task();
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->kind, contracts::ProcessingRunKind::BoundaryProbe);
  EXPECT_EQ(threads.pending.size(), 2u);

  threads.run_all();
  EXPECT_EQ(stored(*all).status, ProcessingRunStatus::Succeeded);
  EXPECT_FALSE(core.has_active_long_running_tasks());

  auto next = core.scan_claude_code();
  ASSERT_TRUE(next.has_value());
  EXPECT_NE(next->processing_run_id, all->processing_run_id);
  // The scan of all sources and the probe were the first two runs, so this is the third; the Codex
  // request that was answered with the active scan used up no number.
  EXPECT_TRUE(next->processing_run_id.as_str().ends_with("-3"));
  EXPECT_EQ(next->inputs, (std::vector<contracts::ProcessingReference>{{"source_product", "claude_code"}}));
  threads.run_all();
}

TEST_F(CoreApplicationTest, TheStartupScanFollowsTheMarker) {
  CoreApplication core = make();
  core.set_index_rebuilt(true);
  // Without a marker the start-up scan is a success with no run, not an error.
  auto none = core.start_authorized_scan();
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(contracts::to_json_text(*none), R"({"index_rebuilt":true,"run":null})");
  EXPECT_FALSE(std::filesystem::exists(opened.data.path() / "scan-authorized")) << "never created here";
  EXPECT_TRUE(threads.pending.empty());

  // Any object at the marker path counts, a directory included.
  std::filesystem::create_directory(opened.data.path() / "scan-authorized");
  // Authorizing succeeds over the directory just created at that path, so the marker need not be a
  // regular file.
  ASSERT_TRUE(core.scan_authorization()->authorize().has_value());
  auto started = core.start_authorized_scan();
  ASSERT_TRUE(started.has_value());
  ASSERT_TRUE(started->run.has_value());
  EXPECT_EQ(started->run->inputs.size(), 3u);
  auto again = core.start_authorized_scan();
  ASSERT_TRUE(again.has_value());
  // The first scan is still held, so the second start-up request gets the same run back.
  EXPECT_EQ(again->run->processing_run_id, started->run->processing_run_id);
  EXPECT_TRUE(contracts::to_json_text(*again).starts_with(R"({"index_rebuilt":true,"run":{"processing_run_id":)"));
  threads.run_all();
}

// The store sets a damaged index aside while the program runs: every copy's start-up scan
// says from then on that the index was made anew, and the marker holds no copy of the facade.
TEST_F(CoreApplicationTest, AnIndexMadeAnewLaterIsToldByEveryCopy) {
  CoreApplication core = make();
  core.set_index_rebuilt(false);
  // The copy is taken before the mark is called, so seeing true through it proves the flag is
  // shared and not copied by value.
  const CoreApplication copy = core;
  const std::function<void()> mark = core.index_rebuilt_marker();
  EXPECT_FALSE(copy.index_rebuilt());
  mark();
  EXPECT_TRUE(copy.index_rebuilt());
  auto answer = core.start_authorized_scan();
  ASSERT_TRUE(answer.has_value());
  // The run is null because this test never creates the scan marker; only the rebuilt flag has
  // changed.
  EXPECT_EQ(contracts::to_json_text(*answer), R"({"index_rebuilt":true,"run":null})");
}

TEST_F(CoreApplicationTest, AMarkerThatCannotBeWrittenBlocksTheScan) {
  CoreApplication core = make();
  // Replaces the authorization set by make() with a path whose parent folder does not exist, so
  // creating the marker fails.
  core.set_scan_authorization(ScanAuthorization{opened.data.path() / "missing-folder" / "scan-authorized"});
  auto run = core.scan_codex();
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().code, "storage.scan_authorization_create_failed");
  EXPECT_EQ(run.error().message, "Automatic local-session updates could not be enabled");
  // The marker is written before the scan starts, so its failure leaves no task thread behind.
  EXPECT_TRUE(threads.pending.empty());
}

TEST_F(CoreApplicationTest, ARunStoreThatCannotAnswerCountsAsActive) {
  auto runs = std::make_shared<testing::FakeRunRepository>();
  CoreApplication core(runs, opened.repository, opened.repository, opened.repository,
                       opened.repository, store.roots, threads.starter());
  // An idle answer first, so the later true is due to the listing error alone.
  EXPECT_FALSE(core.has_active_long_running_tasks());
  runs->fail_list = contracts::StructuredError("storage.processing_run_list_failed", "storage",
                                               contracts::ErrorCategory::Storage, "failed", false);
  EXPECT_TRUE(core.has_active_long_running_tasks());
}

}  // namespace
}  // namespace vellumry::application
