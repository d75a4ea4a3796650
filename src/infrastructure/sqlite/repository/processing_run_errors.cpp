/*
 * Stores a run's errors one row each, keyed by run id and ordinal, and reads them back as texts or
 * decoded errors. Ordinals are written without gaps from 0, so the next free ordinal, the number
 * of rows and the position in the error list are one number, and appending, counting and paging
 * rest on that. Nothing here opens a transaction: a caller that must change rows and payload
 * together wraps both. Apart from the append to a run, which checks for itself, callers ask
 * whether the table exists before using its rows.
 */
#include "infrastructure/sqlite/repository/processing_run_errors.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "infrastructure/sqlite/database/operation.hpp"
#include "infrastructure/sqlite/database/storage_error.hpp"

namespace vellumry::infrastructure::sqlite {

using domain::contracts::Result;
using domain::contracts::StructuredError;

namespace {

constexpr std::string_view kReadFailed = "storage.processing_run_read_failed";
constexpr std::string_view kSaveFailed = "storage.processing_run_save_failed";
constexpr std::string_view kJsonInvalid = "storage.processing_run_json_invalid";

// Ordinals are stored as SQLite integers.
std::optional<std::int64_t> stored_ordinal(std::uint64_t value) {
  // 2^63 has no signed form: a bare cast would give a negative ordinal, and a test for ordinals at
  // or above it would match every row.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

}  // namespace

std::optional<bool> run_error_rows_present(SqliteConnection& connection) {
  auto present = connection.cached(
      "SELECT EXISTS (SELECT 1 FROM idx.sqlite_schema WHERE type = 'table' AND name = 'processing_run_errors')");
  // EXISTS yields one row holding 0 or 1, so a step that ends without a row is a failure and not
  // an absent table.
  if (!present || (*present)->step() != StepResult::Row) return std::nullopt;
  auto found = (*present)->int64_column(0);
  if (!found) return std::nullopt;
  return *found != 0;
}

Result<std::uint64_t> run_error_row_count(SqliteConnection& connection, std::string_view run_id) {
  // The last ordinal through the key, not a count of every row.
  auto select = connection.cached(
      "SELECT COALESCE(MAX(ordinal) + 1, 0) FROM idx.processing_run_errors WHERE processing_run_id = ?1");
  // An aggregate without GROUP BY gives one row even when nothing matches, so Done is a failure
  // here too. Ordinals 0 to 4 give 4 + 1 = 5; no rows give NULL, which COALESCE turns into 0.
  if (!select || !(*select)->bind_text(1, run_id) || (*select)->step() != StepResult::Row) return fail(kReadFailed);
  auto count = (*select)->int64_column(0);
  // A negative count would become a huge one in the cast below, and every list would then look
  // shorter than the rows.
  if (!count || *count < 0) return fail(kReadFailed);
  return static_cast<std::uint64_t>(*count);
}

Result<void> remove_run_error_rows(SqliteConnection& connection, std::string_view run_id) {
  auto remove = connection.cached("DELETE FROM idx.processing_run_errors WHERE processing_run_id = ?1");
  if (!remove || !(*remove)->bind_text(1, run_id) || !(*remove)->run()) return fail(kSaveFailed);
  return {};
}

std::optional<bool> payload_holds_no_error(SqliteConnection& connection, std::string_view run_id) {
  auto select = connection.cached(
      "SELECT json_array_length(payload_json, '$.errors') = 0 FROM idx.processing_runs WHERE processing_run_id = ?1");
  if (!select || !(*select)->bind_text(1, run_id)) return std::nullopt;
  switch ((*select)->step()) {
    case StepResult::Done:
      return true;  // not stored yet
    case StepResult::Error:
      return std::nullopt;
    case StepResult::Row:
      break;
  }
  auto none = (*select)->nullable_int64_column(0);
  if (!none) return std::nullopt;
  // Without an errors member json_array_length is NULL, and NULL = 0 is NULL as well. It counts as
  // "holds some", which makes save_run rewrite the rows from the full list.
  return none->value_or(0) != 0;
}

Result<void> store_run_error_rows(SqliteConnection& connection, std::string_view run_id,
                                  const std::vector<StructuredError>& errors, bool rewrite) {
  auto held = run_error_row_count(connection, run_id);
  if (!held) return std::unexpected(std::move(held.error()));
  std::uint64_t from = *held;
  // With 3 rows held, a list of 5 adds ordinals 3 and 4; a list of 2 removes all three and writes
  // 0 and 1. Held rows are not compared with the list, so a caller whose earlier errors changed
  // must ask for the rewrite.
  if (errors.size() < from || (rewrite && from > 0)) {
    if (auto removed = remove_run_error_rows(connection, run_id); !removed) return removed;
    from = 0;
  }
  if (from == errors.size()) return {};
  auto insert = connection.cached(
      "INSERT INTO idx.processing_run_errors (processing_run_id, ordinal, error_json) VALUES (?1, ?2, ?3)");
  if (!insert) return fail(kSaveFailed);
  for (std::size_t i = from; i < errors.size(); ++i) {
    std::string text;
    try {
      text = domain::contracts::to_json_text(errors[i]);
    } catch (...) {
      // Rows inserted before a failure are not undone here. save_run calls this inside its
      // transaction and returns on failure without committing.
      return fail("storage.processing_run_serialize_failed", kEncodeFailed);
    }
    const auto ordinal = stored_ordinal(i);
    if (!ordinal || !(*insert)->bind_text(1, run_id) || !(*insert)->bind_int64(2, *ordinal) ||
        !(*insert)->bind_text(3, text) || !(*insert)->run()) {
      return fail(kSaveFailed);
    }
    (*insert)->reset();
  }
  return {};
}

Result<std::vector<std::string>> read_run_error_texts(SqliteConnection& connection, std::string_view run_id) {
  auto select = connection.cached(
      "SELECT error_json FROM idx.processing_run_errors WHERE processing_run_id = ?1 ORDER BY ordinal");
  if (!select || !(*select)->bind_text(1, run_id)) return fail(kReadFailed);
  std::vector<std::string> texts;
  for (;;) {
    const StepResult step = (*select)->step();
    if (step == StepResult::Done) return texts;
    if (step == StepResult::Error) return fail(kReadFailed);
    auto text = (*select)->text_column(0);
    if (!text) return fail(kReadFailed);
    texts.push_back(std::move(*text));
  }
}

Result<std::vector<StructuredError>> read_run_error_rows(SqliteConnection& connection, std::string_view run_id,
                                                         std::uint64_t first, std::uint64_t limit) {
  std::vector<StructuredError> errors;
  const auto from = stored_ordinal(first);
  // No row can have an ordinal beyond the signed range, so a start out there is an empty page and
  // not an error.
  if (limit == 0 || !from) return errors;
  // The cap keeps the bound representable, so it can be dereferenced unchecked;
  // append_run_error_rows passes the largest unsigned value to mean all rows.
  const auto bound = stored_ordinal(std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
  auto select = connection.cached(
      "SELECT error_json FROM idx.processing_run_errors WHERE processing_run_id = ?1 AND ordinal >= ?2 "
      "ORDER BY ordinal LIMIT ?3");
  if (!select || !(*select)->bind_text(1, run_id) || !(*select)->bind_int64(2, *from) ||
      !(*select)->bind_int64(3, *bound)) {
    return fail(kReadFailed);
  }
  for (;;) {
    const StepResult step = (*select)->step();
    if (step == StepResult::Done) return errors;
    if (step == StepResult::Error) return fail(kReadFailed);
    auto text = (*select)->text_column(0);
    if (!text) return fail(kReadFailed);
    try {
      auto error = domain::contracts::read_structured_error(*text);
      // One row that does not decode fails the whole read, since leaving it out would shift the
      // errors after it without notice.
      if (!error) return fail(kJsonInvalid, kDecodeFailed);
      errors.push_back(std::move(*error));
    } catch (...) {
      return fail(kJsonInvalid, kDecodeFailed);
    }
  }
}

Result<void> append_run_error_rows(SqliteConnection& connection, domain::contracts::ProcessingRun& run) {
  const auto present = run_error_rows_present(connection);
  if (!present) return fail(kReadFailed);
  if (!*present) return {};
  // Read in full before the run is touched, so a failure leaves its errors as they were. A second
  // call on the same run would append the rows again.
  auto rows = read_run_error_rows(connection, run.processing_run_id.as_str(), 0,
                                  std::numeric_limits<std::uint64_t>::max());
  if (!rows) return std::unexpected(std::move(rows.error()));
  run.errors.reserve(run.errors.size() + rows->size());
  for (StructuredError& error : *rows) run.errors.push_back(std::move(error));
  return {};
}

}  // namespace vellumry::infrastructure::sqlite
