// Library counts, favourites, recents and recent runs.
#include "infrastructure/sqlite/sqlite_operation.hpp"
#include "infrastructure/sqlite/sqlite_repository.hpp"

namespace vellumry::infrastructure::sqlite {

namespace {
// Gives one error to all the operations below, whatever their arguments, without touching the
// connection. What it returns converts to each Result type, and its deduced type means it must
// stay defined above its callers.
auto unavailable() { return fail("storage.operation_unavailable"); }
}  // namespace

Result<std::vector<domain::contracts::ProcessingRun>> SqliteRepository::list_recent_runs(std::uint64_t) {
  return unavailable();
}
Result<std::map<std::string, std::uint64_t>> SqliteRepository::count_sessions_by_product() {
  return unavailable();
}
Result<std::vector<library::WorkingDirectoryCount>> SqliteRepository::list_working_directories() {
  return unavailable();
}
// The caller gets an error, so the change is not reported as stored.
Result<void> SqliteRepository::set_session_favorite(const domain::contracts::SessionId&, bool) {
  return unavailable();
}
// An error rather than a count of 0, which would read as no favourites.
Result<std::uint64_t> SqliteRepository::count_favorite_sessions() { return unavailable(); }
Result<bool> SqliteRepository::is_session_favorite(const domain::contracts::SessionId&) {
  return unavailable();
}
Result<library::SidebarRecentFilters> SqliteRepository::list_sidebar_recent_filters(std::uint64_t) {
  return unavailable();
}

}  // namespace vellumry::infrastructure::sqlite
