/*
 * Turns the loosely typed JSON of a rollout into messages without rejecting a record: a field that
 * is absent or of the wrong kind becomes a placeholder, an unknown part or an unknown role.
 * map_response_item does the main work, picking a branch by the payload's type and using the
 * smaller mappers for content and arguments. It ends by deriving the message id from the item's
 * own id or, failing that, from its line. The functions share no state, so records can be mapped
 * independently.
 */
#include "infrastructure/adapter_runtime/codex/records.hpp"

#include <utility>
#include <variant>

#include "infrastructure/adapter_runtime/adapter_pass.hpp"
#include "infrastructure/adapter_runtime/identity.hpp"
#include "infrastructure/adapter_runtime/text.hpp"
#include "infrastructure/adapter_runtime/time.hpp"

namespace vellumry::infrastructure::adapter_runtime::codex {
namespace {

namespace contracts = domain::contracts;
using contracts::ContentPart;
using contracts::MessageRole;

// Stand in for absent strings. The call placeholder ends up both in the content part and in the
// item's native id.
constexpr std::string_view kUnknownCall = "unknown-call";
constexpr std::string_view kUnknownTool = "unknown-tool";
constexpr std::string_view kMissingType = "missing_type";

// An absent role equals none of these strings and falls through to Unknown, which makes the
// rollout mapper mark the session partial. The comparison is case-sensitive.
MessageRole role_of(std::optional<std::string_view> role) {
  if (role == "user") return MessageRole::User;
  if (role == "assistant") return MessageRole::Assistant;
  if (role == "developer" || role == "system") return MessageRole::System;
  if (role == "tool") return MessageRole::Tool;
  return MessageRole::Unknown;
}

bool is_text_type(std::string_view type) {
  return type == "text" || type == "input_text" || type == "output_text";
}

}  // namespace

std::optional<std::string_view> string_at(const JsonView& value, std::string_view key) {
  return value[key].string();
}

std::optional<std::string_view> session_native_id(const JsonView& payload) {
  const auto id = string_at(payload, "id");
  const auto session_id = string_at(payload, "session_id");
  // With id "a" and session_id "b" the result is "b"; add a string parent_thread_id and it is "a".
  // The parent's id only switches the order and is not returned.
  if (string_at(payload, "parent_thread_id")) return id ? id : session_id;
  return session_id ? session_id : id;
}

std::optional<contracts::TimestampMillis> parse_timestamp(std::string_view text) {
  return rfc3339_to_millis(text);
}

std::string digest_fields(std::span<const std::string_view> parts) { return stable_digest(parts); }

std::optional<std::string_view> text_content(const ContentPart& part) {
  if (const auto* text = std::get_if<contracts::content::Text>(&part.value)) return text->text;
  return std::nullopt;
}

bool passes_injected_text_test(std::string_view text) {
  // White space is trimmed for the test alone; callers go on with the text as it was. Only the
  // beginning counts, so a marker further down does not disqualify a message.
  const std::string_view rest = trim_leading_white_space(text);
  return !rest.empty() && !rest.starts_with("# AGENTS.md instructions for ") &&
         !rest.starts_with("<environment_context>") &&
         !rest.starts_with("<permissions instructions>");
}

ContentPart unknown_part(std::string_view type, const JsonView& value) {
  return ContentPart{contracts::content::Unknown{std::string(type), value.to_json_value()}};
}

ContentPart map_content_part(const JsonView& part) {
  const auto type = string_at(part, "type");
  if (!type) return unknown_part(kMissingType, part);
  if (!is_text_type(*type)) return unknown_part(*type, part);
  // An empty string is still a string and gives an empty text part; only a missing or non-string
  // text falls through to the unknown part.
  if (const auto text = string_at(part, "text")) {
    return ContentPart{contracts::content::Text{std::string(*text)}};
  }
  return unknown_part("text", part);
}

contracts::JsonValue tool_arguments(std::string_view text) {
  // The parser refuses deep nesting without recursion and never throws, so a hostile argument
  // text ends up as the string it was. An empty text is no document and is not handed over.
  if (text.empty()) return contracts::JsonValue::string("");
  // The text {"a":1} becomes an object, while ls -la is no JSON and stays a string.
  if (auto parsed = parsing::parse_foreign_json(text)) return std::move(*parsed);
  return contracts::JsonValue::string(text);
}

contracts::Message map_response_item(const JsonView& payload, std::uint64_t line,
                                     std::optional<contracts::TimestampMillis> record_time,
                                     std::string_view native_id,
                                     const contracts::SessionObservationId& observation_id,
                                     const contracts::SourceArtifactId& source_artifact_id,
                                     std::string_view content_hash) {
  const std::string_view type = string_at(payload, "type").value_or(kMissingType);
  contracts::Message message;
  std::optional<std::string> item_id;

  if (type == "message") {
    message.role = role_of(string_at(payload, "role"));
    const JsonView content = payload["content"];
    // An empty array gives a message with no parts. Content that is not an array keeps the whole
    // payload as one unknown part, so its data stays available.
    if (content.is_array()) {
      message.content.reserve(content.size());
      for (const JsonView element : content.elements()) {
        message.content.push_back(map_content_part(element));
      }
    } else {
      message.content.push_back(unknown_part("message", payload));
    }
    if (const auto id = string_at(payload, "id")) item_id = std::string(*id);
  } else if (type == "function_call" || type == "custom_tool_call") {
    message.role = MessageRole::Tool;
    std::string call_id(string_at(payload, "call_id").value_or(kUnknownCall));
    std::string_view argument_text;
    // A string in arguments wins over input even when it is empty. With neither, the text stays
    // empty and tool_arguments gives the empty JSON string.
    if (const auto arguments = string_at(payload, "arguments")) {
      argument_text = *arguments;
    } else if (const auto input = string_at(payload, "input")) {
      argument_text = *input;
    }
    message.content.push_back(ContentPart{contracts::content::ToolCall{
        call_id, std::string(string_at(payload, "name").value_or(kUnknownTool)),
        tool_arguments(argument_text)}});
    // Moved only after the part above has been built from it; the same value then serves as the
    // item's native id.
    item_id = std::move(call_id);
  } else if (type == "function_call_output" || type == "custom_tool_call_output") {
    message.role = MessageRole::Tool;
    std::string call_id(string_at(payload, "call_id").value_or(kUnknownCall));
    message.content.push_back(ContentPart{
        contracts::content::ToolResult{call_id, payload["output"].to_json_value()}});
    item_id = std::move(call_id);
  } else {
    message.role = MessageRole::Unknown;
    message.content.push_back(unknown_part(type, payload));
    if (const auto id = string_at(payload, "id")) item_id = std::string(*id);
  }

  if (item_id) {
    message.message_id = message_id_from_parts({native_id, type, "source_native_id", *item_id});
  } else {
    const std::string line_text = std::to_string(line);
    message.message_id = message_id_from_parts({native_id, type, "jsonl_line", line_text});
  }
  // Has to follow the id computation above, which still reads item_id.
  message.source_native_id = std::move(item_id);
  message.created_at = record_time;
  message.evidence.push_back(
      jsonl_line_evidence(observation_id, source_artifact_id, content_hash, line));
  return message;
}

}  // namespace vellumry::infrastructure::adapter_runtime::codex
