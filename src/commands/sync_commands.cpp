/*
 * Forwards each command to an operation of the application or of one of its parts, and hands the
 * outcome back as it came, errors included. Text ids are wrapped in their id types on the way,
 * without being checked here. Two commands do more. get_core_task_page may turn from the store to
 * the task manager's memory of a run, and cancel_core_task tells the task manager of a cancel the
 * store has accepted, which keeps that memory in step.
 */
#include "commands/sync_commands.hpp"

#include <algorithm>

#include "domain/contracts/store_wait.hpp"
#include "infrastructure/updater/updater_settings.hpp"

namespace vellumry::commands {

using application::BatchExportRequest;
using application::BatchExportTask;
using application::repository::UiPreferences;
using contracts::ProcessingRun;
using contracts::ProcessingRunId;
using contracts::SessionId;
namespace library = application::session_library;

Result<ProcessingRun> scan_codex(CoreApplication& application) { return application.scan_codex(); }
Result<ProcessingRun> scan_claude_code(CoreApplication& application) {
  return application.scan_claude_code();
}
Result<ProcessingRun> scan_antigravity(CoreApplication& application) {
  return application.scan_antigravity();
}
Result<ProcessingRun> scan_all_sources(CoreApplication& application) {
  return application.scan_all_sources();
}
Result<application::StartupScan> start_authorized_scan(CoreApplication& application) {
  return application.start_authorized_scan();
}
// The application calls this operation start_boundary_task.
Result<ProcessingRun> start_core_task(CoreApplication& application) {
  return application.start_boundary_task();
}

Result<std::optional<ProcessingRun>> get_core_task(const std::string& processing_run_id,
                                                   CoreApplication& application,
                                                   std::optional<std::uint64_t> error_limit) {
  std::optional<std::size_t> max_errors;
  // Tests whether a limit was given, not its value: a limit of 0 is passed on as 0, while an
  // absent one stays absent.
  if (error_limit) max_errors = static_cast<std::size_t>(*error_limit);
  // A failed read (the Result's error) and a read without a run (the empty optional) stay distinct
  // for the caller.
  return application.task_manager()->read_run(ProcessingRunId(processing_run_id), max_errors);
}

Result<std::optional<application::repository::RunErrorPage>> get_core_task_page(
    const std::string& processing_run_id, CoreApplication& application, std::uint64_t error_offset,
    std::uint64_t error_limit, std::optional<std::chrono::milliseconds> store_wait) {
  const ProcessingRunId id(processing_run_id);
  const auto offset = static_cast<std::size_t>(error_offset);
  const auto limit = static_cast<std::size_t>(error_limit);
  application::TaskManager& manager = *application.task_manager();
  if (store_wait) {
    // Named so that it lives through this block and covers the read below. It is gone again before
    // the read at the end of the function.
    contracts::StoreWaitBound bound(*store_wait);
    auto page = manager.read_run_page(id, offset, limit);
    // While the wait has not run out, the store's answer stands whatever it is: a page, no run, or
    // an error of another kind.
    if (!contracts::StoreWaitBound::expired()) return page;
    if (auto remembered = manager.remembered_run_page(id, offset, limit)) {
      // Only the run's first errors are remembered: a page past them is not answered from
      // memory (it would read as an empty page of a run that holds more), but as the store's
      // own "busy", for the caller to ask again.
      const std::uint64_t count = remembered->error_count;
      // How many errors a full answer to this request holds. With 120 errors, offset 100 and limit
      // 50 it is min(50, 20) = 20; at offset 120 it is 0, so an empty page is then complete.
      // Testing the offset first also keeps the unsigned subtraction from wrapping.
      const std::uint64_t wanted = offset >= count ? 0 : std::min<std::uint64_t>(limit, count - offset);
      if (remembered->run.errors.size() < wanted) {
        // The read may have succeeded although the wait ran out; its page is then the better
        // answer. Past this line `page` holds an error, which the next line needs.
        if (page) return page;
        contracts::StructuredError busy = std::move(page.error());
        // Set here, so that the caller may ask again whatever the store's error said.
        busy.retryable = true;
        return std::unexpected(std::move(busy));
      }
      // Memory holds all of the page that was asked for, so it answers in place of the store, even
      // if the store's read ended in an error.
      return std::optional<application::repository::RunErrorPage>(std::move(*remembered));
    }
  }
  // Not one of this process's runs: nothing to answer but the store.
  return manager.read_run_page(id, offset, limit);
}

Result<application::repository::CancelRequestOutcome> cancel_core_task(
    const std::string& processing_run_id, CoreApplication& application) {
  const ProcessingRunId id(processing_run_id);
  // The store is asked first, and its answer decides whether the task manager hears of it.
  auto outcome = application.runs()->request_cancel(id);
  // The first test is for success, as an error holds no outcome to compare. Any outcome but
  // Requested leaves the task manager untouched and is returned as it is.
  if (outcome && *outcome == application::repository::CancelRequestOutcome::Requested) {
    application.task_manager()->note_cancel_requested(id);
  }
  return outcome;
}

Result<std::vector<ProcessingRun>> list_recent_runs(CoreApplication& application) {
  return application.library()->list_recent_runs(kRecentRunsLimit);
}

Result<library::Page<library::SessionSummary>> list_sessions(const library::SessionListQuery& query,
                                                             CoreApplication& application) {
  return application.library()->list_sessions(query);
}

Result<std::map<std::string, std::uint64_t>> count_sessions_by_product(
    CoreApplication& application) {
  return application.library()->count_sessions_by_product();
}

Result<std::vector<library::WorkingDirectoryCount>> list_working_directories(
    CoreApplication& application) {
  return application.library()->list_working_directories();
}

Result<std::uint64_t> count_favorite_sessions(CoreApplication& application) {
  return application.library()->count_favorite_sessions();
}

Result<bool> is_session_favorite(const std::string& session_id, CoreApplication& application) {
  return application.library()->is_session_favorite(SessionId(session_id));
}

Result<void> set_session_favorite(const std::string& session_id, bool is_favorite,
                                  CoreApplication& application) {
  return application.library()->set_session_favorite(SessionId(session_id), is_favorite);
}

Result<library::SidebarRecentFilters> list_sidebar_recent_filters(
    std::optional<std::uint64_t> limit_per_kind, CoreApplication& application) {
  // Only an absent limit becomes 3; a given 0 is passed on as 0.
  return application.library()->list_sidebar_recent_filters(
      limit_per_kind.value_or(kDefaultRecentsPerKind));
}

Result<BatchExportTask> start_batch_export(BatchExportRequest request, domain::contracts::HeldFolder output_folder,
                                           application::OutputFolderCheck check, CoreApplication& application) {
  // All three are moved on, so the hold on the chosen folder passes to the application and does
  // not end with this call.
  return application.start_authorized_batch_export(std::move(request), std::move(output_folder), std::move(check));
}

// The calls that look up, list and cancel batch exports return no Result, so they have no way to
// report an error: this one can say only "this task" or "none".
std::optional<BatchExportTask> get_batch_export(const std::string& task_id,
                                                CoreApplication& application) {
  return application.batch_exports()->get(task_id);
}

std::vector<BatchExportTask> list_batch_exports(CoreApplication& application) {
  return application.batch_exports()->list();
}

bool cancel_batch_export(const std::string& task_id, CoreApplication& application) {
  return application.batch_exports()->cancel(task_id);
}

Result<UiPreferences> get_ui_preferences(CoreApplication& application) {
  return application.preferences()->get_ui_preferences();
}

Result<void> update_ui_preferences(const UiPreferences& preferences,
                                   CoreApplication& application) {
  // Hands over the whole value; nothing is merged with the stored preferences here.
  return application.preferences()->save_ui_preferences(preferences);
}

infrastructure::updater::UpdaterSnapshot get_updater_status(
    infrastructure::updater::UpdaterService& service) {
  return service.snapshot();
}

Result<void> open_desktop_download_page(infrastructure::updater::UpdaterService& /*service*/,
                                        infrastructure::desktop_session::BrowserOpener& browser) {
  // The address is a constant of the program, not an argument, so the caller cannot choose which
  // page opens.
  return browser.open(infrastructure::updater::kDownloadPageUrl);
}

}  // namespace vellumry::commands
