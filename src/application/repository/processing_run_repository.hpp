// ProcessingRunRepository: where the application core keeps its processing runs, takes cancel
// requests for them and stores per-task checkpoints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/contracts/error.hpp"
#include "domain/contracts/identity.hpp"
#include "domain/contracts/json_value.hpp"
#include "domain/contracts/processing.hpp"

namespace vellumry::application::repository {

using domain::contracts::ProcessingRun;
using domain::contracts::ProcessingRunId;
using domain::contracts::Result;
using domain::contracts::TimestampMillis;

// One checkpoint of a run: a JSON document kept under a key, with an ordering number. A stored
// checkpoint is only replaced by one with a greater sequence.
struct ProcessingCheckpoint {
  ProcessingRunId processing_run_id;
  std::string checkpoint_key;
  domain::contracts::JsonValue payload;
  std::uint64_t sequence = 0;
  TimestampMillis updated_at = 0;
  friend bool operator==(const ProcessingCheckpoint&, const ProcessingCheckpoint&) = default;
};

// One page of a stored run's errors: the run with only the errors from `offset` on, at most
// `limit` of them, and the number of all its errors. A scan of a hundred thousand unreadable files
// stores tens of megabytes of errors; the receipt shows them a page at a time.
struct RunErrorPage {
  ProcessingRun run;
  std::uint64_t error_count = 0;
};

// The page of `run`'s errors, the run itself moved into it.
inline RunErrorPage error_page_of(ProcessingRun run, std::size_t offset, std::size_t limit) {
  RunErrorPage page;
  page.error_count = run.errors.size();
  auto& errors = run.errors;
  const std::size_t first = offset < errors.size() ? offset : errors.size();
  const std::size_t last = limit < errors.size() - first ? first + limit : errors.size();
  errors.erase(errors.begin() + static_cast<std::ptrdiff_t>(last), errors.end());
  errors.erase(errors.begin(), errors.begin() + static_cast<std::ptrdiff_t>(first));
  page.run = std::move(run);
  return page;
}

enum class CancelRequestOutcome : std::uint8_t {
  Requested = 0,
  AlreadyRequested = 1,
  AlreadyFinished = 2,
  NotFound = 3,
};

// "requested", "already_requested", "already_finished", "not_found"; the JSON form is the bare
// string of the value.
std::string_view to_string(CancelRequestOutcome outcome);
std::string cancel_request_outcome_json(CancelRequestOutcome outcome);

class ProcessingRunRepository {
 public:
  virtual ~ProcessingRunRepository() = default;

  // Stores the run; while a cancel is requested, queued and running are stored as cancelling and
  // succeeded as cancelled. A run stored as ended is not made active again: a save of it as
  // queued, running or cancelling keeps what is stored (a task's write that was under way when
  // the program's end recorded the run lands after that end). The caller's record is not changed.
  // While a run is active its errors only grow, those saved before staying as they were: a store
  // may then write only the errors beyond the ones it holds.
  virtual Result<void> save_run(const ProcessingRun& run) = 0;
  // Records a queued, running or cancelling run as failed at `finished_at` with `error` after its
  // errors; true when it was active, false when it had ended or is not stored. A store may write
  // this without reading the run's errors, which a long scan makes tens of megabytes of: the
  // program's end records its runs so within its short wait. This default reads it whole.
  virtual Result<bool> end_active_run(const ProcessingRunId& id, TimestampMillis finished_at,
                                      const domain::contracts::StructuredError& error) {
    auto stored = get_run(id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!stored->has_value() || !domain::contracts::is_active((*stored)->status)) return false;
    ProcessingRun run = std::move(**stored);
    run.status = domain::contracts::ProcessingRunStatus::Failed;
    run.finished_at = finished_at;
    run.errors.push_back(error);
    if (auto saved = save_run(run); !saved) return std::unexpected(std::move(saved.error()));
    return true;
  }
  virtual Result<std::optional<ProcessingRun>> get_run(const ProcessingRunId& id) = 0;
  // The stored run with at most its first `max_errors` errors, for a poll that need not carry
  // every error a long scan gathers. A store may read less of the run than `get_run` does; this
  // default reads it whole and cuts it.
  virtual Result<std::optional<ProcessingRun>> get_run_with_first_errors(const ProcessingRunId& id,
                                                                        std::size_t max_errors) {
    auto run = get_run(id);
    if (run && run->has_value() && (*run)->errors.size() > max_errors) (*run)->errors.resize(max_errors);
    return run;
  }
  // The page of the stored run's errors from `offset`, at most `limit` of them, with their count.
  // A store may read less of the run than `get_run` does; this default reads it whole.
  virtual Result<std::optional<RunErrorPage>> get_run_error_page(const ProcessingRunId& id, std::size_t offset,
                                                                 std::size_t limit) {
    auto run = get_run(id);
    if (!run) return std::unexpected(std::move(run.error()));
    if (!run->has_value()) return std::optional<RunErrorPage>();
    return std::optional<RunErrorPage>(error_page_of(std::move(**run), offset, limit));
  }
  // Queued, running and cancelling runs, least recently updated first.
  virtual Result<std::vector<ProcessingRun>> list_incomplete_runs() = 0;
  virtual Result<CancelRequestOutcome> request_cancel(const ProcessingRunId& id) = 0;
  virtual Result<bool> is_cancel_requested(const ProcessingRunId& id) = 0;
  // True when the row was inserted or replaced, false when the stored checkpoint was kept.
  virtual Result<bool> save_checkpoint(const ProcessingCheckpoint& checkpoint) = 0;
  virtual Result<std::optional<ProcessingCheckpoint>> get_checkpoint(
      const ProcessingRunId& id, std::string_view checkpoint_key) = 0;
};

}  // namespace vellumry::application::repository
