#include "infrastructure/sqlite/search/query.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "application/search/hit_window.hpp"
#include "infrastructure/sqlite/database/handle.hpp"
#include "infrastructure/sqlite/database/storage_error.hpp"
#include "infrastructure/sqlite/repository/repository.hpp"
#include "infrastructure/sqlite/search/plan.hpp"
#include "infrastructure/sqlite/search/relevance.hpp"
#include "infrastructure/sqlite/search/substring_rows.hpp"
#include "infrastructure/sqlite/search/tie_walk.hpp"

namespace vellumry::infrastructure::sqlite {
namespace {

using application::search::SearchHit;
using application::search::SearchQuery;
using domain::contracts::MessageRole;
using domain::contracts::StructuredError;

constexpr std::int64_t kMaxBoundOffset = std::numeric_limits<std::int64_t>::max();

// The hit's columns in `search_hit_row` order. An assistant row's question is its session's user
// row with the greatest sequence below its own (the latest inserted among equal sequences).
constexpr std::string_view kHitColumns =
    "SELECT s.session_id, s.message_id, s.sequence, s.role, s.body,"
    " CASE WHEN s.role = 'assistant' THEN ("
    "SELECT q.body FROM idx.search_messages q"
    " WHERE q.session_id = s.session_id AND q.role = 'user' AND q.sequence < s.sequence"
    " ORDER BY q.sequence DESC, q.message_rowid DESC LIMIT 1) END AS question,"
    " s.created_at_ms, c.title, c.working_directory, c.product_id, c.product_name";

constexpr std::string_view kFtsCountSql =
    "SELECT COUNT(*) FROM idx.search_messages_fts WHERE search_messages_fts MATCH ?1";

constexpr std::string_view kFtsPageTail =
    " FROM idx.search_messages_fts"
    " JOIN idx.search_messages s ON s.message_rowid = search_messages_fts.rowid"
    " JOIN idx.sessions c ON c.session_id = s.session_id"
    " WHERE search_messages_fts MATCH ?1"
    " ORDER BY bm25(search_messages_fts), COALESCE(s.created_at_ms, 0) DESC,"
    " s.message_rowid ASC LIMIT ?2 OFFSET ?3";

// The test runs inside the statement, so only matching rows come back out of it: a row handed
// to the caller costs more than the test itself (about a tenth of a two-character search).
constexpr std::string_view kMatchingMessagesSql =
    "SELECT message_rowid, created_at_ms FROM idx.search_messages"
    " WHERE vellumry_contains_terms(body, ?1)";

constexpr const char* kSubstringFunction = "vellumry_contains_terms";
// The type name of the matcher pointer bound to the function's second argument.
constexpr const char* kMatcherType = "vellumry_substring_matcher";

// The time of a row that ties on relevance. Its session is not looked up: only rows that reach
// the page need to be in the join, and fetching the page finds any that is not.
constexpr std::string_view kRowTimeSql =
    "SELECT created_at_ms FROM idx.search_messages WHERE message_rowid = ?1";

// Whether a row is in the join that the literal page statement reads.
constexpr std::string_view kRowJoinedSql =
    "SELECT 1 FROM idx.search_messages s JOIN idx.sessions c ON c.session_id = s.session_id"
    " WHERE s.message_rowid = ?1";

// How many rows of ?1, a JSON array of distinct rowids, are in that join: one statement for the
// thousands of rows before a deep page, each otherwise a statement of its own.
constexpr std::string_view kRowsJoinedSql =
    "SELECT count(*) FROM idx.search_messages s JOIN idx.sessions c ON c.session_id = s.session_id"
    " WHERE s.message_rowid IN (SELECT value FROM json_each(?1))";
// Fewer rows than this are checked one by one: building the array and preparing the statement
// cost more than the few statements they spare.
constexpr std::size_t kRowsJoinedOneByOne = 16;

constexpr std::string_view kRowTail =
    " FROM idx.search_messages s JOIN idx.sessions c ON c.session_id = s.session_id"
    " WHERE s.message_rowid = ?1";

constexpr std::string_view kStoredHitTail =
    " FROM idx.search_messages s JOIN idx.sessions c ON c.session_id = s.session_id"
    " WHERE s.session_id = ?1 AND s.message_id = ?2";

StructuredError search_query_failed(const SqliteConnection& connection) {
  StructuredError error = storage_error("storage.search_query_failed");
  error.with_detail("cause", connection.error_message());
  return error;
}

StructuredError search_result_invalid() { return storage_error("storage.search_result_invalid"); }

std::int64_t bound_offset(std::uint64_t offset) {
  return offset > static_cast<std::uint64_t>(kMaxBoundOffset) ? kMaxBoundOffset
                                                              : static_cast<std::int64_t>(offset);
}

SearchPage empty_page(const SearchQuery& query, std::uint64_t limit, std::uint64_t total) {
  return SearchPage{{}, query.offset, limit, total};
}

std::uint64_t count_value(std::int64_t count) {
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

// One row of `kHitColumns` as a hit; nullopt, noted as undecodable, when a column does not have
// its type or the role is neither of the two stored.
std::optional<SearchHit> search_hit_row(const SqliteStatement& row) {
  auto session_id = row.text_column(0);
  auto message_id = row.text_column(1);
  auto sequence = row.int64_column(2);
  auto role = row.text_column(3);
  auto body = row.text_column(4);
  auto question = row.nullable_text_column(5);
  auto created_at = row.nullable_int64_column(6);
  auto title = row.nullable_text_column(7);
  auto working_directory = row.nullable_text_column(8);
  auto product_id = row.text_column(9);
  auto product_name = row.text_column(10);
  if (!session_id || !message_id || !sequence || !role || !body || !question || !created_at ||
      !title || !working_directory || !product_id || !product_name ||
      (*role != "user" && *role != "assistant")) {
    row.note_index_value_undecodable();
    return std::nullopt;
  }
  SearchHit hit;
  hit.session_id = std::move(*session_id);
  hit.message_id = std::move(*message_id);
  hit.sequence = count_value(*sequence);
  hit.role = *role == "user" ? MessageRole::User : MessageRole::Assistant;
  hit.body = std::move(*body);
  hit.question = std::move(*question);
  if (*created_at && **created_at >= 0) {
    hit.created_at = static_cast<domain::contracts::TimestampMillis>(**created_at);
  }
  hit.session_title = std::move(*title);
  hit.working_directory = std::move(*working_directory);
  hit.source_product_id = std::move(*product_id);
  hit.source_product_name = std::move(*product_name);
  return hit;
}

// Steps a bound page statement to its end and answers the page.
Result<SearchPage> collect_search_page(SqliteStatement& statement, const SearchQuery& query,
                                       std::uint64_t limit, std::int64_t total) {
  SearchPage page{{}, query.offset, limit, count_value(total)};
  for (;;) {
    const StepResult step = statement.step();
    if (step == StepResult::Done) break;
    if (step == StepResult::Error) return std::unexpected(search_result_invalid());
    auto hit = search_hit_row(statement);
    if (!hit) return std::unexpected(search_result_invalid());
    page.items.push_back(std::move(*hit));
  }
  return page;
}

// The substring conditions, one per term: "instr(lower(s.body), lower(?i)) > 0" joined by AND.
std::string substring_conditions(std::size_t term_count) {
  std::string conditions;
  for (std::size_t i = 1; i <= term_count; ++i) {
    if (i > 1) conditions += " AND ";
    conditions += "instr(lower(s.body), lower(?" + std::to_string(i) + ")) > 0";
  }
  return conditions;
}

bool bind_terms(SqliteStatement& statement, const std::vector<std::string>& terms) {
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (!statement.bind_text(static_cast<int>(i + 1), terms[i])) return false;
  }
  return true;
}

Result<std::int64_t> run_count(SqliteConnection& connection, SqliteStatement& statement) {
  if (statement.step() != StepResult::Row) return std::unexpected(search_query_failed(connection));
  auto count = statement.int64_column(0);
  if (!count) return std::unexpected(search_query_failed(connection));
  return *count;
}

// --- Literal: the count and page statements as SQLite evaluates them. ---

Result<SearchPage> literal_fts_page(SqliteConnection& connection, const std::string& match,
                                    const SearchQuery& query, std::uint64_t limit,
                                    std::int64_t total) {
  auto page = connection.prepare(std::string(kHitColumns) + std::string(kFtsPageTail));
  if (!page || !page->bind_text(1, match) ||
      !page->bind_int64(2, static_cast<std::int64_t>(limit)) ||
      !page->bind_int64(3, bound_offset(query.offset))) {
    return std::unexpected(search_query_failed(connection));
  }
  return collect_search_page(*page, query, limit, total);
}

Result<SearchPage> literal_substring_page(SqliteConnection& connection, const SearchPlan& plan,
                                          const SearchQuery& query, std::int64_t total) {
  const std::size_t n = plan.terms.size();
  const std::string sql = std::string(kHitColumns) +
                          " FROM idx.search_messages s JOIN idx.sessions c ON c.session_id = "
                          "s.session_id WHERE " +
                          substring_conditions(n) +
                          " ORDER BY COALESCE(s.created_at_ms, 0) DESC, s.message_rowid ASC"
                          " LIMIT ?" + std::to_string(n + 1) + " OFFSET ?" + std::to_string(n + 2);
  auto page = connection.prepare(sql);
  if (!page || !bind_terms(*page, plan.terms) ||
      !page->bind_int64(static_cast<int>(n + 1), static_cast<std::int64_t>(plan.limit)) ||
      !page->bind_int64(static_cast<int>(n + 2), bound_offset(query.offset))) {
    return std::unexpected(search_query_failed(connection));
  }
  return collect_search_page(*page, query, plan.limit, total);
}

Result<SearchPage> literal_fts(SqliteConnection& connection, const SearchPlan& plan,
                               const SearchQuery& query) {
  const std::string match = fts_match_expression(plan.terms);
  auto count = connection.prepare(kFtsCountSql);
  if (!count || !count->bind_text(1, match)) return std::unexpected(search_query_failed(connection));
  auto total = run_count(connection, *count);
  if (!total) return std::unexpected(total.error());
  return literal_fts_page(connection, match, query, plan.limit, *total);
}

Result<SearchPage> literal_substrings(SqliteConnection& connection, const SearchPlan& plan,
                                      const SearchQuery& query) {
  auto count = connection.prepare("SELECT COUNT(*) FROM idx.search_messages s WHERE " +
                                  substring_conditions(plan.terms.size()));
  if (!count || !bind_terms(*count, plan.terms)) {
    return std::unexpected(search_query_failed(connection));
  }
  auto total = run_count(connection, *count);
  if (!total) return std::unexpected(total.error());
  return literal_substring_page(connection, plan, query, *total);
}

// --- Planned: one pass over the matches, then the page's rows by rowid. ---

// Number of rows that the page [offset, offset + limit) reaches into, at most `total`.
std::size_t page_end(const SearchQuery& query, std::uint64_t limit, std::size_t total) {
  const std::uint64_t end = query.offset > std::numeric_limits<std::uint64_t>::max() - limit
                                ? std::numeric_limits<std::uint64_t>::max()
                                : query.offset + limit;
  return static_cast<std::size_t>(std::min<std::uint64_t>(end, total));
}

// Fetches the hits for `rowids` in order. nullopt (no error) when a row is gone from the join:
// the literal page statement would skip it and fill the page from further rows.
Result<std::optional<std::vector<SearchHit>>> fetch_hits(SqliteConnection& connection,
                                                         const std::vector<std::int64_t>& rowids) {
  auto statement = connection.cached(std::string(kHitColumns) + std::string(kRowTail));
  if (!statement) return std::unexpected(search_query_failed(connection));
  std::vector<SearchHit> hits;
  hits.reserve(rowids.size());
  for (const std::int64_t rowid : rowids) {
    (*statement)->reset();
    if (!(*statement)->bind_int64(1, rowid)) return std::unexpected(search_query_failed(connection));
    const StepResult step = (*statement)->step();
    if (step == StepResult::Done) return std::optional<std::vector<SearchHit>>();
    if (step == StepResult::Error) return std::unexpected(search_result_invalid());
    auto hit = search_hit_row(**statement);
    if (!hit) return std::unexpected(search_result_invalid());
    hits.push_back(std::move(*hit));
  }
  return std::optional<std::vector<SearchHit>>(std::move(hits));
}

// A JSON array of the rowids, for a statement that reads many rows at once.
std::string json_rowids(const std::vector<std::int64_t>& rowids) {
  std::string text = "[";
  for (const std::int64_t rowid : rowids) {
    if (text.size() > 1) text += ',';
    text += std::to_string(rowid);
  }
  text += ']';
  return text;
}

// Whether every row of `rowids` (distinct) is in the join. The literal page statement skips a
// row that is not, and a skipped row before the page moves the page.
Result<bool> all_joined(SqliteConnection& connection, const std::vector<std::int64_t>& rowids) {
  if (rowids.empty()) return true;
  if (rowids.size() >= kRowsJoinedOneByOne) {
    // An SQLite without JSON cannot prepare it: the rows are then checked one by one.
    if (auto counted = connection.cached(kRowsJoinedSql)) {
      if (!(*counted)->bind_text(1, json_rowids(rowids))) return std::unexpected(search_query_failed(connection));
      const StepResult step = (*counted)->step();
      if (step != StepResult::Row) return std::unexpected(search_result_invalid());
      auto joined = (*counted)->int64_column(0);
      if (!joined) return std::unexpected(search_result_invalid());
      return *joined == static_cast<std::int64_t>(rowids.size());
    }
  }
  auto statement = connection.cached(kRowJoinedSql);
  if (!statement) return std::unexpected(search_query_failed(connection));
  for (const std::int64_t rowid : rowids) {
    (*statement)->reset();
    if (!(*statement)->bind_int64(1, rowid)) return std::unexpected(search_query_failed(connection));
    const StepResult step = (*statement)->step();
    if (step == StepResult::Error) return std::unexpected(search_result_invalid());
    if (step == StepResult::Done) return false;
  }
  return true;
}

// Relevance first (lower bm25 is better), then newest, then the earlier stored row.
bool ranks_before(const ScoredMatch& a, const ScoredMatch& b) {
  if (a.score != b.score) return a.score < b.score;
  if (a.time != b.time) return a.time > b.time;
  return a.rowid < b.rowid;
}

// The time that orders a row among equal scores; nullopt when the row is gone or its time is not
// an integer (cases the literal statement orders by SQLite's own rules).
Result<std::optional<std::int64_t>> row_time(SqliteConnection& connection, SqliteStatement& lookup,
                                             std::int64_t rowid) {
  lookup.reset();
  if (!lookup.bind_int64(1, rowid)) return std::unexpected(search_query_failed(connection));
  const StepResult step = lookup.step();
  if (step == StepResult::Error) return std::unexpected(search_result_invalid());
  if (step == StepResult::Done) return std::optional<std::int64_t>();
  auto time = lookup.nullable_int64_column(0);
  if (!time) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(time->value_or(0));
}

// Up to this many rows tied on one score have their times read one by one. Above it, the rows of
// the run that reach the page are put in order by walking the index of times from both of its
// ends (tie_walk.hpp), which stops once one end has passed them; when neither gets there within
// about what reading every tied row's time would cost, the times are read in one statement.
constexpr std::size_t kTiedRowsTimedOneByOne = 256;
// What reading the tied rows' times costs, in entries walked (tens of nanoseconds each, inside
// SQLite): a table page of 64 KiB read for each group of rows that share one (10-15 us, measured
// on a generated history of 160,000 messages whose common lines recur in every session), and a
// little for each row. Rows are stored in the order they were indexed, so rows whose rowids lie
// within kRowsPerTablePage of each other are counted as sharing a page (a page holds a few dozen
// of a session's messages).
constexpr std::size_t kWalkedEntriesPerTablePage = 128;
constexpr std::size_t kWalkedEntriesPerTiedRow = 4;
constexpr std::int64_t kRowsPerTablePage = 16;

// Entries of the index of times that the walk may pass for the rows of `rowids` (ascending).
std::size_t walk_budget(const std::vector<std::int64_t>& rowids) {
  std::size_t pages = rowids.empty() ? 0 : 1;
  for (std::size_t i = 1; i < rowids.size(); ++i) {
    if (rowids[i] - rowids[i - 1] > kRowsPerTablePage) ++pages;
  }
  return pages * kWalkedEntriesPerTablePage + rowids.size() * kWalkedEntriesPerTiedRow;
}

// The times of many rows in one statement, ?1 a JSON array of their rowids: one row read after
// another inside SQLite, in rowid order, instead of a statement run for each; and whether each is
// in the join the literal page statement reads, which its table page, read for the time, tells
// at little more.
constexpr std::string_view kRowTimesSql =
    "SELECT s.message_rowid, s.created_at_ms,"
    " EXISTS (SELECT 1 FROM idx.sessions c WHERE c.session_id = s.session_id)"
    " FROM idx.search_messages s WHERE s.message_rowid IN (SELECT value FROM json_each(?1))";

// Rowids are handed out in ascending order as rows are indexed, so the largest is about how many
// entries the index of times holds.
constexpr std::string_view kLastRowidSql = "SELECT max(message_rowid) FROM idx.search_messages";

// Whether walking the index of times could find a tie's rows within `budget` entries: were the
// tie's rows spread evenly among all the messages, an end that needs `wanted` of its `size` rows
// passes that share of the index. A tie bunched at one end (an old one, behind every newer
// message) walks far less from it; one refused here has its times read, at about the budget.
Result<bool> walk_may_pay(SqliteConnection& connection, std::size_t wanted, std::size_t size, std::size_t budget) {
  auto last = connection.cached(kLastRowidSql);
  if (!last) return std::unexpected(search_query_failed(connection));
  if ((*last)->step() != StepResult::Row) return std::unexpected(search_query_failed(connection));
  const auto entries = (*last)->int64_column(0).value_or(0);
  if (entries <= 0 || size == 0) return false;
  return static_cast<double>(wanted) * static_cast<double>(entries) / static_cast<double>(size) <=
         static_cast<double>(budget);
}

// Sets the time of every row of the run (in rowid order) with one statement. False when a row is
// gone, outside the join or its time is not an integer: cases the literal statement orders by
// SQLite's own rules;
// nullopt when the statement cannot be prepared (an SQLite without JSON), and nothing was read.
Result<std::optional<bool>> read_times(SqliteConnection& connection, std::vector<ScoredMatch>::iterator run,
                                       std::vector<ScoredMatch>::iterator run_end) {
  std::vector<std::int64_t> rowids;
  rowids.reserve(static_cast<std::size_t>(run_end - run));
  for (auto it = run; it != run_end; ++it) rowids.push_back(it->rowid);
  auto statement = connection.cached(kRowTimesSql);
  if (!statement) return std::optional<bool>();
  if (!(*statement)->bind_text(1, json_rowids(rowids))) return std::unexpected(search_query_failed(connection));
  sqlite3_stmt* raw = (*statement)->raw();
  auto next = run;
  for (;;) {
    const int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(search_query_failed(connection));
    const int type = sqlite3_column_type(raw, 1);
    if (type != SQLITE_INTEGER && type != SQLITE_NULL) return std::optional<bool>(false);
    const std::int64_t rowid = sqlite3_column_int64(raw, 0);
    // Rows come in rowid order; one that is not the next of the run means a row before it is
    // gone (or an order SQLite did not promise: either way its own evaluation answers).
    if (next == run_end || next->rowid != rowid) return std::optional<bool>(false);
    // Outside the join: the literal statement skips it, which only its own evaluation follows.
    if (sqlite3_column_int64(raw, 2) == 0) return std::optional<bool>(false);
    next->time = type == SQLITE_NULL ? 0 : sqlite3_column_int64(raw, 1);
    ++next;
  }
  return std::optional<bool>(next == run_end);
}

// Puts the rows of a run of rows tied on one score that the page needs in page order (newest
// first, then stored order): the first `needed`, of which the first `unordered` only need to be
// among them (they come before the page); the rest of the run follows in any order. False when
// only SQLite's own evaluation can order them (a row gone, or a time that is not an integer).
// When the run's rows were read whole, they are added to `joined`: each is in the join.
Result<bool> order_tied_run(SqliteConnection& connection, std::vector<ScoredMatch>::iterator run,
                            std::vector<ScoredMatch>::iterator run_end, std::size_t needed,
                            std::size_t unordered, std::vector<std::int64_t>& joined) {
  std::sort(run, run_end, [](const ScoredMatch& a, const ScoredMatch& b) { return a.rowid < b.rowid; });
  const auto size = static_cast<std::size_t>(run_end - run);
  if (size > kTiedRowsTimedOneByOne) {
    std::vector<std::int64_t> rowids;
    rowids.reserve(size);
    for (auto it = run; it != run_end; ++it) rowids.push_back(it->rowid);
    // The index orders by SQLite's own rules, so it orders times of any type as the literal
    // statement would. From the oldest end the page's rows are the last `size - unordered` rows.
    // After a walk the rows before the page are checked for the join apart, each read as its time
    // would be, while reading the times checks them too: the walk only spares the reads of the
    // other rows, and may cost about as much as they would.
    const std::size_t budget = walk_budget(rowids) / size * (size - unordered);
    auto may_pay = walk_may_pay(connection, std::min(needed, size - unordered), size, budget);
    if (!may_pay) return std::unexpected(may_pay.error());
    std::optional<TieWalk> walk;
    if (*may_pay) walk = walk_tie(connection, rowids, needed, size - unordered, budget);
    if (walk) {
      std::vector<std::int64_t> chosen = walk->rows;
      std::sort(chosen.begin(), chosen.end());
      std::vector<std::int64_t> rest;
      rest.reserve(size - chosen.size());
      std::set_difference(rowids.begin(), rowids.end(), chosen.begin(), chosen.end(), std::back_inserter(rest));
      const double score = run->score;
      auto out = run;
      if (walk->from_oldest) {
        for (const std::int64_t rowid : rest) *out++ = ScoredMatch{score, 0, rowid};
      }
      for (const std::int64_t rowid : walk->rows) *out++ = ScoredMatch{score, 0, rowid};
      if (!walk->from_oldest) {
        for (const std::int64_t rowid : rest) *out++ = ScoredMatch{score, 0, rowid};
      }
      return true;
    }
  }
  if (size > kTiedRowsTimedOneByOne) {
    auto timed = read_times(connection, run, run_end);
    if (!timed) return std::unexpected(timed.error());
    if (*timed) {
      if (!**timed) return false;
      for (auto it = run; it != run_end; ++it) joined.push_back(it->rowid);
      std::sort(run, run_end, ranks_before);
      return true;
    }
  }
  // In stored order, so that rows sharing a page are read together.
  auto lookup = connection.cached(kRowTimeSql);
  if (!lookup) return std::unexpected(search_query_failed(connection));
  for (auto it = run; it != run_end; ++it) {
    auto time = row_time(connection, **lookup, it->rowid);
    if (!time) return std::unexpected(time.error());
    if (!*time) return false;
    it->time = **time;
  }
  std::sort(run, run_end, ranks_before);
  return true;
}

Result<SearchPage> planned_fts(SqliteConnection& connection, const SearchPlan& plan,
                               const SearchQuery& query) {
  // Only the rows that can reach the page need scores; a page past the last match needs none.
  const std::size_t wanted = page_end(query, plan.limit, std::numeric_limits<std::size_t>::max());
  std::vector<ScoredMatch> rows;
  std::size_t matches = 0;
  switch (score_matches(connection, plan.terms, query.offset, wanted, rows, matches)) {
    case ScoreOutcome::Scored: break;
    case ScoreOutcome::Unavailable: return literal_fts(connection, plan, query);
    case ScoreOutcome::Failed: return std::unexpected(search_query_failed(connection));
  }
  const std::string match = fts_match_expression(plan.terms);
  const auto total = static_cast<std::int64_t>(matches);
  const std::size_t end = page_end(query, plan.limit, matches);
  if (query.offset >= matches) return empty_page(query, plan.limit, count_value(total));
  // The pass answers at least the rows up to the page's end; should it not, SQLite orders them.
  if (rows.size() < end) return literal_fts_page(connection, match, query, plan.limit, total);

  // Every row scoring at most the end-th best score is a candidate; only candidates need their
  // time, which decides the order among equal scores.
  std::nth_element(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(end - 1), rows.end(),
                   [](const ScoredMatch& a, const ScoredMatch& b) { return a.score < b.score; });
  const double threshold = rows[end - 1].score;
  const auto candidates_end = std::partition(
      rows.begin(), rows.end(), [threshold](const ScoredMatch& row) { return row.score <= threshold; });

  std::sort(rows.begin(), candidates_end,
            [](const ScoredMatch& a, const ScoredMatch& b) { return a.score < b.score; });
  const auto offset = static_cast<std::size_t>(query.offset);
  std::vector<std::int64_t> joined;  // rows already known to be in the join
  for (auto run = rows.begin(); run != candidates_end;) {
    auto run_end = std::find_if(run, candidates_end,
                                [score = run->score](const ScoredMatch& row) { return row.score != score; });
    const auto first = static_cast<std::size_t>(run - rows.begin());
    const auto last = static_cast<std::size_t>(run_end - rows.begin());
    // Of a run wholly before the page only which rows it holds matters, not their order.
    if (last - first > 1 && last > offset) {
      auto ordered = order_tied_run(connection, run, run_end, std::min(last, end) - first,
                                    offset > first ? offset - first : 0, joined);
      if (!ordered) return std::unexpected(ordered.error());
      if (!*ordered) return literal_fts_page(connection, match, query, plan.limit, total);
    }
    run = run_end;
  }

  std::vector<std::int64_t> before;
  for (std::size_t i = 0; i < offset; ++i) before.push_back(rows[i].rowid);
  // In stored order, so that rows sharing a page are read together.
  std::sort(before.begin(), before.end());
  std::sort(joined.begin(), joined.end());
  std::vector<std::int64_t> unchecked;
  unchecked.reserve(before.size());
  std::set_difference(before.begin(), before.end(), joined.begin(), joined.end(), std::back_inserter(unchecked));
  auto all_in = all_joined(connection, unchecked);
  if (!all_in) return std::unexpected(all_in.error());
  if (!*all_in) return literal_fts_page(connection, match, query, plan.limit, total);
  std::vector<std::int64_t> rowids;
  for (std::size_t i = static_cast<std::size_t>(query.offset); i < end; ++i) {
    rowids.push_back(rows[i].rowid);
  }
  auto hits = fetch_hits(connection, rowids);
  if (!hits) return std::unexpected(hits.error());
  if (!*hits) return literal_fts_page(connection, match, query, plan.limit, total);
  return SearchPage{std::move(**hits), query.offset, plan.limit, count_value(total)};
}

struct TimedRow {
  std::int64_t time = 0;  // COALESCE(created_at_ms, 0)
  std::int64_t rowid = 0;
};

// Newest first, then the earlier stored row.
bool newer_first(const TimedRow& a, const TimedRow& b) {
  if (a.time != b.time) return a.time > b.time;
  return a.rowid < b.rowid;
}

// vellumry_contains_terms(body, matcher): 1 when the body holds every term of the matcher,
// reading a value of any stored type as lower() would read it.
void contains_terms(sqlite3_context* context, int argc, sqlite3_value** argv) {
  auto* matcher =
      argc == 2 ? static_cast<SubstringMatcher*>(sqlite3_value_pointer(argv[1], kMatcherType)) : nullptr;
  if (matcher == nullptr) {
    sqlite3_result_error(context, "vellumry_contains_terms: no matcher", -1);
    return;
  }
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_int(context, 0);
    return;
  }
  const auto* body = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const auto size = static_cast<std::size_t>(sqlite3_value_bytes(argv[0]));
  // Only an empty value has no text; anything else failed to convert.
  if (body == nullptr && size != 0) {
    sqlite3_result_error_nomem(context);
    return;
  }
  sqlite3_result_int(context, body != nullptr && matcher->matches(std::string_view(body, size)) ? 1 : 0);
}

// The page of a substring search whose rows up to the page's end are `ordered`, of `total`.
Result<SearchPage> substring_page(SqliteConnection& connection, const SearchPlan& plan, const SearchQuery& query,
                                  std::int64_t total, const std::vector<std::int64_t>& ordered) {
  std::vector<std::int64_t> before(ordered.begin(),
                                   ordered.begin() + static_cast<std::ptrdiff_t>(query.offset));
  auto joined = all_joined(connection, before);
  if (!joined) return std::unexpected(joined.error());
  if (!*joined) return literal_substring_page(connection, plan, query, total);
  std::vector<std::int64_t> rowids(ordered.begin() + static_cast<std::ptrdiff_t>(query.offset), ordered.end());
  auto hits = fetch_hits(connection, rowids);
  if (!hits) return std::unexpected(hits.error());
  if (!*hits) return literal_substring_page(connection, plan, query, total);
  return SearchPage{std::move(**hits), query.offset, plan.limit, count_value(total)};
}

// Up to this many rows have their times read one by one; more are put in order by walking the
// index of times, which stops once the page is full.
constexpr std::size_t kRowsTimedOneByOne = 256;

// The page from the rows the indexes found; nullopt when they cannot order them.
std::optional<Result<SearchPage>> indexed_substring_page(SqliteConnection& connection, const SearchPlan& plan,
                                                         const SearchQuery& query,
                                                         const std::vector<std::int64_t>& rows) {
  const auto total = static_cast<std::int64_t>(rows.size());
  if (query.offset >= rows.size()) return empty_page(query, plan.limit, count_value(total));
  const std::size_t end = page_end(query, plan.limit, rows.size());
  std::vector<std::int64_t> ordered;
  if (rows.size() <= kRowsTimedOneByOne) {
    auto lookup = connection.cached(kRowTimeSql);
    if (!lookup) return Result<SearchPage>(std::unexpected(search_query_failed(connection)));
    std::vector<TimedRow> timed;
    timed.reserve(rows.size());
    for (const std::int64_t rowid : rows) {
      auto time = row_time(connection, **lookup, rowid);
      if (!time) return Result<SearchPage>(std::unexpected(time.error()));
      // Gone, or a time SQLite orders by rules of its own: the scan answers.
      if (!*time) return std::nullopt;
      timed.push_back({**time, rowid});
    }
    std::partial_sort(timed.begin(), timed.begin() + static_cast<std::ptrdiff_t>(end), timed.end(), newer_first);
    for (std::size_t i = 0; i < end; ++i) ordered.push_back(timed[i].rowid);
  } else {
    auto newest = newest_rows(connection, rows, end);
    if (!newest) return std::nullopt;
    ordered = std::move(*newest);
  }
  return substring_page(connection, plan, query, total, ordered);
}

Result<SearchPage> planned_substrings(SqliteConnection& connection, const SearchPlan& plan,
                                      const SearchQuery& query) {
  if (auto found = indexed_substring_rows(connection, plan.terms)) {
    if (auto page = indexed_substring_page(connection, plan, query, *found)) return std::move(*page);
  }
  auto scan = connection.prepare(kMatchingMessagesSql);
  // Unknown function: the connection was opened without it.
  if (!scan) return literal_substrings(connection, plan, query);
  SubstringMatcher matcher(plan.terms);
  if (sqlite3_bind_pointer(scan->raw(), 1, &matcher, kMatcherType, nullptr) != SQLITE_OK) {
    return std::unexpected(search_query_failed(connection));
  }
  std::vector<TimedRow> rows;
  bool orderable = true;
  for (;;) {
    const int rc = sqlite3_step(scan->raw());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(search_query_failed(connection));
    const int time_type = sqlite3_column_type(scan->raw(), 1);
    if (time_type != SQLITE_INTEGER && time_type != SQLITE_NULL) orderable = false;
    rows.push_back({sqlite3_column_int64(scan->raw(), 1), sqlite3_column_int64(scan->raw(), 0)});
  }
  scan.reset();
  const auto total = static_cast<std::int64_t>(rows.size());
  if (!orderable) return literal_substring_page(connection, plan, query, total);
  if (query.offset >= rows.size()) return empty_page(query, plan.limit, count_value(total));

  const std::size_t end = page_end(query, plan.limit, rows.size());
  std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(end), rows.end(),
                    newer_first);
  std::vector<std::int64_t> ordered;
  for (std::size_t i = 0; i < end; ++i) ordered.push_back(rows[i].rowid);
  return substring_page(connection, plan, query, total, ordered);
}

}  // namespace

