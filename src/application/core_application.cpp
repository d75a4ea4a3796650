/*
 * Starts the local source scans, settles runs an earlier process left unfinished, and hands exit
 * and export requests to the two task managers. The four user scans pass through authorized_scan,
 * start_source_scan and start_locked, while the start-up scan looks at the consent marker and
 * joins at start_source_scan. All of them meet at the active-scan slot, whose mutex covers the
 * whole decision to start or to answer the existing run. The slot only remembers which run to ask
 * about; the stored status decides whether it still blocks a new scan.
 */
#include "application/core_application.hpp"

#include <utility>

namespace vellumry::application {

using contracts::ProcessingRun;
using contracts::ProcessingRunStatus;
using contracts::StructuredError;

namespace {

// Used both for runs found unfinished at start-up and for those ended at exit, so a stopped run
// carries the same error whichever process recorded the stop.
StructuredError interrupted_error() {
  return task_error("application.task_interrupted",
                    "The previous scan stopped when the application exited", true);
}

StructuredError scan_lock_error() {
  return StructuredError("application.scan_task_lock_failed", "storage",
                         contracts::ErrorCategory::Storage,
                         "The local scan status is temporarily unavailable", false);
}

// Runs a previous process left unfinished can never finish now: close them as failed, keeping
// everything they recorded.
void close_interrupted_runs(repository::ProcessingRunRepository& runs) {
  auto incomplete = runs.list_incomplete_runs();
  if (!incomplete) return;
  // A run that cannot be saved does not end the loop, so the ones after it are still closed.
  for (ProcessingRun& run : *incomplete) {
    run.status = ProcessingRunStatus::Failed;
    run.finished_at = contracts::now_millis();
    run.errors.push_back(interrupted_error());
    (void)runs.save_run(run);
  }
}

}  // namespace

void write_json(contracts::JsonTextWriter& writer, const StartupScan& scan) {
  writer.begin_object();
  writer.key("index_rebuilt").boolean(scan.index_rebuilt);
  writer.key("run");
  contracts::write_json(writer, scan.run);
  writer.end_object();
}

CoreApplication::CoreApplication(std::shared_ptr<repository::ProcessingRunRepository> runs,
                                 std::shared_ptr<repository::SessionRepository> sessions,
                                 std::shared_ptr<session_library::SessionLibraryRepository> library,
                                 std::shared_ptr<repository::UiPreferencesRepository> preferences,
                                 std::shared_ptr<repository::SearchRepository> search,
                                 LocalSourceRoots roots, ThreadStarter start_thread,
                                 BatchExportServices batch_export_services)
    : roots_(std::move(roots)),
      batch_exports_(BatchExportManager::create(std::move(batch_export_services))),
      sessions_(std::move(sessions)),
      library_(std::move(library)),
      preferences_(std::move(preferences)),
      search_(std::move(search)) {
  // This has to come before anything can start a run: the closing pass takes every incomplete run
  // in the store, so a run of this process would be marked failed too. It also needs `runs` before
  // the next line moves it away.
  close_interrupted_runs(*runs);
  task_manager_ = TaskManager::create(std::move(runs), std::move(start_thread));
}

Result<ProcessingRun> CoreApplication::scan_all_sources() {
  return authorized_scan({kLocalSources.begin(), kLocalSources.end()}, true, "scan-all-sources-task");
}
Result<ProcessingRun> CoreApplication::scan_claude_code() {
  return authorized_scan({LocalSource::ClaudeCode}, false, "claude-code-scan-task");
}
Result<ProcessingRun> CoreApplication::scan_codex() {
  return authorized_scan({LocalSource::Codex}, false, "codex-scan-task");
}
Result<ProcessingRun> CoreApplication::scan_antigravity() {
  return authorized_scan({LocalSource::Antigravity}, false, "antigravity-scan-task");
}

Result<ProcessingRun> CoreApplication::authorized_scan(std::vector<LocalSource> products,
                                                       bool tolerate, std::string thread_name) {
  // The marker comes first, also when the answer turns out to be a scan already under way.
  if (scan_authorization_) {
    // When the marker cannot be written, the request ends here, before the slot is touched, and no
    // scan starts. With no authorization set, the scan goes ahead without a marker.
    if (auto authorized = scan_authorization_->authorize(); !authorized) {
      return std::unexpected(std::move(authorized.error()));
    }
  }
  return start_source_scan(std::move(products), tolerate, std::move(thread_name));
}

Result<ProcessingRun> CoreApplication::start_source_scan(std::vector<LocalSource> products,
                                                         bool tolerate_missing_roots,
                                                         std::string thread_name) {
  // Held from the look at the slot through the start of the thread, so two requests at once
  // can never start two scans.
  std::lock_guard lock(active_scan_->mutex);
  if (active_scan_->poisoned) return std::unexpected(scan_lock_error());
  try {
    return start_locked(std::move(products), tolerate_missing_roots, std::move(thread_name));
  } catch (...) {
    // The handler runs inside the lock's scope, so a request waiting on the mutex finds the flag
    // already set. Only exceptions poison the slot; an error returned as a Result leaves it
    // usable.
    active_scan_->poisoned = true;
    return std::unexpected(scan_lock_error());
  }
}

Result<ProcessingRun> CoreApplication::start_locked(std::vector<LocalSource> products,
                                                    bool tolerate, std::string thread_name) {
  // The slot's copy dates from the start of the scan, so its status is stale. If it says queued
  // but the store says finished, control falls through and a new scan starts, as it does when the
  // store no longer has the run. A failed read starts nothing, since the old scan may still be
  // working.
  if (active_scan_->run) {
    auto stored = task_manager_->read_run(active_scan_->run->processing_run_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // The requested products play no part here: asking for Codex during a scan of all sources
    // answers that wider run.
    if (stored->has_value() && contracts::is_active((*stored)->status)) return std::move(**stored);
  }
  auto started = spawn_source_scan(*task_manager_, std::move(thread_name), sessions_, search_,
                                   roots_, std::move(products), tolerate);
  // A failed start leaves the previous run in the slot, and the next request asks the store about
  // it again.
  if (!started) return started;
  active_scan_->run = *started;
  return started;
}

Result<StartupScan> CoreApplication::start_authorized_scan() {
  StartupScan answer{index_rebuilt(), std::nullopt};
  // An unset authorization means no scan here, unlike in authorized_scan; the answer then has no
  // run but still reports the index flag.
  if (!scan_authorization_ || !scan_authorization_->is_authorized()) return answer;
  auto run = start_source_scan({kLocalSources.begin(), kLocalSources.end()}, true,
                               "scan-all-sources-task");
  if (!run) return std::unexpected(std::move(run.error()));
  answer.run = std::move(*run);
  return answer;
}

Result<ProcessingRun> CoreApplication::start_boundary_task() {
  return start_boundary_probe(*task_manager_);
}

void CoreApplication::end_tasks_for_exit() { task_manager_->end_for_exit(interrupted_error()); }

bool CoreApplication::has_active_long_running_tasks() {
  // Both questions are asked every time; a run list that cannot be read counts as active.
  auto incomplete = task_manager_->has_incomplete_runs();
  const bool runs_active = !incomplete || *incomplete;
  bool exports_active = false;
  for (const BatchExportTask& task : batch_exports_->list()) {
    if (is_active(task.status)) exports_active = true;
  }
  return runs_active || exports_active;
}

Result<BatchExportTask> CoreApplication::start_authorized_batch_export(
    BatchExportRequest request, std::optional<contracts::HeldFolder> output_folder, OutputFolderCheck check) {
  // The repositories and roots are passed without a move because later scans and exports need
  // them; the request, folder and check belong to this export alone.
  return batch_exports_->spawn(std::move(request), sessions_, library_, search_, roots_, std::move(output_folder),
                               std::move(check));
}

}  // namespace vellumry::application
