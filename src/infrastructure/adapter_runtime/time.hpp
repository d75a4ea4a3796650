// RFC 3339 date-times from agent stores, as milliseconds since the Unix epoch.
#pragma once

#include <optional>
#include <string_view>

#include "domain/contracts/identity.hpp"

namespace vellumry::infrastructure::adapter_runtime {

// Parses `text` as an RFC 3339 date-time ("2024-05-01T12:30:00.123+02:00") and converts it to
// whole milliseconds since the Unix epoch, truncated toward zero. The value is computed from
// the date and time fields directly, so every year from 0000 to 9999 converts exactly and any
// number of fractional digits is honoured. Accepted: "T", "t" or one space between date and
// time, "Z", "z" or a numeric offset up to 23:59, a leap second 60 (counted as the next
// second). Nothing when the text is not such a date-time, or when the time lies a full
// millisecond or more before the epoch (a time less than a millisecond before it gives 0).
std::optional<domain::contracts::TimestampMillis> rfc3339_to_millis(std::string_view text);

}  // namespace vellumry::infrastructure::adapter_runtime
