#include "commands/async_commands.hpp"

#include "application/scanning/session_view_parsing.hpp"

namespace vellumry::commands {

namespace library = application::session_library;
namespace updater = infrastructure::updater;

Result<std::optional<library::SessionView>> get_session_view(const std::string& session_id,
                                                             CoreApplication& application) {
  return application::parse_session_view_on_demand(*application.sessions(), application.roots(),
                                                   contracts::SessionId(session_id));
}

Result<library::Page<application::search::SearchHit>> search_sessions(
    const application::search::SearchQuery& query, CoreApplication& application) {
  return application.search()->search(query);
}

Result<std::optional<application::search::SearchHit>> get_search_hit(const StoredHitQuery& query,
                                                                      CoreApplication& application) {
  return application.search()->stored_hit(contracts::SessionId(query.session_id), query.message_id);
}

Result<application::ExportDocument> export_session(const application::SessionExportQuery& query,
                                                   CoreApplication& application) {
  return application::export_session(*application.sessions(), *application.search(),
                                      application.roots(), query);
}

Result<application::WordExportDocument> export_session_word(
    const application::SessionExportQuery& query, CoreApplication& application) {
  return application::export_session_word(*application.sessions(), *application.search(),
                                           application.roots(), query);
}

Result<application::BatchExportPreview> preview_batch_export(
    const application::BatchExportFilter& filter, CoreApplication& application) {
  return application::preview(*application.library(), *application.search(), filter);
}

updater::UpdaterSnapshot check_for_updates(updater::UpdaterAppHandle& app,
                                           updater::UpdaterService& service) {
  return service.check(app);
}

Result<updater::UpdaterSnapshot> download_update(updater::UpdaterAppHandle& app,
                                                 updater::UpdaterService& service) {
  return service.download(app);
}

Result<void> install_update(updater::UpdaterAppHandle& app, updater::UpdaterService& service) {
  return service.install(app);
}

}  // namespace vellumry::commands
