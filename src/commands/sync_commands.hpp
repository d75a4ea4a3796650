// The quick commands: each runs within the dispatcher call on the interface thread and is one
// short operation of a registered service (a store operation, a locked copy of in-memory state,
// one atomic store, or the start of a worker thread). Arguments arrive decoded; the dispatcher
// writes the answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "application/core_application.hpp"
#include "application/export/batch_export.hpp"
#include "application/repository/processing_run_repository.hpp"
#include "application/repository/ui_preferences.hpp"
#include "application/session_library/library_records.hpp"
#include "application/session_library/page.hpp"
#include "application/session_library/session_list.hpp"
#include "domain/contracts/error.hpp"
#include "domain/contracts/processing.hpp"
#include "infrastructure/desktop_session/browser.hpp"
#include "infrastructure/updater/updater_service.hpp"

namespace vellumry::commands {

namespace contracts = domain::contracts;
using application::CoreApplication;
using contracts::Result;

// At most this many runs answer list_recent_runs.
inline constexpr std::uint64_t kRecentRunsLimit = 10;
// Sidebar recents per kind when the interface names no limit.
inline constexpr std::uint64_t kDefaultRecentsPerKind = 3;

Result<contracts::ProcessingRun> scan_codex(CoreApplication& application);
Result<contracts::ProcessingRun> scan_claude_code(CoreApplication& application);
Result<contracts::ProcessingRun> scan_antigravity(CoreApplication& application);
Result<contracts::ProcessingRun> scan_all_sources(CoreApplication& application);
Result<application::StartupScan> start_authorized_scan(CoreApplication& application);
Result<contracts::ProcessingRun> start_core_task(CoreApplication& application);
// With `error_limit`, the run carries at most its first that many errors: the interface's poll of
// a running scan, which would otherwise carry every error the scan has met so far.
Result<std::optional<contracts::ProcessingRun>> get_core_task(const std::string& processing_run_id,
                                                              CoreApplication& application,
                                                              std::optional<std::uint64_t> error_limit = std::nullopt);
// The page of the run's errors from `error_offset`, at most `error_limit`, with the count of all:
// the interface's poll of a running scan and the receipt's pages. With `store_wait`, a store busy
// that long (a scan's long series of operations) is not waited for: the page is answered as this
// process last wrote the run, when it is one of its own and that copy holds the page; otherwise
// it fails with the store's "storage.database_busy" (retryable), never with a page cut short.
Result<std::optional<application::repository::RunErrorPage>> get_core_task_page(
    const std::string& processing_run_id, CoreApplication& application, std::uint64_t error_offset,
    std::uint64_t error_limit, std::optional<std::chrono::milliseconds> store_wait = std::nullopt);
// Also tells the task manager, so that a run answered from what it last wrote reads "cancelling".
Result<application::repository::CancelRequestOutcome> cancel_core_task(
    const std::string& processing_run_id, CoreApplication& application);

Result<std::vector<contracts::ProcessingRun>> list_recent_runs(CoreApplication& application);
Result<application::session_library::Page<application::session_library::SessionSummary>>
list_sessions(const application::session_library::SessionListQuery& query,
              CoreApplication& application);
Result<std::map<std::string, std::uint64_t>> count_sessions_by_product(CoreApplication& application);
Result<std::vector<application::session_library::WorkingDirectoryCount>> list_working_directories(
    CoreApplication& application);
Result<std::uint64_t> count_favorite_sessions(CoreApplication& application);
Result<bool> is_session_favorite(const std::string& session_id, CoreApplication& application);
Result<void> set_session_favorite(const std::string& session_id, bool is_favorite,
                                  CoreApplication& application);
// An absent limit is 3; a given one goes to the store unchanged (which keeps 1 to 6).
Result<application::session_library::SidebarRecentFilters> list_sidebar_recent_filters(
    std::optional<std::uint64_t> limit_per_kind, CoreApplication& application);

// Writes through `output_folder`, the folder the user chose, held since it was chosen, asking
// `check` before each file.
Result<application::BatchExportTask> start_batch_export(application::BatchExportRequest request,
                                                        domain::contracts::HeldFolder output_folder,
                                                        application::OutputFolderCheck check,
                                                        CoreApplication& application);
std::optional<application::BatchExportTask> get_batch_export(const std::string& task_id,
                                                             CoreApplication& application);
std::vector<application::BatchExportTask> list_batch_exports(CoreApplication& application);
bool cancel_batch_export(const std::string& task_id, CoreApplication& application);

Result<application::repository::UiPreferences> get_ui_preferences(CoreApplication& application);
Result<void> update_ui_preferences(const application::repository::UiPreferences& preferences,
                                   CoreApplication& application);

infrastructure::updater::UpdaterSnapshot get_updater_status(
    infrastructure::updater::UpdaterService& service);
// The maker's download page in the desktop's browser. The updater service is taken (so the
// command fails like its siblings before set-up) but not used.
Result<void> open_desktop_download_page(infrastructure::updater::UpdaterService& service,
                                        infrastructure::desktop_session::BrowserOpener& browser);

}  // namespace vellumry::commands
