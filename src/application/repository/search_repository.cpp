/*
 * Builds the error that reports a search given up for a newer one, filed under Cancelled so that
 * callers can tell it by category or code.
 */
#include "application/repository/search_repository.hpp"

namespace vellumry::application::repository {

domain::contracts::StructuredError search_superseded_error() {
  return domain::contracts::StructuredError("application.search_superseded", "application",
                                            domain::contracts::ErrorCategory::Cancelled,
                                            "A newer search replaced this one", true);
}

}  // namespace vellumry::application::repository
