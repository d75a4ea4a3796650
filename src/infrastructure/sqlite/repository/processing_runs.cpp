// Processing runs and checkpoints in idx.processing_runs and idx.processing_checkpoints. The
// status and the cancel flag are kept in columns of their own beside the JSON payload, and every
// save respects a cancel request recorded before it.
#include <sqlite3.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "infrastructure/sqlite/database/operation.hpp"
#include "infrastructure/sqlite/database/storage_error.hpp"
#include "infrastructure/sqlite/repository/processing_run_head.hpp"
#include "infrastructure/sqlite/repository/processing_run_json.hpp"
#include "infrastructure/sqlite/repository/repository.hpp"

namespace vellumry::infrastructure::sqlite {

using domain::contracts::ProcessingRun;
using domain::contracts::ProcessingRunId;
using domain::contracts::ProcessingRunStatus;
using repo::CancelRequestOutcome;
using repo::ProcessingCheckpoint;

namespace {

constexpr std::int64_t kMaxStoredInteger = std::numeric_limits<std::int64_t>::max();

// The status a save stores while a cancel is requested.
ProcessingRunStatus status_under_cancel(ProcessingRunStatus status) {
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

}  // namespace

Result<void> SqliteRepository::save_run(const ProcessingRun& run) {
  // Encoded before the lock: a run of a long scan is tens of megabytes of errors, and every other
  // operation (the program's end among them) would wait behind its encoding.
  auto payload = processing_run_to_json(run);
  if (!payload) return std::unexpected(payload.error());
  return with_connection(*database_, "storage.processing_run_save_failed",
                         [&](SqliteConnection& connection) -> Result<void> {
    SqliteTransaction transaction(connection);
    if (!transaction.begin()) return fail("storage.processing_run_transaction_failed");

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
      return {};
    }

    ProcessingRunStatus status = run.status;
    if (cancel_requested != 0 && status_under_cancel(status) != status) {
      ProcessingRun stored = run.clone();
      stored.status = status = status_under_cancel(status);
      payload = processing_run_to_json(stored);
      if (!payload) return std::unexpected(payload.error());
    }
    auto now = now_millis_i64();
    if (!now) return std::unexpected(now.error());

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
    if (!transaction.commit()) return fail("storage.processing_run_commit_failed");
    return {};
  });
}

Result<bool> SqliteRepository::end_active_run(const ProcessingRunId& id, domain::contracts::TimestampMillis finished_at,
                                              const domain::contracts::StructuredError& error) {
  // The status and the end set in place and the error put after the others by SQLite itself: no
  // error already stored is decoded or encoded again, however many a long scan gathered.
  std::string error_json;
  try {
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
    auto update = connection.cached(
        "UPDATE idx.processing_runs SET status = 'failed', "
        "payload_json = json_insert(json_set(payload_json, '$.status', 'failed', '$.finished_at', ?2), "
        "'$.errors[#]', json(?3)), updated_at_ms = ?4 "
        "WHERE processing_run_id = ?1 AND status IN ('queued', 'running', 'cancelling')");
    if (!update || !(*update)->bind_text(1, id.as_str()) || !(*update)->bind_int64(2, *finished) ||
        !(*update)->bind_text(3, error_json) || !(*update)->bind_int64(4, *now) || !(*update)->run()) {
      return fail("storage.processing_run_save_failed");
    }
    return sqlite3_changes(connection.handle()) > 0;
  });
}

