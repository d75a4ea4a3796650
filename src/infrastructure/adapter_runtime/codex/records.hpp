// How the Codex adapter reads rollout records: the lenient accessors, the session's native id,
// record times, the injected-text test of the title rule, and the mapping of response items and
// their content into messages. Shared by the full parse and the catalogue preview. All pure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "domain/contracts/identity.hpp"
#include "domain/contracts/session.hpp"
#include "infrastructure/parsing/json.hpp"

namespace vellumry::infrastructure::adapter_runtime::codex {

using parsing::JsonView;

// The value's member `key` when it is a JSON string (a view into the parsed line).
std::optional<std::string_view> string_at(const JsonView& value, std::string_view key);

// With a string `parent_thread_id` (a sub-agent thread): `id`, else `session_id`. Otherwise
// `session_id`, else `id`. Empty strings count; nothing when neither is a string.
std::optional<std::string_view> session_native_id(const JsonView& payload);

// An RFC 3339 date-time as milliseconds since the epoch, truncated toward zero; nothing when it
// does not parse or lies a full millisecond or more before the epoch.
std::optional<domain::contracts::TimestampMillis> parse_timestamp(std::string_view text);

// The stable digest (64 lowercase hex digits) of the length-prefixed parts.
std::string digest_fields(std::span<const std::string_view> parts);

// The text of a text part; nothing for any other kind.
std::optional<std::string_view> text_content(const domain::contracts::ContentPart& part);

// The injected-text test: with leading white space removed the text is not empty and does not
// begin with "# AGENTS.md instructions for ", "<environment_context>" or
// "<permissions instructions>", blocks the tool adds to the user's turn.
bool passes_injected_text_test(std::string_view text);

// {source_type: type, value: a copy of `value`}.
domain::contracts::ContentPart unknown_part(std::string_view type, const JsonView& value);

// One element of a message's `content`: a text part for "text", "input_text" and "output_text"
// with a string `text`, else an unknown part under the element's type ("text" for those three
// without text, "missing_type" without a string type).
domain::contracts::ContentPart map_content_part(const JsonView& part);

// The arguments of a tool call: the text as one JSON document when it is one, else the JSON
// string holding the text unchanged. Bounded like every parse of foreign JSON text.
domain::contracts::JsonValue tool_arguments(std::string_view text);

// One response item (the record's payload, any JSON value) as one message, with its message id,
// item native id, role, content and one "jsonl_line" evidence reference. `sequence` is left 0.
domain::contracts::Message map_response_item(
    const JsonView& payload, std::uint64_t line,
    std::optional<domain::contracts::TimestampMillis> record_time, std::string_view native_id,
    const domain::contracts::SessionObservationId& observation_id,
    const domain::contracts::SourceArtifactId& source_artifact_id, std::string_view content_hash);

}  // namespace vellumry::infrastructure::adapter_runtime::codex
