/*
 * Runs task bodies through a task manager and checks the run records they leave in a fake
 * repository. A spawn stores a queued run and hands the body to a launcher; the body then works
 * through its task context, and its outcome decides the final status. Tests wait for the manager
 * to go idle before they read the stored run, or park the body on a promise when they need to look
 * in the middle. Faults are injected through hooks on the repository, which the spawning thread
 * and the task share, so the moment a hook is set decides which save it hits. The progress pacing
 * tests build a task context directly and drive it with a manual clock, with no task thread
 * involved.
 */
#include "application/scanning/task_manager.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <regex>
#include <stdexcept>
#include <thread>

#include "application/fake_run_repository.hpp"
#include "application/progress_clocks.hpp"

namespace vellumry::application {
namespace {

using contracts::ProcessingRun;
using contracts::ProcessingRunKind;
using contracts::ProcessingRunStatus;
using contracts::StructuredError;
using testing::FakeRunRepository;

// Only the code varies, so tests that inject several errors tell them apart by code alone.
StructuredError some_error(std::string code) {
  return StructuredError(code, "test", contracts::ErrorCategory::Io, "boom", false);
}

// Each test gets a new fixture, so runs, injected faults and the manager start fresh. The
// repository is held apart from the manager so that a test can put a second manager over the same
// store.
struct TaskManagerTest : ::testing::Test {
  std::shared_ptr<FakeRunRepository> runs = std::make_shared<FakeRunRepository>();
  std::shared_ptr<TaskManager> manager = TaskManager::create(runs);