Result<std::optional<ProcessingRun>> SqliteRepository::get_run(const ProcessingRunId& id) {
  std::uint64_t generation = 0;
  auto payload = with_connection(*database_, "storage.processing_run_read_failed",
                                 [&](SqliteConnection& connection) -> Result<std::optional<std::string>> {
    generation = database_->index_generation();
    auto select = connection.cached(
        "SELECT payload_json FROM idx.processing_runs WHERE processing_run_id = ?1");
    if (!select || !(*select)->bind_text(1, id.as_str())) return fail("storage.processing_run_read_failed");
    switch ((*select)->step()) {
      case StepResult::Row: {
        auto text = (*select)->text_column(0);
        if (!text) return fail("storage.processing_run_read_failed");
        return std::optional<std::string>(std::move(*text));
      }
      case StepResult::Done:
        return std::optional<std::string>();
      case StepResult::Error:
        break;
    }
    return fail("storage.processing_run_read_failed");
  });
  if (!payload) return std::unexpected(payload.error());
  if (!*payload) return std::optional<ProcessingRun>();
  // Decoded after the lock is released.
  auto run = processing_run_from_json(**payload, "storage.processing_run_json_invalid");
  if (!run) return undecodable(*database_, generation, std::move(run.error()));
  return std::optional<ProcessingRun>(std::move(*run));
}

