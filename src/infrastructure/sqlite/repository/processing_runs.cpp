// Processing runs and checkpoints in idx.processing_runs and idx.processing_checkpoints. The
// status and the cancel flag are kept in columns of their own beside the JSON payload, and every
// save respects a cancel request recorded before it.
#include <sqlite3.h>

#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "infrastructure/sqlite/database/operation.hpp"
#include "infrastructure/sqlite/database/storage_error.hpp"
#include "infrastructure/sqlite/repository/processing_run_errors.hpp"
#include "infrastructure/sqlite/repository/processing_run_head.hpp"
#include "infrastructure/sqlite/repository/processing_run_json.hpp"
#include "infrastructure/sqlite/repository/repository.hpp"

namespace vellumry::infrastructure::sqlite {

using domain::contracts::ProcessingRun;
using domain::contracts::ProcessingRunId;
using domain::contracts::ProcessingRunStatus;
using domain::contracts::StructuredError;
using repo::CancelRequestOutcome;
using repo::ProcessingCheckpoint;

namespace {

// The largest checkpoint sequence that an SQLite integer can hold.
constexpr std::int64_t kMaxStoredInteger = std::numeric_limits<std::int64_t>::max();

// The status a save stores while a cancel is requested.
ProcessingRunStatus status_under_cancel(ProcessingRunStatus status) {
  // A run not yet finished becomes cancelling, and one that succeeded in spite of the request is
  // stored as cancelled. Every other status stays, so a failure is not hidden by the cancel.
  switch (status) {
    case ProcessingRunStatus::Queued:
    case ProcessingRunStatus::Running:
      return ProcessingRunStatus::Cancelling;
    case ProcessingRunStatus::Succeeded:
      return ProcessingRunStatus::Cancelled;
    default:
      return status;
  }
}

// The end of an active run whose errors are in rows: they go into its payload after its own, the
// error after them, and the rows are removed, in one transaction. The errors are joined as the
// texts they are stored as, none decoded or encoded again.
Result<bool> end_run_with_error_rows(SqliteConnection& connection, const ProcessingRunId& id, std::int64_t finished_at,
                                     const std::string& error_json, std::int64_t now) {
  // Payload, new status and row removal are committed together. The returns before the commit
  // leave the stored run as it was.
  SqliteTransaction transaction(connection);
  if (!transaction.begin()) return fail("storage.processing_run_transaction_failed");
  std::string payload;
  {
    // The status test is repeated here although the caller has found rows, because rows alone do
    // not prove that the run is still active.
    auto select = connection.cached(
        "SELECT payload_json FROM idx.processing_runs "
        "WHERE processing_run_id = ?1 AND status IN ('queued', 'running', 'cancelling')");
    if (!select || !(*select)->bind_text(1, id.as_str())) return fail("storage.processing_run_read_failed");
    switch ((*select)->step()) {
      case StepResult::Done:
        // No active run under this id: nothing is changed, and false tells the caller so.
        return false;
      case StepResult::Error:
        return fail("storage.processing_run_read_failed");
      case StepResult::Row:
        break;
    }
    auto text = (*select)->text_column(0);
    if (!text) return fail("storage.processing_run_read_failed");
    payload = std::move(*text);
  }
  auto errors = read_run_error_texts(connection, id.as_str());
  if (!errors) return std::unexpected(std::move(errors.error()));
  // Put last, so payload error A, rows B and C and the new error D are stored as A, B, C, D.
  errors->push_back(error_json);
  auto joined = payload_with_errors_appended(payload, *errors);
  if (!joined) return fail("storage.processing_run_json_invalid", kDecodeFailed);
  // No status test is needed in this update, as the select above made it in the same transaction.
  // json_set parses the joined text, so malformed JSON fails the update instead of being stored.
  auto update = connection.cached(
      "UPDATE idx.processing_runs SET status = 'failed', "
      "payload_json = json_set(?2, '$.status', 'failed', '$.finished_at', ?3), updated_at_ms = ?4 "
      "WHERE processing_run_id = ?1");
  if (!update || !(*update)->bind_text(1, id.as_str()) || !(*update)->bind_text(2, *joined) ||
      !(*update)->bind_int64(3, finished_at) || !(*update)->bind_int64(4, now) || !(*update)->run()) {
    return fail("storage.processing_run_save_failed");
  }
  // The errors are now in the payload. Rows left behind would be appended to it by every full
  // read, giving each of these errors twice.
  if (auto removed = remove_run_error_rows(connection, id.as_str()); !removed) {
    return std::unexpected(std::move(removed.error()));
  }
  if (!transaction.commit()) return fail("storage.processing_run_commit_failed");
  return true;
}

// The payload a save stores: an active run's without its errors, which go into rows.
Result<std::string> payload_of(const ProcessingRun& run, bool errors_in_rows) {
  return processing_run_to_json(errors_in_rows ? run.without_errors() : run);
}

}  // namespace

// The payload is first encoded on the assumption that an active run's errors can go into rows.
// Inside the transaction the stored cancel flag, the stored status and the presence of the error
// table decide whether that text still holds, must be encoded again or must not be stored at all.
// Run and rows are then written and committed together.
Result<void> SqliteRepository::save_run(const ProcessingRun& run) {
  // While a run is active its errors are stored as rows, each once (see processing_run_errors.hpp);
  // an ended run's payload holds them all again, as it always did.
  const bool active = domain::contracts::is_active(run.status);
  // Encoded before the lock: an ended run of a long scan is tens of megabytes of errors, and every
  // other operation (the program's end among them) would wait behind its encoding.
  auto payload = payload_of(run, active);
  if (!payload) return std::unexpected(payload.error());
  return with_connection(*database_, "storage.processing_run_save_failed",
                         [&](SqliteConnection& connection) -> Result<void> {
    SqliteTransaction transaction(connection);
    if (!transaction.begin()) return fail("storage.processing_run_transaction_failed");

    // These two defaults stand for a run that is not stored yet: no cancel requested and no
    // earlier status.
    std::int64_t cancel_requested = 0;
    std::optional<ProcessingRunStatus> stored_status;
    {
      auto read = connection.cached(
          "SELECT cancel_requested, status FROM idx.processing_runs WHERE processing_run_id = ?1");
      if (!read || !(*read)->bind_text(1, run.processing_run_id.as_str())) {
        return fail("storage.processing_run_read_failed");
      }
      switch ((*read)->step()) {
        case StepResult::Row: {
          auto flag = (*read)->int64_column(0);
          auto status = (*read)->text_column(1);
          if (!flag || !status) return fail("storage.processing_run_read_failed");
          cancel_requested = *flag;
          stored_status = domain::contracts::parse_processing_run_status(*status);
          break;
        }
        case StepResult::Done:
          break;
        case StepResult::Error:
          return fail("storage.processing_run_read_failed");
      }
    }
    // An ended run stays ended: what a save of it as active would store is older than its end.
    if (stored_status && !domain::contracts::is_active(*stored_status) && domain::contracts::is_active(run.status)) {
      // Reported as success although nothing is written. If end_active_run has stored a run as
      // failed, a late progress save that still says running ends here and cannot revive it.
      return {};
    }

    // Asked inside the same transaction that writes the rows, so the choice between payload and
    // rows fits the table as it is now.
    const auto rows_present = run_error_rows_present(connection);
    if (!rows_present) return fail("storage.processing_run_read_failed");
    // Without the table (an index it could not be added to) every error stays in the payload.
    const bool errors_in_rows = active && *rows_present;
    // A payload stored with errors (an older build's, or one saved without the table) is
    // replaced by one without them: the rows then take every error, the first ones included.
    bool rewrite_rows = false;
    if (errors_in_rows && stored_status) {
      const auto none = payload_holds_no_error(connection, run.processing_run_id.as_str());
      if (!none) return fail("storage.processing_run_read_failed");
      // Take a payload with A and B, one row C, and a save of A, B, C, D. Without a rewrite the
      // held row would count as the first error, so B, C and D would be added after C and A would
      // be lost with the old payload. The rewrite stores rows A, B, C, D.
      rewrite_rows = !*none;
    }
    ProcessingRunStatus status = run.status;
    // The text encoded before the lock carries the run's own status, so it is replaced when the
    // cancel changes that: running is stored as cancelling, succeeded as cancelled. The second
    // test avoids encoding again when the status stays the same.
    if (cancel_requested != 0 && status_under_cancel(status) != status) {
      ProcessingRun stored = errors_in_rows ? run.without_errors() : run.clone();
      // The local status is changed along with the copy because it fills the status column below;
      // column and payload must agree.
      stored.status = status = status_under_cancel(status);
      payload = processing_run_to_json(stored);
      if (!payload) return std::unexpected(payload.error());
    } else if (active && !errors_in_rows) {
      payload = processing_run_to_json(run);
      if (!payload) return std::unexpected(payload.error());
    }
    auto now = now_millis_i64();
    if (!now) return std::unexpected(now.error());

    // A new row starts without a cancel request. On conflict the flag is not among the updated
    // columns, so a request made earlier survives each save.
    auto upsert = connection.cached(
        "INSERT INTO idx.processing_runs "
        "(processing_run_id, status, cancel_requested, payload_json, updated_at_ms) "
        "VALUES (?1, ?2, 0, ?3, ?4) "
        "ON CONFLICT(processing_run_id) DO UPDATE SET status = excluded.status, "
        "payload_json = excluded.payload_json, updated_at_ms = excluded.updated_at_ms");
    if (!upsert || !(*upsert)->bind_text(1, run.processing_run_id.as_str()) ||
        !(*upsert)->bind_text(2, domain::contracts::to_string(status)) ||
        !(*upsert)->bind_text(3, *payload) || !(*upsert)->bind_int64(4, *now) || !(*upsert)->run()) {
      return fail("storage.processing_run_save_failed");
    }
    if (*rows_present) {
      // An active run adds the errors not yet held. For an ended run the rows go, since its
      // payload has just been stored with all errors and a read would otherwise append them a
      // second time.
      auto rows = errors_in_rows ? store_run_error_rows(connection, run.processing_run_id.as_str(), run.errors,
                                                        rewrite_rows)
                                 : remove_run_error_rows(connection, run.processing_run_id.as_str());
      if (!rows) return std::unexpected(std::move(rows.error()));
    }
    if (!transaction.commit()) return fail("storage.processing_run_commit_failed");
    return {};
  });
}

// Ends a run as failed without loading it as an object. A run whose errors are in rows goes
// through end_run_with_error_rows; any other is changed by a single UPDATE. False means that no
// active run has this id, and a run that has already ended keeps its status and end.
Result<bool> SqliteRepository::end_active_run(const ProcessingRunId& id, domain::contracts::TimestampMillis finished_at,
                                              const domain::contracts::StructuredError& error) {
  // The status and the end set in place and the error put after the others by SQLite itself: no
  // error already stored is decoded or encoded again, however many a long scan gathered.
  std::string error_json;
  try {
    // Encoded before the connection is taken, so a failure here touches nothing stored.
    error_json = domain::contracts::to_json_text(error);
  } catch (...) {
    return std::unexpected(storage_error("storage.processing_run_serialize_failed", kEncodeFailed));
  }
  auto finished = timestamp_to_i64(finished_at);
  if (!finished) return std::unexpected(finished.error());
  return with_connection(*database_, "storage.processing_run_save_failed",
                         [&](SqliteConnection& connection) -> Result<bool> {
    auto now = now_millis_i64();
    if (!now) return std::unexpected(now.error());
    const auto rows_present = run_error_rows_present(connection);
    if (!rows_present) return fail("storage.processing_run_read_failed");
    if (*rows_present) {
      // Rows must be merged into the payload when the run ends, and the UPDATE below cannot do
      // that; it serves runs with no rows or an index without the table.
      auto held = run_error_row_count(connection, id.as_str());
      if (!held) return std::unexpected(std::move(held.error()));
      if (*held > 0) return end_run_with_error_rows(connection, id, *finished, error_json, *now);
    }
    // '$.errors[#]' is the place just past the last element, so json_insert appends: [A] becomes
    // [A,E]. json(?3) makes the bound text a JSON object; without it the error would be stored as
    // a quoted string. The status test is part of the same statement, so an ended run is not
    // matched.
    auto update = connection.cached(
        "UPDATE idx.processing_runs SET status = 'failed', "
        "payload_json = json_insert(json_set(payload_json, '$.status', 'failed', '$.finished_at', ?2), "
        "'$.errors[#]', json(?3)), updated_at_ms = ?4 "
        "WHERE processing_run_id = ?1 AND status IN ('queued', 'running', 'cancelling')");
    if (!update || !(*update)->bind_text(1, id.as_str()) || !(*update)->bind_int64(2, *finished) ||
        !(*update)->bind_text(3, error_json) || !(*update)->bind_int64(4, *now) || !(*update)->run()) {
      return fail("storage.processing_run_save_failed");
    }
    // No changed row means that no active run matched, which is an answer and not a failure.
    return sqlite3_changes(connection.handle()) > 0;
  });
}

namespace {

// A run as stored: its payload and the texts of its errors held in rows.
struct StoredRunTexts {
  std::string payload;
  std::vector<std::string> error_rows;
};

// A missing table gives an empty list, so callers can join payload and rows without a case of
// their own for it.
Result<std::vector<std::string>> error_row_texts(SqliteConnection& connection, std::string_view run_id) {
  const auto present = run_error_rows_present(connection);
  if (!present) return fail("storage.processing_run_read_failed");
  if (!*present) return std::vector<std::string>();
  return read_run_error_texts(connection, run_id);
}

// Decoded outside the lock: the payload, then its rows' errors after its own.
Result<ProcessingRun> decode_stored_run(const StoredRunTexts& stored) {
  auto run = processing_run_from_json(stored.payload, "storage.processing_run_json_invalid");
  if (!run) return std::unexpected(run.error());
  run->errors.reserve(run->errors.size() + stored.error_rows.size());
  for (const std::string& text : stored.error_rows) {
    std::optional<StructuredError> error;
    try {
      // A returned failure and an exception both leave the error empty, so the single test below
      // covers them. One bad row fails the whole run instead of dropping an error from it.
      if (auto read = domain::contracts::read_structured_error(text)) error = std::move(*read);
    } catch (...) {
    }
    if (!error) return fail("storage.processing_run_json_invalid", kDecodeFailed);
    run->errors.push_back(std::move(*error));
  }
  return std::move(*run);
}

}  // namespace

// Payload and error rows are copied as text while the connection is held and decoded afterwards.
// An unknown id is a success with an empty optional; a failure means that the run could not be
// read or decoded.
Result<std::optional<ProcessingRun>> SqliteRepository::get_run(const ProcessingRunId& id) {
  std::uint64_t generation = 0;
  auto stored = with_connection(*database_, "storage.processing_run_read_failed",
                                [&](SqliteConnection& connection) -> Result<std::optional<StoredRunTexts>> {
    // Taken together with the text, because the index may have changed by the time decoding fails.
    // The generation reported then is the one the text came from.
    generation = database_->index_generation();
    auto select = connection.cached(
        "SELECT payload_json FROM idx.processing_runs WHERE processing_run_id = ?1");
    if (!select || !(*select)->bind_text(1, id.as_str())) return fail("storage.processing_run_read_failed");
    std::optional<std::string> payload;
    switch ((*select)->step()) {
      case StepResult::Row: {
        payload = (*select)->text_column(0);
        if (!payload) return fail("storage.processing_run_read_failed");
        break;
      }
      case StepResult::Done:
        return std::optional<StoredRunTexts>();
      case StepResult::Error:
        return fail("storage.processing_run_read_failed");
    }
    // Read in the same hold of the connection as the payload. If the run could end between the two
    // reads, an old payload without errors would meet rows already removed, and the errors would
    // be missing from the result.
    auto rows = error_row_texts(connection, id.as_str());
    if (!rows) return std::unexpected(std::move(rows.error()));
    return std::optional<StoredRunTexts>(StoredRunTexts{std::move(*payload), std::move(*rows)});
  });
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::optional<ProcessingRun>();
  // Decoded after the lock is released.
  auto run = decode_stored_run(**stored);
  if (!run) return undecodable(*database_, generation, std::move(run.error()));
  return std::optional<ProcessingRun>(std::move(*run));
}

// Gives the run with a bounded number of errors, in two steps: the id is resolved to a row id,
// then run_with_first_errors reads the head of that row. Both happen in one hold of the
// connection, so the row id still names the same run when it is used.
Result<std::optional<ProcessingRun>> SqliteRepository::get_run_with_first_errors(const ProcessingRunId& id,
                                                                                std::size_t max_errors) {
  constexpr std::string_view code = "storage.processing_run_read_failed";
  return with_connection(*database_, code, [&](SqliteConnection& connection) -> Result<std::optional<ProcessingRun>> {
    std::int64_t rowid = 0;
    {
      // Incremental blob reads address a row by its row id, not by the run's key.
      auto select = connection.cached("SELECT rowid FROM idx.processing_runs WHERE processing_run_id = ?1");
      if (!select || !(*select)->bind_text(1, id.as_str())) return fail(code);
      switch ((*select)->step()) {
        case StepResult::Row: {
          auto found = (*select)->int64_column(0);
          if (!found) return fail(code);
          rowid = *found;
          break;
        }
        case StepResult::Done:
          return std::optional<ProcessingRun>();
        case StepResult::Error:
          return fail(code);
      }
    }
    auto run = run_with_first_errors(connection, rowid, max_errors, code);
    if (!run) return std::unexpected(run.error());
    return std::optional<ProcessingRun>(std::move(*run));
  });
}

// Pages through a run's errors as one list, the payload's first and then the rows. Without rows
// the payload is copied out and paged after the connection is free; with rows the page is put
// together inside, because it needs further queries.
Result<std::optional<repo::RunErrorPage>> SqliteRepository::get_run_error_page(const ProcessingRunId& id,
                                                                              std::size_t offset,
                                                                              std::size_t limit) {
  constexpr std::string_view code = "storage.processing_run_read_failed";
  std::uint64_t generation = 0;
  // The payload alone, or (for an active run whose errors are in rows) the page itself.
  using Read = std::variant<std::string, repo::RunErrorPage>;
  auto read = with_connection(*database_, code, [&](SqliteConnection& connection) -> Result<std::optional<Read>> {
    generation = database_->index_generation();
    auto select = connection.cached("SELECT payload_json FROM idx.processing_runs WHERE processing_run_id = ?1");
    if (!select || !(*select)->bind_text(1, id.as_str())) return fail(code);
    std::optional<std::string> payload;
    switch ((*select)->step()) {
      case StepResult::Row:
        payload = (*select)->text_column(0);
        if (!payload) return fail(code);
        break;
      case StepResult::Done:
        return std::optional<Read>();
      case StepResult::Error:
        return fail(code);
    }
    const auto present = run_error_rows_present(connection);
    if (!present) return fail(code);
    std::uint64_t held = 0;
    if (*present) {
      auto count = run_error_row_count(connection, id.as_str());
      if (!count) return std::unexpected(std::move(count.error()));
      held = *count;
    }
    // Every error is in the payload here, which may be large, so finding the page is left for
    // after the lock.
    if (held == 0) return std::optional<Read>(Read(std::move(*payload)));
    // An active run's payload is small: its page is found here, and the rows it reaches read.
    auto page = processing_run_error_page_from_json(*payload, offset, limit, "storage.processing_run_json_invalid");
    if (!page) return undecodable(connection, std::move(page.error()));
    const std::uint64_t in_payload = page->error_count;
    // What the payload's part of the page leaves open. The minimum keeps the unsigned subtraction
    // from going below zero.
    const std::uint64_t wanted = limit - std::min<std::uint64_t>(limit, page->run.errors.size());
    if (wanted > 0) {
      // Row ordinals start at 0 after the payload's errors. With 3 errors in the payload and 10
      // rows, offset 5 and limit 4 read rows 2 to 5; offset 1 and limit 4 take 2 errors from the
      // payload and rows 0 and 1.
      const std::uint64_t first_row = offset > in_payload ? offset - in_payload : 0;
      auto rows = read_run_error_rows(connection, id.as_str(), first_row, wanted);
      if (!rows) return std::unexpected(std::move(rows.error()));
      for (StructuredError& error : *rows) page->run.errors.push_back(std::move(error));
    }
    // The count is of all errors, not of the page: 3 in the payload and 10 rows give 13.
    page->error_count = in_payload + held;
    return std::optional<Read>(Read(std::move(*page)));
  });
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::optional<repo::RunErrorPage>();
  // A finished page needs no more work; the other alternative is the payload text, paged below.
  if (auto* page = std::get_if<repo::RunErrorPage>(&**read)) return std::optional<repo::RunErrorPage>(std::move(*page));
  // The copy is taken under the lock; the page is found after it is released.
  auto page = processing_run_error_page_from_json(std::get<std::string>(**read), offset, limit,
                                                  "storage.processing_run_json_invalid");
  if (!page) return undecodable(*database_, generation, std::move(page.error()));
  return std::optional<repo::RunErrorPage>(std::move(*page));
}

// Returns the active runs with all their errors, the least recently updated first. Unlike get_run
// it decodes while the connection is held, and one run that cannot be decoded fails the whole
// list.
Result<std::vector<ProcessingRun>> SqliteRepository::list_incomplete_runs() {
  return with_connection(*database_, "storage.processing_run_list_failed",
                         [&](SqliteConnection& connection) -> Result<std::vector<ProcessingRun>> {
    auto select = connection.cached(
        "SELECT processing_run_id, payload_json FROM idx.processing_runs "
        "WHERE status IN ('queued', 'running', 'cancelling') ORDER BY updated_at_ms ASC");
    if (!select) return fail("storage.processing_run_list_failed");
    // All payloads are collected before any error rows are read, so the listing query has finished
    // when the queries for each run begin.
    std::vector<std::pair<std::string, std::string>> payloads;  // the run's id and its payload
    for (;;) {
      const StepResult step = (*select)->step();
      if (step == StepResult::Done) break;
      if (step == StepResult::Error) return fail("storage.processing_run_list_failed");
      auto run_id = (*select)->text_column(0);
      auto text = (*select)->text_column(1);
      if (!run_id || !text) return fail("storage.processing_run_list_failed");
      payloads.emplace_back(std::move(*run_id), std::move(*text));
    }
    // Lets go of the listing statement before the loop below uses the connection for other
    // statements.
    select.reset();
    std::vector<ProcessingRun> runs;
    runs.reserve(payloads.size());
    for (auto& [run_id, payload] : payloads) {
      // For an index without the error table this is empty, and the payload alone makes up the
      // run.
      auto rows = error_row_texts(connection, run_id);
      if (!rows) return std::unexpected(std::move(rows.error()));
      auto run = decode_stored_run(StoredRunTexts{std::move(payload), std::move(*rows)});
      if (!run) return undecodable(connection, std::move(run.error()));
      runs.push_back(std::move(*run));
    }
    return runs;
  });
}

// Records a cancel request in the flag, the status column and the payload at once. The flag
// outlives later saves, which turn their status into a cancelling or cancelled one because of it.
// Error rows are not touched, so an active run keeps the errors it has stored.
Result<CancelRequestOutcome> SqliteRepository::request_cancel(const ProcessingRunId& id) {
  return with_connection(*database_, "storage.cancel_write_failed",
                         [&](SqliteConnection& connection) -> Result<CancelRequestOutcome> {
    // Reading the flag and status and writing the request form one transaction, so the decision
    // rests on the state that is updated.
    SqliteTransaction transaction(connection);
    if (!transaction.begin()) return fail("storage.cancel_transaction_failed");

    std::int64_t flag = 0;
    std::string payload;
    {
      auto select = connection.cached(
          "SELECT cancel_requested, payload_json FROM idx.processing_runs "
          "WHERE processing_run_id = ?1");
      if (!select || !(*select)->bind_text(1, id.as_str())) return fail("storage.cancel_read_failed");
      switch ((*select)->step()) {
        case StepResult::Done:
          return CancelRequestOutcome::NotFound;
        case StepResult::Error:
          return fail("storage.cancel_read_failed");
        case StepResult::Row:
          break;
      }
      auto stored_flag = (*select)->int64_column(0);
      auto stored_payload = (*select)->text_column(1);
      if (!stored_flag || !stored_payload) return fail("storage.cancel_read_failed");
      flag = *stored_flag;
      payload = std::move(*stored_payload);
    }
    // Tested before the status, so a repeated request gets this answer even when the run has ended
    // since. Nothing is written, and the update time stays as it was.
    if (flag != 0) return CancelRequestOutcome::AlreadyRequested;

    auto run = processing_run_from_json(payload, "storage.processing_run_json_invalid");
    if (!run) return undecodable(connection, std::move(run.error()));
    // A finished run keeps its status and gets no flag.
    if (!domain::contracts::is_active(run->status)) return CancelRequestOutcome::AlreadyFinished;

    // The payload gets the same status as the column; otherwise a run decoded from it would still
    // say queued or running.
    run->status = ProcessingRunStatus::Cancelling;
    // The errors inside the payload, if it has any, are encoded again with it; those held in rows
    // are not part of this text.
    auto encoded = processing_run_to_json(*run);
    if (!encoded) return std::unexpected(encoded.error());
    auto now = now_millis_i64();
    if (!now) return std::unexpected(now.error());
    // The status needs no further test in the WHERE clause, as it was checked above within this
    // transaction.
    auto update = connection.cached(
        "UPDATE idx.processing_runs SET status = 'cancelling', cancel_requested = 1, "
        "payload_json = ?2, updated_at_ms = ?3 WHERE processing_run_id = ?1");
    if (!update || !(*update)->bind_text(1, id.as_str()) || !(*update)->bind_text(2, *encoded) ||
        !(*update)->bind_int64(3, *now) || !(*update)->run()) {
      return fail("storage.cancel_write_failed");
    }
    if (!transaction.commit()) return fail("storage.cancel_commit_failed");
    return CancelRequestOutcome::Requested;
  });
}

// Reads the flag column alone, without decoding the payload, which keeps it cheap to ask often
// during a run.
Result<bool> SqliteRepository::is_cancel_requested(const ProcessingRunId& id) {
  return with_connection(*database_, "storage.cancel_read_failed",
                         [&](SqliteConnection& connection) -> Result<bool> {
    auto select = connection.cached(
        "SELECT cancel_requested FROM idx.processing_runs WHERE processing_run_id = ?1");
    if (!select || !(*select)->bind_text(1, id.as_str())) return fail("storage.cancel_read_failed");
    switch ((*select)->step()) {
      case StepResult::Done:
        // A run that is not stored has no request against it, so this is a plain no and not a
        // failure.
        return false;
      case StepResult::Error:
        return fail("storage.cancel_read_failed");
      case StepResult::Row:
        break;
    }
    auto flag = (*select)->int64_column(0);
    if (!flag) return fail("storage.cancel_read_failed");
    return *flag != 0;
  });
}

// Stores a checkpoint if it is newer than the one held under the same run and key. The result
// tells whether it was stored: false means that an equal or later sequence is already there.
Result<bool> SqliteRepository::save_checkpoint(const ProcessingCheckpoint& checkpoint) {
  // Checked before the cast further down, which would turn a larger sequence negative and make it
  // lose against every stored one.
  if (checkpoint.sequence > static_cast<std::uint64_t>(kMaxStoredInteger)) {
    return fail("storage.checkpoint_sequence_too_large",
                "The processing checkpoint sequence is too large");
  }
  // Encoded before the connection is taken, so a large checkpoint does not hold up other
  // operations while it is written out.
  auto payload = without_connection("storage.checkpoint_serialize_failed", kEncodeFailed,
                                     [&]() -> Result<std::string> { return checkpoint.payload.dump(); });
  if (!payload) return std::unexpected(payload.error());

  return with_connection(*database_, "storage.checkpoint_save_failed",
                         [&](SqliteConnection& connection) -> Result<bool> {
    auto updated_at = timestamp_to_i64(checkpoint.updated_at);
    if (!updated_at) return std::unexpected(updated_at.error());
    // The WHERE clause belongs to the update on conflict. With sequence 7 stored, a save of 8
    // replaces it, while 7 or 5 leaves the row as it is, so saves arriving out of order cannot
    // move a checkpoint back.
    auto upsert = connection.cached(
        "INSERT INTO idx.processing_checkpoints "
        "(processing_run_id, checkpoint_key, sequence, payload_json, updated_at_ms) "
        "VALUES (?1, ?2, ?3, ?4, ?5) "
        "ON CONFLICT(processing_run_id, checkpoint_key) DO UPDATE SET "
        "sequence = excluded.sequence, payload_json = excluded.payload_json, "
        "updated_at_ms = excluded.updated_at_ms WHERE excluded.sequence > sequence");
    if (!upsert || !(*upsert)->bind_text(1, checkpoint.processing_run_id.as_str()) ||
        !(*upsert)->bind_text(2, checkpoint.checkpoint_key) ||
        !(*upsert)->bind_int64(3, static_cast<std::int64_t>(checkpoint.sequence)) ||
        !(*upsert)->bind_text(4, *payload) || !(*upsert)->bind_int64(5, *updated_at) ||
        !(*upsert)->run()) {
      return fail("storage.checkpoint_save_failed");
    }
    // An update turned down by the sequence test still completes without an error; the change
    // count is what tells it from a stored one.
    return connection.changes() > 0;
  });
}

// Copies the raw columns while the connection is held, then checks and decodes them afterwards. No
// checkpoint under the key is an empty optional, while a stored value out of range or malformed is
// a failure with a code of its own.
Result<std::optional<ProcessingCheckpoint>> SqliteRepository::get_checkpoint(
    const ProcessingRunId& id, std::string_view checkpoint_key) {
  // Sequence and time stay signed as SQLite returns them, so negative values can be recognised
  // before they are converted.
  struct StoredCheckpoint {
    std::int64_t sequence;
    std::string payload;
    std::int64_t updated_at;
  };
  std::uint64_t generation = 0;
  auto stored = with_connection(*database_, "storage.checkpoint_read_failed",
                                [&](SqliteConnection& connection) -> Result<std::optional<StoredCheckpoint>> {
    // Kept for the failures found after the lock is released, so they refer to the index this row
    // was read from.
    generation = database_->index_generation();
    auto select = connection.cached(
        "SELECT sequence, payload_json, updated_at_ms FROM idx.processing_checkpoints "
        "WHERE processing_run_id = ?1 AND checkpoint_key = ?2");
    if (!select || !(*select)->bind_text(1, id.as_str()) || !(*select)->bind_text(2, checkpoint_key)) {
      return fail("storage.checkpoint_read_failed");
    }
    switch ((*select)->step()) {
      case StepResult::Done:
        return std::optional<StoredCheckpoint>();
      case StepResult::Error:
        return fail("storage.checkpoint_read_failed");
      case StepResult::Row:
        break;
    }
    auto sequence = (*select)->int64_column(0);
    auto payload = (*select)->text_column(1);
    auto updated_at = (*select)->int64_column(2);
    if (!sequence || !payload || !updated_at) return undecodable(connection, "storage.checkpoint_read_failed");
    return std::optional<StoredCheckpoint>(StoredCheckpoint{*sequence, std::move(*payload), *updated_at});
  });
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::optional<ProcessingCheckpoint>();

  const StoredCheckpoint& row = **stored;
  // Decoded after the lock is released.
  if (row.sequence < 0) {
    // The checkpoint's sequence is unsigned: a stored -1 would turn into the largest possible
    // number and appear newer than any real checkpoint.
    return undecodable(*database_, generation, storage_error("storage.checkpoint_sequence_invalid", kStoredDataInvalid));
  }
  auto payload = without_connection("storage.checkpoint_json_invalid", kDecodeFailed,
                                    [&]() -> Result<domain::contracts::JsonValue> {
    // With the last argument false the parser reports malformed text as a discarded value instead
    // of throwing, hence the test that follows.
    auto parsed = nlohmann::json::parse(row.payload, nullptr, false);
    if (parsed.is_discarded()) return fail("storage.checkpoint_json_invalid", kDecodeFailed);
    return domain::contracts::JsonValue(std::move(parsed));
  });
  if (!payload) return undecodable(*database_, generation, std::move(payload.error()));
  if (row.updated_at < 0) {
    // The same rule as for the sequence: a negative time would become one far in the future.
    return undecodable(*database_, generation, storage_error("storage.checkpoint_timestamp_invalid", kStoredDataInvalid));
  }

  ProcessingCheckpoint checkpoint;
  // Run id and key come from the arguments, as the query matched the row on exactly these two.
  checkpoint.processing_run_id = id;
  checkpoint.checkpoint_key = std::string(checkpoint_key);
  checkpoint.payload = std::move(*payload);
  checkpoint.sequence = static_cast<std::uint64_t>(row.sequence);
  checkpoint.updated_at = static_cast<std::uint64_t>(row.updated_at);
  return std::optional<ProcessingCheckpoint>(std::move(checkpoint));
}

}  // namespace vellumry::infrastructure::sqlite