  // Reads the repository and not the manager, because the manager can answer with an end that the
  // store refused. The outer result is the read itself and the inner optional is whether the run
  // exists; if either is missing the test is marked failed and gets a default run, so nothing
  // empty is dereferenced.
  ProcessingRun stored(const ProcessingRun& run) {
    auto read = runs->get_run(run.processing_run_id);
    EXPECT_TRUE(read && read->has_value());
    return read && read->has_value() ? **read : ProcessingRun{};
  }
  // The returned run is a snapshot from the moment of spawning. It does not follow the task, so
  // later state has to be fetched with stored().
  ProcessingRun spawn(TaskBody body, std::string name = "test-task") {
    auto run = manager->spawn_with_inputs(ProcessingRunKind::ScanSource, std::move(name),
                                          {{"source_product", "codex"}}, std::move(body));
    EXPECT_TRUE(run.has_value());
    return run.value_or(ProcessingRun{});
  }
  // The wait ends before this returns, so a body passed here may capture the caller's locals by
  // reference.
  ProcessingRun finished(TaskBody body) {
    ProcessingRun run = spawn(std::move(body));
    manager->wait_for_idle();
    return stored(run);
  }
  // A failed ASSERT returns from the test early and can skip its own wait. Waiting here keeps the
  // fixture's members alive until the tasks still using them are done.
  void TearDown() override { manager->wait_for_idle(); }
};

TEST_F(TaskManagerTest, ProbeRunsWithSequencedIdsAndItsCheckpoint) {
  auto first = start_boundary_probe(*manager);
  ASSERT_TRUE(first.has_value());
  // The snapshot says queued and has no start time even if the thread has already begun by now,
  // which is why these checks need no synchronisation.
  EXPECT_EQ(first->status, ProcessingRunStatus::Queued);
  EXPECT_EQ(first->kind, ProcessingRunKind::BoundaryProbe);
  EXPECT_TRUE(first->inputs.empty());
  ASSERT_EQ(first->component_versions.size(), 1u);
  EXPECT_EQ(first->component_versions[0].component, "application");
  EXPECT_EQ(first->component_versions[0].version, "0.8.0");
  EXPECT_FALSE(first->progress.total_units.has_value());
  EXPECT_FALSE(first->started_at.has_value());
  // The id is a number, the process id and a sequence number: in process 4321 the first run could
  // be boundary-17-4321-1. The middle number is left open since the test cannot predict it.
  const std::regex id_form("boundary-[0-9]+-" + std::to_string(::getpid()) + "-1");
  EXPECT_TRUE(std::regex_match(first->processing_run_id.as_str(), id_form))
      << first->processing_run_id.as_str();

  ProcessingRun second = spawn([](TaskContext&) -> Result<void> { return {}; });
  // The sequence is shared between kinds of run: the probe took 1, so this scan gets 2.
  EXPECT_TRUE(second.processing_run_id.as_str().ends_with("-2"));
  EXPECT_EQ(second.inputs, (std::vector<contracts::ProcessingReference>{{"source_product", "codex"}}));

  manager->wait_for_idle();
  ProcessingRun probe = stored(*first);
  EXPECT_EQ(probe.status, ProcessingRunStatus::Succeeded);
  EXPECT_TRUE(probe.started_at.has_value());
  EXPECT_TRUE(probe.finished_at.has_value());
  auto checkpoint = runs->get_checkpoint(first->processing_run_id, "boundary_started");
  ASSERT_TRUE(checkpoint && checkpoint->has_value());
  // The probe leaves one checkpoint under this key, with sequence 1 and an empty object as its
  // payload.
  EXPECT_EQ((*checkpoint)->sequence, 1u);
  EXPECT_EQ((*checkpoint)->payload.dump(), "{}");
}

// The full name stays readable inside the task, while the system's copy is limited to 15 bytes
// plus the terminator. The 21 bytes of "claude-code-scan-task" therefore become "claude-code-sca".
TEST_F(TaskManagerTest, ThreadsCarryTheirNameCutForTheSystem) {
  std::string full;
  std::string system_name;
  auto run = manager->spawn_with_inputs(
      ProcessingRunKind::ScanSource, "claude-code-scan-task", {},
      [&](TaskContext&) -> Result<void> {
        // Both names belong to the calling thread, so they have to be read inside the body and
        // carried out through the captured strings.
        full = current_task_thread_name();
        // The buffer is larger than the 16 bytes the system needs, so a shortened name comes from
        // how it was set and not from how it is read.
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        system_name = name;
        return {};
      });
  ASSERT_TRUE(run.has_value());
  manager->wait_for_idle();
  EXPECT_EQ(full, "claude-code-scan-task");
  EXPECT_EQ(system_name, "claude-code-sca");

  struct Case {
    std::string full;
    std::string system;
  };
  // "codex-scan-task" is exactly 15 bytes and must come back whole, while the 18 bytes of
  // "core-boundary-task" lose their last three. In the last case a plain cut at 15 would keep one
  // byte of a three-byte character, so the result stops at 14.
  for (const Case& c : std::vector<Case>{{"core-boundary-task", "core-boundary-t"},
                                         {"scan-all-sources-task", "scan-all-source"},
                                         {"codex-scan-task", "codex-scan-task"},
                                         {"short", "short"},
                                         // "扫" is three bytes at 14..16: cut before it
                                         {"abcdefghijklmn扫描", "abcdefghijklmn"}}) {
    EXPECT_EQ(os_thread_name(c.full), c.system) << c.full;
  }
}

// A returned error fails the run and is stored with it. A body that returns success can still end
// as partly succeeded, if the receipt it recorded holds errors or a failed count.
TEST_F(TaskManagerTest, BodyOutcomesDecideTheFinalStatus) {
  ProcessingRun ok = finished([](TaskContext&) -> Result<void> { return {}; });
  EXPECT_EQ(ok.status, ProcessingRunStatus::Succeeded);
  EXPECT_TRUE(ok.errors.empty());

  ProcessingRun failed =
      finished([](TaskContext&) -> Result<void> { return std::unexpected(some_error("x.bad")); });
  EXPECT_EQ(failed.status, ProcessingRunStatus::Failed);
  ASSERT_EQ(failed.errors.size(), 1u);
  EXPECT_EQ(failed.errors[0].code, "x.bad");
  EXPECT_TRUE(failed.started_at && failed.finished_at);

  // Errors alone, with no failed count set, are enough to make the run partial.
  contracts::AdapterProcessingReceipt with_error;
  with_error.errors.push_back(some_error("x.file"));
  ProcessingRun partial = finished([&](TaskContext& task) -> Result<void> {
    return task.record_adapter_progress(with_error, 1, 1, true);
  });
  EXPECT_EQ(partial.status, ProcessingRunStatus::PartiallySucceeded);

  // The reverse case: a failed count with an empty error list. Together the two cases show that
  // either sign is enough by itself.
  contracts::AdapterProcessingReceipt with_failure;
  with_failure.failed = 1;
  ProcessingRun partial_by_count = finished([&](TaskContext& task) -> Result<void> {
    return task.record_adapter_progress(with_failure, 1, 1, true);
  });
  EXPECT_EQ(partial_by_count.status, ProcessingRunStatus::PartiallySucceeded);
}

// An exception that leaves a thread's function ends the whole process, so the manager has to catch
// it around the body. The cases cover a standard exception, a thrown int that a handler for
// std::exception would miss, and an empty function.
TEST_F(TaskManagerTest, AThrowingBodyEndsAsPanickedAndTheProcessLivesOn) {
  for (auto thrower : std::vector<TaskBody>{
           [](TaskContext&) -> Result<void> { throw std::runtime_error("worker exploded"); },
           [](TaskContext&) -> Result<void> { throw 42; },
           TaskBody{}}) {  // an empty body throws bad_function_call
    ProcessingRun run = finished(thrower);
    EXPECT_EQ(run.status, ProcessingRunStatus::Failed);
    ASSERT_EQ(run.errors.size(), 1u);
    // The three causes give the same code and message. The text "worker exploded" is not passed on
    // to the stored error's message.
    EXPECT_EQ(run.errors[0].code, "application.boundary_task_panicked");
    EXPECT_EQ(run.errors[0].message, "The background task stopped unexpectedly");
    EXPECT_EQ(run.errors[0].category, contracts::ErrorCategory::Internal);
    EXPECT_FALSE(run.errors[0].retryable);
    EXPECT_TRUE(run.finished_at.has_value());
  }
}

TEST_F(TaskManagerTest, ARefusedThreadGivesTheFailedRun) {
  bool started = false;
  // The second argument of create replaces the way threads are started. This one refuses without
  // running the work, which stands for a system that has no thread to give.
  auto refusing = TaskManager::create(runs, [&](const std::string&, std::function<void()>) -> Result<void> {
    started = true;
    return std::unexpected(some_error("os.refused"));
  });
  auto run = refusing->spawn_with_inputs(ProcessingRunKind::ScanSource, "codex-scan-task", {},
                                         [](TaskContext&) -> Result<void> { return {}; });
  // The run was already stored when the thread was refused, so the caller gets a value holding a
  // failed run, not an error. The launcher's own code, os.refused, gives way to
  // application.thread_spawn_failed.
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(started);
  EXPECT_EQ(run->status, ProcessingRunStatus::Failed);
  ASSERT_EQ(run->errors.size(), 1u);
  EXPECT_EQ(run->errors[0].code, "application.thread_spawn_failed");
  EXPECT_EQ(run->errors[0].message, "The background task could not be started");
  EXPECT_TRUE(run->errors[0].retryable);
  // With a wait of zero this holds only if the refused task is not counted as under way; a count
  // left behind would make later waits hang.
  EXPECT_TRUE(refusing->wait_for_idle_for(std::chrono::milliseconds(0)));
}

// The run is saved before the launcher is called. If that save fails there is no record to report
// on, so the caller gets the store's error itself and no work starts, unlike the refused thread
// above.
TEST_F(TaskManagerTest, AFailingSaveStartsNothing) {
  runs->fail_save_run = some_error("storage.processing_run_save_failed");
  bool started = false;
  auto guarded = TaskManager::create(runs, [&](const std::string&, std::function<void()>) -> Result<void> {
    started = true;
    return {};
  });
  auto run = guarded->spawn_with_inputs(ProcessingRunKind::ScanSource, "t", {},
                                        [](TaskContext&) -> Result<void> { return {}; });
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().code, "storage.processing_run_save_failed");
  EXPECT_FALSE(started);
}

// A full disk refuses the final status of a run as much as the work before it: the run must not
// read "running" with nothing said, nor "stopped when the application exited" after a restart.
TEST_F(TaskManagerTest, AnEndTheStoreRefusesIsAnsweredAndNotedForTheNextStart) {
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char pattern[] = "/tmp/vellumry-notes-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path folder = pattern;
  // Set before the spawn, because a run's note is already in place while its body is still
  // running.
  manager->set_failure_notes(RunFailureNotes(folder));
  const StructuredError full("storage.search_segments_replace_failed", "storage",
                             contracts::ErrorCategory::Storage, "The local database operation failed", false);
  ProcessingRun run = spawn([&](TaskContext&) -> Result<void> {
    // Armed inside the body, so the saves of the queued and the running state have gone through
    // and the save of the end is the one refused.
    runs->fail_save_run = some_error("storage.processing_run_save_failed");
    return std::unexpected(full);
  });
  manager->wait_for_idle();

  EXPECT_EQ(stored(run).status, ProcessingRunStatus::Running) << "the store never heard of the end";
  // The manager's answer puts the end it remembers over the store's stale "running".
  auto answered = manager->read_run(run.processing_run_id);
  ASSERT_TRUE(answered && answered->has_value());
  EXPECT_EQ((*answered)->status, ProcessingRunStatus::Failed);
  ASSERT_FALSE((*answered)->errors.empty());
  // The body's own error is kept as the reason, not the store's later refusal to record it.
  EXPECT_EQ((*answered)->errors.back(), full);
  EXPECT_EQ(manager->unrecorded_failure(run.processing_run_id), full);
  // The store still says running, yet the manager must not count the run as incomplete, or a
  // caller waiting for it would never see it end.
  EXPECT_EQ(manager->has_incomplete_runs(), false);
  const std::filesystem::path note = RunFailureNotes(folder).note_path(run.processing_run_id);
  EXPECT_TRUE(std::filesystem::exists(note));

  // The next start, with room on the disk again: the run ends as it really ended.
  runs->fail_save_run.reset();
  // A new object built from the folder alone stands for the next process: what it needs is on
  // disk. Applying a note writes the end to the store and then the note is gone.
  RunFailureNotes(folder).apply(*runs);
  ProcessingRun recorded = stored(run);
  EXPECT_EQ(recorded.status, ProcessingRunStatus::Failed);
  ASSERT_FALSE(recorded.errors.empty());
  EXPECT_EQ(recorded.errors.back(), full);
  EXPECT_TRUE(recorded.finished_at.has_value());
  EXPECT_FALSE(std::filesystem::exists(note));

  // A body that succeeded but whose end was refused ends with the store's refusal.
  ProcessingRun second = spawn([&](TaskContext&) -> Result<void> {
    // The body has no error of its own here, so the refused save is the only reason there is to
    // give.
    runs->fail_save_run = some_error("storage.processing_run_save_failed");
    return {};
  });
  manager->wait_for_idle();
  ASSERT_TRUE(manager->unrecorded_failure(second.processing_run_id).has_value());
  EXPECT_EQ(manager->unrecorded_failure(second.processing_run_id)->code, "storage.processing_run_save_failed");
  runs->fail_save_run.reset();
  std::filesystem::remove_all(folder);
}

// A cancel is a mark in the store that the task meets at its next checkpoint; nothing interrupts
// the body. The body here goes on to record progress after the answer, and what it recorded
// decides between cancelled and partly succeeded.
TEST_F(TaskManagerTest, CancelIsSeenAtTheNextCheckpoint) {
  for (bool with_error : {false, true}) {
    // A promise can be fulfilled only once, so each round makes its own.
    std::promise<void> cancelled;
    std::shared_future<void> cancel_seen = cancelled.get_future().share();
    std::promise<bool> checkpoint_answer;
    ProcessingRun run = spawn([&](TaskContext& task) -> Result<void> {
      cancel_seen.wait();
      auto go_on = task.checkpoint("search_index_cursor", 0, contracts::JsonValue::object());
      // The checkpoint answers a result around a bool: true to go on, false to stop.
      checkpoint_answer.set_value(go_on && *go_on);
      contracts::AdapterProcessingReceipt receipt;
      // An error in the receipt outweighs the cancel, so the run ends partly succeeded and the
      // error stays visible. Without one the run ends cancelled, although the body returned
      // success.
      if (with_error) receipt.errors.push_back(some_error("x.file"));
      return task.record_adapter_progress(receipt, 0, 0, true);
    });
    // The cancel must be stored before the body is released, or the checkpoint could run first and
    // answer that the task may go on.
    ASSERT_TRUE(runs->request_cancel(run.processing_run_id).has_value());
    cancelled.set_value();
    EXPECT_FALSE(checkpoint_answer.get_future().get());
    manager->wait_for_idle();
    ProcessingRun end = stored(run);
    EXPECT_EQ(end.status,
              with_error ? ProcessingRunStatus::PartiallySucceeded : ProcessingRunStatus::Cancelled);
    EXPECT_TRUE(end.finished_at.has_value());
  }
}

TEST_F(TaskManagerTest, ACancelBeforeTheThreadBeginsIsStoredAsCancelling) {
  std::function<void()> pending;
  // This launcher keeps the work and reports success, which opens a gap between the spawn and the
  // start where the test can place the cancel.
  auto deferred = TaskManager::create(runs, [&](const std::string&, std::function<void()> work) -> Result<void> {
    pending = std::move(work);
    return {};
  });
  std::optional<ProcessingRun> seen_by_body;
  auto run = deferred->spawn_with_inputs(ProcessingRunKind::ScanSource, "t", {},
                                         [&](TaskContext& task) -> Result<void> {
                                           seen_by_body = *runs->get_run(task.processing_run_id()).value();
                                           return {};
                                         });
  ASSERT_TRUE(run.has_value());
  ASSERT_TRUE(runs->request_cancel(run->processing_run_id).has_value());
  // The join makes the body's write to seen_by_body visible to this thread and ends the work
  // before the checks.
  std::thread([&] { pending(); }).join();
  ASSERT_TRUE(seen_by_body.has_value());
  // Starting must not overwrite the cancel with "running", but it still records the start time.
  // The body is run all the same and the run ends cancelled.
  EXPECT_EQ(seen_by_body->status, ProcessingRunStatus::Cancelling);
  EXPECT_TRUE(seen_by_body->started_at.has_value());
  EXPECT_EQ(stored(*run).status, ProcessingRunStatus::Cancelled);
}

TEST_F(TaskManagerTest, ProgressCopiesTheReceiptAndAddsOneReceiptOutput) {
  contracts::AdapterProcessingReceipt receipt;
  receipt.adapter_id = "codex_cli";
  receipt.rule_id = "codex-rollout-jsonl-v1";
  receipt.rule_version = "1.0.0";
  receipt.succeeded = 5;
  receipt.discovered_files = 9;  // not copied
  receipt.unknown = 2;
  std::optional<ProcessingRun> after_first;
  ProcessingRun run = finished([&](TaskContext& task) -> Result<void> {
    ProcessingRun current = *runs->get_run(task.processing_run_id()).value();
    // Written straight to the store to show what a progress write leaves alone: the receipt sets
    // no skipped count, and the 7 is still there at the end.
    current.counts.skipped = 7;
    // Errors are treated differently from that count: the receipt's list replaces the stored one,
    // so this entry is gone after the first progress call.
    current.errors.push_back(some_error("earlier"));
    (void)runs->save_run(current);
    if (auto r = task.record_adapter_progress(receipt, 2, 5, false); !r) return r;
    // The first progress call writes at once, so the store can be read here without a flush.
    after_first = *runs->get_run(task.processing_run_id()).value();
    if (auto r = task.record_adapter_progress(receipt, 5, 5, true); !r) return r;
    // Repeats the final call to show that the receipt output is added once. Its id joins adapter,
    // rule and rule version with colons.
    return task.record_adapter_progress(receipt, 5, 5, true);
  });
  ASSERT_TRUE(after_first.has_value());
  EXPECT_EQ(after_first->progress.phase, "indexing");
  EXPECT_EQ(after_first->progress.completed_units, 2u);
  EXPECT_EQ(after_first->progress.total_units, 5u);
  EXPECT_TRUE(after_first->errors.empty());  // replaced by the receipt's (none)
  EXPECT_TRUE(after_first->outputs.empty());
  EXPECT_EQ(run.status, ProcessingRunStatus::Succeeded);
  EXPECT_EQ(run.progress.phase, "indexed");
  EXPECT_EQ(run.counts.succeeded, 5u);
  EXPECT_EQ(run.counts.unknown, 2u);
  EXPECT_EQ(run.counts.skipped, 7u);
  EXPECT_EQ(run.outputs, (std::vector<contracts::ProcessingReference>{
                             {"adapter_receipt", "codex_cli:codex-rollout-jsonl-v1:1.0.0"}}));
}

// Progress is written at the first call, then at the first call kProgressWriteInterval after the
// last write ended, and at the final call whenever it comes; a call in between changes nothing
// stored until a later write (or a flush) carries it, with every error the receipt then holds.
TEST_F(TaskManagerTest, ProgressIsWrittenAtMostOnceAnIntervalAndAlwaysAtTheEnd) {
  using std::chrono::milliseconds;
  // The run is saved by hand and the context built directly, so the calls happen on the test's own
  // thread and time moves only when the manual clock is advanced.
  ProcessingRun queued;
  queued.processing_run_id = contracts::ProcessingRunId("boundary-1-1-1");
  queued.status = ProcessingRunStatus::Running;
  ASSERT_TRUE(runs->save_run(queued));
  testing::ManualProgressClock clock;
  const TaskContext task(queued.processing_run_id, runs, ProgressPacing{clock.clock()});
  contracts::AdapterProcessingReceipt receipt;

  struct Call {
    milliseconds after;  // since the previous call
    std::uint64_t completed;
    bool final;
    bool written;
  };
  const milliseconds interval = std::chrono::duration_cast<milliseconds>(kProgressWriteInterval);
  // After the first write, 100 ms and then the interval less 101 ms add up to 1 ms short of the
  // interval, so the third call is held back. The next 1 ms completes it and the fourth call
  // writes. The final call writes with no time passed, and the repeat after it is held back again.
  const std::vector<Call> calls{
      {milliseconds(0), 1, false, true},  // the first call
      {milliseconds(100), 2, false, false},
      {interval - milliseconds(101), 3, false, false},
      {milliseconds(1), 4, false, true},  // an interval after the first write
      {milliseconds(0), 5, false, false},
      {milliseconds(0), 9, true, true},   // the final call, at once
      {milliseconds(0), 9, false, false},
  };
  // A model of what the store should hold. It changes only on calls marked as written, so a
  // held-back call has to leave the stored run as it was.
  ProcessingRun expected = stored(queued);
  for (const Call& call : calls) {
    SCOPED_TRACE(call.completed);
    clock.advance(call.after);
    // The list grows on held-back calls too. The first write stores one error, the fourth call
    // stores four and the final call six, so no error is lost by waiting.
    receipt.errors.push_back(some_error("x.file" + std::to_string(receipt.errors.size())));
    ASSERT_TRUE(task.record_adapter_progress(receipt, call.completed, 9, call.final));
    if (call.written) {
      expected.progress = {call.completed, 9, call.final ? "indexed" : "indexing"};
      expected.errors = receipt.errors;
    }
    const ProcessingRun now = stored(queued);
    EXPECT_EQ(now.progress, expected.progress);
    EXPECT_EQ(now.errors, expected.errors);
  }

  // Held back and flushed: the stored run is what the held-back call would have written.
  const std::size_t saves = runs->saves();
  // The flush is given no unit count, so the 9 comes from the call that was held back. That call
  // was not final, so the phase goes back from "indexed" to "indexing".
  ASSERT_TRUE(task.flush_adapter_progress(receipt));
  EXPECT_EQ(runs->saves(), saves + 1);
  const ProcessingRun flushed = stored(queued);
  EXPECT_EQ(flushed.progress.completed_units, 9u);
  EXPECT_EQ(flushed.progress.phase, "indexing");
  EXPECT_EQ(flushed.errors, receipt.errors);
  EXPECT_EQ(flushed.outputs.size(), 1u);  // from the final call, kept
  // Nothing held back: nothing written.
  ASSERT_TRUE(task.flush_adapter_progress(receipt));
  EXPECT_EQ(runs->saves(), saves + 1);

  // A copy of the context shares what was written: the next call, at once, is held back.
  const TaskContext copy = task;
  ASSERT_TRUE(copy.record_adapter_progress(receipt, 8, 9, false));
  EXPECT_EQ(runs->saves(), saves + 1);
  // Flushing the original writes the 8 that was held back through the copy, so the pending
  // progress is shared as well as the time of the last write.
  ASSERT_TRUE(task.flush_adapter_progress(receipt));
  EXPECT_EQ(stored(queued).progress.completed_units, 8u);
}

// A write that takes long holds the next one back for four times as long, so that writing a
// large run never takes most of the task's time.
TEST_F(TaskManagerTest, ASlowProgressWriteSpacesTheNextOneByFourTimesItsCost) {
  using std::chrono::milliseconds;
  ProcessingRun queued;
  queued.processing_run_id = contracts::ProcessingRunId("boundary-1-1-3");
  ASSERT_TRUE(runs->save_run(queued));
  testing::ManualProgressClock clock;
  const TaskContext task(queued.processing_run_id, runs, ProgressPacing{clock.clock()});
  milliseconds write_takes(0);
  // Moves the clock from inside the save, so the context measures the write as taking that long.
  // It is installed after the run's first save, which therefore costs nothing.
  runs->on_save_run = [&](const ProcessingRun&) { clock.advance(write_takes); };

  struct Call {
    milliseconds write_takes;  // how long saving takes, if the call writes
    milliseconds after;        // since the previous call ended
    bool written;
  };
  const milliseconds interval = std::chrono::duration_cast<milliseconds>(kProgressWriteInterval);
  // The table relies on this: if the interval were 2 s or longer it would decide the spacing, and
  // the factor of four would not be tested.
  ASSERT_LT(interval, milliseconds(2000));  // four times the slow write is the longer
  // A 500 ms write holds the next back for 2000 ms counted from its end: 1999 ms is too early and
  // 1 ms more is enough. A 10 ms write would ask for only 40 ms, so the ordinary interval applies
  // again.
  const std::vector<Call> calls{
      {milliseconds(500), milliseconds(0), true},     // the first call; the next in 2 s
      {milliseconds(500), milliseconds(1999), false},
      {milliseconds(10), milliseconds(1), true},      // 2 s after; the next in an interval
      {milliseconds(10), interval - milliseconds(1), false},
      {milliseconds(10), milliseconds(1), true},
  };
  std::uint64_t completed = 0;
  for (const Call& call : calls) {
    SCOPED_TRACE(completed + 1);
    clock.advance(call.after);
    write_takes = call.write_takes;
    ASSERT_TRUE(task.record_adapter_progress({}, ++completed, 9, false));
    // The count is new on each call, so the stored value equals it only if this very call wrote.
    // Comparing that with the flag checks both directions.
    EXPECT_EQ(stored(queued).progress.completed_units == completed, call.written);
  }
  // The hook refers to locals of this test and the repository outlives them, so it is removed
  // before they go.
  runs->on_save_run = nullptr;
}

// A store error comes from a call that writes; a held-back call cannot fail.
TEST_F(TaskManagerTest, StoreErrorsOfProgressComeFromTheCallsThatWrite) {
  ProcessingRun queued;
  queued.processing_run_id = contracts::ProcessingRunId("boundary-1-1-2");
  ASSERT_TRUE(runs->save_run(queued));
  testing::ManualProgressClock clock;
  const TaskContext task(queued.processing_run_id, runs, ProgressPacing{clock.clock()});
  // The first call writes, so it must come before the fault is armed; it also starts the interval
  // that holds the next call back.
  ASSERT_TRUE(task.record_adapter_progress({}, 1, 3, false));
  runs->fail_save_run = some_error("storage.processing_run_save_failed");
  // No time has passed, so this call only remembers its numbers and never reaches the failing
  // save. The flush and the final call below do reach it and pass on its error.
  EXPECT_TRUE(task.record_adapter_progress({}, 2, 3, false));
  auto flushed = task.flush_adapter_progress({});
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().code, "storage.processing_run_save_failed");
  auto final = task.record_adapter_progress({}, 3, 3, true);
  ASSERT_FALSE(final);
  EXPECT_EQ(final.error().code, "storage.processing_run_save_failed");
  runs->fail_save_run.reset();
  // Neither failed write left anything behind: the store still shows the one that went through.
  EXPECT_EQ(stored(queued).progress.completed_units, 1u);
}

