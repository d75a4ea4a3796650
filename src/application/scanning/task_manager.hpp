// Background tasks of the application core. Every scan and probe runs on a named thread of its
// own and reports only through its ProcessingRun record, which the interface polls: TaskManager
// creates the record, starts the thread and writes the status transitions; TaskContext is what a
// task body holds to record checkpoints, learn of a cancel request and copy adapter progress into
// the record. Nothing a body does can crash the process: errors and exceptions alike end the run
// as failed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "application/repository/processing_run_repository.hpp"
#include "application/scanning/run_failure_notes.hpp"
#include "domain/contracts/adapter.hpp"
#include "domain/contracts/error.hpp"
#include "domain/contracts/identity.hpp"
#include "domain/contracts/json_value.hpp"
#include "domain/contracts/processing.hpp"

namespace vellumry::application {

namespace contracts = domain::contracts;
using contracts::Result;

// The component version every run carries.
inline constexpr std::string_view kApplicationVersion = "0.8.0";
// Linux keeps 15 bytes of a thread name (16 with the terminator).
inline constexpr std::size_t kOsThreadNameBytes = 15;

// A structured error of this module: component "application", category "internal".
contracts::StructuredError task_error(std::string_view code, std::string_view message,
                                      bool retryable);

// "boundary-{nanoseconds}-{pid}-{sequence}", the id of every run whatever its kind.
__extension__ typedef unsigned __int128 UnixNanos;
contracts::ProcessingRunId processing_run_id(UnixNanos unix_nanos, std::uint64_t pid,
                                             std::uint64_t sequence);

// The name given to the operating system: `full_name` cut to 15 bytes, never inside a UTF-8
// sequence. The full name stays available through current_task_thread_name().
std::string os_thread_name(std::string_view full_name);

// The full name of the task running on the calling thread; empty outside task threads.
const std::string& current_task_thread_name();

// The clock that spaces a task's progress writes. Steady, so that setting the system clock can
// neither stall progress nor make it write on every call; replaceable for tests.
using ProgressClock = std::function<std::chrono::steady_clock::time_point()>;
std::chrono::steady_clock::time_point steady_now();

// Every progress write rewrites the whole run, every error so far included. Written after each
// session, a scan whose sessions all fail would cost the square of its sessions; so after a write
// the next one waits at least kProgressWriteInterval and at least kProgressWriteCostFactor times
// as long as that write took. Writing then takes at most a fifth of the task's time however long
// the run grows, and the interface, which polls every 1200 ms, still sees progress at about
// every poll. Each write costs at least a page of the index (64 KiB) in its log, so a write more
// often than the poll would only add to what a scan that changes nothing writes. The first and
// the final progress call are always written.
inline constexpr std::chrono::milliseconds kProgressWriteInterval{1000};
inline constexpr unsigned kProgressWriteCostFactor = 4;

// How a task context spaces its progress writes.
struct ProgressPacing {
  ProgressClock clock = steady_now;
  std::chrono::nanoseconds interval = kProgressWriteInterval;
  unsigned cost_factor = kProgressWriteCostFactor;
};

// What this process last wrote of each of its runs, cut to its first errors, with the count of
// all: what a poll answers when the store is busy with a long series of the scan's operations
// and cannot be had in time. Also what every write of a run by its task asks first: once the
// program is ending (see TaskManager::end_for_exit) no task begins a write of its run any more.
inline constexpr std::size_t kRememberedRunErrors = 200;

class RunLedger {
 public:
  // Keeps `run` as last written (its status as a save under a requested cancel stores it).
  void remember(const contracts::ProcessingRun& run);
  void note_cancel_requested(const contracts::ProcessingRunId& id);
  // The page of the remembered run's errors that it holds: those of [offset, offset + limit)
  // among its first kRememberedRunErrors; none for a run this process did not write.
  std::optional<repository::RunErrorPage> recall(const contracts::ProcessingRunId& id, std::size_t offset,
                                                 std::size_t limit) const;

  // Asked by each write of a run by its task: once true, the writer writes nothing.
  bool exiting() const { return exiting_.load(); }
  // Stops every later write; one under way is not waited for (the store keeps an ended run
  // ended, so it cannot undo the end recorded for the run).
  void stop_writes();

