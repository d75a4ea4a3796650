/*
 * Turns message bodies into valid UTF-8 text without NUL bytes, and once rewrites the bodies
 * already in idx.search_messages the same way. repair_stored_bodies lends stored_body to SQLite as
 * an SQL function for one UPDATE, then records the repair in idx.index_repairs, so later calls
 * return early. The idx schema must be attached to the connection beforehand. A failed repair is
 * not reported to the caller.
 */
#include "infrastructure/sqlite/stored_body.hpp"

#include <sqlite3.h>

#include "infrastructure/adapter_runtime/text.hpp"
#include "infrastructure/sqlite/sqlite_handle.hpp"

namespace vellumry::infrastructure::sqlite {

namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";
constexpr std::string_view kRepairName = "stored_bodies";
constexpr const char* kRewriteFunction = "vellumry_stored_body";

// vellumry_stored_body(body): the body as it is stored now, or NULL when it already is.
void rewrite_body(sqlite3_context* context, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
    sqlite3_result_null(context);
    return;
  }
  // The text call comes first because it may convert the value to UTF-8, and the byte count must
  // describe that form.
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const auto size = static_cast<std::size_t>(sqlite3_value_bytes(argv[0]));
  if (text == nullptr) {
    if (size != 0) sqlite3_result_error_nomem(context);
    else sqlite3_result_null(context);
    return;
  }
  const std::optional<std::string> stored = stored_body(std::string_view(text, size));
  if (!stored) {
    sqlite3_result_null(context);
    return;
  }
  // SQLITE_TRANSIENT makes SQLite copy the bytes, since stored dies on return.
  sqlite3_result_text64(context, stored->data(), stored->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

bool repaired(SqliteConnection& connection) {
  // Preparing a query on a missing table fails, so the schema is asked first.
  auto table = connection.prepare(
      "SELECT 1 FROM idx.sqlite_schema WHERE type = 'table' AND name = 'index_repairs'");
  if (!table) return false;
  const StepResult found = table->step();
  if (found != StepResult::Row) return false;
  auto row = connection.prepare("SELECT 1 FROM idx.index_repairs WHERE repair = ?1");
  return row && row->bind_text(1, kRepairName) && row->step() == StepResult::Row;
}

bool rewrite_and_record(SqliteConnection& connection) {
  // Bodies that need no change yield NULL and are left unwritten; so do values that are not text.
  if (!connection.execute(
          "CREATE TABLE IF NOT EXISTS idx.index_repairs (repair TEXT NOT NULL PRIMARY KEY);"
          "UPDATE idx.search_messages SET body = vellumry_stored_body(body)"
          " WHERE vellumry_stored_body(body) IS NOT NULL")) {
    return false;
  }
  auto record = connection.prepare("INSERT OR IGNORE INTO idx.index_repairs (repair) VALUES (?1)");
  return record && record->bind_text(1, kRepairName) && record->run();
}

}  // namespace

std::optional<std::string> stored_body(std::string_view body) {
  if (body.find('\0') == std::string_view::npos && adapter_runtime::is_valid_utf8(body)) {
    return std::nullopt;
  }
  const std::string valid = adapter_runtime::lossy_utf8(body);
  std::string stored;
  stored.reserve(valid.size() + 8);
  // Each NUL byte grows to three bytes: a, NUL, b goes from 3 bytes to 5.
  for (const char c : valid) {
    if (c == '\0') {
      stored += kReplacementUtf8;
    } else {
      stored += c;
    }
  }
  return stored;
}

void repair_stored_bodies(SqliteConnection& connection) {
  if (repaired(connection)) return;
  sqlite3* db = connection.handle();
  // If registration fails, nothing is recorded and the next call tries again.
  if (sqlite3_create_function_v2(db, kRewriteFunction, 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY,
                                 nullptr, rewrite_body, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return;
  }
  {
    // Rewrite and record share one transaction, so the record is not committed without the
    // rewritten rows.
    SqliteTransaction transaction(connection);
    if (transaction.begin("BEGIN IMMEDIATE") && rewrite_and_record(connection)) (void)transaction.commit();
  }
  // Nothing stored names it: it serves this repair alone.
  (void)sqlite3_create_function_v2(db, kRewriteFunction, 1, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr,
                                   nullptr);
}

}  // namespace vellumry::infrastructure::sqlite
