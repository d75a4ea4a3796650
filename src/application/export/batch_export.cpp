// The batch export task table: start, read, list and cancel tasks. The table lock is held only
// for lookups and field changes, never across a store call, an export or a file operation.
#include "application/export/batch_export.hpp"

#include <algorithm>

#include "application/export/word_export.hpp"

namespace vellumry::application {

namespace fs = std::filesystem;

// Keeps an in-memory table of batch export tasks and starts a worker for each accepted one. A
// spawn checks the output folder, matches the sessions, registers a queued record and hands the
// worker its inputs; the worker reports back through update and finish_cancelled while callers
// poll copies with get and list. Cancelling is cooperative: the table and the worker share an
// atomic flag, and the record stays active until a final status is written. A separate lock and
// counter track running workers, so that waiting for idle does not hold up the table.
bool is_active(BatchExportStatus status) {
  return status == BatchExportStatus::Queued || status == BatchExportStatus::Running ||
         status == BatchExportStatus::Cancelling;
}

// io_error builds on this result and then overrides the category and the retryable flag, so a
// change to the defaults here reaches write failures only in part.
contracts::StructuredError export_error(std::string_view code, std::string_view message) {
  return contracts::StructuredError(code, "application", contracts::ErrorCategory::InvalidInput,
                                    message, false);
}

contracts::StructuredError directory_invalid_error() {
  return export_error("application.batch_export_directory_invalid",
                      "The batch export output directory must be an existing absolute directory");
}

BatchExportServices BatchExportServices::standard() {
  BatchExportServices services;
  services.export_session = [](repository::SessionRepository& sessions,
                               repository::SearchRepository& search, const LocalSourceRoots& roots,
                               const SessionExportQuery& query) {
    return application::export_session(sessions, search, roots, query);
  };
  services.render_docx = [](std::string_view markdown) { return application::render_docx(markdown); };
  services.start_thread = start_detached_thread;
  services.file_calls = BatchFileCalls::standard();
  return services;
}

std::shared_ptr<BatchExportManager> BatchExportManager::create(BatchExportServices services) {
  // A service left empty is the standard one, so a call can never find nothing to call.
  BatchExportServices standard = BatchExportServices::standard();
  // Each member is filled in separately, so a caller may replace just one, say the write call, and
  // keep the standard rest.
  if (!services.export_session) services.export_session = std::move(standard.export_session);
  if (!services.render_docx) services.render_docx = std::move(standard.render_docx);
  if (!services.start_thread) services.start_thread = std::move(standard.start_thread);
  BatchFileCalls& calls = services.file_calls;
  if (!calls.random_name_part) calls.random_name_part = std::move(standard.file_calls.random_name_part);
  if (!calls.write) calls.write = std::move(standard.file_calls.write);
  if (!calls.close) calls.close = std::move(standard.file_calls.close);
  if (!calls.open) calls.open = std::move(standard.file_calls.open);
  if (!calls.rename) calls.rename = std::move(standard.file_calls.rename);
  if (!calls.exchange) calls.exchange = std::move(standard.file_calls.exchange);
  if (!calls.unlink) calls.unlink = std::move(standard.file_calls.unlink);
  // The constructor is private, which rules out make_shared here. The manager must be owned by a
  // shared_ptr because spawn calls shared_from_this.
  return std::shared_ptr<BatchExportManager>(new BatchExportManager(std::move(services)));
}

BatchExportManager::BatchExportManager(BatchExportServices services)
    : services_(std::move(services)) {}

namespace {

// An absolute path without a NUL byte (which the system's calls would end the name at).
bool is_absolute_path_text(const std::string& text) {
  return !text.empty() && text.find('\0') == std::string::npos && fs::path(text).is_absolute();
}

}  // namespace

contracts::Result<BatchExportTask> BatchExportManager::spawn(
    BatchExportRequest request, std::shared_ptr<repository::SessionRepository> sessions,
    std::shared_ptr<session_library::SessionLibraryRepository> library,
    std::shared_ptr<repository::SearchRepository> search, LocalSourceRoots roots,
    std::optional<contracts::HeldFolder> output_folder, OutputFolderCheck check) {
  if (!is_absolute_path_text(request.output_directory)) return std::unexpected(directory_invalid_error());
  // Opened once, its links followed: the folder is what the name led to now, and what it leads
  // to later plays no part.
  if (!output_folder) {
    auto opened = contracts::HeldFolder::open(request.output_directory);
    if (!opened) return std::unexpected(directory_invalid_error());
    output_folder = std::move(*opened);
  }
  // A handle can outlive its folder: one passed in by the caller may have been deleted since it
  // was opened.
  if (output_folder->removed()) return std::unexpected(directory_invalid_error());
  // Runs before the table lock is taken, since it reads the library. A failure here leaves no
  // record behind, while an empty match still becomes a task, with total_files 0.
  auto matched = matching_sessions(*library, request.filter);
  if (!matched) return std::unexpected(std::move(matched.error()));

  // The sequence keeps ids distinct within one millisecond: time 1000 with sequences 3 and 4 gives
  // "export-1000-3" and "export-1000-4". A spawn refused further down still uses up its number.
  const std::uint64_t sequence = next_sequence_.fetch_add(1);
  const contracts::TimestampMillis now = contracts::now_millis();

  BatchExportTask task;
  task.task_id = "export-" + std::to_string(now) + "-" + std::to_string(sequence);
  task.status = BatchExportStatus::Queued;
  task.filter = request.filter;
  task.output_directory = request.output_directory;
  task.total_files = matched->size();
  auto cancel_flag = std::make_shared<std::atomic<bool>>(false);

  {
    // The search for an active task and the insert share one lock, so two simultaneous spawns
    // cannot both find the table free.
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : tasks_) {
      if (is_active(entry.task.status)) {
        return std::unexpected(export_error("application.batch_export_already_running",
                                            "Another batch export is already running"));
      }
    }
    tasks_.insert_or_assign(task.task_id, TaskEntry{task, cancel_flag});
  }

