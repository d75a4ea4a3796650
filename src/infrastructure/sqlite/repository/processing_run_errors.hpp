// The errors of an active run, one row each in idx.processing_run_errors. A scan over a hundred
// thousand unreadable files gathers tens of megabytes of errors, and its progress is saved again
// and again: with the errors inside the run's payload, every save wrote all of them once more.
// While a run is active its payload is saved without errors, and each save adds only the errors
// beyond those already in rows (a run's errors only grow while it runs). When the run ends they
// go into its payload once, in order, and the rows are removed: an ended run is stored as it
// always was. A stored run is its payload's errors followed by its rows; an index that lacks the
// table (it could not be added) keeps every error in the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/contracts/error.hpp"
#include "domain/contracts/processing.hpp"
#include "infrastructure/sqlite/database/handle.hpp"

namespace vellumry::infrastructure::sqlite {

// Whether idx.processing_run_errors exists; nullopt when that could not be read.
std::optional<bool> run_error_rows_present(SqliteConnection& connection);

// The number of the run's errors held in rows (their ordinals are 0 to count - 1).
domain::contracts::Result<std::uint64_t> run_error_row_count(SqliteConnection& connection, std::string_view run_id);

// Makes the run's rows hold exactly `errors`: the rows already held are kept as they are and the
// rest appended; a list shorter than the rows, or `rewrite`, replaces them all.
domain::contracts::Result<void> store_run_error_rows(SqliteConnection& connection, std::string_view run_id,
                                                     const std::vector<domain::contracts::StructuredError>& errors,
                                                     bool rewrite);

// Whether the run's stored payload holds no error (nullopt when that could not be read; a payload
// whose errors cannot be found reads as holding some).
std::optional<bool> payload_holds_no_error(SqliteConnection& connection, std::string_view run_id);

// Removes the run's rows.
domain::contracts::Result<void> remove_run_error_rows(SqliteConnection& connection, std::string_view run_id);

// The run's rows from ordinal `first` on, at most `limit` of them, decoded.
domain::contracts::Result<std::vector<domain::contracts::StructuredError>> read_run_error_rows(
    SqliteConnection& connection, std::string_view run_id, std::uint64_t first, std::uint64_t limit);

// The run's rows as stored JSON texts, in order.
domain::contracts::Result<std::vector<std::string>> read_run_error_texts(SqliteConnection& connection,
                                                                        std::string_view run_id);

// Appends the run's rows (when the table exists and holds any) to `run.errors`.
domain::contracts::Result<void> append_run_error_rows(SqliteConnection& connection,
                                                      domain::contracts::ProcessingRun& run);

}  // namespace vellumry::infrastructure::sqlite
