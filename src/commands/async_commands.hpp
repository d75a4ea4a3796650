// The blocking bodies of the asynchronous commands: what each runs on the runtime's blocking
// pool, on its own copy of the service handle. The dispatcher decodes, copies, submits, awaits,
// and turns a dead task into the command's task-failure error.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "application/export/batch_export.hpp"
#include "application/core_application.hpp"
#include "application/export/export.hpp"
#include "application/search/search_records.hpp"
#include "application/session_library/page.hpp"
#include "application/session_library/session_list.hpp"
#include "application/session_library/session_view_window.hpp"
#include "domain/contracts/error.hpp"
#include "infrastructure/updater/update_plugin.hpp"
#include "infrastructure/updater/updater_service.hpp"

namespace vellumry::commands {

namespace contracts = domain::contracts;
using application::CoreApplication;
using contracts::Result;

// Null when the index holds no session of that id.
Result<std::optional<application::session_library::SessionView>> get_session_view(
    const std::string& session_id, CoreApplication& application);

// A session opened for the viewer: parsed afresh and kept for its windows; the answer holds its
// outline, its first `count` messages and where the message `message_id` stands, when one is
// named (a search hit's, to be scrolled to). Null when the index holds no session of that id.
struct SessionViewOpeningRequest {
  std::string session_id;
  std::uint64_t count = 0;
  std::optional<std::string> message_id;
};
Result<std::optional<application::session_library::SessionViewOpening>> open_session_view(
    const SessionViewOpeningRequest& request, CoreApplication& application);

// A window of an opened session's messages, cut from the view kept for that observation. When it
// is no longer kept and a fresh parse is another observation (the transcript changed) or none,
// "application.session_view_changed".
struct MessageWindowRequest {
  std::string session_id;
  std::string observation_id;
  std::uint64_t start = 0;
  std::uint64_t count = 0;
};
Result<application::session_library::MessageWindow> get_session_messages(const MessageWindowRequest& request,
                                                                          CoreApplication& application);
Result<application::session_library::Page<application::search::SearchHit>> search_sessions(
    const application::search::SearchQuery& query, CoreApplication& application);
// The same search, given up with "application.search_superseded" once `abandoned` says a newer
// search has replaced it.
Result<application::session_library::Page<application::search::SearchHit>> search_sessions(
    const application::search::SearchQuery& query, const std::function<bool()>& abandoned,
    CoreApplication& application);
// A hit's message read whole from the index, as the search read the hit; null when the index holds
// no such message.
struct StoredHitQuery {
  std::string session_id;
  std::string message_id;
};
Result<std::optional<application::search::SearchHit>> get_search_hit(const StoredHitQuery& query,
                                                                      CoreApplication& application);
Result<application::ExportDocument> export_session(const application::SessionExportQuery& query,
                                                   CoreApplication& application);
Result<application::WordExportDocument> export_session_word(
    const application::SessionExportQuery& query, CoreApplication& application);
Result<application::BatchExportPreview> preview_batch_export(
    const application::BatchExportFilter& filter, CoreApplication& application);

// The update commands block for the release feed or the installation.
infrastructure::updater::UpdaterSnapshot check_for_updates(
    infrastructure::updater::UpdaterAppHandle& app, infrastructure::updater::UpdaterService& service);
Result<infrastructure::updater::UpdaterSnapshot> download_update(
    infrastructure::updater::UpdaterAppHandle& app, infrastructure::updater::UpdaterService& service);
Result<void> install_update(infrastructure::updater::UpdaterAppHandle& app,
                            infrastructure::updater::UpdaterService& service);

}  // namespace vellumry::commands