  WorkerInput input{
      .request = std::move(request),
      .task_id = task.task_id,
      .output_path = {},
      .output_folder = std::move(*output_folder),
      .output_folder_check = std::move(check),
      .sessions = std::move(*matched),
      .sessions_repository = std::move(sessions),
      .search_repository = std::move(search),
      .roots = std::move(roots),
      .manager = shared_from_this(),
      .cancel_flag = cancel_flag,
  };
  // Read from input.request because request itself was moved from just above.
  input.output_path = fs::path(input.request.output_directory);

  {
    // Counted before the thread exists; if the worker counted itself, wait_for_idle_for could
    // report idle while a started thread had not yet run.
    std::lock_guard lock(workers_->mutex);
    ++workers_->count;
  }
  // The worker's inputs (and with them the manager and the repositories) are released before the
  // worker count drops, so an idle manager holds nothing of a finished task.
  auto work = [input = std::make_shared<WorkerInput>(std::move(input)), workers = workers_]() mutable {
    // The id and the manager are copied out first because the call below moves the input away, and
    // the handler still needs both.
    const std::string task_id = input->task_id;
    std::shared_ptr<BatchExportManager> manager = input->manager;
    try {
      run_batch_export(std::move(*input));
    } catch (...) {
      // Whatever escaped the worker ends the task as failed; the thread must not take the
      // process down with it.
      try {
        manager->update(task_id, [](BatchExportTask& failed) {
          // Status and time are set before the error is built and appended, which may throw. Even
          // then the task is no longer active and does not block the next batch.
          failed.status = BatchExportStatus::Failed;
          failed.finished_at = contracts::now_millis();
          failed.errors.push_back(contracts::StructuredError(
              "application.batch_export_worker_panicked", "application",
              contracts::ErrorCategory::Internal, "The batch export worker stopped unexpectedly",
              false));
        });
      } catch (...) {
      }
    }
    input.reset();
    manager.reset();
    // The closure owns its own reference to the counter, so this mutex stays valid even if the
    // reset above released the last reference to the manager.
    std::lock_guard lock(workers->mutex);
    --workers->count;
    workers->idle.notify_all();
  };

  auto started = services_.start_thread(std::string(kBatchExportThreadName), std::move(work));
  if (!started) {
    {
      // The worker will never run to lower the count, so it is undone here. This lock is released
      // before the table lock is taken, so the two are not held together.
      std::lock_guard lock(workers_->mutex);
      --workers_->count;
      workers_->idle.notify_all();
    }
    std::lock_guard lock(mutex_);
    // A record left as queued would count as active and refuse every later batch.
    tasks_.erase(task.task_id);
    return std::unexpected(export_error("application.batch_export_thread_failed",
                                        "The batch export task could not start"));
  }
  // This is the local copy made before the start, so it still says queued whatever the worker has
  // done meanwhile.
  return task;
}

std::optional<BatchExportTask> BatchExportManager::get(std::string_view task_id) const {
  std::lock_guard lock(mutex_);
  auto found = tasks_.find(task_id);
  if (found == tasks_.end()) return std::nullopt;
  // Returns a copy, so the caller can read it without the lock while the worker keeps changing the
  // record.
  return found->second.task;
}

std::vector<BatchExportTask> BatchExportManager::list() const {
  std::vector<BatchExportTask> copies;
  {
    std::lock_guard lock(mutex_);
    copies.reserve(tasks_.size());
    for (const auto& [id, entry] : tasks_) copies.push_back(entry.task);
  }
  // Sorted after the lock is released, on the copies alone.
  std::stable_sort(copies.begin(), copies.end(), [](const BatchExportTask& a, const BatchExportTask& b) {
    return a.task_id > b.task_id;
  });
  return copies;
}

bool BatchExportManager::cancel(std::string_view task_id) {
  std::lock_guard lock(mutex_);
  auto found = tasks_.find(task_id);
  if (found == tasks_.end() || !is_active(found->second.task.status)) return false;
  // Relaxed order is enough: the flag publishes no other data, and the record's status is guarded
  // by the lock.
  found->second.cancel_flag->store(true, std::memory_order_relaxed);
  // Cancelling still counts as active, so a new batch is refused until the worker finishes, and a
  // second cancel also answers true.
  found->second.task.status = BatchExportStatus::Cancelling;
  return true;
}

void BatchExportManager::update(std::string_view task_id,
                                const std::function<void(BatchExportTask&)>& change) {
  std::lock_guard lock(mutex_);
  auto found = tasks_.find(task_id);
  // The change runs with the lock held and the mutex is not recursive, so it must not call back
  // into get, list, cancel or update.
  if (found != tasks_.end()) change(found->second.task);
}

void BatchExportManager::finish_cancelled(std::string_view task_id) {
  // The current status is not checked; whatever the record held is replaced.
  update(task_id, [](BatchExportTask& task) {
    task.status = BatchExportStatus::Cancelled;
    task.finished_at = contracts::now_millis();
  });
}

bool BatchExportManager::wait_for_idle_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(workers_->mutex);
  // False means the timeout passed with workers still running. With none running it answers true
  // at once.
  return workers_->idle.wait_for(lock, timeout, [&] { return workers_->count == 0; });
}

}  // namespace vellumry::application
