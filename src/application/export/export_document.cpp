/*
 * Turns messages or search segments into export entries, narrows them to one message if asked, and
 * lays them out as Markdown under a session header. Entries carry the body and, for an answer, the
 * question before it, so the scope can be applied late without going back to the messages. The
 * builder collects lines, joins them with line feeds and passes the result through document_text
 * once at the end. Bodies and JSON that could break the layout are fenced on the way in, with
 * fence lengths computed from the text they enclose.
 */
#include "application/export/export_document.hpp"

#include <algorithm>
#include <cstdio>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "application/export/document_text.hpp"

namespace vellumry::application {

namespace {

using domain::contracts::ContentPart;
using domain::contracts::Message;
using domain::contracts::MessageRole;
using domain::contracts::StructuredError;
namespace content = domain::contracts::content;

constexpr std::string_view kParagraphSeparator = "\n\n";
constexpr std::string_view kTitleFallback = "Untitled conversation";
constexpr std::string_view kUnknownTime = "unknown time";
constexpr std::string_view kEmDashSeparator = " \u2014 ";
constexpr std::string_view kMiddleDotSeparator = " \u00B7 ";
// A fence must be longer than any backtick run of the body and never shorter than this.
constexpr std::size_t kMinimumFence = 4;
// The shortest fence CommonMark knows; a JSON block's tilde fence is never shorter.
constexpr std::size_t kMinimumJsonFence = 3;

// Any other byte resets the count, so "a``b```" gives 3, not 5. Empty text gives 0.
std::size_t longest_run_of(std::string_view text, char c) {
  std::size_t longest = 0;
  std::size_t current = 0;
  for (char byte : text) {
    current = byte == c ? current + 1 : 0;
    longest = std::max(longest, current);
  }
  return longest;
}

// The JSON of a tool call, tool result or unknown piece in a fenced block of its own, so that
// every Markdown reader keeps it verbatim, line by line (as plain text a reader would join its
// lines and eat its backslashes). Tildes, not backticks, so that it never sets off the fence a
// body with three backticks gets; the fence is longer than any run of tildes inside.
std::string fenced_json(std::string_view json) {
  // JSON without tildes gets the minimum of three; a run of four inside it gets a fence of five,
  // which the content cannot close.
  const std::string fence(std::max(kMinimumJsonFence, longest_run_of(json, '~') + 1), '~');
  std::string out;
  out.reserve(json.size() + 2 * fence.size() + 8);
  out += fence;
  out += "json\n";
  out += json;
  out += '\n';
  out += fence;
  return out;
}

bool has_field(std::span<const ExportField> fields, ExportField field) {
  return std::find(fields.begin(), fields.end(), field) != fields.end();
}

// The field that admits a message's own content.
ExportField role_field(MessageRole role) {
  // Text in a tool message is admitted by ToolResult, the same field that admits structured
  // results. Unknown leaves the switch and shares the final return with values outside the enum.
  switch (role) {
    case MessageRole::User: return ExportField::User;
    case MessageRole::Assistant: return ExportField::Assistant;
    case MessageRole::System: return ExportField::System;
    case MessageRole::Tool: return ExportField::ToolResult;
    case MessageRole::Unknown: break;
  }
  return ExportField::Unknown;
}

std::string_view role_label(MessageRole role) {
  switch (role) {
    case MessageRole::User: return "My message";
    case MessageRole::Assistant: return "AI answer";
    case MessageRole::System: return "System prompt";
    case MessageRole::Tool: return "Tool";
    case MessageRole::Unknown: break;
  }
  return "Unrecognized content";
}

// A heading or list item must stay on one line: line breaks of any convention become spaces.
std::string on_one_line(std::string_view text) {
  // A CR LF pair counts as one break, so "a\r\nb" becomes "a b", while two line feeds become two
  // spaces.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out.push_back(' ');
    } else if (text[i] == '\n') {
      out.push_back(' ');
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string time_or_unknown(const std::optional<domain::contracts::TimestampMillis>& time) {
  return time ? format_timestamp(*time) : std::string(kUnknownTime);
}

std::string evidence_line(const domain::contracts::EvidenceRef& reference) {
  std::string locator;
  // A locator that cannot be written as JSON costs only its own text; the hash is still added and
  // the export goes on.
  try {
    locator = domain::contracts::to_json_text(reference.locator);
  } catch (...) {
    locator = "unknown";
  }
  std::string line = "Evidence: ";
  line += locator;
  line += kMiddleDotSeparator;
  line += reference.source_artifact_hash.str();
  return line;
}

// The text one content part contributes, when its admitting field is listed.
std::optional<std::string> render_part(const ContentPart& part, MessageRole role,
                                       std::span<const ExportField> fields) {
  // Depends on the message's role, while tool calls, tool results and unknown parts are admitted
  // by their own kind. With fields {Assistant}, an assistant message keeps its text and loses its
  // tool calls.
  const bool own_content = has_field(fields, role_field(role));
  return std::visit(
      [&](const auto& value) -> std::optional<std::string> {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, content::Text> || std::is_same_v<T, content::QuotedContent>) {
          if (!own_content) return std::nullopt;
          return value.text;
        } else if constexpr (std::is_same_v<T, content::FileReference> ||
                             std::is_same_v<T, content::ImageReference>) {
          if (!own_content) return std::nullopt;
          return "Attachment: " + value.attachment_id.as_str();
        } else if constexpr (std::is_same_v<T, content::ToolCall>) {
          if (!has_field(fields, ExportField::ToolCall)) return std::nullopt;
          return "Tool call: " + value.name + "\n" + fenced_json(pretty_json(value.arguments));
        } else if constexpr (std::is_same_v<T, content::ToolResult>) {
          if (!has_field(fields, ExportField::ToolResult)) return std::nullopt;
          return "Tool result\n" + fenced_json(pretty_json(value.result));
        } else {
          // The last branch takes whatever is left of the variant, so a new kind of part stops the
          // build here until it gets a branch.
          static_assert(std::is_same_v<T, content::Unknown>);
          if (!has_field(fields, ExportField::Unknown)) return std::nullopt;
          return "Unrecognized content (" + value.source_type.value_or("unknown") + ")\n" +
                 fenced_json(pretty_json(value.value));
        }
      },
      part.value);
}

// The text and quoted parts of a user message, joined; empty ones count as pieces too.
std::string user_text(const Message& message) {
  std::string text;
  // A flag rather than a test for empty text, because an empty first part still earns a separator:
  // parts "" and "x" give "\n\nx".
  bool first = true;
  for (const auto& part : message.content) {
    // A part holds one alternative, so at most one of the two lookups sets the pointer.
    // Attachments and other kinds leave it null and add no separator.
    const std::string* piece = nullptr;
    if (const auto* t = std::get_if<content::Text>(&part.value)) piece = &t->text;
    if (const auto* q = std::get_if<content::QuotedContent>(&part.value)) piece = &q->text;
    if (piece == nullptr) continue;
    if (!first) text += kParagraphSeparator;
    text += *piece;
    first = false;
  }
  return text;
}

// Decides for a single chosen message what build_document decides while looping over entries. The
// two must agree, or a message selected here would come out as a document without content.
bool scope_admits(ExportScope scope, MessageRole role) {
  switch (scope) {
    case ExportScope::FullConversation: return true;
    case ExportScope::QuestionAnswerPairs: return role == MessageRole::Assistant;
    case ExportScope::PersonalOnly: return role == MessageRole::User;
  }
  return false;
}

}  // namespace

std::vector<ExportEntry> export_entries_from_segments(std::span<const search::SearchSegment> segments) {
  std::vector<ExportEntry> entries;
  entries.reserve(segments.size());
  for (const auto& segment : segments) {
    // Each role other than User is written as Assistant, so entries from this route have just
    // those two roles.
    entries.push_back(ExportEntry{
        .created_at = segment.created_at,
        .message_id = domain::contracts::MessageId(segment.message_id),
        .body = segment.body,
        .question = segment.question,
        .sequence = segment.sequence,
        .role = segment.role == MessageRole::User ? MessageRole::User : MessageRole::Assistant,
    });
  }
  return entries;
}

std::vector<ExportEntry> export_entries_from_messages(const domain::contracts::MessageList& messages) {
  // The named local keeps the segments alive while the span passed on points into them.
  const auto segments = search::searchable_segments(messages);
  return export_entries_from_segments(segments);
}

std::string export_message_body(const Message& message, std::span<const ExportField> fields) {
  std::vector<std::string> pieces;
  for (const auto& part : message.content) {
    // A part that is not admitted yields nothing, whereas an admitted empty text yields an empty
    // piece and still gets its separator.
    if (auto text = render_part(part, message.role, fields)) pieces.push_back(std::move(*text));
  }
  // Evidence follows all content parts, whatever the role. If it is the only field listed, a
  // message with evidence has a body made of these lines alone.
  if (has_field(fields, ExportField::Evidence)) {
    for (const auto& reference : message.evidence) pieces.push_back(evidence_line(reference));
  }
  std::string body;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) body += kParagraphSeparator;
    body += pieces[i];
  }
  return body;
}

