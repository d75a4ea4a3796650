// The library's session list: one count and one page statement over idx.sessions joined with the
// state database's favorites, built from the query's filters. Both run under one lock, so the
// total and the items describe the same data.
#include <limits>

#include "infrastructure/sqlite/database/operation.hpp"
#include "infrastructure/sqlite/repository/repository.hpp"

namespace vellumry::infrastructure::sqlite {

using library::Page;
using library::SessionListQuery;
using library::SessionSummary;

namespace {

// The largest integer SQLite can store or bind, since its integers are signed 64-bit.
constexpr std::int64_t kMaxBound = std::numeric_limits<std::int64_t>::max();
// Shared by the `updated_until` filter and the default order, so both judge a session by the same
// time. A session with neither time counts as 0: it passes every `updated_until` bound and sorts
// after those with a positive time.
constexpr std::string_view kRecency =
    "COALESCE(sessions.source_updated_at_ms, sessions.created_at_ms, 0)";

// One value for one placeholder: `text` when it is set, otherwise `integer`.
struct BoundValue {
  std::optional<std::string> text;
  std::int64_t integer = 0;
};

// `values` holds one entry per "?" in `where`, in the same order; a condition added without its
// values would shift every later binding.
struct SessionListQueryParts {
  std::string where;  // empty, or " WHERE " and the conditions
  std::vector<BoundValue> values;
};

// A plain cast would turn 2^63 into a negative number, and SQLite reads a negative OFFSET as 0, so
// a huge offset would return the first page instead of an empty one.
std::int64_t capped(std::uint64_t value) {
  return value > static_cast<std::uint64_t>(kMaxBound) ? kMaxBound : static_cast<std::int64_t>(value);
}

// Two product ids give "sessions.product_id IN (?, ?)" and two entries in `values`. `column` goes
// into the SQL as it is, so it must be a fixed name; the list's entries are only ever bound.
void add_in_condition(std::vector<std::string>& conditions, std::vector<BoundValue>& values,
                      std::string_view column, const std::optional<std::vector<std::string>>& list) {
  if (!list || list->empty()) return;  // an empty list is no filter
  std::string condition(column);
  condition += " IN (";
  for (std::size_t index = 0; index < list->size(); ++index) {
    condition += index == 0 ? "?" : ", ?";
    values.push_back(BoundValue{(*list)[index], 0});
  }
  condition += ")";
  conditions.push_back(std::move(condition));
}

// Two product ids and an `updated_until` give " WHERE sessions.product_id IN (?, ?) AND
// COALESCE(...) <= ?" with three values. `favorite_only` is not handled here, because the caller's
// join applies it.
SessionListQueryParts session_list_query_parts(const SessionListQuery& query) {
  SessionListQueryParts parts;
  std::vector<std::string> conditions;
  add_in_condition(conditions, parts.values, "sessions.product_id", query.source_product_ids);
  add_in_condition(conditions, parts.values, "sessions.working_directory", query.working_directories);
  if (query.updated_until) {
    conditions.push_back(std::string(kRecency) + " <= ?");
    parts.values.push_back(BoundValue{std::nullopt, capped(*query.updated_until)});
  }
  for (std::size_t index = 0; index < conditions.size(); ++index) {
    parts.where += index == 0 ? " WHERE " : " AND ";
    parts.where += conditions[index];
  }
  return parts;
}

bool bind_values(SqliteStatement& statement, const std::vector<BoundValue>& values) {
  for (std::size_t index = 0; index < values.size(); ++index) {
    // SQLite numbers parameters from 1, and each bare "?" takes the next number.
    const int parameter = static_cast<int>(index + 1);
    const bool bound = values[index].text ? statement.bind_text(parameter, *values[index].text)
                                          : statement.bind_int64(parameter, values[index].integer);
    if (!bound) return false;
  }
  return true;
}

// NULL and negative times both become "no time"; cast directly, -1 would become 2^64 - 1.
std::optional<std::uint64_t> summary_time(const std::optional<std::int64_t>& value) {
  if (!value || *value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*value);
}

}  // namespace

Result<Page<SessionSummary>> SqliteRepository::list_sessions(const SessionListQuery& query) {
  const std::uint64_t limit = library::effective_session_list_limit(query.limit);
  return with_connection(*database_, "storage.session_list_failed",
                         [&](SqliteConnection& connection) -> Result<Page<SessionSummary>> {
    const SessionListQueryParts parts = session_list_query_parts(query);
    // The inner join drops sessions without a favorite, while the left join keeps them with NULL
    // favorite columns. Count and page share this text, so the total follows the same filter.
    const std::string from =
        query.favorite_only
            ? " FROM idx.sessions INNER JOIN favorites ON favorites.conversation_id = sessions.session_id"
            : " FROM idx.sessions LEFT JOIN favorites ON favorites.conversation_id = sessions.session_id";
    // The session id breaks ties between equal times; without it, rows could repeat or go missing
    // between pages fetched by offset.
    const std::string order = query.favorite_only
                                  ? "favorites.favorited_at_ms DESC, sessions.session_id ASC"
                                  : std::string(kRecency) + " DESC, sessions.session_id ASC";

    // COUNT(*) yields a row even when nothing matches, so any other step result is a failure.
    auto count = connection.prepare("SELECT COUNT(*)" + from + parts.where);
    if (!count || !bind_values(*count, parts.values) || count->step() != StepResult::Row) {
      return fail("storage.session_list_failed");
    }
    auto total = count->int64_column(0);
    if (!total) return fail("storage.session_list_failed");

    const std::size_t n = parts.values.size();
    // The numbers continue after the filter's: with three filter values, the limit is ?4 and the
    // offset ?5.
    auto page = connection.prepare(
        "SELECT sessions.session_id, sessions.title, sessions.working_directory, "
        "sessions.product_id, sessions.product_name, sessions.created_at_ms, "
        "sessions.source_updated_at_ms, favorites.conversation_id IS NOT NULL" +
        from + parts.where + " ORDER BY " + order + " LIMIT ?" + std::to_string(n + 1) +
        " OFFSET ?" + std::to_string(n + 2));
    if (!page || !bind_values(*page, parts.values) ||
        !page->bind_int64(static_cast<int>(n + 1), static_cast<std::int64_t>(limit)) ||
        !page->bind_int64(static_cast<int>(n + 2), capped(query.offset))) {
      return fail("storage.session_list_failed");
    }
    Page<SessionSummary> result;
    result.offset = query.offset;
    result.limit = limit;
    // Counts every match, not just this page, so an offset past the end gives no items but still
    // the full total.
    result.total = *total < 0 ? 0 : static_cast<std::uint64_t>(*total);
    for (;;) {
      const StepResult step = page->step();
      if (step == StepResult::Done) break;
      if (step == StepResult::Error) return fail("storage.session_list_failed");
      auto session_id = page->text_column(0);
      auto title = page->nullable_text_column(1);
      auto directory = page->nullable_text_column(2);
      auto product_id = page->text_column(3);
      auto product_name = page->text_column(4);
      auto created_at = page->nullable_int64_column(5);
      auto updated_at = page->nullable_int64_column(6);
      auto favorite = page->int64_column(7);
      // For the nullable columns, an empty outer optional means the value could not be read; a
      // NULL passes this check. One unreadable row fails the whole list, so no session is silently
      // left out.
      if (!session_id || !title || !directory || !product_id || !product_name || !created_at ||
          !updated_at || !favorite) {
        return undecodable(connection, "storage.session_list_failed");
      }
      SessionSummary summary;
      summary.session_id = domain::contracts::SessionId(std::move(*session_id));
      summary.title = std::move(*title);
      summary.working_directory = std::move(*directory);
      summary.source_product_id = std::move(*product_id);
      summary.source_product_name = std::move(*product_name);
      summary.created_at = summary_time(*created_at);
      summary.updated_at = summary_time(*updated_at);
      summary.is_favorite = *favorite != 0;
      result.items.push_back(std::move(summary));
    }
    return result;
  });
}

}  // namespace vellumry::infrastructure::sqlite