TEST_F(TaskManagerTest, AVanishedRunIsMissingForProgressAndIgnoredByStatusWrites) {
  std::promise<Result<void>> progress;
  ProcessingRun run = spawn([&](TaskContext& task) -> Result<void> {
    runs->forget(task.processing_run_id());
    // The first progress call reaches the store at once, so it finds the record missing; a
    // held-back call would not have noticed.
    progress.set_value(task.record_adapter_progress({}, 0, 0, false));
    return {};
  });
  manager->wait_for_idle();
  Result<void> answer = progress.get_future().get();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().code, "application.processing_run_missing");
  EXPECT_EQ(answer.error().message, "The scan task record is missing");
  // The body returned success, but writing its end must not bring the forgotten run back. The read
  // itself succeeds and finds nothing.
  EXPECT_FALSE(runs->get_run(run.processing_run_id).value().has_value());
}

TEST_F(TaskManagerTest, AFailingCheckpointFailsTheProbe) {
  // Affects checkpoints only: the run's own saves work, so the spawn succeeds and the failure
  // shows up later as the end of the run, with the store's code unchanged.
  runs->fail_save_checkpoint = some_error("storage.checkpoint_save_failed");
  auto probe = start_boundary_probe(*manager);
  ASSERT_TRUE(probe.has_value());
  manager->wait_for_idle();
  ProcessingRun end = stored(*probe);
  EXPECT_EQ(end.status, ProcessingRunStatus::Failed);
  ASSERT_EQ(end.errors.size(), 1u);
  EXPECT_EQ(end.errors[0].code, "storage.checkpoint_save_failed");
}

