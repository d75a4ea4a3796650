// How the Claude Code adapter reads one transcript record. Foreign JSON is read leniently: a key
// whose value has an unexpected JSON type counts as absent, and names compare exactly.
#pragma once

#include <optional>
#include <string_view>

#include "domain/contracts/identity.hpp"
#include "domain/contracts/session.hpp"
#include "infrastructure/parsing/json.hpp"

namespace vellumry::infrastructure::adapter_runtime::claude_code {

using parsing::JsonView;

// The record's member `key` when it is a string (a view into the parsed line).
std::optional<std::string_view> string_at(const JsonView& record, std::string_view key);

// `sessionId` when it is a string, else `session_id` when that is a string.
std::optional<std::string_view> session_native_id(const JsonView& record);

// The first of `aiTitle`, `customTitle`, `title` that is a string, unchanged.
std::optional<std::string_view> title_at(const JsonView& record);

// The record's `timestamp` as milliseconds since the Unix epoch (RFC 3339, truncated toward
// zero); nothing when missing, not a date-time, or a full millisecond or more before the epoch.
std::optional<domain::contracts::TimestampMillis> timestamp_at(const JsonView& record);

// An `unknown` content part keeping the whole element, with the element's type, or
// "missing_type" when it has none.
domain::contracts::ContentPart unknown_part(std::optional<std::string_view> type,
                                            const JsonView& element);

}  // namespace vellumry::infrastructure::adapter_runtime::claude_code