bool register_substring_function(SqliteConnection& connection) {
  return sqlite3_create_function_v2(connection.handle(), kSubstringFunction, 2,
                                    SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr, contains_terms,
                                    nullptr, nullptr, nullptr) == SQLITE_OK;
}

namespace {

// Stops the connection's statements once `abandoned` says so, for as long as it lives: SQLite
// asks the handler every kStepsBetweenAbandonChecks steps of its machine and ends the running
// statement with SQLITE_INTERRUPT when it answers non-zero. Asking reads one atomic, so the
// interval is short enough for a stop within a millisecond and costs nothing measurable.
class AbandonWatch {
 public:
  AbandonWatch(SqliteConnection& connection, const std::function<bool()>* abandoned)
      : connection_(connection), abandoned_(abandoned) {
    if (abandoned_ != nullptr) sqlite3_progress_handler(connection_.handle(), kStepsBetweenAbandonChecks, &ask, this);
  }
  AbandonWatch(const AbandonWatch&) = delete;
  AbandonWatch& operator=(const AbandonWatch&) = delete;
  ~AbandonWatch() {
    if (abandoned_ != nullptr) sqlite3_progress_handler(connection_.handle(), 0, nullptr, nullptr);
  }
  bool stopped() const { return stopped_; }

 private:
  static constexpr int kStepsBetweenAbandonChecks = 4096;
  static int ask(void* self) {
    auto* watch = static_cast<AbandonWatch*>(self);
    if (!watch->stopped_ && (*watch->abandoned_)()) watch->stopped_ = true;
    return watch->stopped_ ? 1 : 0;
  }
  SqliteConnection& connection_;
  const std::function<bool()>* abandoned_;
  bool stopped_ = false;
};

}  // namespace