std::vector<ExportEntry> export_entries_from_messages_with_fields(const domain::contracts::MessageList& messages,
                                                                  std::span<const ExportField> fields) {
  std::vector<ExportEntry> entries;
  std::optional<std::string> last_question;
  for (const auto& message : messages) {
    // Taken from the message itself, not from the filtered body, so an answer keeps its question
    // when User is not among the fields.
    std::string question_text = message.role == MessageRole::User ? user_text(message) : std::string();
    std::string body = export_message_body(message, fields);
    // Messages with nothing to show produce no entry, so a later search for their id reports them
    // as unavailable.
    if (!body.empty()) {
      ExportEntry entry{
          .created_at = message.created_at,
          .message_id = message.message_id,
          .body = std::move(body),
          .question = std::nullopt,
          .sequence = message.sequence,
          .role = message.role,
      };
      // Copied, not moved, because several answers in a row share one question. Of two user
      // messages in a row with text, the later one is used; an answer before any question has
      // none.
      if (message.role == MessageRole::Assistant) entry.question = last_question;
      entries.push_back(std::move(entry));
    }
    // A user message counts as the question even when none of its content was exported.
    if (!question_text.empty()) last_question = std::move(question_text);
  }
  return entries;
}

// Without an id the entries return unfiltered, since build_document applies the scope. With an id
// the result holds exactly one entry, the first that matches in both id and scope; further entries
// with that id are dropped. Its question travels inside it.
domain::contracts::Result<std::vector<ExportEntry>> select_entries(
    std::vector<ExportEntry> entries, ExportScope scope,
    const std::optional<domain::contracts::MessageId>& message_id) {
  if (!message_id) return entries;
  // Not const, so that the match can be moved out; the rest of the vector is discarded on return.
  for (auto& entry : entries) {
    if (entry.message_id == *message_id && scope_admits(scope, entry.role)) {
      std::vector<ExportEntry> selected;
      selected.push_back(std::move(entry));
      return selected;
    }
  }
  return std::unexpected(export_message_not_found());
}