TEST_F(TaskManagerTest, IncompleteRunsAreReported) {
  EXPECT_EQ(manager->has_incomplete_runs(), false);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  spawn([released](TaskContext&) -> Result<void> {
    released.wait();
    return {};
  });
  // Holds whether or not the thread has begun, since a queued run counts as incomplete just as a
  // running one does.
  EXPECT_EQ(manager->has_incomplete_runs(), true);
  release.set_value();
  manager->wait_for_idle();
  EXPECT_EQ(manager->has_incomplete_runs(), false);
}


// Holds a task body at one step until the test lets it go: a scan's recall of a large home, say.
struct Latch {
  // Set by the body on arrival, so a test that waits for it knows that the task is inside its
  // body.
  std::promise<void> reached;
  std::promise<void> released;
  // Made from released, so it has to be declared after it; members are initialised in order of
  // declaration.
  std::shared_future<void> go = released.get_future().share();
  // For one call per latch, as setting the promise a second time would throw.
  void wait_here() {
    reached.set_value();
    go.wait();
  }
};

// The program ends while a task is under way (at any step of its body): its run is recorded as
// stopped by the exit at once, the room set aside for its note is given back, and nothing the
// body does afterwards reaches the run or leaves a note.
TEST_F(TaskManagerTest, TheEndOfTheProgramRecordsTheRunUnderWayAndSilencesItsTask) {
  char pattern[] = "/tmp/vellumry-notes-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path folder = pattern;
  manager->set_failure_notes(RunFailureNotes(folder));
  const StructuredError exited = task_error("application.task_interrupted", "stopped at exit", true);
  enum class Then { Succeed, Fail, Checkpoint, Progress };
  // Each round has its own manager, which is ended while its task is parked, and then the task
  // tries one way of finishing: success, failure, a checkpoint or a final progress write.
  for (Then then : {Then::Succeed, Then::Fail, Then::Checkpoint, Then::Progress}) {
    SCOPED_TRACE(static_cast<int>(then));
    auto fresh = TaskManager::create(runs);
    fresh->set_failure_notes(RunFailureNotes(folder));
    Latch latch;
    std::optional<Result<bool>> checkpoint;
    auto reached = latch.reached.get_future();
    auto run = fresh->spawn_with_inputs(ProcessingRunKind::ScanSource, "exit-task", {}, [&](TaskContext& context) -> Result<void> {
      latch.wait_here();
      switch (then) {
        case Then::Succeed:
          return {};
        case Then::Fail:
          // A store closed under the task fails its operations, and so the task.
          runs->fail_save_run = some_error("storage.database_lock_failed");
          return std::unexpected(some_error("storage.database_lock_failed"));
        case Then::Checkpoint:
          checkpoint = context.checkpoint("k", 1, contracts::JsonValue::object());
          return {};
        case Then::Progress: {
          contracts::AdapterProcessingReceipt receipt("codex", "source:codex-default", {});
          receipt.succeeded = 7;
          return context.record_adapter_progress(receipt, 7, 9, true);
        }
      }
      return {};
    });
    ASSERT_TRUE(run.has_value());
    reached.wait();
    // The note's file exists before anything has failed: its room is taken early, so that a full
    // disk cannot prevent the note later.
    EXPECT_TRUE(std::filesystem::exists(RunFailureNotes(folder).note_path(run->processing_run_id)));

    fresh->end_for_exit(exited);
    // Kept whole and compared again after the task has finished, so a change to any compared field
    // counts as a late write.
    ProcessingRun ended = stored(*run);
    EXPECT_EQ(ended.status, ProcessingRunStatus::Failed);
    ASSERT_FALSE(ended.errors.empty());
    EXPECT_EQ(ended.errors.back(), exited);
    EXPECT_TRUE(ended.finished_at.has_value());
    EXPECT_FALSE(std::filesystem::exists(RunFailureNotes(folder).note_path(run->processing_run_id)));

    // Released only after the end is recorded, so what the body does next comes after it for
    // certain.
    latch.released.set_value();
    fresh->wait_for_idle();
    // The failing case armed this fault, and the next round's spawn could not save its run with it
    // still set.
    runs->fail_save_run.reset();
    EXPECT_EQ(stored(*run), ended) << "the task wrote its run after the end";
    EXPECT_TRUE(std::filesystem::is_empty(folder)) << "a note was left";
    EXPECT_FALSE(fresh->unrecorded_failure(run->processing_run_id).has_value());
    if (then == Then::Checkpoint) {
      // A stop is a successful answer of false, not an error. The variable is read only after the
      // wait, when the task no longer writes to it.
      ASSERT_TRUE(checkpoint && checkpoint->has_value());
      EXPECT_FALSE(**checkpoint) << "a checkpoint after the end tells the body to stop";
    }
  }
  // A run that had already ended is left as it was.
  ProcessingRun done = finished([](TaskContext&) -> Result<void> { return {}; });
  manager->end_for_exit(exited);
  EXPECT_EQ(stored(done).status, ProcessingRunStatus::Succeeded);

  // A store that refuses the end has the reason left in the note's room: the next start records
  // it, and the task still writes nothing.
  auto refused = TaskManager::create(runs);
  refused->set_failure_notes(RunFailureNotes(folder));
  Latch latch;
  auto reached = latch.reached.get_future();
  auto run = refused->spawn_with_inputs(ProcessingRunKind::ScanSource, "exit-task", {}, [&](TaskContext&) -> Result<void> {
    latch.wait_here();
    return {};
  });
  ASSERT_TRUE(run.has_value());
  reached.wait();
  // Set while the body is parked, so the save it refuses is the one made by the end of the
  // program.
  runs->fail_save_run = some_error("storage.processing_run_save_failed");
  refused->end_for_exit(exited);
  // Cleared before the task goes on, so a write by the task would succeed. The run still reading
  // "running" below then shows that the task did not write, not that it was refused.
  runs->fail_save_run.reset();
  latch.released.set_value();
  refused->wait_for_idle();
  EXPECT_EQ(stored(*run).status, ProcessingRunStatus::Running);
  EXPECT_TRUE(std::filesystem::exists(RunFailureNotes(folder).note_path(run->processing_run_id)));
  auto read = refused->read_run(run->processing_run_id);
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ((*read)->status, ProcessingRunStatus::Failed) << "the run is over, whatever the store says";
  RunFailureNotes(folder).apply(*runs);
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  const ProcessingRun applied = stored(*run);
  EXPECT_EQ(applied.status, ProcessingRunStatus::Failed);
  ASSERT_FALSE(applied.errors.empty());
  EXPECT_EQ(applied.errors.back(), exited) << "the next start records why the run ended";
  std::filesystem::remove_all(folder);
}