Result<SearchPage> search_messages(SqliteDatabase& database, const SearchQuery& query,
                                   SearchStrategy strategy, const std::function<bool()>* abandoned) {
  try {
    auto plan = plan_search(query);
    if (!plan) return std::unexpected(plan.error());
    if (plan->path == SearchPath::Empty) return empty_page(query, plan->limit, 0);
    auto guard = database.connection();
    if (!guard) return std::unexpected(guard.error());
    SqliteConnection& connection = **guard;
    // Replaced while it waited for the connection: not begun at all.
    if (abandoned != nullptr && (*abandoned)()) {
      return std::unexpected(application::repository::search_superseded_error());
    }
    const AbandonWatch watch(connection, abandoned);
    // One read transaction for the whole search. Each statement outside one takes and drops
    // the write-ahead log's read lock and checks the files again, several system calls each,
    // and a page can take a thousand statements when many matches tie on relevance. Inside a
    // write group the search already reads in the group's transaction.
    SqliteTransaction snapshot(connection);
    if (!connection.in_transaction() && !snapshot.begin()) {
      return guard->conclude(Result<SearchPage>(std::unexpected(search_query_failed(connection))));
    }
    const bool planned = strategy == SearchStrategy::Planned;
    Result<SearchPage> page =
        plan->path == SearchPath::FullText
            ? (planned ? planned_fts(connection, *plan, query) : literal_fts(connection, *plan, query))
            : (planned ? planned_substrings(connection, *plan, query)
                       : literal_substrings(connection, *plan, query));
    // Nothing was written, so how the transaction ends changes nothing.
    (void)snapshot.commit();
    // Whatever a stopped statement left of the page is not the page.
    if (watch.stopped()) {
      return guard->conclude(Result<SearchPage>(std::unexpected(application::repository::search_superseded_error())));
    }
    if (page) {
      // The window finds the match as the path that found the hit compares.
      const auto folding = plan->path == SearchPath::FullText ? application::search::TermFolding::IndexCase
                                                              : application::search::TermFolding::AsciiLetters;
      for (SearchHit& hit : page->items) application::search::clip_hit_texts(hit, plan->terms, folding);
    }
    return guard->conclude(std::move(page));
  } catch (const std::exception& error) {
    StructuredError failure = storage_error("storage.search_query_failed");
    failure.with_detail("cause", error.what());
    return std::unexpected(std::move(failure));
  } catch (...) {
    return std::unexpected(storage_error("storage.search_query_failed"));
  }
}

