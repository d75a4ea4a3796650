// SqliteRepository: the one implementation of the five repository interfaces, a thin handle on
// the shared SqliteDatabase. Every operation holds the connection lock for its whole duration.
#pragma once

#include <functional>
#include <memory>

#include "application/repository/processing_run_repository.hpp"
#include "application/repository/search_repository.hpp"
#include "application/repository/session_repository.hpp"
#include "application/repository/ui_preferences_repository.hpp"
#include "application/session_library/session_library_repository.hpp"
#include "infrastructure/sqlite/database/database.hpp"

namespace vellumry::infrastructure::sqlite {

namespace repo = application::repository;
namespace library = application::session_library;
namespace search_records = application::search;

// Rows a recall of a whole location reads under one hold of the connection: a few milliseconds
// of work, so a command waiting behind a slice is answered at once.
inline constexpr std::size_t kRecallSliceRows = 512;

// Runs, sessions, preferences, library queries and the search index are stored through one object,
// so code that depends on a single interface still shares a database with the rest. Arguments come
// in as domain values, and answers or failures go back as Result; between calls nothing is kept
// here but the database handle, so state that spans calls, such as a cancel request or a write
// group, cannot live in this object. Recalling a whole location is split into slices: 1,200 stored
// sessions need three holds of the connection, for 512, 512 and 176 rows. Writes can land between
// those holds, so such a recall is not one snapshot.
class SqliteRepository final : public repo::ProcessingRunRepository,
                               public repo::SessionRepository,
                               public repo::UiPreferencesRepository,
                               public library::SessionLibraryRepository,
                               public repo::SearchRepository {
 public:
  explicit SqliteRepository(std::shared_ptr<SqliteDatabase> database)
      : database_(std::move(database)) {}
  // Returns a reference to the member itself, valid only while this repository lives. Copy the
  // pointer to keep the database longer.
  const std::shared_ptr<SqliteDatabase>& database() const { return database_; }

  // ProcessingRunRepository
  Result<void> save_run(const domain::contracts::ProcessingRun& run) override;
  // The bool is an answer, not an error: a failure comes back through Result itself, so a caller
  // has to check both.
  Result<bool> end_active_run(const domain::contracts::ProcessingRunId& id, domain::contracts::TimestampMillis finished_at,
                              const domain::contracts::StructuredError& error) override;
  // There are three outcomes to tell apart: a failed Result, a successful one holding an empty
  // optional, and a successful one holding the run.
  Result<std::optional<domain::contracts::ProcessingRun>> get_run(
      const domain::contracts::ProcessingRunId& id) override;
  // Reads the head of the payload only, as the list of recent runs does.
  Result<std::optional<domain::contracts::ProcessingRun>> get_run_with_first_errors(
      const domain::contracts::ProcessingRunId& id, std::size_t max_errors) override;
  // An empty optional differs from a page without errors, so an offset past the last error need
  // not look like a missing run.
  Result<std::optional<repo::RunErrorPage>> get_run_error_page(const domain::contracts::ProcessingRunId& id,
                                                               std::size_t offset, std::size_t limit) override;
  Result<std::vector<domain::contracts::ProcessingRun>> list_incomplete_runs() override;
  // The request and the later is_cancel_requested query share only the run id and the database, so
  // the two calls may come from different repository objects over the same database.
  Result<repo::CancelRequestOutcome> request_cancel(
      const domain::contracts::ProcessingRunId& id) override;
  Result<bool> is_cancel_requested(const domain::contracts::ProcessingRunId& id) override;
  Result<bool> save_checkpoint(const repo::ProcessingCheckpoint& checkpoint) override;
  // The run id and the key are looked up together, so one run can be asked about several
  // checkpoints.
  Result<std::optional<repo::ProcessingCheckpoint>> get_checkpoint(
      const domain::contracts::ProcessingRunId& id, std::string_view checkpoint_key) override;

  // SessionRepository
  Result<void> replace_source_catalog(const repo::SourceLocation& location,
                                      std::span<const domain::contracts::SourceArtifact> artifacts,
                                      std::span<const domain::contracts::Session> sessions,
                                      std::span<const std::string> unread_paths) override;
  Result<void> save_source_location(const repo::SourceLocation& location) override;
  Result<void> save_source_artifact(const domain::contracts::SourceArtifact& artifact) override;
  Result<void> save_session(const domain::contracts::Session& session) override;
  Result<std::optional<domain::contracts::Session>> get_session(
      const domain::contracts::SessionId& id) override;
  // Unlike get_source_location, this has no optional in its result, so a location that was never
  // stored can only show in the StoredLocation value or as a failure.
  Result<repo::StoredLocation> get_stored_location(
      const domain::contracts::SourceLocationId& location) override;
  Result<std::vector<repo::CatalogPreview>> get_catalog_previews(
      const domain::contracts::SourceLocationId& location) override;
  // Takes a difference rather than the full set. If A is unchanged, B is new and C is gone, pass B
  // in changed and C in forgotten, and leave A out.
  Result<void> save_catalog_previews(const domain::contracts::SourceLocationId& location,
                                     std::span<const repo::CatalogPreview> changed,
                                     std::span<const std::string> forgotten) override;
  Result<std::optional<repo::SourceLocation>> get_source_location(
      const domain::contracts::SourceLocationId& id) override;
  Result<std::optional<domain::contracts::SourceArtifact>> get_source_artifact(
      const domain::contracts::SourceArtifactId& id) override;

  // UiPreferencesRepository
  Result<repo::UiPreferences> get_ui_preferences() override;
  Result<void> save_ui_preferences(const repo::UiPreferences& preferences) override;

  // SessionLibraryRepository
  Result<library::Page<library::SessionSummary>> list_sessions(
      const library::SessionListQuery& query) override;
  Result<std::vector<domain::contracts::ProcessingRun>> list_recent_runs(std::uint64_t limit) override;
  // The map iterates in ascending key order, not by count; a caller wanting the largest product
  // first has to sort.
  Result<std::map<std::string, std::uint64_t>> count_sessions_by_product() override;
  Result<std::vector<library::WorkingDirectoryCount>> list_working_directories() override;
  // Sets the given state rather than toggling it, so repeating a call with the same value asks for
  // the same result.
  Result<void> set_session_favorite(const domain::contracts::SessionId& session_id,
                                    bool is_favorite) override;
  Result<std::uint64_t> count_favorite_sessions() override;
  Result<bool> is_session_favorite(const domain::contracts::SessionId& session_id) override;
  // The limit applies to each kind separately: with a limit of 5, two kinds can together give 10
  // entries.
  Result<library::SidebarRecentFilters> list_sidebar_recent_filters(
      std::uint64_t limit_per_kind) override;

  // SearchRepository
  Result<std::optional<std::string>> indexed_revision(
      const domain::contracts::SessionId& session_id) override;
  // The answers carry no session ids, so a caller can match them to session_ids only by position.
  Result<std::vector<std::optional<std::string>>> indexed_revisions(
      std::span<const domain::contracts::SessionId> session_ids) override;
  // The index passed to take ties an answer to its entry in session_ids. The revision is a
  // non-owning view, so take must copy it to keep it. Time spent in take lengthens the call, so
  // keep it short.
  Result<void> visit_indexed_revisions(
      std::span<const std::string_view> session_ids,
      const std::function<void(std::size_t, std::optional<std::string_view>)>& take) override;
  using repo::SearchRepository::replace_session_segments;
  // The using declaration above keeps the base overloads visible; without it, this override would
  // hide them from callers holding a SqliteRepository.
  Result<void> replace_session_segments(const domain::contracts::Session& session,
                                        std::string_view revision,
                                        search_records::SegmentSource& segments,
                                        std::string_view digest) override;
  // Takes no segments, so it cannot bring new text into the index; replace_session_segments does
  // that. Revision and digest are neighbours of the same type, so swapping them still compiles.
  Result<bool> retake_indexed_revision(const domain::contracts::SessionId& session_id,
                                       std::string_view revision, std::string_view digest) override;
  Result<void> remove_session_segments(const domain::contracts::SessionId& session_id) override;
  Result<library::Page<search_records::SearchHit>> search(
      const search_records::SearchQuery& query) override;
  // The search can call abandoned while it is working, so anything the callback reads that another
  // thread changes must be atomic or locked.
  Result<library::Page<search_records::SearchHit>> search(
      const search_records::SearchQuery& query, const std::function<bool()>& abandoned) override;
  Result<std::optional<search_records::SearchHit>> stored_hit(const domain::contracts::SessionId& session_id,
                                                             std::string_view message_id) override;
  // Returns the segments in one vector, without the paging that search has, so memory use grows
  // with the session.
  Result<std::vector<search_records::SearchSegment>> session_segments(
      const domain::contracts::SessionId& session_id) override;
  // A group spans several calls, each with its own Result. Begin, commit and end can each fail
  // separately, so a successful begin says nothing about whether the later commit succeeded.
  Result<void> begin_write_group() override;
  Result<void> commit_write_group() override;
  Result<void> end_write_group() override;
  Result<bool> merge_search_index_when_due() override;
  // The counts the merge is decided on (see search_upkeep.cpp).
  Result<repo::SearchIndexUpkeep> search_index_upkeep();

 private:
  // The location's stored sessions in id order, read in slices.
  Result<std::vector<domain::contracts::Session>> stored_sessions(
      const domain::contracts::SourceLocationId& location);
  // Each stored session of the location handed to `visit` as it is read, in row order: a row
  // written again between slices under a new row id is met again, later.
  Result<void> visit_stored_sessions(const domain::contracts::SourceLocationId& location,
                                     const std::function<void(domain::contracts::Session&&)>& visit);
  // As visit_stored_sessions, handing each row itself: its session's columns from column 1 on.
  Result<void> visit_stored_session_rows(const domain::contracts::SourceLocationId& location,
                                         const std::function<Result<void>(SqliteStatement&)>& visit);
  // Ownership is shared: the database lives until its last holder lets go, which may be after this
  // repository is destroyed.
  std::shared_ptr<SqliteDatabase> database_;
};

}  // namespace vellumry::infrastructure::sqlite
