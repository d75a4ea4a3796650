// The store's errors: component "storage", category storage, severity error, not retryable, no
// details. The database's own message is dropped on purpose: callers see a fixed sentence.
#pragma once

#include <string_view>

#include "domain/contracts/error.hpp"

namespace vellumry::infrastructure::sqlite {

inline constexpr std::string_view kOperationFailed = "The local database operation failed";
inline constexpr std::string_view kEncodeFailed = "Local data could not be encoded";
inline constexpr std::string_view kDecodeFailed = "Local data could not be decoded";
inline constexpr std::string_view kStoredDataInvalid = "Stored local data is invalid";
inline constexpr std::string_view kTimestampOutOfRange =
    "The local timestamp is outside the supported range";
inline constexpr std::string_view kSchemaInitFailed =
    "The local database schema could not be initialized";

inline domain::contracts::StructuredError storage_error(std::string_view code,
                                                        std::string_view message = kOperationFailed) {
  return domain::contracts::StructuredError(code, "storage", domain::contracts::ErrorCategory::Storage,
                                            message, false);
}

inline domain::contracts::StructuredError timestamp_out_of_range() {
  return storage_error("storage.timestamp_out_of_range", kTimestampOutOfRange);
}

}  // namespace vellumry::infrastructure::sqlite