std::size_t longest_backtick_run(std::string_view text) { return longest_run_of(text, '`'); }

void push_body(std::vector<std::string>& lines, std::string_view text) {
  // Shorter backtick runs cannot open a fenced block, so such text goes in unchanged and its own
  // Markdown stays in effect.
  if (text.find("```") == std::string_view::npos) {
    lines.emplace_back(text);
    return;
  }
  // The text holds a run of at least three here, so the fence has four or more: a run of three
  // gives four, a run of five gives six. Tilde fences around JSON do not trigger this.
  const std::string fence(std::max(kMinimumFence, longest_backtick_run(text) + 1), '`');
  lines.push_back(fence + "text");
  lines.emplace_back(text);
  lines.push_back(fence);
}

std::string format_timestamp(domain::contracts::TimestampMillis millis) {
  constexpr std::uint64_t kMillisPerDay = 86'400'000;
  // The remainder below a second is cut off, not rounded.
  const std::uint64_t seconds_of_day = (millis % kMillisPerDay) / 1000;
  // Civil date from days since 1970-01-01 (proleptic Gregorian, eras of 400 years).
  const std::int64_t days = static_cast<std::int64_t>(millis / kMillisPerDay) + 719468;
  const std::int64_t era = days / 146097;
  const std::int64_t day_of_era = days - era * 146097;
  // Takes out the leap days before dividing by 365. In the example, era is 4 and day_of_era
  // 146096, so (146096 - 100 + 4 - 1) / 365 gives 399.
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Month 0 is March; five months from there span 153 days. The example has day_of_year 365, hence
  // month_index 1827 / 153 = 11 and day 365 - 337 + 1 = 29.
  const std::int64_t month_index = (5 * day_of_year + 2) / 153;
  const std::int64_t day = day_of_year - (153 * month_index + 2) / 5 + 1;
  const std::int64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
  // January and February belong to the March year that began before them, so they need one more.
  // The example ends as 399 + 1600 + 1, giving 2000-02-29.
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02lld-%02lldT%02llu:%02llu:%02lluZ",
                static_cast<long long>(year), static_cast<long long>(month),
                static_cast<long long>(day),
                static_cast<unsigned long long>(seconds_of_day / 3600),
                static_cast<unsigned long long>(seconds_of_day / 60 % 60),
                static_cast<unsigned long long>(seconds_of_day % 60));
  return buffer;
}

