/*
 * Loads a run with a bounded number of errors while reading as little of its payload as it can. A
 * blob handle fetches the start of the payload: if that is all of it, it is decoded whole,
 * otherwise just up to the wanted errors, with a full read when the start does not suffice. The
 * result is cut to the limit, and any room left is filled from the run's error rows, which follow
 * the payload's errors in order.
 */
#include "infrastructure/sqlite/repository/processing_run_head.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "infrastructure/sqlite/database/operation.hpp"
#include "infrastructure/sqlite/database/storage_error.hpp"
#include "infrastructure/sqlite/repository/processing_run_errors.hpp"
#include "infrastructure/sqlite/repository/processing_run_json.hpp"

namespace vellumry::infrastructure::sqlite {

using domain::contracts::ProcessingRun;
using domain::contracts::Result;
using domain::contracts::StructuredError;

namespace {

// 50 errors are some 25 KiB, well inside this much of a payload.
constexpr int kHeadBytes = 256 * 1024;
constexpr std::string_view kPayloadSql = "SELECT payload_json FROM idx.processing_runs WHERE rowid = ?1";
constexpr std::string_view kJsonInvalid = "storage.processing_run_json_invalid";

// The first bytes of one stored payload, and whether they are all of it: a payload of tens of
// megabytes costs only the pages of its head.
std::optional<std::pair<std::string, bool>> payload_head(SqliteConnection& connection, std::int64_t rowid) {
  sqlite3_blob* blob = nullptr;
  // The zero flag opens the value read-only. A row id that no longer exists fails here, like any
  // other read failure.
  if (sqlite3_blob_open(connection.handle(), "idx", "processing_runs", "payload_json", rowid, 0, &blob) != SQLITE_OK) {
    // A failed open leaves the handle null, and closing a null handle does nothing.
    sqlite3_blob_close(blob);
    return std::nullopt;
  }
  const int size = sqlite3_blob_bytes(blob);
  // Reading past a blob's end is an error, so the length is capped by the size. A payload of
  // 100,000 bytes is read whole; one of 1,000,000 gives 262,144 bytes marked as partial, which may
  // end in the middle of a JSON token.
  const int length = std::min(size, kHeadBytes);
  std::string head(static_cast<std::size_t>(length), '\0');
  const int read = sqlite3_blob_read(blob, head.data(), length, 0);
  // Closed before the result is examined, so a failed read releases the handle as well.
  sqlite3_blob_close(blob);
  if (read != SQLITE_OK) return std::nullopt;
  return std::pair{std::move(head), length == size};
}

Result<ProcessingRun> whole_payload_run(SqliteConnection& connection, std::int64_t rowid, std::string_view code) {
  auto statement = connection.prepare(kPayloadSql);
  if (!statement || !statement->bind_int64(1, rowid) || statement->step() != StepResult::Row) {
    return std::unexpected(storage_error(code));
  }
  auto payload = statement->text_column(0);
  if (!payload) return undecodable(connection, storage_error(code));
  auto run = processing_run_from_json(*payload, kJsonInvalid);
  if (!run) return undecodable(connection, std::move(run.error()));
  return run;
}

}  // namespace

Result<ProcessingRun> run_with_first_errors(SqliteConnection& connection, std::int64_t rowid, std::size_t max_errors,
                                            std::string_view read_code) {
  auto head = payload_head(connection, rowid);
  if (!head) return std::unexpected(storage_error(read_code));
  std::optional<ProcessingRun> run;
  if (head->second) {
    auto whole = processing_run_from_json(head->first, kJsonInvalid);
    if (!whole) return undecodable(connection, std::move(whole.error()));
    run = std::move(*whole);
  } else {
    run = processing_run_head_from_json(head->first, max_errors);
    // Nothing decoded is not yet an error: the start may simply end before the last wanted error.
    // The full read decides whether the payload is really broken.
    if (!run) {
      auto whole = whole_payload_run(connection, rowid, read_code);
      if (!whole) return std::unexpected(whole.error());
      run = std::move(*whole);
    }
  }
  // The whole-payload paths decode every error, so the limit is applied here for them.
  if (run->errors.size() > max_errors) run->errors.resize(max_errors);
  // An active run keeps the errors past its payload's as rows of their own: they follow.
  if (run->errors.size() < max_errors) {
    const auto present = run_error_rows_present(connection);
    if (!present) return std::unexpected(storage_error(read_code));
    if (*present) {
      // With a limit of 50 and 3 errors in the payload, up to 47 rows are read, starting at
      // ordinal 0 because row ordinals do not count the payload's errors.
      auto rows = read_run_error_rows(connection, run->processing_run_id.as_str(), 0, max_errors - run->errors.size());
      if (!rows) return std::unexpected(std::move(rows.error()));
      for (StructuredError& error : *rows) run->errors.push_back(std::move(error));
    }
  }
  return std::move(*run);
}

}  // namespace vellumry::infrastructure::sqlite
