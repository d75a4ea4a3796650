// The library's small queries beside the session list: recent processing runs, per-product and
// per-directory counts, favourites and the sidebar's recent agents and directories. Each runs
// under the connection lock for its whole duration and prepares its statements anew.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "infrastructure/sqlite/database/operation.hpp"
#include "infrastructure/sqlite/database/storage_error.hpp"
#include "infrastructure/sqlite/repository/processing_run_head.hpp"
#include "infrastructure/sqlite/repository/repository.hpp"

namespace vellumry::infrastructure::sqlite {
namespace {

using application::session_library::RecentAgent;
using application::session_library::RecentDirectory;
using application::session_library::SidebarRecentFilters;
using application::session_library::WorkingDirectoryCount;
using domain::contracts::ProcessingRun;
using domain::contracts::SessionId;
using domain::contracts::StructuredError;

// The newest processing runs by update time: at most 20 (1 for a limit of 0).
constexpr std::uint64_t kMaxRecentRuns = 20;
// A listed run carries its first errors only: a scan of a hundred thousand unreadable files
// stores tens of megabytes of them, and the library reloads its recent runs often. The receipt
// asks for the whole run when a listed one holds this many.
constexpr std::size_t kListedRunErrors = 50;
// Entries per kind in the sidebar; a limit outside 1 to 6 asks for the default of 3.
constexpr std::uint64_t kMaxSidebarRecentLimit = 6;
constexpr std::uint64_t kDefaultSidebarRecentLimit = 3;

// Yields row ids only. list_recent_runs then loads each run separately, so that its errors can be
// cut short, and keeps the order given here.
constexpr std::string_view kRecentRunsSql =
    "SELECT rowid FROM idx.processing_runs ORDER BY updated_at_ms DESC LIMIT ?1";

// No order is asked for, since the map filled from these rows sorts by product id itself.
constexpr std::string_view kSessionsByProductSql =
    "SELECT product_id, COUNT(*) FROM idx.sessions GROUP BY product_id";

// Sessions without a directory, null or empty, are left out. The name settles equal counts so that
// the list keeps a stable order: /a with 2, /b with 5 and /c with 2 come out as /b, /a, /c.
constexpr std::string_view kWorkingDirectoriesSql =
    "SELECT working_directory, COUNT(*) FROM idx.sessions"
    " WHERE working_directory IS NOT NULL AND working_directory != ''"
    " GROUP BY working_directory ORDER BY COUNT(*) DESC, working_directory ASC";

// Marking twice succeeds and keeps the first time: a session marked at 100 and again at 200 still
// holds 100.
constexpr std::string_view kMarkFavoriteSql =
    "INSERT INTO favorites (conversation_id, favorited_at_ms) VALUES (?1, ?2)"
    " ON CONFLICT(conversation_id) DO NOTHING";

// A favourite is marked only for a session the library holds; one whose session later leaves the
// index stays stored and counts again when the session returns.
constexpr std::string_view kIsIndexedSql =
    "SELECT EXISTS(SELECT 1 FROM idx.sessions WHERE session_id = ?1)";

// Deleting a row that is not there is no error in SQL, so unmarking a session that was never a
// favourite succeeds.
constexpr std::string_view kUnmarkFavoriteSql = "DELETE FROM favorites WHERE conversation_id = ?1";

// The join drops favourites whose session is not in the index: with three stored and one of those
// sessions gone, the count is 2.
constexpr std::string_view kFavoriteCountSql =
    "SELECT COUNT(*) FROM favorites"
    " INNER JOIN idx.sessions ON sessions.session_id = favorites.conversation_id";

// Asks the favourites table alone, so a favourite whose session has left the index still answers
// yes here although the count above leaves it out.
constexpr std::string_view kIsFavoriteSql =
    "SELECT EXISTS(SELECT 1 FROM favorites WHERE conversation_id = ?1)";

// The product name comes from the product's most recent session (equal recency: the smallest id).
constexpr std::string_view kRecentAgentsSql =
    "SELECT sessions.product_id,"
    " (SELECT latest.product_name FROM idx.sessions AS latest"
    " WHERE latest.product_id = sessions.product_id"
    " ORDER BY COALESCE(latest.source_updated_at_ms, latest.created_at_ms, 0) DESC,"
    " latest.session_id ASC LIMIT 1),"
    " COUNT(*),"
    " MAX(COALESCE(source_updated_at_ms, created_at_ms, 0)) AS last_active_at"
    " FROM idx.sessions AS sessions"
    " GROUP BY sessions.product_id"
    " ORDER BY last_active_at DESC, COUNT(*) DESC, sessions.product_id ASC"
    " LIMIT ?1";

// A session's activity is its source update time, else its creation time, else 0, and the
// directory takes the largest. One session with no update time but created at 500, and one updated
// at 300, give 500. The columns are read by position in list_sidebar_recent_filters, so their
// order must match there.
constexpr std::string_view kRecentDirectoriesSql =
    "SELECT working_directory, COUNT(*),"
    " MAX(COALESCE(source_updated_at_ms, created_at_ms, 0)) AS last_active_at"
    " FROM idx.sessions"
    " WHERE working_directory IS NOT NULL AND working_directory != ''"
    " GROUP BY working_directory"
    " ORDER BY last_active_at DESC, COUNT(*) DESC, working_directory ASC"
    " LIMIT ?1";

// A plain cast would turn -1 into 18446744073709551615, so a negative number counts as none.
std::uint64_t count_value(std::int64_t value) {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// The queries give 0 when no session of the group has a time. That becomes an absent value here,
// so it is not taken for a real moment in 1970.
std::optional<domain::contracts::TimestampMillis> last_active(std::int64_t value) {
  if (value <= 0) return std::nullopt;
  return static_cast<domain::contracts::TimestampMillis>(value);
}

// The cast cannot overflow, because callers pass a limit they have already bounded: at most 20 for
// runs and 6 for the sidebar.
std::int64_t bound_limit(std::uint64_t limit) { return static_cast<std::int64_t>(limit); }

// Marking a session the library does not hold would store a favourite that no list shows.
StructuredError favorite_session_not_found() {
  // Its own code and category let a caller tell an unknown session from a database failure, which
  // arrives as storage.session_favorite_failed.
  return StructuredError("storage.session_not_found", "storage",
                         domain::contracts::ErrorCategory::InvalidInput,
                         "The session is not in the local library", false);
}

}  // namespace

// Works in two steps: the newest row ids first, then each run by its id. The limit is bounded
// rather than refused: 0 gives 1, 7 stays 7 and 500 gives 20.
Result<std::vector<ProcessingRun>> SqliteRepository::list_recent_runs(std::uint64_t limit) {
  constexpr std::string_view code = "storage.processing_run_list_failed";
  const std::uint64_t effective = limit == 0 ? 1 : std::min(limit, kMaxRecentRuns);
  return with_connection(
      *database_, code, [&](SqliteConnection& connection) -> Result<std::vector<ProcessingRun>> {
        auto statement = connection.prepare(kRecentRunsSql);
        if (!statement || !statement->bind_int64(1, bound_limit(effective))) {
          return std::unexpected(storage_error(code));
        }
        // The ids are gathered in full before a run is loaded, so the listing has been stepped to
        // its end when run_with_first_errors starts work on the same connection.
        std::vector<std::int64_t> rowids;
        for (;;) {
          const StepResult step = statement->step();
          if (step == StepResult::Done) break;
          // An error midway drops the ids gathered so far. The other loops in this file do the
          // same, so a partial list is never returned as a whole one.
          if (step == StepResult::Error) return std::unexpected(storage_error(code));
          auto rowid = statement->int64_column(0);
          if (!rowid) return std::unexpected(storage_error(code));
          rowids.push_back(*rowid);
        }
        std::vector<ProcessingRun> runs;
        for (const std::int64_t rowid : rowids) {
          // One run that cannot be loaded fails the whole list; it is not skipped.
          auto run = run_with_first_errors(connection, rowid, kListedRunErrors, code);
          if (!run) return std::unexpected(run.error());
          runs.push_back(std::move(*run));
        }
        return runs;
      });
}

// A product without sessions has no entry rather than a count of 0, and an empty index gives an
// empty map. Callers must treat a missing key as zero.
Result<std::map<std::string, std::uint64_t>> SqliteRepository::count_sessions_by_product() {
  constexpr std::string_view code = "storage.count_sessions_by_product_failed";
  using Counts = std::map<std::string, std::uint64_t>;
  return with_connection(*database_, code, [&](SqliteConnection& connection) -> Result<Counts> {
    auto statement = connection.prepare(kSessionsByProductSql);
    if (!statement) return std::unexpected(storage_error(code));
    Counts counts;
    for (;;) {
      const StepResult step = statement->step();
      if (step == StepResult::Done) break;
      if (step == StepResult::Error) return std::unexpected(storage_error(code));
      auto product_id = statement->text_column(0);
      auto count = statement->int64_column(1);
      if (!product_id || !count) return std::unexpected(storage_error(code));
      // Grouping gives each product id one row, so this assignment does not overwrite an earlier
      // count.
      counts[std::move(*product_id)] = count_value(*count);
    }
    return counts;
  });
}

// Returns every directory, with no limit, the most used first. The sidebar's directory list
// differs in both: it is cut short and ordered by latest activity.
Result<std::vector<WorkingDirectoryCount>> SqliteRepository::list_working_directories() {
  constexpr std::string_view code = "storage.session_list_failed";
  using Rows = std::vector<WorkingDirectoryCount>;
  return with_connection(*database_, code, [&](SqliteConnection& connection) -> Result<Rows> {
    auto statement = connection.prepare(kWorkingDirectoriesSql);
    if (!statement) return std::unexpected(storage_error(code));
    Rows rows;
    for (;;) {
      const StepResult step = statement->step();
      if (step == StepResult::Done) break;
      if (step == StepResult::Error) return std::unexpected(storage_error(code));
      auto directory = statement->text_column(0);
      auto count = statement->int64_column(1);
      if (!directory || !count) return std::unexpected(storage_error(code));
      rows.push_back({std::move(*directory), count_value(*count)});
    }
    return rows;
  });
}

// Marking checks the index first, while unmarking does not, so a favourite whose session has since
// left the index can still be removed. Both directions may be repeated without an error.
Result<void> SqliteRepository::set_session_favorite(const SessionId& session_id, bool is_favorite) {
  constexpr std::string_view code = "storage.session_favorite_failed";
  return with_connection(*database_, code, [&](SqliteConnection& connection) -> Result<void> {
    if (is_favorite) {
      // EXISTS gives exactly one row, holding 0 or 1. A missing session is therefore a row with 0,
      // and a step that yields no row is a database failure.
      auto indexed = connection.prepare(kIsIndexedSql);
      if (!indexed || !indexed->bind_text(1, session_id.as_str()) || indexed->step() != StepResult::Row) {
        return std::unexpected(storage_error(code));
      }
      auto exists = indexed->int64_column(0);
      if (!exists) return std::unexpected(storage_error(code));
      if (*exists == 0) return std::unexpected(favorite_session_not_found());
      // The clock is read only once the session is known to be indexed; if it fails, nothing has
      // been written.
      auto now = now_millis_i64();
      if (!now) return std::unexpected(now.error());
      auto statement = connection.prepare(kMarkFavoriteSql);
      if (!statement || !statement->bind_text(1, session_id.as_str()) ||
          !statement->bind_int64(2, *now) || !statement->run()) {
        return std::unexpected(storage_error(code));
      }
      return {};
    }
    auto statement = connection.prepare(kUnmarkFavoriteSql);
    if (!statement || !statement->bind_text(1, session_id.as_str()) || !statement->run()) {
      return std::unexpected(storage_error(code));
    }
    return {};
  });
}

// Counts the favourites a list can show, not all that are stored, so the result can change when
// the index does, without a favourite being marked or unmarked.
Result<std::uint64_t> SqliteRepository::count_favorite_sessions() {
  constexpr std::string_view code = "storage.session_favorite_failed";
  return with_connection(*database_, code, [&](SqliteConnection& connection) -> Result<std::uint64_t> {
        auto statement = connection.prepare(kFavoriteCountSql);
        // An aggregate without grouping returns one row even over empty tables, so having no
        // favourites arrives as a row with 0 and not as an error.
        if (!statement || statement->step() != StepResult::Row) {
          return std::unexpected(storage_error(code));
        }
        auto count = statement->int64_column(0);
        if (!count) return std::unexpected(storage_error(code));
        return count_value(*count);
      });
}

// An id the library does not know gives false, not the not-found error that marking it would give.
Result<bool> SqliteRepository::is_session_favorite(const SessionId& session_id) {
  constexpr std::string_view code = "storage.session_favorite_failed";
  return with_connection(*database_, code, [&](SqliteConnection& connection) -> Result<bool> {
    auto statement = connection.prepare(kIsFavoriteSql);
    if (!statement || !statement->bind_text(1, session_id.as_str()) ||
        statement->step() != StepResult::Row) {
      return std::unexpected(storage_error(code));
    }
    auto exists = statement->int64_column(0);
    if (!exists) return std::unexpected(storage_error(code));
    return *exists != 0;
  });
}

// Reads both lists within one hold of the connection. The limit applies to each kind by itself, so
// 4 allows up to eight entries in all. A limit out of range is not clamped to the nearest bound: 7
// gives 3, not 6.
Result<SidebarRecentFilters> SqliteRepository::list_sidebar_recent_filters(
    std::uint64_t limit_per_kind) {
  constexpr std::string_view code = "storage.sidebar_recent_filters_failed";
  const std::uint64_t effective = limit_per_kind >= 1 && limit_per_kind <= kMaxSidebarRecentLimit
                                      ? limit_per_kind
                                      : kDefaultSidebarRecentLimit;
  return with_connection(*database_, code, [&](SqliteConnection& connection) -> Result<SidebarRecentFilters> {
        SidebarRecentFilters filters;

        auto agents = connection.prepare(kRecentAgentsSql);
        if (!agents || !agents->bind_int64(1, bound_limit(effective))) {
          return std::unexpected(storage_error(code));
        }
        for (;;) {
          const StepResult step = agents->step();
          if (step == StepResult::Done) break;
          if (step == StepResult::Error) return std::unexpected(storage_error(code));
          auto product_id = agents->text_column(0);
          auto product_name = agents->text_column(1);
          auto count = agents->int64_column(2);
          // The latest activity of the product's sessions, where 0 means that none of them has a
          // time; last_active turns that into an absent value.
          auto latest = agents->int64_column(3);
          if (!product_id || !product_name || !count || !latest) {
            return std::unexpected(storage_error(code));
          }
          filters.agents.push_back({std::move(*product_id), std::move(*product_name),
                                    count_value(*count), last_active(*latest)});
        }

        // Prepared only after the agents are read. A failure from here on discards them too, so
        // the caller gets both lists or an error.
        auto directories = connection.prepare(kRecentDirectoriesSql);
        if (!directories || !directories->bind_int64(1, bound_limit(effective))) {
          return std::unexpected(storage_error(code));
        }
        for (;;) {
          const StepResult step = directories->step();
          if (step == StepResult::Done) break;
          if (step == StepResult::Error) return std::unexpected(storage_error(code));
          auto directory = directories->text_column(0);
          auto count = directories->int64_column(1);
          auto latest = directories->int64_column(2);
          if (!directory || !count || !latest) return std::unexpected(storage_error(code));
          filters.directories.push_back(
              {std::move(*directory), count_value(*count), last_active(*latest)});
        }
        return filters;
      });
}

}  // namespace vellumry::infrastructure::sqlite