std::string pretty_json(const domain::contracts::JsonValue& value) {
  try {
    // Indents by two spaces and leaves non-ASCII characters unescaped. The replace handler puts
    // U+FFFD for invalid UTF-8, where the default handler would throw.
    return value.get().dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    return "null";
  }
}

ExportDocument build_document(const domain::contracts::Session& session,
                              std::span<const ExportEntry> entries, ExportScope scope,
                              ExportDataSource data_source) {
  // Elements are joined by one line feed each, so an empty element makes a blank line. A body may
  // hold line feeds of its own and still be one element.
  std::vector<std::string> lines;
  // An empty title reads as the window shows it, never as a bare "# ".
  const bool titled = session.title && !session.title->empty();
  lines.push_back("# " + (titled ? on_one_line(*session.title) : std::string(kTitleFallback)));
  lines.emplace_back();
  lines.push_back("- Platform: " + on_one_line(session.source_product.display_name));
  if (session.updated_at) lines.push_back("- Updated: " + format_timestamp(*session.updated_at));
  if (session.created_at) lines.push_back("- Created: " + format_timestamp(*session.created_at));
  if (session.working_directory) {
    lines.push_back("- Working directory: `" + *session.working_directory + "`");
  }
  lines.emplace_back();

  // Counts what was written, not what came in: two user and three assistant entries give 5, 3 or 2
  // for the three scopes in declared order.
  std::uint64_t count = 0;
  for (const auto& entry : entries) {
    switch (scope) {
      case ExportScope::FullConversation:
        lines.push_back("## " + std::string(role_label(entry.role)) + std::string(kEmDashSeparator) +
                        time_or_unknown(entry.created_at));
        lines.emplace_back();
        push_body(lines, entry.body);
        lines.emplace_back();
        ++count;
        break;
      case ExportScope::QuestionAnswerPairs:
        // Leaves only the switch; the loop goes on and the entry is not counted.
        if (entry.role != MessageRole::Assistant) break;
        // An answer without a question is still written and counted. User entries are never needed
        // here, since the question text comes with the answer.
        if (entry.question) {
          lines.emplace_back("### My question");
          lines.emplace_back();
          push_body(lines, *entry.question);
          lines.emplace_back();
        }
        lines.emplace_back("### AI answer");
        lines.emplace_back();
        push_body(lines, entry.body);
        lines.emplace_back();
        ++count;
        break;
      case ExportScope::PersonalOnly:
        if (entry.role != MessageRole::User) break;
        lines.push_back("## My message" + std::string(kEmDashSeparator) +
                        time_or_unknown(entry.created_at));
        lines.emplace_back();
        push_body(lines, entry.body);
        lines.emplace_back();
        ++count;
        break;
    }
  }

  std::string markdown;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) markdown.push_back('\n');
    markdown += lines[i];
  }
  // The last element is empty, so the join already ends in one line feed: "text" and "" give
  // "text\n", and no second one is added.
  if (markdown.empty() || markdown.back() != '\n') markdown.push_back('\n');
  // Replacing characters after the fences are built cannot upset them, as U+FFFD adds no backtick
  // or tilde and lengthens no run.
  return ExportDocument{
      .session_id = session.session_id,
      .scope = scope,
      .data_source = data_source,
      // Titles, folders and bodies come from the agents' files, tool output with its escape
      // sequences and binary bytes among them: none reaches the file as a raw control.
      .markdown = document_text(markdown),
      .segment_count = count,
  };
}

// Used both when the store lacks the id and when the parse finds no session, so the two routes
// report the same code.
StructuredError session_not_found() {
  return StructuredError("application.session_not_found", "application",
                         domain::contracts::ErrorCategory::InvalidInput,
                         "The requested Session is not in the local library", false);
}

// Covers an id that matches no entry and one whose role the scope refuses; callers cannot tell
// these apart by the code.
StructuredError export_message_not_found() {
  return StructuredError("application.export_message_not_found", "application",
                         domain::contracts::ErrorCategory::InvalidInput,
                         "The selected message is unavailable for this export scope", false);
}

}  // namespace vellumry::application
