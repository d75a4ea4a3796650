// The steps of a Markdown export between its data source and its text: the exported entries,
// their selection by scope and message, and the document itself. Pure functions, no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "application/export/export.hpp"
#include "application/search/search_segment.hpp"
#include "domain/contracts/error.hpp"
#include "domain/contracts/identity.hpp"
#include "domain/contracts/json_value.hpp"
#include "domain/contracts/session.hpp"

namespace vellumry::application {

// One exported message.
struct ExportEntry {
  std::optional<domain::contracts::TimestampMillis> created_at;
  domain::contracts::MessageId message_id;
  std::string body;                     // never empty when built from messages
  std::optional<std::string> question;  // the user text an assistant entry answers
  std::uint64_t sequence = 0;
  domain::contracts::MessageRole role = domain::contracts::MessageRole::User;
  friend bool operator==(const ExportEntry&, const ExportEntry&) = default;
};

// One entry per segment; a segment that is not a user one counts as assistant.
std::vector<ExportEntry> export_entries_from_segments(std::span<const search::SearchSegment> segments);
// The user and assistant texts of the messages, as indexing would keep them.
std::vector<ExportEntry> export_entries_from_messages(
    const domain::contracts::MessageList& messages);
// Every message whose admitted content (by the display fields) is not empty, with evidence lines
// when "evidence" is listed; an assistant entry carries the last non-empty user text before it.
std::vector<ExportEntry> export_entries_from_messages_with_fields(
    const domain::contracts::MessageList& messages, std::span<const ExportField> fields);

// The admitted texts of one message (content parts, then evidence lines), joined by two line
// feeds; empty when nothing is admitted. The JSON of a tool call, tool result or unknown part
// stands in a tilde-fenced "json" block of its own.
std::string export_message_body(const domain::contracts::Message& message,
                                std::span<const ExportField> fields);

// Without a message id: the entries unchanged. With one: the first entry with that id whose role
// the scope admits, or "application.export_message_not_found".
domain::contracts::Result<std::vector<ExportEntry>> select_entries(
    std::vector<ExportEntry> entries, ExportScope scope,
    const std::optional<domain::contracts::MessageId>& message_id);

ExportDocument build_document(const domain::contracts::Session& session,
                              std::span<const ExportEntry> entries, ExportScope scope,
                              ExportDataSource data_source);

// Appends `text` as one line, or fenced (with a fence longer than any backtick run inside) when
// it holds three backticks in a row.
void push_body(std::vector<std::string>& lines, std::string_view text);
std::size_t longest_backtick_run(std::string_view text);
// UTC, "YYYY-MM-DDTHH:MM:SSZ" with the year padded to at least four digits.
std::string format_timestamp(domain::contracts::TimestampMillis millis);
// Indented two spaces a level, keys in ascending byte order; "null" if it cannot be written.
std::string pretty_json(const domain::contracts::JsonValue& value);

domain::contracts::StructuredError session_not_found();
domain::contracts::StructuredError export_message_not_found();

}  // namespace vellumry::application
