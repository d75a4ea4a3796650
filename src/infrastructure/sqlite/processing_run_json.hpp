// The stored JSON payload of a processing run: compact text out, the strict reader in, each
// failure reported under the store's own code.
#pragma once

#include <string>
#include <string_view>

#include "domain/contracts/error.hpp"
#include "domain/contracts/processing.hpp"

namespace vellumry::infrastructure::sqlite {

// "storage.processing_run_serialize_failed" on failure.
domain::contracts::Result<std::string> processing_run_to_json(const domain::contracts::ProcessingRun& run);
// The text must hold exactly one run; any failure gives `error_code` with "Local data could not be
// decoded".
domain::contracts::Result<domain::contracts::ProcessingRun> processing_run_from_json(
    std::string_view text, std::string_view error_code);

}  // namespace vellumry::infrastructure::sqlite
