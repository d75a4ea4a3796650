/*
 * Gives each cancel outcome its fixed text and writes that same text as a JSON string, so both
 * forms share one spelling.
 */
#include "application/repository/processing_run_repository.hpp"

#include "domain/contracts/json_text.hpp"

namespace vellumry::application::repository {

std::string_view to_string(CancelRequestOutcome outcome) {
  switch (outcome) {
    case CancelRequestOutcome::Requested:
      return "requested";
    case CancelRequestOutcome::AlreadyRequested:
      return "already_requested";
    case CancelRequestOutcome::AlreadyFinished:
      return "already_finished";
    case CancelRequestOutcome::NotFound:
      return "not_found";
  }
  // Reached only by a value outside the four enumerators, such as a cast integer.
  return "not_found";
}

std::string cancel_request_outcome_json(CancelRequestOutcome outcome) {
  std::string out;
  domain::contracts::append_json_string(out, to_string(outcome));
  return out;
}

}  // namespace vellumry::application::repository
