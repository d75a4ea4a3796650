#include "infrastructure/sqlite/search/relevance.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <queue>
#include <string>

#include "infrastructure/sqlite/search/plan.hpp"

namespace vellumry::infrastructure::sqlite {
namespace {

constexpr const char* kFunctionName = "vellumry_match_terms";
// The type name of the collector pointer bound to the function's argument.
constexpr const char* kCollectorType = "vellumry_match_terms_collector";

constexpr std::string_view kTermsSql =
    "SELECT vellumry_match_terms(search_messages_fts, ?2) FROM idx.search_messages_fts"
    " WHERE search_messages_fts MATCH ?1";
constexpr std::string_view kSizeRangeSql =
    "SELECT id, sz FROM idx.search_messages_fts_docsize WHERE id BETWEEN ?1 AND ?2";
constexpr std::string_view kSizeRowSql =
    "SELECT sz FROM idx.search_messages_fts_docsize WHERE id = ?1";

constexpr std::string_view kSizeCountSql = "SELECT count(*) FROM idx.search_messages_fts_docsize";

// What the auxiliary function sees of one query over the terms joined by AND: the table's
// statistics and the rows holding each phrase (what bm25() counts for each phrase alone before
// its first row), then every match's instance count of each phrase.
struct Collector {
  bool started = false;
  std::size_t phrases = 0;
  sqlite3_int64 rows = 0;    // rows of the table
  sqlite3_int64 tokens = 0;  // tokens of all rows
  std::vector<sqlite3_int64> phrase_rows;
  std::vector<int> phrase_sizes;      // tokens of each phrase
  std::vector<std::int64_t> rowids;   // the kept rows
  std::vector<std::uint32_t> counts;  // `phrases` entries per kept row
  // Per kept row, the fewest tokens it can have: its last instance ends at a token it holds.
  std::vector<int> least_sizes;
};

int start_query(const Fts5ExtensionApi* api, Fts5Context* fts, Collector& collector) {
  collector.phrases = static_cast<std::size_t>(std::max(api->xPhraseCount(fts), 0));
  collector.phrase_rows.assign(collector.phrases, 0);
  collector.phrase_sizes.assign(collector.phrases, 0);
  for (std::size_t phrase = 0; phrase < collector.phrases; ++phrase) {
    collector.phrase_sizes[phrase] = std::max(api->xPhraseSize(fts, static_cast<int>(phrase)), 0);
  }
  int rc = api->xRowCount(fts, &collector.rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &collector.tokens);
  // One phrase's rows are the matches themselves, counted as they come. Of several, each is
  // counted apart, as bm25() counts them: only once some row holds them all, so a match that is
  // empty never walks the rows of a common term.
  for (std::size_t phrase = 0; rc == SQLITE_OK && collector.phrases > 1 && phrase < collector.phrases;
       ++phrase) {
    rc = api->xQueryPhrase(fts, static_cast<int>(phrase), &collector.phrase_rows[phrase],
                           [](const Fts5ExtensionApi*, Fts5Context*, void* rows) {
                             ++*static_cast<sqlite3_int64*>(rows);
                             return SQLITE_OK;
                           });
  }
  collector.started = rc == SQLITE_OK;
  // No more rows can match than the table holds. Reserving that much up front spares the copies
  // of a growing vector, whose fresh pages cost more than the copying when a term is in half the
  // messages; pages never reached are never touched. Only a head start: when the address space
  // cannot be had, the vectors grow as they go.
  if (collector.started && collector.rows > 0) {
    try {
      const auto rows = static_cast<std::size_t>(collector.rows);
      collector.rowids.reserve(rows);
      collector.least_sizes.reserve(rows);
      collector.counts.reserve(rows * collector.phrases);
    } catch (const std::exception&) {
    }
  }
  return rc;
}

// vellumry_match_terms(table, collector): counts the current row's instances of each phrase
// into the collector; answers NULL.
void collect_terms(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context,
                   int argc, sqlite3_value** argv) {
  auto* collector =
      argc == 1 ? static_cast<Collector*>(sqlite3_value_pointer(argv[0], kCollectorType)) : nullptr;
  if (collector == nullptr) {
    sqlite3_result_error(context, "vellumry_match_terms: no collector", -1);
    return;
  }
  try {
    int rc = collector->started ? SQLITE_OK : start_query(api, fts, *collector);
    const std::size_t base = collector->counts.size();
    if (rc == SQLITE_OK) collector->counts.resize(base + collector->phrases, 0);
    bool every_phrase = true;
    int least_size = 0;
    for (std::size_t phrase = 0; rc == SQLITE_OK && phrase < collector->phrases; ++phrase) {
      Fts5PhraseIter iterator;
      int column = 0;
      int offset = 0;
      std::uint32_t count = 0;
      rc = api->xPhraseFirst(fts, static_cast<int>(phrase), &iterator, &column, &offset);
      for (; rc == SQLITE_OK && column >= 0; api->xPhraseNext(fts, &iterator, &column, &offset)) {
        ++count;
        least_size = std::max(least_size, offset + collector->phrase_sizes[phrase]);
      }
      collector->counts[base + phrase] = count;
      every_phrase = every_phrase && count > 0;
    }
    if (rc != SQLITE_OK) {
      sqlite3_result_error_code(context, rc);
      return;
    }
    if (every_phrase) {
      if (collector->phrases == 1) ++collector->phrase_rows[0];
      collector->rowids.push_back(api->xRowid(fts));
      collector->least_sizes.push_back(least_size);
    } else {
      collector->counts.resize(base);
    }
    sqlite3_result_null(context);
  } catch (...) {
    sqlite3_result_error_nomem(context);
  }
}

// The first varint of a stored size array: the row's token count, read as FTS5 reads it.
std::optional<int> stored_size(const void* blob, int bytes) {
  const auto* data = static_cast<const unsigned char*>(blob);
  std::uint32_t value = 0;
  for (int i = 0; i < bytes && i < 4; ++i) {  // larger sizes are left to SQLite
    value = (value << 7) | (data[i] & 0x7F);
    if ((data[i] & 0x80) == 0) return static_cast<int>(value);
  }
  return std::nullopt;
}

// The token count of every row of `rowids`, in their order. Dense rows in ascending order are
// read in one range scan, others row by row.
ScoreOutcome read_sizes(SqliteConnection& connection, const std::vector<std::int64_t>& rowids,
                        std::vector<int>& sizes) {
  sizes.assign(rowids.size(), 0);
  if (rowids.empty()) return ScoreOutcome::Scored;
  const bool ascending = std::is_sorted(rowids.begin(), rowids.end());
  const auto span = static_cast<double>(rowids.back()) - static_cast<double>(rowids.front());
  if (ascending && span < 4.0 * static_cast<double>(rowids.size())) {
    auto range = connection.cached(kSizeRangeSql);
    if (!range || sqlite3_bind_int64((*range)->raw(), 1, rowids.front()) != SQLITE_OK ||
        sqlite3_bind_int64((*range)->raw(), 2, rowids.back()) != SQLITE_OK) {
      return ScoreOutcome::Failed;
    }
    std::size_t next = 0;
    while (next < rowids.size()) {
      const int rc = sqlite3_step((*range)->raw());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return ScoreOutcome::Failed;
      const sqlite3_int64 id = sqlite3_column_int64((*range)->raw(), 0);
      if (id < rowids[next]) continue;
      if (id > rowids[next]) return ScoreOutcome::Unavailable;  // a match without a stored size
      const void* blob = sqlite3_column_blob((*range)->raw(), 1);
      auto size = stored_size(blob, sqlite3_column_bytes((*range)->raw(), 1));
      if (!size) return ScoreOutcome::Unavailable;
      sizes[next++] = *size;
    }
    return next == rowids.size() ? ScoreOutcome::Scored : ScoreOutcome::Unavailable;
  }
  auto lookup = connection.cached(kSizeRowSql);
  if (!lookup) return ScoreOutcome::Failed;
  for (std::size_t i = 0; i < rowids.size(); ++i) {
    sqlite3_reset((*lookup)->raw());
    if (sqlite3_bind_int64((*lookup)->raw(), 1, rowids[i]) != SQLITE_OK) return ScoreOutcome::Failed;
    const int rc = sqlite3_step((*lookup)->raw());
    if (rc == SQLITE_DONE) return ScoreOutcome::Unavailable;
    if (rc != SQLITE_ROW) return ScoreOutcome::Failed;
    auto size = stored_size(sqlite3_column_blob((*lookup)->raw(), 0), sqlite3_column_bytes((*lookup)->raw(), 0));
    if (!size) return ScoreOutcome::Unavailable;
    sizes[i] = *size;
  }
  return ScoreOutcome::Scored;
}

// bm25()'s weight of a phrase that `hits` of `rows` rows contain.
double bm25_idf(sqlite3_int64 rows, sqlite3_int64 hits) {
  double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
  if (idf <= 0.0) idf = 1e-6;
  return idf;
}

// bm25()'s score of one row, in its order of operations (k1 = 1.2, b = 0.75, every column of
// weight 1): `counts` holds the row's instances of each phrase, `size` its token count.
double bm25_score(const std::uint32_t* counts, const std::vector<double>& idf, double size,
                  double average) {
  const double k1 = 1.2;
  const double b = 0.75;
  double score = 0.0;
  for (std::size_t i = 0; i < idf.size(); ++i) {
    const auto frequency = static_cast<double>(counts[i]);
    score += idf[i] * ((frequency * (k1 + 1.0)) / (frequency + k1 * (1 - b + b * size / average)));
  }
  return -1.0 * score;
}

}  // namespace

bool register_relevance_function(SqliteConnection& connection) {
  fts5_api* api = nullptr;
  auto statement = connection.prepare("SELECT fts5(?1)");
  if (!statement ||
      sqlite3_bind_pointer(statement->raw(), 1, &api, "fts5_api_ptr", nullptr) != SQLITE_OK) {
    return false;
  }
  (void)sqlite3_step(statement->raw());
  statement.reset();
  if (api == nullptr || api->iVersion < 2) return false;
  return api->xCreateFunction(api, kFunctionName, nullptr, collect_terms, nullptr) == SQLITE_OK;
}

ScoreOutcome score_matches(SqliteConnection& connection, const std::vector<std::string>& terms,
                           std::uint64_t first, std::size_t wanted,
                           std::vector<ScoredMatch>& matches, std::size_t& total) {
  matches.clear();
  total = 0;
  auto pass = connection.cached(kTermsSql);
  // Unknown function: the connection was opened without it.
  if (!pass) return ScoreOutcome::Unavailable;
  const std::string every_term = fts_match_expression(terms);
  Collector collector;
  if (sqlite3_bind_text((*pass)->raw(), 1, every_term.data(), static_cast<int>(every_term.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK ||
      sqlite3_bind_pointer((*pass)->raw(), 2, &collector, kCollectorType, nullptr) != SQLITE_OK) {
    return ScoreOutcome::Failed;
  }
  for (;;) {
    const int rc = sqlite3_step((*pass)->raw());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return ScoreOutcome::Failed;
  }
  pass.reset();
  const std::size_t rows = collector.rowids.size();
  total = rows;
  if (first >= rows || wanted == 0) return ScoreOutcome::Scored;

  std::vector<double> idf;
  for (const sqlite3_int64 hits : collector.phrase_rows) idf.push_back(bm25_idf(collector.rows, hits));
  const double average = static_cast<double>(collector.tokens) / static_cast<double>(collector.rows);
  const auto score_of = [&](std::size_t row, int size) {
    return bm25_score(collector.counts.data() + row * collector.phrases, idf,
                      static_cast<double>(size), average);
  };

  // A row's score only worsens as its size grows, so scored at its least size it gets the best
  // score it can have. Scores that are no numbers (statistics of no tokens) order nothing.
  std::vector<double> best(rows);
  bool numbers = true;
  for (std::size_t row = 0; row < rows && wanted < rows; ++row) {
    best[row] = score_of(row, collector.least_sizes[row]);
    numbers = numbers && !std::isnan(best[row]);
  }
  if (wanted >= rows || !numbers) {
    std::vector<int> sizes;
    if (const ScoreOutcome read = read_sizes(connection, collector.rowids, sizes);
        read != ScoreOutcome::Scored) {
      return read;
    }
    matches.reserve(rows);
    for (std::size_t row = 0; row < rows; ++row) {
      matches.push_back({score_of(row, sizes[row]), 0, collector.rowids[row]});
    }
    return ScoreOutcome::Scored;
  }

  // Rows are read in the order of their best scores, in batches that grow, keeping the
  // wanted-th best score read so far; once the best that the next rows can have is worse than
  // that, no row left can reach the page. Skipping rows rests on every match having its stored
  // size, so the sizes are counted first: SQLite's bm25() fails on a match without one.
  auto counted = connection.cached(kSizeCountSql);
  if (!counted) return ScoreOutcome::Failed;
  if (sqlite3_step((*counted)->raw()) != SQLITE_ROW) return ScoreOutcome::Failed;
  if (sqlite3_column_int64((*counted)->raw(), 0) != collector.rows) return ScoreOutcome::Unavailable;
  counted.reset();

  std::vector<std::size_t> order(rows);
  for (std::size_t row = 0; row < rows; ++row) order[row] = row;
  const auto better = [&](std::size_t a, std::size_t b) { return best[a] < best[b]; };
  std::priority_queue<double> kept;  // the wanted best scores read so far, worst on top
  std::vector<std::size_t> batch;
  std::vector<std::int64_t> rowids;
  std::vector<int> sizes;
  std::size_t done = 0;
  for (std::size_t step = wanted; done < rows; step *= 4) {
    const std::size_t count = std::min(step, rows - done);
    const auto from = order.begin() + static_cast<std::ptrdiff_t>(done);
    if (count < rows - done) {
      std::nth_element(from, from + static_cast<std::ptrdiff_t>(count - 1), order.end(), better);
    }
    const double reach = kept.size() == wanted ? kept.top() : std::numeric_limits<double>::infinity();
    batch.clear();
    for (auto it = from; it != from + static_cast<std::ptrdiff_t>(count); ++it) {
      if (best[*it] <= reach) batch.push_back(*it);
    }
    if (batch.empty()) break;
    std::sort(batch.begin(), batch.end());  // rowid order
    rowids.clear();
    for (const std::size_t row : batch) rowids.push_back(collector.rowids[row]);
    if (const ScoreOutcome read = read_sizes(connection, rowids, sizes); read != ScoreOutcome::Scored) {
      return read;
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const double score = score_of(batch[i], sizes[i]);
      // A stored size below the end of an instance cannot be, nor can a score that is no number
      // where the best it could have was one: the index is not what the bound assumed.
      if (sizes[i] < collector.least_sizes[batch[i]] || std::isnan(score)) {
        return ScoreOutcome::Unavailable;
      }
      matches.push_back({score, 0, collector.rowids[batch[i]]});
      kept.push(score);
      if (kept.size() > wanted) kept.pop();
    }
    done += count;
  }
  // In rowid order, as when every row is read.
  std::sort(matches.begin(), matches.end(),
            [](const ScoredMatch& a, const ScoredMatch& b) { return a.rowid < b.rowid; });
  return ScoreOutcome::Scored;
}

}  // namespace vellumry::infrastructure::sqlite
