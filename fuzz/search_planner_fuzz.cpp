// The search planner against the database's own answer. The input is a search text and a
// message body (the first byte is the text's length). For every accepted plan:
// - the substring matcher must answer exactly what SQLite's instr(lower(body), lower(term)) > 0
//   answers for every term (the condition the store's substring path stands for);
// - on the full-text path, the one match expression over all terms must be accepted by FTS5 and
//   match exactly when each term, searched alone, matches.
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/adapter_runtime/text.hpp"
#include "infrastructure/sqlite/search/plan.hpp"

namespace sqlite = vellumry::infrastructure::sqlite;
using vellumry::infrastructure::adapter_runtime::is_valid_utf8;

namespace {

sqlite3* database() {
  static sqlite3* db = [] {
    sqlite3* opened = nullptr;
    if (sqlite3_open(":memory:", &opened) != SQLITE_OK) std::abort();
    if (sqlite3_exec(opened, "CREATE VIRTUAL TABLE f USING fts5(body, tokenize = 'trigram')", nullptr,
                     nullptr, nullptr) != SQLITE_OK) {
      std::abort();
    }
    return opened;
  }();
  return db;
}

// The one integer a statement with text parameters answers; aborts when the statement fails.
std::int64_t query(const char* sql, const std::vector<std::string_view>& values) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(database(), sql, -1, &statement, nullptr) != SQLITE_OK) std::abort();
  for (std::size_t i = 0; i < values.size(); ++i) {
    sqlite3_bind_text(statement, static_cast<int>(i + 1), values[i].data(), static_cast<int>(values[i].size()),
                      SQLITE_TRANSIENT);
  }
  if (sqlite3_step(statement) != SQLITE_ROW) std::abort();  // e.g. a match expression FTS5 refused
  const std::int64_t value = sqlite3_column_int64(statement, 0);
  sqlite3_finalize(statement);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t text_size = std::min<std::size_t>(data[0], size - 1);
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, text_size);
  const std::string_view body(reinterpret_cast<const char*>(data) + 1 + text_size, size - 1 - text_size);
  // Texts arrive as JSON strings and bodies from the index: both valid UTF-8.
  if (!is_valid_utf8(text) || !is_valid_utf8(body)) return 0;

  auto plan = sqlite::plan_search({std::string(text), 0, 40});
  if (!plan || plan->terms.empty()) return 0;

  sqlite::SubstringMatcher matcher(plan->terms);
  bool literal = true;
  for (const std::string& term : plan->terms) {
    literal = literal && query("SELECT instr(lower(?1), lower(?2)) > 0", {body, term}) == 1;
  }
  if (matcher.matches(body) != literal) std::abort();

  if (plan->path == sqlite::SearchPath::FullText) {
    if (sqlite3_exec(database(), "DELETE FROM f", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(database(), "INSERT INTO f (body) VALUES (?1)", -1, &insert, nullptr);
    sqlite3_bind_text(insert, 1, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
    sqlite3_finalize(insert);
    const std::string planned = sqlite::fts_match_expression(plan->terms);
    const bool all = query("SELECT count(*) FROM f WHERE f MATCH ?1", {planned}) == 1;
    bool each = true;
    for (const std::string& term : plan->terms) {
      const std::string alone = sqlite::fts_match_expression({term});
      each = each && query("SELECT count(*) FROM f WHERE f MATCH ?1", {alone}) == 1;
    }
    if (all != each) std::abort();
  }
  return 0;
}