 private:
  struct Entry {
    contracts::ProcessingRun run;  // with its first errors only
    std::uint64_t error_count = 0;
    bool cancel_requested = false;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> runs_;
  std::atomic<bool> exiting_{false};
};

// What a task body holds while it works. Cheap to copy; every copy talks to the same run and
// shares its record of progress written and not yet written.
class TaskContext {
 public:
  TaskContext(contracts::ProcessingRunId processing_run_id,
              std::shared_ptr<repository::ProcessingRunRepository> runs, ProgressPacing pacing = {},
              std::shared_ptr<RunLedger> ledger = nullptr);

  const contracts::ProcessingRunId& processing_run_id() const { return processing_run_id_; }

  // Saves the checkpoint (key, sequence, payload, now) and then asks whether a cancel was
  // requested. True: go on; false: the user asked to stop, or the program is ending.
  Result<bool> checkpoint(std::string_view key, std::uint64_t sequence,
                          const contracts::JsonValue& payload) const;
  // Only asks, as `checkpoint` does, whether to go on: for a step that moves nothing worth a
  // checkpoint (a session found unchanged).
  Result<bool> go_on() const;

  // Copies the receipt's counters and errors and the progress into the run. The final call sets
  // the phase "indexed" and adds the run's one "adapter_receipt" output. A call that is neither
  // the first nor the final one, and comes before the pacing allows the next write, writes
  // nothing and is kept as unwritten progress; a store error can only come from a call that
  // writes.
  Result<void> record_adapter_progress(const contracts::AdapterProcessingReceipt& receipt,
                                       std::uint64_t completed, std::uint64_t total,
                                       bool final) const;

  // Writes the unwritten progress, if any, with `receipt`, which must be the receipt that call
  // was given, unchanged since. A body that stops before its final call flushes it, so that its
  // run ends as it would have had every call been written.
  Result<void> flush_adapter_progress(const contracts::AdapterProcessingReceipt& receipt) const;

 private:
  struct ProgressWrites {
    std::mutex mutex;
    // When the next write may come; none before the first.
    std::optional<std::chrono::steady_clock::time_point> next_write;
    // completed and total of the last call that was not written
    std::optional<std::pair<std::uint64_t, std::uint64_t>> unwritten;
  };

  // The write itself, and the pacing after it; called with the progress mutex held.
  Result<void> write_paced(const contracts::AdapterProcessingReceipt& receipt, std::uint64_t completed,
                           std::uint64_t total, bool final, std::chrono::steady_clock::time_point start) const;
  Result<void> write_adapter_progress(const contracts::AdapterProcessingReceipt& receipt,
                                      std::uint64_t completed, std::uint64_t total, bool final) const;

  contracts::ProcessingRunId processing_run_id_;
  std::shared_ptr<repository::ProcessingRunRepository> runs_;
  ProgressPacing pacing_;
  std::shared_ptr<RunLedger> ledger_;
  std::shared_ptr<ProgressWrites> progress_ = std::make_shared<ProgressWrites>();
};

// The work of one task. Returning normally ends the run "succeeded" (or "partially_succeeded"
// when it recorded failures or errors); returning an error ends it "failed" with that error.
using TaskBody = std::function<Result<void>(TaskContext& context)>;

// Starts `work` on a new detached thread named `name`. Fails only when the operating system
// refuses the thread. Replaceable so that tests can refuse it.
using ThreadStarter =
    std::function<Result<void>(const std::string& name, std::function<void()> work)>;
Result<void> start_detached_thread(const std::string& name, std::function<void()> work);

class TaskManager : public std::enable_shared_from_this<TaskManager> {
 public:
  // `progress_pacing` spaces the progress writes of every task's context.
  static std::shared_ptr<TaskManager> create(
      std::shared_ptr<repository::ProcessingRunRepository> runs,
      ThreadStarter start_thread = start_detached_thread, ProgressPacing progress_pacing = {});

  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;

  // Records a queued run of `kind` with `inputs`, then runs `body` on a thread named
  // `thread_name`. Answers the queued run; when the thread cannot start, the run as failed with
  // "application.thread_spawn_failed". A failing save of the new run is the only error.
  Result<contracts::ProcessingRun> spawn_with_inputs(contracts::ProcessingRunKind kind,
                                                     std::string thread_name,
                                                     std::vector<contracts::ProcessingReference> inputs,
                                                     TaskBody body);

  // Re-read, apply the status with its time rules, save. Store errors and a missing run are
  // ignored: the run keeps its last stored state.
  void set_status(const contracts::ProcessingRunId& id, contracts::ProcessingRunStatus status);

  // Whether any run is queued, running or cancelling (a run whose end could not be recorded is
  // over, whatever the store says).
  Result<bool> has_incomplete_runs();