Result<std::optional<ProcessingRun>> SqliteRepository::get_run_with_first_errors(const ProcessingRunId& id,
                                                                                std::size_t max_errors) {
  constexpr std::string_view code = "storage.processing_run_read_failed";
  return with_connection(*database_, code, [&](SqliteConnection& connection) -> Result<std::optional<ProcessingRun>> {
    std::int64_t rowid = 0;
    {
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

Result<std::optional<repo::RunErrorPage>> SqliteRepository::get_run_error_page(const ProcessingRunId& id,
                                                                              std::size_t offset,
                                                                              std::size_t limit) {
  constexpr std::string_view code = "storage.processing_run_read_failed";
  std::uint64_t generation = 0;
  auto payload = with_connection(*database_, code, [&](SqliteConnection& connection) -> Result<std::optional<std::string>> {
    generation = database_->index_generation();
    auto select = connection.cached("SELECT payload_json FROM idx.processing_runs WHERE processing_run_id = ?1");
    if (!select || !(*select)->bind_text(1, id.as_str())) return fail(code);
    switch ((*select)->step()) {
      case StepResult::Row: {
        auto text = (*select)->text_column(0);
        if (!text) return fail(code);
        return std::optional<std::string>(std::move(*text));
      }
      case StepResult::Done:
        return std::optional<std::string>();
      case StepResult::Error:
        break;
    }
    return fail(code);
  });
  if (!payload) return std::unexpected(payload.error());
  if (!*payload) return std::optional<repo::RunErrorPage>();
  // The copy is taken under the lock; the page is found after it is released.
  auto page = processing_run_error_page_from_json(**payload, offset, limit, "storage.processing_run_json_invalid");
  if (!page) return undecodable(*database_, generation, std::move(page.error()));
  return std::optional<repo::RunErrorPage>(std::move(*page));
}

Result<std::vector<ProcessingRun>> SqliteRepository::list_incomplete_runs() {
  return with_connection(*database_, "storage.processing_run_list_failed",
                         [&](SqliteConnection& connection) -> Result<std::vector<ProcessingRun>> {
    auto select = connection.cached(
        "SELECT payload_json FROM idx.processing_runs "
        "WHERE status IN ('queued', 'running', 'cancelling') ORDER BY updated_at_ms ASC");
    if (!select) return fail("storage.processing_run_list_failed");
    std::vector<std::string> payloads;
    for (;;) {
      const StepResult step = (*select)->step();
      if (step == StepResult::Done) break;
      if (step == StepResult::Error) return fail("storage.processing_run_list_failed");
      auto text = (*select)->text_column(0);
      if (!text) return fail("storage.processing_run_list_failed");
      payloads.push_back(std::move(*text));
    }
    std::vector<ProcessingRun> runs;
    runs.reserve(payloads.size());
    for (const auto& payload : payloads) {
      auto run = processing_run_from_json(payload, "storage.processing_run_json_invalid");
      if (!run) return undecodable(connection, std::move(run.error()));
      runs.push_back(std::move(*run));
    }
    return runs;
  });
}

Result<CancelRequestOutcome> SqliteRepository::request_cancel(const ProcessingRunId& id) {
  return with_connection(*database_, "storage.cancel_write_failed",
                         [&](SqliteConnection& connection) -> Result<CancelRequestOutcome> {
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
    if (flag != 0) return CancelRequestOutcome::AlreadyRequested;

    auto run = processing_run_from_json(payload, "storage.processing_run_json_invalid");
    if (!run) return undecodable(connection, std::move(run.error()));
    if (!domain::contracts::is_active(run->status)) return CancelRequestOutcome::AlreadyFinished;

    run->status = ProcessingRunStatus::Cancelling;
    auto encoded = processing_run_to_json(*run);
    if (!encoded) return std::unexpected(encoded.error());
    auto now = now_millis_i64();
    if (!now) return std::unexpected(now.error());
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

Result<bool> SqliteRepository::is_cancel_requested(const ProcessingRunId& id) {
  return with_connection(*database_, "storage.cancel_read_failed",
                         [&](SqliteConnection& connection) -> Result<bool> {
    auto select = connection.cached(
        "SELECT cancel_requested FROM idx.processing_runs WHERE processing_run_id = ?1");
    if (!select || !(*select)->bind_text(1, id.as_str())) return fail("storage.cancel_read_failed");
    switch ((*select)->step()) {
      case StepResult::Done:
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

Result<bool> SqliteRepository::save_checkpoint(const ProcessingCheckpoint& checkpoint) {
  if (checkpoint.sequence > static_cast<std::uint64_t>(kMaxStoredInteger)) {
    return fail("storage.checkpoint_sequence_too_large",
                "The processing checkpoint sequence is too large");
  }
  auto payload = without_connection("storage.checkpoint_serialize_failed", kEncodeFailed,
                                     [&]() -> Result<std::string> { return checkpoint.payload.dump(); });
  if (!payload) return std::unexpected(payload.error());

  return with_connection(*database_, "storage.checkpoint_save_failed",
                         [&](SqliteConnection& connection) -> Result<bool> {
    auto updated_at = timestamp_to_i64(checkpoint.updated_at);
    if (!updated_at) return std::unexpected(updated_at.error());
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
    return connection.changes() > 0;
  });
}

Result<std::optional<ProcessingCheckpoint>> SqliteRepository::get_checkpoint(
    const ProcessingRunId& id, std::string_view checkpoint_key) {
  struct StoredCheckpoint {
    std::int64_t sequence;
    std::string payload;
    std::int64_t updated_at;
  };
  std::uint64_t generation = 0;
  auto stored = with_connection(*database_, "storage.checkpoint_read_failed",
                                [&](SqliteConnection& connection) -> Result<std::optional<StoredCheckpoint>> {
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
    return undecodable(*database_, generation, storage_error("storage.checkpoint_sequence_invalid", kStoredDataInvalid));
  }
  auto payload = without_connection("storage.checkpoint_json_invalid", kDecodeFailed,
                                    [&]() -> Result<domain::contracts::JsonValue> {
    auto parsed = nlohmann::json::parse(row.payload, nullptr, false);
    if (parsed.is_discarded()) return fail("storage.checkpoint_json_invalid", kDecodeFailed);
    return domain::contracts::JsonValue(std::move(parsed));
  });
  if (!payload) return undecodable(*database_, generation, std::move(payload.error()));
  if (row.updated_at < 0) {
    return undecodable(*database_, generation, storage_error("storage.checkpoint_timestamp_invalid", kStoredDataInvalid));
  }

  ProcessingCheckpoint checkpoint;
  checkpoint.processing_run_id = id;
  checkpoint.checkpoint_key = std::string(checkpoint_key);
  checkpoint.payload = std::move(*payload);
  checkpoint.sequence = static_cast<std::uint64_t>(row.sequence);
  checkpoint.updated_at = static_cast<std::uint64_t>(row.updated_at);
  return std::optional<ProcessingCheckpoint>(std::move(checkpoint));
}

}  // namespace vellumry::infrastructure::sqlite