// The program ends while the task writes its progress, a run of very many errors (a scan of a
// home of unreadable files): the end does not wait behind that write, and the write, landing
// after the end, does not make the run "running" again.
TEST_F(TaskManagerTest, TheEndOfTheProgramDoesNotWaitBehindATaskWritingALargeRun) {
  const StructuredError exited = task_error("application.task_interrupted", "stopped at exit", true);
  // The number also identifies the write to hold: the hook knows the progress save by its error
  // count.
  constexpr std::size_t kErrors = 100000;
  std::promise<void> write_begun;
  std::promise<void> write_may_end;
  std::shared_future<void> may_end = write_may_end.get_future().share();
  std::atomic<bool> held{false};
  runs->on_save_run = [&](const ProcessingRun& run) {
    // The progress write alone is held, midway, as a write of tens of megabytes takes its time.
    if (run.errors.size() == kErrors && !held.exchange(true)) {
      write_begun.set_value();
      may_end.wait();
    }
  };
  ProcessingRun run = spawn([&](TaskContext& context) -> Result<void> {
    contracts::AdapterProcessingReceipt receipt("codex", "source:codex-default", {});
    for (std::size_t i = 0; i < kErrors; ++i) receipt.errors.push_back(some_error("json_invalid"));
    receipt.failed = kErrors;
    return context.record_adapter_progress(receipt, 1, kErrors, false);
  });
  // From here the task is inside its save with the old running state in hand, which is the moment
  // the end has to get past.
  write_begun.get_future().wait();

  // Run on another thread so that this one can put a limit on it and, if need be, let the held
  // write go.
  auto ending = std::async(std::launch::async, [&] { manager->end_for_exit(exited); });
  // A limit only so that a waiting end is reported rather than hung.
  const bool ended = ending.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the end of the program waits behind the task's write of its run";
  // Read while the progress write is still held, so the failed status can only come from the end
  // of the program.
  if (ended) {
    const ProcessingRun recorded = stored(run);
    EXPECT_EQ(recorded.status, ProcessingRunStatus::Failed);
    ASSERT_FALSE(recorded.errors.empty());
    EXPECT_EQ(recorded.errors.back(), exited);
  }
  // Done even when the limit has passed, since an end that waits behind the write could not finish
  // otherwise and the next line would hang.
  write_may_end.set_value();
  ending.wait();
  manager->wait_for_idle();
  runs->on_save_run = nullptr;
  // By now the held write has completed, later than the end and with a running state. The end must
  // still stand, with its reason as the last error.
  const ProcessingRun after = stored(run);
  EXPECT_EQ(after.status, ProcessingRunStatus::Failed) << "the write under way undid the end";
  ASSERT_FALSE(after.errors.empty());
  EXPECT_EQ(after.errors.back(), exited);
}

