// Single-session export: one library session as a Markdown document, or as a Word document
// rendered from that Markdown. The messages come from the session's search segments when they
// suffice ("indexed"), otherwise from a fresh parse of its source file ("on_demand"). Nothing of
// an export is stored; batch export calls these once per session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/repository/search_repository.hpp"
#include "application/repository/session_repository.hpp"
#include "application/scanning/source_scanning.hpp"
#include "domain/contracts/error.hpp"
#include "domain/contracts/identity.hpp"
#include "domain/contracts/json_text.hpp"
#include "domain/contracts/json_value.hpp"

namespace vellumry::application {

enum class ExportScope { FullConversation, QuestionAnswerPairs, PersonalOnly };

// The kinds of content an export may include; also the words of the display-fields preference.
enum class ExportField { User, Assistant, ToolCall, ToolResult, System, Evidence, Unknown };

enum class ExportDataSource { Indexed, OnDemand };

// "full_conversation", "question_answer_pairs", "personal_only".
std::string_view to_string(ExportScope scope);
// "user", "assistant", "tool_call", "tool_result", "system", "evidence", "unknown".
std::string_view to_string(ExportField field);
// "indexed", "on_demand".
std::string_view to_string(ExportDataSource source);
// Exact, case-sensitive matches of the words above.
std::optional<ExportScope> parse_export_scope(std::string_view text);
std::optional<ExportField> parse_export_field(std::string_view text);
std::optional<ExportDataSource> parse_export_data_source(std::string_view text);

struct SessionExportQuery {
  domain::contracts::SessionId session_id;
  ExportScope scope = ExportScope::FullConversation;
  std::optional<domain::contracts::MessageId> message_id;  // only this message (and its question)
  // Absent: the indexed user and assistant texts.
  std::optional<std::vector<ExportField>> display_fields;
  friend bool operator==(const SessionExportQuery&, const SessionExportQuery&) = default;
};

// An object (`session_id` and `scope` required; `message_id` and `display_fields` absent or null;
// unknown keys ignored; a repeated key refused) or an array of two to four values in field order.
// An enumeration is its word or the one-key object {"word": null}.
domain::contracts::JsonReadResult<SessionExportQuery> session_export_query_from_json_text(
    std::string_view text);
// The same over a parsed value (which can no longer hold a repeated key).
domain::contracts::JsonReadResult<SessionExportQuery> session_export_query_from_json(
    const domain::contracts::JsonValue& value);

struct ExportDocument {
  domain::contracts::SessionId session_id;  // of the session whose header was written
  ExportScope scope = ExportScope::FullConversation;
  ExportDataSource data_source = ExportDataSource::Indexed;
  std::string markdown;
  std::uint64_t segment_count = 0;  // entries the scope admits
  friend bool operator==(const ExportDocument&, const ExportDocument&) = default;
};

struct WordExportDocument {
  domain::contracts::SessionId session_id;
  ExportScope scope = ExportScope::FullConversation;
  ExportDataSource data_source = ExportDataSource::Indexed;
  std::vector<std::uint8_t> bytes;  // the .docx file
  std::uint64_t segment_count = 0;
  friend bool operator==(const WordExportDocument&, const WordExportDocument&) = default;
};

// Compact JSON, keys in field order; `bytes` as an array of integers 0 to 255.
void write_json(domain::contracts::JsonTextWriter& writer, ExportScope scope);
void write_json(domain::contracts::JsonTextWriter& writer, ExportField field);
void write_json(domain::contracts::JsonTextWriter& writer, ExportDataSource source);
void write_json(domain::contracts::JsonTextWriter& writer, const SessionExportQuery& query);
void write_json(domain::contracts::JsonTextWriter& writer, const ExportDocument& document);
void write_json(domain::contracts::JsonTextWriter& writer, const WordExportDocument& document);

// The session as Markdown. Fails with the store's or the parse's error unchanged,
// "application.session_not_found" or "application.export_message_not_found".
domain::contracts::Result<ExportDocument> export_session(repository::SessionRepository& sessions,
                                                         repository::SearchRepository& search,
                                                         const LocalSourceRoots& roots,
                                                         const SessionExportQuery& query);

// export_session, then render_docx of its Markdown; the first error of either.
domain::contracts::Result<WordExportDocument> export_session_word(
    repository::SessionRepository& sessions, repository::SearchRepository& search,
    const LocalSourceRoots& roots, const SessionExportQuery& query);

}  // namespace vellumry::application
