// JSON forms of the identifiers and times that stand on their own: the stored list of a session's
// observation ids, and optional times read from text or from a generic value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/contracts/identity.hpp"
#include "domain/contracts/json_text.hpp"

namespace vellumry::domain::contracts {

// Compact JSON array of strings; an empty list is "[]".
std::string observation_ids_to_json_text(const std::vector<SessionObservationId>& ids);
// A JSON array whose elements are all strings, with only whitespace around it.
JsonReadResult<std::vector<SessionObservationId>> read_observation_ids(std::string_view text);

// Text holding null (absent) or an integer from 0 to 2^64-1, whitespace around it allowed.
JsonReadResult<std::optional<TimestampMillis>> read_optional_timestamp(std::string_view text);

// Why an optional time could not be taken from a generic value.
enum class TimestampValueError { InvalidValue, InvalidType };
// null is absent; a non-negative integer is the value; a negative integer is an invalid value;
// anything else (fraction, string, boolean, array, object) is an invalid type.
std::expected<std::optional<TimestampMillis>, TimestampValueError> read_optional_timestamp(
    const JsonValue& value);

}  // namespace vellumry::domain::contracts