// What a poll answers when the store is busy: the run as this manager last wrote it, its first
// errors and the count of all, with a recorded cancel showing as the store would show it.
TEST_F(TaskManagerTest, TheLastWrittenRunIsRememberedWithItsFirstErrorsAndTheirCount) {
  EXPECT_FALSE(manager->remembered_run_page(contracts::ProcessingRunId("not-ours"), 0, 10).has_value());
  Latch latch;
  auto reached = latch.reached.get_future();
  ProcessingRun run = spawn([&](TaskContext& context) -> Result<void> {
    contracts::AdapterProcessingReceipt receipt("codex", "source:codex-default", {});
    // Fifty errors more than are remembered, so the list kept in memory is cut while the count
    // still tells how many there were.
    for (std::size_t i = 0; i < kRememberedRunErrors + 50; ++i) receipt.errors.push_back(some_error("e" + std::to_string(i)));
    receipt.failed = receipt.errors.size();
    if (auto written = context.record_adapter_progress(receipt, 3, 9, false); !written) return written;
    // Parks the body after its write, so the run stays running while the pages are read.
    latch.wait_here();
    return {};
  });
  reached.wait();
  struct Case {
    std::size_t offset, limit, first, size;
  };
  // A page is cut from the remembered errors only: from offset 150 with a limit of 100 just 50
  // remain, which puts the cap at 200. An offset at the cap gives an empty page, although the
  // count goes on to 250. A limit of 0 still answers the run and the count.
  for (const Case& c : std::vector<Case>{{0, 50, 0, 50}, {150, 100, 150, 50}, {kRememberedRunErrors, 10, 0, 0}, {0, 0, 0, 0}}) {
    auto page = manager->remembered_run_page(run.processing_run_id, c.offset, c.limit);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->run.status, ProcessingRunStatus::Running);
    EXPECT_EQ(page->run.progress.completed_units, 3u);
    EXPECT_EQ(page->error_count, kRememberedRunErrors + 50);
    ASSERT_EQ(page->run.errors.size(), c.size);
    if (c.size > 0) {
      EXPECT_EQ(page->run.errors.front().code, "e" + std::to_string(c.first));
    }
  }
  ASSERT_TRUE(runs->request_cancel(run.processing_run_id).has_value());
  // The manager answers from memory without asking the store, so it has to be told of the cancel
  // separately once the store has recorded it.
  manager->note_cancel_requested(run.processing_run_id);
  EXPECT_EQ(manager->remembered_run_page(run.processing_run_id, 0, 1)->run.status, ProcessingRunStatus::Cancelling);
  latch.released.set_value();
  manager->wait_for_idle();
  // Its end as the store keeps it (a run with failures ends partly done, cancel or not).
  EXPECT_EQ(manager->remembered_run_page(run.processing_run_id, 0, 1)->run.status, stored(run).status);
  EXPECT_EQ(stored(run).status, ProcessingRunStatus::PartiallySucceeded);
}

}  // namespace
}  // namespace vellumry::application
