#include "application/scanning/task_manager.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <thread>
#include <utility>

#include "domain/contracts/store_wait.hpp"

namespace vellumry::application {

using contracts::ProcessingReference;
using contracts::ProcessingRun;
using contracts::ProcessingRunId;
using contracts::ProcessingRunKind;
using contracts::ProcessingRunStatus;
using contracts::StructuredError;
using contracts::TimestampMillis;

namespace {

constexpr std::string_view kAdapterReceiptReference = "adapter_receipt";

thread_local std::string current_thread_name;

UnixNanos unix_nanos_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return nanos < 0 ? 0 : static_cast<UnixNanos>(nanos);
}

std::string decimal(UnixNanos value) {
  if (value == 0) return "0";
  std::string digits;
  while (value > 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return digits;
}

StructuredError panicked_error() {
  return task_error("application.boundary_task_panicked", "The background task stopped unexpectedly",
                    false);
}

}  // namespace

StructuredError task_error(std::string_view code, std::string_view message, bool retryable) {
  return StructuredError(code, "application", contracts::ErrorCategory::Internal, message,
                         retryable);
}

ProcessingRunId processing_run_id(UnixNanos unix_nanos, std::uint64_t pid, std::uint64_t sequence) {
  return ProcessingRunId("boundary-" + decimal(unix_nanos) + "-" + std::to_string(pid) + "-" +
                         std::to_string(sequence));
}

std::string os_thread_name(std::string_view full_name) {
  if (full_name.size() <= kOsThreadNameBytes) return std::string(full_name);
  std::size_t cut = kOsThreadNameBytes;
  // Step back over continuation bytes so the cut never splits a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(full_name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(full_name.substr(0, cut));
}

const std::string& current_task_thread_name() { return current_thread_name; }

std::chrono::steady_clock::time_point steady_now() { return std::chrono::steady_clock::now(); }

Result<void> start_detached_thread(const std::string& name, std::function<void()> work) {
  try {
    std::thread thread([name, work = std::move(work)]() mutable {
      // Outside the task's own guard: an exception here would end the whole program, and the
      // recorded name is only for our own records.
      try {
        current_thread_name = name;
      } catch (...) {
      }
      // Naming is cosmetic (debuggers, top); a refusal changes nothing else.
      pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
      work();
    });
    thread.detach();
    return {};
  } catch (...) {  // std::system_error when the system refuses, bad_alloc for the thread state
    return std::unexpected(task_error("application.thread_spawn_failed",
                                      "The background task could not be started", true));
  }
}

// ---------------------------------------------------------------------------------------------
// RunLedger

void RunLedger::remember(const ProcessingRun& run) {
  Entry entry;
  // A copy of the whole run would copy every one of its errors.
  entry.run = run.without_errors();
  const std::size_t kept = std::min(run.errors.size(), kRememberedRunErrors);
  entry.run.errors.assign(run.errors.begin(), run.errors.begin() + static_cast<std::ptrdiff_t>(kept));
  entry.error_count = run.errors.size();
  std::lock_guard lock(mutex_);
  auto found = runs_.find(run.processing_run_id.as_str());
  if (found != runs_.end()) {
    entry.cancel_requested = found->second.cancel_requested;
    found->second = std::move(entry);
  } else {
    runs_.emplace(run.processing_run_id.as_str(), std::move(entry));
  }
}

void RunLedger::note_cancel_requested(const ProcessingRunId& id) {
  std::lock_guard lock(mutex_);
  auto found = runs_.find(id.as_str());
  if (found != runs_.end()) found->second.cancel_requested = true;
}

std::optional<repository::RunErrorPage> RunLedger::recall(const ProcessingRunId& id, std::size_t offset,
                                                          std::size_t limit) const {
  std::lock_guard lock(mutex_);
  auto found = runs_.find(id.as_str());
  if (found == runs_.end()) return std::nullopt;
  const Entry& entry = found->second;
  repository::RunErrorPage page = repository::error_page_of(entry.run.clone(), offset, limit);
  page.error_count = entry.error_count;
  // As the store has it: a save under a requested cancel stores these so.
  if (entry.cancel_requested) {
    if (page.run.status == ProcessingRunStatus::Queued || page.run.status == ProcessingRunStatus::Running) {
      page.run.status = ProcessingRunStatus::Cancelling;
    } else if (page.run.status == ProcessingRunStatus::Succeeded) {
      page.run.status = ProcessingRunStatus::Cancelled;
    }
  }
  return page;
}

void RunLedger::stop_writes() { exiting_.store(true); }

// ---------------------------------------------------------------------------------------------
// TaskContext

TaskContext::TaskContext(ProcessingRunId processing_run_id,
                         std::shared_ptr<repository::ProcessingRunRepository> runs, ProgressPacing pacing,
                         std::shared_ptr<RunLedger> ledger)
    : processing_run_id_(std::move(processing_run_id)), runs_(std::move(runs)), pacing_(std::move(pacing)),
      ledger_(std::move(ledger)) {}

Result<bool> TaskContext::checkpoint(std::string_view key, std::uint64_t sequence,
                                     const contracts::JsonValue& payload) const {
  if (ledger_ && ledger_->exiting()) return false;
  repository::ProcessingCheckpoint checkpoint;
  checkpoint.processing_run_id = processing_run_id_;
  checkpoint.checkpoint_key = std::string(key);
  checkpoint.sequence = sequence;
  checkpoint.payload = payload;
  checkpoint.updated_at = contracts::now_millis();
  if (auto saved = runs_->save_checkpoint(checkpoint); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  return go_on();
}

Result<bool> TaskContext::go_on() const {
  if (ledger_ && ledger_->exiting()) return false;
  auto cancel_requested = runs_->is_cancel_requested(processing_run_id_);
  if (!cancel_requested) return std::unexpected(std::move(cancel_requested.error()));
  return !*cancel_requested;
}

Result<void> TaskContext::record_adapter_progress(const contracts::AdapterProcessingReceipt& receipt,
                                                  std::uint64_t completed, std::uint64_t total,
                                                  bool final) const {
  std::lock_guard lock(progress_->mutex);
  const auto now = pacing_.clock();
  if (!final && progress_->next_write && now < *progress_->next_write) {
    progress_->unwritten.emplace(completed, total);
    return {};
  }
  return write_paced(receipt, completed, total, final, now);
}

Result<void> TaskContext::flush_adapter_progress(const contracts::AdapterProcessingReceipt& receipt) const {
  std::lock_guard lock(progress_->mutex);
  if (!progress_->unwritten) return {};
  const auto [completed, total] = *progress_->unwritten;
  return write_paced(receipt, completed, total, false, pacing_.clock());
}

Result<void> TaskContext::write_paced(const contracts::AdapterProcessingReceipt& receipt,
                                      std::uint64_t completed, std::uint64_t total, bool final,
                                      std::chrono::steady_clock::time_point start) const {
  progress_->unwritten.reset();
  Result<void> written = write_adapter_progress(receipt, completed, total, final);
  // Spaced from the end of the write, by the longer of the interval and the write's cost.
  const auto end = pacing_.clock();
  const auto took = std::max(end - start, std::chrono::steady_clock::duration::zero());
  progress_->next_write = end + std::max<std::chrono::steady_clock::duration>(
                                    pacing_.interval, took * pacing_.cost_factor);
  return written;
}

Result<void> TaskContext::write_adapter_progress(const contracts::AdapterProcessingReceipt& receipt,
                                                 std::uint64_t completed, std::uint64_t total,
                                                 bool final) const {
  if (ledger_ && ledger_->exiting()) return {};
  // The receipt's errors replace the stored ones, so only the rest of the run is read: a run of
  // a hundred thousand errors is not read and decoded again at every write.
  auto stored = runs_->get_run_with_first_errors(processing_run_id_, 0);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!stored->has_value()) {
    return std::unexpected(task_error("application.processing_run_missing",
                                      "The scan task record is missing", false));
  }
  ProcessingRun run = std::move(**stored);
  run.progress.completed_units = completed;
  run.progress.total_units = total;
  run.progress.phase = final ? "indexed" : "indexing";
  // `skipped` belongs to the run, not to the receipt: it is left as it was.
  run.counts.succeeded = receipt.succeeded;
  run.counts.failed = receipt.failed;
  run.counts.duplicates = receipt.duplicates;
  run.counts.unknown = receipt.unknown;
  run.counts.missing_attachments = receipt.missing_attachments;
  run.errors = receipt.errors;
  if (final) {
    bool has_receipt_output = false;
    for (const ProcessingReference& output : run.outputs) {
      if (output.reference_type == kAdapterReceiptReference) has_receipt_output = true;
    }
    if (!has_receipt_output) {
      run.outputs.push_back(ProcessingReference{
          std::string(kAdapterReceiptReference),
          receipt.adapter_id + ":" + receipt.rule_id + ":" + receipt.rule_version});
    }
  }
  auto saved = runs_->save_run(run);
  if (saved && ledger_) ledger_->remember(run);
  return saved;
}

// ---------------------------------------------------------------------------------------------
// TaskManager

TaskManager::TaskManager(std::shared_ptr<repository::ProcessingRunRepository> runs,
                         ThreadStarter start_thread, ProgressPacing progress_pacing)
    : runs_(std::move(runs)), start_thread_(std::move(start_thread)),
      progress_pacing_(std::move(progress_pacing)) {}

std::shared_ptr<TaskManager> TaskManager::create(
    std::shared_ptr<repository::ProcessingRunRepository> runs, ThreadStarter start_thread,
    ProgressPacing progress_pacing) {
  return std::shared_ptr<TaskManager>(
      new TaskManager(std::move(runs), std::move(start_thread), std::move(progress_pacing)));
}

Result<ProcessingRun> TaskManager::spawn_with_inputs(ProcessingRunKind kind, std::string thread_name,
                                                     std::vector<ProcessingReference> inputs,
                                                     TaskBody body) {
  const std::uint64_t sequence = next_sequence_.fetch_add(1);
  ProcessingRun run;
  run.processing_run_id =
      processing_run_id(unix_nanos_now(), static_cast<std::uint64_t>(::getpid()), sequence);
  run.schema_version = contracts::SchemaVersion::current();
  run.kind = kind;
  run.status = ProcessingRunStatus::Queued;
  run.component_versions.push_back({"application", std::string(kApplicationVersion)});
  run.inputs = std::move(inputs);
  if (auto saved = runs_->save_run(run); !saved) return std::unexpected(std::move(saved.error()));
  ledger_->remember(run);
  reserve_note(run.processing_run_id);
  {
    std::lock_guard lock(unrecorded_mutex_);
    under_way_.insert(run.processing_run_id.as_str());
  }

  TaskContext context(run.processing_run_id, runs_, progress_pacing_, ledger_);
  std::shared_ptr<ActiveTasks> active = active_;
  {
    std::lock_guard lock(active->mutex);
    ++active->count;
  }
  // The thread owns a reference to the manager and the body until both have finished; the
  // active count drops only after they are released, so wait_for_idle really means idle.
  auto work = [manager = shared_from_this(), context = std::move(context),
               body = std::move(body), active]() mutable {
    run_task(std::move(manager), std::move(context), std::move(body));
    std::lock_guard lock(active->mutex);
    --active->count;
    active->idle.notify_all();
  };
  Result<void> started = start_thread_(thread_name, std::move(work));
  if (started) return run;
  leave(run.processing_run_id);

  {
    std::lock_guard lock(active->mutex);
    --active->count;
    active->idle.notify_all();
  }
  StructuredError not_started =
      task_error("application.thread_spawn_failed", "The background task could not be started", true);
  if (ledger_->exiting()) {
    // The end of the program records nothing more; the note's room stays for the next start.
  } else if (auto recorded = write_failure(run.processing_run_id, not_started); recorded) {
    discard_note(run.processing_run_id);
  } else {
    remember_unrecorded(run.processing_run_id, std::move(not_started));
  }
  auto stored = runs_->get_run(run.processing_run_id);
  if (stored && stored->has_value()) return std::move(**stored);
  return run;
}

void TaskManager::run_task(std::shared_ptr<TaskManager> manager, TaskContext context,
                           TaskBody body) {
  const ProcessingRunId id = context.processing_run_id();
  // Nothing may escape a task thread: an escaping exception would end the whole program.
  try {
    manager->set_status(id, ProcessingRunStatus::Running);
    Result<void> outcome = [&]() -> Result<void> {
      try {
        return body(context);
      } catch (...) {
        return std::unexpected(panicked_error());
      }
    }();
    // The end is written like every other status, but a store that refuses it (a full disk)
    // must not leave the run "running" with nothing said: the manager keeps the error and
    // leaves a note for the next start. Once the program is ending, the end recorded for it
    // then stands, and so does the room of its note (see end_for_exit).
    if (manager->ledger_->exiting()) return manager->leave(id);
    Result<void> recorded = outcome ? manager->write_status(id, ProcessingRunStatus::Succeeded)
                                    : manager->write_failure(id, outcome.error());
    if (recorded) {
      manager->discard_note(id);
    } else {
      manager->remember_unrecorded(id, outcome ? std::move(recorded.error()) : std::move(outcome.error()));
    }
  } catch (...) {
    try {
      if (!manager->ledger_->exiting() && manager->write_failure(id, panicked_error())) manager->discard_note(id);
    } catch (...) {
      // The store itself is failing beyond its own error values; the run stays as last stored
      // and the next start closes it as interrupted.
    }
  }
  manager->leave(id);
}

void TaskManager::leave(const ProcessingRunId& id) {
  try {
    std::lock_guard lock(unrecorded_mutex_);
    under_way_.erase(id.as_str());
  } catch (...) {
  }
}

void TaskManager::set_status(const ProcessingRunId& id, ProcessingRunStatus status) {
  if (ledger_->exiting()) return;
  (void)write_status(id, status);
}

Result<void> TaskManager::write_status(const ProcessingRunId& id, ProcessingRunStatus status) {
  auto stored = runs_->get_run(id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!stored->has_value()) return {};
  ProcessingRun run = std::move(**stored);
  const TimestampMillis now = contracts::now_millis();
  switch (status) {
    case ProcessingRunStatus::Succeeded:
      run.status = (run.counts.failed > 0 || !run.errors.empty())
                       ? ProcessingRunStatus::PartiallySucceeded
                       : ProcessingRunStatus::Succeeded;
      run.finished_at = now;
      break;
    case ProcessingRunStatus::PartiallySucceeded:
    case ProcessingRunStatus::Failed:
    case ProcessingRunStatus::Cancelled:
      run.status = status;
      run.finished_at = now;
      break;
    case ProcessingRunStatus::Running:
      run.status = status;
      run.started_at = now;
      break;
    case ProcessingRunStatus::Queued:
    case ProcessingRunStatus::Cancelling:
      run.status = status;
      break;
  }
  auto saved = runs_->save_run(run);
  if (saved) ledger_->remember(run);
  return saved;
}

Result<void> TaskManager::write_failure(const ProcessingRunId& id, StructuredError error) {
  auto stored = runs_->get_run(id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!stored->has_value()) return {};
  ProcessingRun run = std::move(**stored);
  run.status = ProcessingRunStatus::Failed;
  run.finished_at = contracts::now_millis();
  run.errors.push_back(std::move(error));
  auto saved = runs_->save_run(run);
  if (saved) ledger_->remember(run);
  return saved;
}

void TaskManager::remember_unrecorded(const ProcessingRunId& id, StructuredError error) {
  std::lock_guard lock(unrecorded_mutex_);
  if (failure_notes_) failure_notes_->leave(id, error);
  unrecorded_.insert_or_assign(id.as_str(), std::move(error));
}

void TaskManager::reserve_note(const ProcessingRunId& id) const {
  std::lock_guard lock(unrecorded_mutex_);
  if (failure_notes_) failure_notes_->reserve(id);
}

void TaskManager::discard_note(const ProcessingRunId& id) const {
  std::lock_guard lock(unrecorded_mutex_);
  if (failure_notes_) failure_notes_->discard(id);
}

std::optional<StructuredError> TaskManager::unrecorded_failure(const ProcessingRunId& id) const {
  std::lock_guard lock(unrecorded_mutex_);
  const auto found = unrecorded_.find(id.as_str());
  if (found == unrecorded_.end()) return std::nullopt;
  return found->second;
}

void TaskManager::set_failure_notes(RunFailureNotes notes) {
  std::lock_guard lock(unrecorded_mutex_);
  failure_notes_ = std::move(notes);
}

Result<std::optional<ProcessingRun>> TaskManager::read_run(const ProcessingRunId& id,
                                                           std::optional<std::size_t> max_errors) {
  auto stored = max_errors ? runs_->get_run_with_first_errors(id, *max_errors) : runs_->get_run(id);
  if (!stored || !stored->has_value() || !contracts::is_active((*stored)->status)) return stored;
  if (auto failure = unrecorded_failure(id)) {
    (*stored)->status = ProcessingRunStatus::Failed;
    (*stored)->errors.push_back(std::move(*failure));
  }
  return stored;
}

Result<std::optional<repository::RunErrorPage>> TaskManager::read_run_page(const ProcessingRunId& id,
                                                                           std::size_t offset, std::size_t limit) {
  auto stored = runs_->get_run_error_page(id, offset, limit);
  if (!stored || !stored->has_value() || !contracts::is_active((*stored)->run.status)) return stored;
  if (auto failure = unrecorded_failure(id)) {
    repository::RunErrorPage& page = **stored;
    page.run.status = ProcessingRunStatus::Failed;
    // The failure comes after every stored error.
    if (offset + page.run.errors.size() >= page.error_count && page.run.errors.size() < limit &&
        offset <= page.error_count) {
      page.run.errors.push_back(std::move(*failure));
    }
    ++page.error_count;
  }
  return stored;
}

std::optional<repository::RunErrorPage> TaskManager::remembered_run_page(const ProcessingRunId& id,
                                                                         std::size_t offset,
                                                                         std::size_t limit) const {
  return ledger_->recall(id, offset, limit);
}

void TaskManager::note_cancel_requested(const ProcessingRunId& id) { ledger_->note_cancel_requested(id); }

void TaskManager::end_for_exit(const StructuredError& reason) {
  // Not waiting for a task's write under way: a long scan's run is tens of megabytes, and the
  // end's short wait for the store would run out behind it. The store keeps an ended run ended,
  // so such a write landing after this end changes nothing.
  ledger_->stop_writes();
  // Nor behind an operation of the task that holds the store (one transaction may write a whole
  // catalogue, for longer than the exit may wait under a loaded machine): that operation is
  // stopped and rolls back, which the task, whose run is no longer written, cannot use anyway.
  const contracts::StoreHolderStop stopping;
  std::vector<std::string> under_way;
  {
    std::lock_guard lock(unrecorded_mutex_);
    under_way.assign(under_way_.begin(), under_way_.end());
  }
  for (const std::string& text : under_way) {
    const ProcessingRunId id(text);
    // Written small, whatever the run's size; a run that had ended is left as it was. When the
    // store cannot take it, the note takes the reason in its room, and the next start records it.
    if (runs_->end_active_run(id, contracts::now_millis(), reason)) {
      discard_note(id);
    } else {
      remember_unrecorded(id, reason);
    }
  }
}

Result<bool> TaskManager::has_incomplete_runs() {
  auto runs = runs_->list_incomplete_runs();
  if (!runs) return std::unexpected(std::move(runs.error()));
  for (const ProcessingRun& run : *runs) {
    if (!unrecorded_failure(run.processing_run_id)) return true;
  }
  return false;
}

void TaskManager::wait_for_idle() {
  std::unique_lock lock(active_->mutex);
  active_->idle.wait(lock, [&] { return active_->count == 0; });
}

bool TaskManager::wait_for_idle_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(active_->mutex);
  return active_->idle.wait_for(lock, timeout, [&] { return active_->count == 0; });
}

// ---------------------------------------------------------------------------------------------
// The probe

TaskBody boundary_probe_body() {
  return [](TaskContext& context) -> Result<void> {
    auto checkpoint = context.checkpoint("boundary_started", 1, contracts::JsonValue::object());
    if (!checkpoint) return std::unexpected(std::move(checkpoint.error()));
    // The probe ignores the cancel flag; a request still ends it "cancelled" through the store.
    std::this_thread::yield();
    return {};
  };
}

Result<ProcessingRun> start_boundary_probe(TaskManager& manager) {
  return manager.spawn_with_inputs(ProcessingRunKind::BoundaryProbe, "core-boundary-task", {},
                                   boundary_probe_body());
}

}  // namespace vellumry::application
