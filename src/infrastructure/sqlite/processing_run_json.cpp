/*
 * Folds thrown exceptions and the reader's own errors into one storage error for each direction,
 * so a caller handles a Result and never an exception.
 */
#include "infrastructure/sqlite/processing_run_json.hpp"

#include "infrastructure/sqlite/storage_error.hpp"

namespace vellumry::infrastructure::sqlite {

domain::contracts::Result<std::string> processing_run_to_json(const domain::contracts::ProcessingRun& run) {
  try {
    return domain::contracts::to_json_text(run);
  } catch (...) {
    return std::unexpected(storage_error("storage.processing_run_serialize_failed", kEncodeFailed));
  }
}

domain::contracts::Result<domain::contracts::ProcessingRun> processing_run_from_json(
    std::string_view text, std::string_view error_code) {
  try {
    auto run = domain::contracts::read_processing_run(text);
    // A run that was read returns here; an error from the reader falls through to the shared
    // return below.
    if (run) return std::move(*run);
  } catch (...) {
  }
  return std::unexpected(storage_error(error_code, kDecodeFailed));
}

}  // namespace vellumry::infrastructure::sqlite
