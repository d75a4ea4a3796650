/*
 * Decides the form in which a message body enters the index and brings bodies already there into
 * that form. `stored_body` first scans the text and builds a copy only when the scan finds
 * something to replace. The repair registers that same function with SQLite, so one UPDATE applies
 * the same rule to old rows. The rewrite and its record share a transaction, and a later call that
 * finds the record stops at once.
 */
#include "infrastructure/sqlite/repository/stored_body.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <cstring>

#include "domain/contracts/utf8.hpp"
#include "infrastructure/adapter_runtime/text.hpp"
#include "infrastructure/sqlite/database/handle.hpp"

namespace vellumry::infrastructure::sqlite {

namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";
constexpr std::string_view kRepairName = "stored_bodies";
constexpr const char* kRewriteFunction = "vellumry_stored_body";

// vellumry_stored_body(body): the body as it is stored now, or NULL when it already is.
void rewrite_body(sqlite3_context* context, int, sqlite3_value** argv) {
  // A value that is not text yields NULL, which the UPDATE's WHERE clause reads as nothing to
  // rewrite.
  if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
    sqlite3_result_null(context);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  // Asked for after the text, so it is the size of the UTF-8 form; it also counts bytes beyond an
  // embedded NUL.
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
  // SQLITE_TRANSIENT makes SQLite take its own copy, since `stored` dies on return.
  sqlite3_result_text64(context, stored->data(), stored->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// Looks for the table first, because a SELECT naming a missing table cannot be prepared. A failed
// read also counts as not repaired.
bool repaired(SqliteConnection& connection) {
  auto table = connection.prepare(
      "SELECT 1 FROM idx.sqlite_schema WHERE type = 'table' AND name = 'index_repairs'");
  if (!table) return false;
  const StepResult found = table->step();
  if (found != StepResult::Row) return false;
  auto row = connection.prepare("SELECT 1 FROM idx.index_repairs WHERE repair = ?1");
  return row && row->bind_text(1, kRepairName) && row->step() == StepResult::Row;
}

bool rewrite_and_record(SqliteConnection& connection) {
  if (!connection.execute(
          "CREATE TABLE IF NOT EXISTS idx.index_repairs (repair TEXT NOT NULL PRIMARY KEY);"
          "UPDATE idx.search_messages SET body = vellumry_stored_body(body)"
          " WHERE vellumry_stored_body(body) IS NOT NULL")) {
    return false;
  }
  auto record = connection.prepare("INSERT OR IGNORE INTO idx.index_repairs (repair) VALUES (?1)");
  return record && record->bind_text(1, kRepairName) && record->run();
}

// Whether `body` is valid UTF-8 without a NUL. Every body of every scan passes here, so runs of
// ASCII without a NUL are passed over eight bytes at a time.
bool stored_as_is(std::string_view body) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  for (std::size_t i = 0; i < body.size();) {
    if (i + 8 <= body.size()) {
      std::uint64_t word = 0;
      std::memcpy(&word, body.data() + i, sizeof word);
      // Non-zero exactly when some byte is zero: 0x00 - 0x01 wraps to 0xFF and keeps its high bit,
      // while 0x41 gives 0x40 and loses it. Byte order does not matter.
      const bool zero_byte = ((word - kOnes) & ~word & kHighBits) != 0;
      if (!zero_byte && (word & kHighBits) == 0) {
        i += 8;
        continue;
      }
    }
    const auto byte = static_cast<unsigned char>(body[i]);
    if (byte == 0) return false;
    if (byte < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = domain::contracts::detail::utf8_sequence_length(body, i);
    // Must leave here: adding a length of 0 would loop forever.
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace

std::optional<std::string> stored_body(std::string_view body) {
  if (stored_as_is(body)) return std::nullopt;
  // NUL is itself valid UTF-8, so it needs the separate pass below.
  const std::string valid = adapter_runtime::lossy_utf8(body);
  std::string stored;
  // Each NUL grows from one byte to three, so the spare 8 covers four of them; beyond that the
  // string reallocates.
  stored.reserve(valid.size() + 8);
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
  if (sqlite3_create_function_v2(db, kRewriteFunction, 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY,
                                 nullptr, rewrite_body, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return;
  }
  {
    // BEGIN IMMEDIATE asks for the write lock before any row is read. The block ends the
    // transaction object before the function is removed.
    SqliteTransaction transaction(connection);
    if (transaction.begin("BEGIN IMMEDIATE") && rewrite_and_record(connection)) (void)transaction.commit();
  }
  // Nothing stored names it: it serves this repair alone.
  (void)sqlite3_create_function_v2(db, kRewriteFunction, 1, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr,
                                   nullptr);
}

}  // namespace vellumry::infrastructure::sqlite
