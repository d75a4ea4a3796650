// The program's end while a scan's worker is inside a long store operation: one transaction may
// write a whole catalogue, or a run of tens of megabytes, for longer than the exit may wait on a
// loaded machine. The exit stops that operation instead of waiting it out, and so records the
// run as stopped by the exit whatever the operation's length.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

#include "application/agent_store_fixture.hpp"
#include "application/scanning/run_failure_notes.hpp"
#include "domain/contracts/store_wait.hpp"

namespace vellumry::application {
namespace {

namespace fs = std::filesystem;
using contracts::ProcessingRun;
using contracts::ProcessingRunStatus;
using testing::AgentStore;
using testing::OpenedStore;

// Endless: only an interrupt ends it.
constexpr const char* kEndlessStatement =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n";

// Far above what a stop takes: a limit only so that an exit waiting behind the operation is
// reported rather than hung.
constexpr std::chrono::seconds kExitWaitLimit{10};

enum class HeldIn { ScanWriteGroup, OwnTransaction };

bool note_left(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().native().starts_with(kRunFailureNotePrefix)) return true;
  }
  return false;
}

class ScanExitTest : public ::testing::TestWithParam<HeldIn> {};

TEST_P(ScanExitTest, AnExitWhileTheWorkerHoldsTheStoreRecordsTheRunAsStoppedByTheExit) {
  AgentStore store;
  store.populate();
  OpenedStore opened;
  ASSERT_TRUE(opened.repository);
  {
    auto guard = opened.repository->database()->connection();
    ASSERT_TRUE(guard);
    ASSERT_TRUE((*guard)->execute("INSERT INTO favorites VALUES ('session:kept', 5)"));
  }
  const fs::path notes = opened.data.path();
  auto manager = TaskManager::create(opened.repository);
  manager->set_failure_notes(RunFailureNotes(notes));
  const contracts::StructuredError exited = task_error("application.task_interrupted", "stopped at exit", true);

  // The worker's long step: the store held, a statement running that never ends by itself.
  std::promise<void> holding;
  std::optional<bool> hold_stopped;
  const auto hold = [&](bool own_transaction) {
    auto guard = opened.repository->database()->connection();
    ASSERT_TRUE(guard);
    if (own_transaction) {
      ASSERT_TRUE((*guard)->execute("BEGIN IMMEDIATE"));
      ASSERT_TRUE((*guard)->execute("INSERT INTO favorites VALUES ('session:lost', 6)"));
    }
    holding.set_value();
    hold_stopped = !(*guard)->execute(kEndlessStatement);
    if ((*guard)->in_transaction() && own_transaction) (void)(*guard)->execute("ROLLBACK");
  };
  std::optional<ProcessingRun> run;
  if (GetParam() == HeldIn::ScanWriteGroup) {
    ScanHooks hooks;
    bool first = true;
    hooks.before_session = [&](const contracts::Session&) {
      if (std::exchange(first, false)) hold(false);
    };
    auto started = spawn_source_scan(*manager, "scan-all-sources-task", opened.repository, opened.repository,
                                     store.roots, {testing::kAllSources.begin(), testing::kAllSources.end()},
                                     true, std::move(hooks));
    ASSERT_TRUE(started);
    run = *started;
  } else {
    auto started = manager->spawn_with_inputs(contracts::ProcessingRunKind::ScanSource, "scan-all-sources-task", {},
                                              [&](TaskContext& context) -> Result<void> {
                                                hold(true);
                                                // Told to stop, as a scan's next step is.
                                                auto go_on = context.go_on();
                                                EXPECT_TRUE(go_on && !*go_on);
                                                return {};
                                              });
    ASSERT_TRUE(started);
    run = *started;
  }
  holding.get_future().wait();
  ASSERT_TRUE(fs::exists(RunFailureNotes(notes).note_path(run->processing_run_id)));

  bool waited_out = false;
  {
    contracts::StoreWaitBound bound(kExitWaitLimit);
    manager->end_for_exit(exited);
    waited_out = contracts::StoreWaitBound::expired();
  }
  if (waited_out) {
    ADD_FAILURE() << "the exit waited " << kExitWaitLimit.count()
                  << " s behind the worker's operation and recorded nothing";
    // The close stops the operation, so that the worker can end.
    (void)opened.repository->database()->close_by(std::chrono::steady_clock::now() + std::chrono::minutes(1));
    manager->wait_for_idle();
    return;
  }
  const auto recorded = opened.repository->get_run(run->processing_run_id);
  ASSERT_TRUE(recorded && recorded->has_value());
  EXPECT_EQ((*recorded)->status, ProcessingRunStatus::Failed);
  ASSERT_FALSE((*recorded)->errors.empty());
  EXPECT_EQ((*recorded)->errors.back(), exited);
  EXPECT_TRUE((*recorded)->finished_at.has_value());
  EXPECT_FALSE(note_left(notes)) << "the room of the run's note is given back";

  manager->wait_for_idle();
  ASSERT_TRUE(hold_stopped.has_value());
  EXPECT_TRUE(*hold_stopped) << "the worker's operation was stopped, not finished";
  const auto after = opened.repository->get_run(run->processing_run_id);
  ASSERT_TRUE(after && after->has_value());
  EXPECT_EQ(**after, **recorded) << "nothing the worker did after the exit reached its run";
  EXPECT_FALSE(note_left(notes));
  // What the stopped operation wrote is rolled back; what was stored before stays.
  auto kept = opened.repository->is_session_favorite(contracts::SessionId("session:kept"));
  ASSERT_TRUE(kept);
  EXPECT_TRUE(*kept);
  auto lost = opened.repository->is_session_favorite(contracts::SessionId("session:lost"));
  ASSERT_TRUE(lost);
  EXPECT_FALSE(*lost);
}

INSTANTIATE_TEST_SUITE_P(HeldStore, ScanExitTest,
                         ::testing::Values(HeldIn::ScanWriteGroup, HeldIn::OwnTransaction),
                         [](const ::testing::TestParamInfo<HeldIn>& param) {
                           return param.param == HeldIn::ScanWriteGroup ? std::string("InTheScansWriteGroup")
                                                                        : std::string("InATransactionOfItsOwn");
                         });

}  // namespace
}  // namespace vellumry::application