  // The stored run, as it would read had its end been recorded: a run of this manager whose
  // final status the store refused reads "failed" with the error that ended it. With `max_errors`,
  // the run carries at most its first that many stored errors (then that error).
  Result<std::optional<contracts::ProcessingRun>> read_run(const contracts::ProcessingRunId& id,
                                                           std::optional<std::size_t> max_errors = std::nullopt);
  // The page of the stored run's errors from `offset`, at most `limit`, with their count; a run
  // whose end the store refused reads as read_run tells (its error last).
  Result<std::optional<repository::RunErrorPage>> read_run_page(const contracts::ProcessingRunId& id,
                                                                std::size_t offset, std::size_t limit);
  // The same page as this manager last wrote the run (see RunLedger::recall).
  std::optional<repository::RunErrorPage> remembered_run_page(const contracts::ProcessingRunId& id,
                                                              std::size_t offset, std::size_t limit) const;
  // A cancel of the run was recorded in the store.
  void note_cancel_requested(const contracts::ProcessingRunId& id);
  // The program is ending: no task begins a write of its run from now on (one under way is not
  // waited for, and cannot undo the end), each run still under way is recorded as failed with
  // `reason` (written small, however many errors it holds), and the note room set aside for it
  // is given back. The store operation in progress is stopped rather than waited for (see
  // domain::contracts::StoreHolderStop); a run whose end the store still refuses has `reason`
  // left in its note. A task's body may go on until the process ends; nothing it does reaches
  // its run any more, and a checkpoint tells it to stop.
  void end_for_exit(const contracts::StructuredError& reason);

  // The error that ended a run of this manager whose final status the store refused.
  std::optional<contracts::StructuredError> unrecorded_failure(const contracts::ProcessingRunId& id) const;
  // Where a note of each such failure is left for the next start; none until set.
  void set_failure_notes(RunFailureNotes notes);

  const std::shared_ptr<repository::ProcessingRunRepository>& runs() const { return runs_; }

  // Blocks until every task thread started by this manager has ended and dropped what it held
  // (the manager's own threads stay detached; this is for orderly shutdown and for tests).
  void wait_for_idle();
  bool wait_for_idle_for(std::chrono::milliseconds timeout);

 private:
  struct ActiveTasks {
    std::mutex mutex;
    std::condition_variable idle;
    std::uint64_t count = 0;
  };

  TaskManager(std::shared_ptr<repository::ProcessingRunRepository> runs, ThreadStarter start_thread,
              ProgressPacing progress_pacing);

  // The run's task has ended.
  void leave(const contracts::ProcessingRunId& id);
  // set_status and fail, answering the store's refusal instead of dropping it; called when the
  // program is not ending.
  Result<void> write_status(const contracts::ProcessingRunId& id, contracts::ProcessingRunStatus status);
  Result<void> write_failure(const contracts::ProcessingRunId& id, contracts::StructuredError error);
  // Keeps `error` as the run's end and leaves its note.
  void remember_unrecorded(const contracts::ProcessingRunId& id, contracts::StructuredError error);
  // The room for a note of the run's end, set aside at its start and given back once the end
  // is recorded.
  void reserve_note(const contracts::ProcessingRunId& id) const;
  void discard_note(const contracts::ProcessingRunId& id) const;

  // The thread's whole life: "running", the body under a guard that catches everything, the
  // final status.
  static void run_task(std::shared_ptr<TaskManager> manager, TaskContext context, TaskBody body);

  std::shared_ptr<repository::ProcessingRunRepository> runs_;
  ThreadStarter start_thread_;
  ProgressPacing progress_pacing_;
  std::atomic<std::uint64_t> next_sequence_{1};
  std::shared_ptr<ActiveTasks> active_ = std::make_shared<ActiveTasks>();
  std::shared_ptr<RunLedger> ledger_ = std::make_shared<RunLedger>();

  mutable std::mutex unrecorded_mutex_;
  std::map<std::string, contracts::StructuredError, std::less<>> unrecorded_;
  // The runs whose task has not ended yet.
  std::set<std::string, std::less<>> under_way_;
  std::optional<RunFailureNotes> failure_notes_;
};

// The core boundary probe: a task that records one checkpoint and ends. Thread
// "core-boundary-task", kind "boundary_probe", no inputs.
Result<contracts::ProcessingRun> start_boundary_probe(TaskManager& manager);
TaskBody boundary_probe_body();

}  // namespace vellumry::application