Result<std::optional<SearchHit>> stored_search_hit(SqliteDatabase& database, std::string_view session_id,
                                                   std::string_view message_id) {
  try {
    auto guard = database.connection();
    if (!guard) return std::unexpected(guard.error());
    SqliteConnection& connection = **guard;
    const auto read = [&]() -> Result<std::optional<SearchHit>> {
      auto statement = connection.cached(std::string(kHitColumns) + std::string(kStoredHitTail));
      if (!statement || !(*statement)->bind_text(1, session_id) || !(*statement)->bind_text(2, message_id)) {
        return std::unexpected(search_query_failed(connection));
      }
      const StepResult step = (*statement)->step();
      if (step == StepResult::Done) return std::optional<SearchHit>();
      if (step == StepResult::Error) return std::unexpected(search_result_invalid());
      auto hit = search_hit_row(**statement);
      if (!hit) return std::unexpected(search_result_invalid());
      return hit;
    };
    return guard->conclude(read());
  } catch (const std::exception& error) {
    StructuredError failure = storage_error("storage.search_query_failed");
    failure.with_detail("cause", error.what());
    return std::unexpected(std::move(failure));
  } catch (...) {
    return std::unexpected(storage_error("storage.search_query_failed"));
  }
}

}  // namespace vellumry::infrastructure::sqlite

namespace vellumry::infrastructure::sqlite {

Result<SearchPage> SqliteRepository::search(const application::search::SearchQuery& query) {
  return search_messages(*database_, query);
}

Result<SearchPage> SqliteRepository::search(const application::search::SearchQuery& query,
                                            const std::function<bool()>& abandoned) {
  return search_messages(*database_, query, SearchStrategy::Planned, &abandoned);
}

Result<std::optional<SearchHit>> SqliteRepository::stored_hit(const domain::contracts::SessionId& session_id,
                                                               std::string_view message_id) {
  return stored_search_hit(*database_, session_id.as_str(), message_id);
}

}  // namespace vellumry::infrastructure::sqlite
