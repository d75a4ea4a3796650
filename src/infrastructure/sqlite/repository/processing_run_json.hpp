// The stored JSON payload of a processing run: compact text out, the strict reader in, each
// failure reported under the store's own code.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/repository/processing_run_repository.hpp"
#include "domain/contracts/error.hpp"
#include "domain/contracts/processing.hpp"

namespace vellumry::infrastructure::sqlite {

// "storage.processing_run_serialize_failed" on failure.
domain::contracts::Result<std::string> processing_run_to_json(const domain::contracts::ProcessingRun& run);
// The text must hold exactly one run; any failure gives `error_code` with "Local data could not be
// decoded".
domain::contracts::Result<domain::contracts::ProcessingRun> processing_run_from_json(
    std::string_view text, std::string_view error_code);

// The run that the first bytes of a stored payload describe, with only its first `max_errors`
// errors: a payload of a hundred thousand errors is then decoded from its head alone. Nullopt when
// `head` does not reach past those errors or does not decode so (the caller then reads the whole
// payload); relies on the errors being the payload's last member, as `processing_run_to_json`
// writes them.
std::optional<domain::contracts::ProcessingRun> processing_run_head_from_json(std::string_view head,
                                                                            std::size_t max_errors);

// The page of a stored payload's errors from `offset`, at most `limit` of them, with the number of
// all. Only the run's other members and the page's errors are decoded; the rest of the errors are
// counted by their brackets, so a page of a payload of tens of megabytes costs one pass over its
// bytes. A payload whose errors are not its last member is decoded whole. Fails with `error_code`
// when what is decoded is not a run.
domain::contracts::Result<application::repository::RunErrorPage> processing_run_error_page_from_json(
    std::string_view text, std::size_t offset, std::size_t limit, std::string_view error_code);

// `payload` (a stored run, its errors its last member) with the JSON texts `errors` put after its
// own errors, the rest of it byte for byte as it was; nullopt when its errors cannot be found so.
std::optional<std::string> payload_with_errors_appended(std::string_view payload,
                                                        const std::vector<std::string>& errors);

}  // namespace vellumry::infrastructure::sqlite
