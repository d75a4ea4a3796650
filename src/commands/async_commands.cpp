/*
 * Carries out each command by passing the application's services to the function that does the
 * work and handing back its answer. The session viewer is the part with a sequence:
 * open_session_view obtains a view and answers with its first window, and get_session_messages
 * later looks that view up by session and observation id. Both supply the same parser for when a
 * view has to be parsed. Nothing is stored here: what lasts between calls lives in the application
 * and updater objects.
 */
#include "commands/async_commands.hpp"

#include "application/scanning/session_view_parsing.hpp"

namespace vellumry::commands {

namespace library = application::session_library;
namespace updater = infrastructure::updater;

// Does not go through the application's session views, so the result is a whole view by value and
// no later window can count on it.
Result<std::optional<library::SessionView>> get_session_view(const std::string& session_id,
                                                             CoreApplication& application) {
  return application::parse_session_view_on_demand(*application.sessions(), application.roots(),
                                                   contracts::SessionId(session_id));
}

namespace {

// The callable holds the application by reference and must not outlive it. It fetches the sessions
// and roots when it is called, not when it is made.
application::SessionViewCache::Parse session_parser(CoreApplication& application) {
  return [&application](const contracts::SessionId& session_id) {
    return application::parse_session_view_on_demand(*application.sessions(), application.roots(), session_id);
  };
}

contracts::StructuredError session_view_changed() {
  return contracts::StructuredError("application.session_view_changed", "application",
                                    contracts::ErrorCategory::Io,
                                    "The Session has changed since it was opened", true);
}

}  // namespace

Result<std::optional<library::SessionViewOpening>> open_session_view(const SessionViewOpeningRequest& request,
                                                                    CoreApplication& application) {
  auto view = application.session_views()->open(contracts::SessionId(request.session_id),
                                                session_parser(application));
  if (!view) return std::unexpected(std::move(view.error()));
  // The answer has two levels: a failed Result is passed on as an error above, while a success
  // holding no view becomes a null answer here.
  if (!*view) return std::optional<library::SessionViewOpening>();
  std::optional<std::uint64_t> position;
  // The position stays empty both when no message is named and when the view lacks that id;
  // neither is an error. The three stars pass through the Result, the optional and the shared
  // pointer, so this has to run before the pointer is moved out below.
  if (request.message_id) position = library::message_position(***view, *request.message_id);
  return library::SessionViewOpening{std::move(**view), request.count, position};
}

Result<library::MessageWindow> get_session_messages(const MessageWindowRequest& request,
                                                    CoreApplication& application) {
  const contracts::SessionObservationId observation_id(request.observation_id);
  auto view = application.session_views()->find(contracts::SessionId(request.session_id), observation_id,
                                                session_parser(application));
  if (!view) return std::unexpected(std::move(view.error()));
  // The parser may have produced a newer observation than the one asked for, and a position
  // counted in the old one could then name another message, so the ids must match. The test for an
  // absent view comes first because the comparison dereferences it.
  if (!*view || (**view)->observation.session_observation_id != observation_id) return std::unexpected(session_view_changed());
  // The window shares ownership of the view, so the messages stay alive until it has been written.
  // Start and count are passed on as asked and are clamped only at writing.
  return library::MessageWindow{std::move(**view), request.start, request.count};
}

Result<library::Page<application::search::SearchHit>> search_sessions(
    const application::search::SearchQuery& query, CoreApplication& application) {
  return application.search()->search(query);
}

Result<library::Page<application::search::SearchHit>> search_sessions(
    const application::search::SearchQuery& query, const std::function<bool()>& abandoned,
    CoreApplication& application) {
  // Asked once before the search starts, so a query already replaced costs no search; the same
  // test is then handed on to the search. An empty function would throw here, so a caller without
  // such a test uses the other overload.
  if (abandoned()) return std::unexpected(application::repository::search_superseded_error());
  return application.search()->search(query, abandoned);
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

// Takes the same inputs as export_session and differs in the document it returns.
Result<application::WordExportDocument> export_session_word(
    const application::SessionExportQuery& query, CoreApplication& application) {
  return application::export_session_word(*application.sessions(), *application.search(),
                                           application.roots(), query);
}

// Works from the library and the search; unlike the two exports above, it is given neither the
// sessions nor the roots.
Result<application::BatchExportPreview> preview_batch_export(
    const application::BatchExportFilter& filter, CoreApplication& application) {
  return application::preview(*application.library(), *application.search(), filter);
}

// Returns a bare snapshot, so the caller gets no separate error from a check, whereas download and
// install report failure through their Result.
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
