// CoreApplication: the one object through which the command surface reaches the application
// core. It is built once at start-up over the store's repositories and the source roots, and
// shared through copies: every copy shares the repositories, the task manager, the batch-export
// manager and the active-scan slot. It decides how runs left unfinished by an earlier process are closed, how
// scans start (one at a time, the user's consent marker written first), whether the start-up
// scan runs, and whether long-running work is active.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "application/export/batch_export.hpp"
#include "application/repository/processing_run_repository.hpp"
#include "application/repository/search_repository.hpp"
#include "application/repository/session_repository.hpp"
#include "application/repository/ui_preferences_repository.hpp"
#include "application/scanning/scan_authorization.hpp"
#include "application/scanning/session_view_cache.hpp"
#include "application/scanning/source_scanning.hpp"
#include "application/scanning/task_manager.hpp"
#include "application/session_library/session_library_repository.hpp"
#include "application/store_notices.hpp"
#include "domain/contracts/json_text.hpp"
#include "domain/contracts/processing.hpp"

namespace vellumry::application {

// The answer of the start-up scan: {"index_rebuilt":..,"run":run or null}.
struct StartupScan {
  bool index_rebuilt = false;
  std::optional<contracts::ProcessingRun> run;
};
void write_json(contracts::JsonTextWriter& writer, const StartupScan& scan);

class CoreApplication {
 public:
  // Closes every run an earlier process left queued, running or cancelling as failed with
  // "application.task_interrupted". Never fails: store errors there are dropped.
  CoreApplication(std::shared_ptr<repository::ProcessingRunRepository> runs,
                  std::shared_ptr<repository::SessionRepository> sessions,
                  std::shared_ptr<session_library::SessionLibraryRepository> library,
                  std::shared_ptr<repository::UiPreferencesRepository> preferences,
                  std::shared_ptr<repository::SearchRepository> search, LocalSourceRoots roots,
                  ThreadStarter start_thread = start_detached_thread,
                  BatchExportServices batch_export_services = BatchExportServices::standard());

  // Set by the start-up code before the first copy is taken; unchanged afterwards.
  void set_scan_authorization(ScanAuthorization authorization) { scan_authorization_ = std::move(authorization); }
  void set_index_rebuilt(bool rebuilt) { index_rebuilt_->store(rebuilt); }
  // Marks the index rebuilt for every copy, from any thread: the store calls it when it sets a
  // damaged index aside, and holds only the flag, not the facade.
  std::function<void()> index_rebuilt_marker() const {
    return [flag = index_rebuilt_] { flag->store(true); };
  }

  // Each writes the consent marker, then starts its scan or answers the active one.
  Result<contracts::ProcessingRun> scan_all_sources();
  Result<contracts::ProcessingRun> scan_claude_code();
  Result<contracts::ProcessingRun> scan_codex();
  Result<contracts::ProcessingRun> scan_antigravity();

  // The scan of `products` on `thread_name`, or the stored run of a scan still active.
  Result<contracts::ProcessingRun> start_source_scan(std::vector<LocalSource> products,
                                                     bool tolerate_missing_roots,
                                                     std::string thread_name);
  // The scan of all sources when the marker exists; never creates the marker.
  Result<StartupScan> start_authorized_scan();
  // A probe task; not limited to one at a time.
  Result<contracts::ProcessingRun> start_boundary_task();
  // The program is ending: every scan or probe under way is recorded as stopped when the
  // application exited ("application.task_interrupted"), and none writes its run any more.
  void end_tasks_for_exit();
  // True while a run is incomplete or a batch export is active, and when that cannot be told.
  bool has_active_long_running_tasks();
  // A batch export over this facade's repositories and roots, written through `output_folder`
  // when given (see BatchExportManager::spawn); the manager's answer unchanged.
  Result<BatchExportTask> start_authorized_batch_export(
      BatchExportRequest request, std::optional<contracts::HeldFolder> output_folder = std::nullopt,
      OutputFolderCheck check = {});

  const LocalSourceRoots& roots() const { return roots_; }
  const std::optional<ScanAuthorization>& scan_authorization() const { return scan_authorization_; }
  bool index_rebuilt() const { return index_rebuilt_->load(); }
  // Shared by every copy; the start-up code posts into it what the store finds.
  const std::shared_ptr<StoreNotices>& store_notices() const { return store_notices_; }
  const std::shared_ptr<BatchExportManager>& batch_exports() const { return batch_exports_; }
  const std::shared_ptr<TaskManager>& task_manager() const { return task_manager_; }
  const std::shared_ptr<repository::ProcessingRunRepository>& runs() const { return task_manager_->runs(); }
  const std::shared_ptr<repository::SessionRepository>& sessions() const { return sessions_; }
  const std::shared_ptr<session_library::SessionLibraryRepository>& library() const { return library_; }
  const std::shared_ptr<repository::UiPreferencesRepository>& preferences() const { return preferences_; }
  const std::shared_ptr<repository::SearchRepository>& search() const { return search_; }
  // The views of the sessions open in the interface, shared by every copy.
  const std::shared_ptr<SessionViewCache>& session_views() const { return session_views_; }

 private:
  // The run of the last scan this process started, as returned at its start. Whether it is
  // still active is always asked of the store. An exception while the lock is held leaves the
  // slot poisoned for the rest of the process, as the state it guards may be half updated.
  struct ActiveScan {
    std::mutex mutex;
    bool poisoned = false;
    std::optional<contracts::ProcessingRun> run;
  };

  Result<contracts::ProcessingRun> authorized_scan(std::vector<LocalSource> products, bool tolerate,
                                                   std::string thread_name);
  Result<contracts::ProcessingRun> start_locked(std::vector<LocalSource> products, bool tolerate,
                                                std::string thread_name);

  LocalSourceRoots roots_;
  std::optional<ScanAuthorization> scan_authorization_;
  std::shared_ptr<BatchExportManager> batch_exports_;
  std::shared_ptr<TaskManager> task_manager_;
  std::shared_ptr<repository::SessionRepository> sessions_;
  std::shared_ptr<session_library::SessionLibraryRepository> library_;
  std::shared_ptr<repository::UiPreferencesRepository> preferences_;
  std::shared_ptr<repository::SearchRepository> search_;
  std::shared_ptr<ActiveScan> active_scan_ = std::make_shared<ActiveScan>();
  std::shared_ptr<std::atomic<bool>> index_rebuilt_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<StoreNotices> store_notices_ = std::make_shared<StoreNotices>();
  std::shared_ptr<SessionViewCache> session_views_ = std::make_shared<SessionViewCache>();
};

}  // namespace vellumry::application
