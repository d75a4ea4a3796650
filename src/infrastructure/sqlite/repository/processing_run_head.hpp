// A stored run with only its first errors, read from the head of its payload through SQLite's
// incremental I/O: a scan of a hundred thousand unreadable files stores tens of megabytes of
// errors, and the lists and polls that show such a run need only its first few.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "domain/contracts/error.hpp"
#include "domain/contracts/processing.hpp"
#include "infrastructure/sqlite/database/handle.hpp"

namespace vellumry::infrastructure::sqlite {

// The run stored in row `rowid` of idx.processing_runs with at most its first `max_errors` errors.
// The whole payload is read only when its head does not reach past those errors; a payload broken
// beyond them is not noticed. Fails under `read_code`, or "storage.processing_run_json_invalid"
// when what is read does not decode. Runs under the caller's connection lock.
domain::contracts::Result<domain::contracts::ProcessingRun> run_with_first_errors(SqliteConnection& connection,
                                                                                  std::int64_t rowid,
                                                                                  std::size_t max_errors,
                                                                                  std::string_view read_code);

}  // namespace vellumry::infrastructure::sqlite
