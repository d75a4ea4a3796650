/*
 * Reads a rollout from the top and folds what it finds into one preview, stopping at the first
 * user text fit for a title. The line callback steers the read: a metadata record overwrites
 * earlier metadata and lets the read go on, a title ends it, and other records pass. Metadata
 * placed after the title message is therefore not seen. session_missing_error then turns the
 * finished preview into the matching parse error, or into none.
 */
#include "infrastructure/adapter_runtime/codex/preview.hpp"

#include "infrastructure/adapter_runtime/antigravity/text_rules.hpp"
#include "infrastructure/adapter_runtime/codex/records.hpp"
#include "infrastructure/adapter_runtime/codex/rollout.hpp"
#include "infrastructure/parsing/json.hpp"

namespace vellumry::infrastructure::adapter_runtime::codex {
namespace {

using parsing::VisitControl;

void take_session_meta(CodexSessionPreview& preview, const JsonView& record,
                       const JsonView& payload) {
  preview.session_metadata_read = true;
  const auto native_id = session_native_id(payload);
  preview.native_session_id =
      native_id ? std::optional<std::string>(*native_id) : std::nullopt;
  const auto cwd = string_at(payload, "cwd");
  preview.working_directory = cwd ? std::optional<std::string>(*cwd) : std::nullopt;
  // Cleared first because the loop below assigns only when it finds a string; otherwise a metadata
  // record without a time would keep the time of the one before it.
  preview.created_at.reset();
  // The payload's time is preferred. The record's own is tried when the payload has none or one
  // that does not parse.
  for (const JsonView& holder : {payload, record}) {
    if (const auto text = string_at(holder, "timestamp")) {
      if ((preview.created_at = parse_timestamp(*text))) break;
    }
  }
}

// The first `text` of a user message's content that passes the injected-text test, whatever the
// element's own type.
std::optional<std::string_view> user_request_text(const JsonView& record,
                                                  const JsonView& payload) {
  if (string_at(record, "type") != "response_item" || string_at(payload, "type") != "message" ||
      string_at(payload, "role") != "user") {
    return std::nullopt;
  }
  for (const JsonView element : payload["content"].elements()) {
    const auto text = string_at(element, "text");
    if (text && passes_injected_text_test(*text)) return text;
  }
  return std::nullopt;
}

}  // namespace

domain::contracts::Result<CodexSessionPreview> read_rollout_preview(
    const std::filesystem::path& path, const parsing::ParsingLimits& limits) {
  CodexSessionPreview preview;
  auto summary = parsing::visit_json_lines_until(
      path, limits, [&preview](std::uint64_t, const JsonView& record) {
        const JsonView payload = record["payload"];
        if (!payload) return VisitControl::Continue;
        if (string_at(record, "type") == "session_meta") {
          take_session_meta(preview, record, payload);
          return VisitControl::Continue;
        }
        // Reasoning items are left out because the full parse skips them before it asks for
        // session metadata, so they cannot make it fail.
        if (!preview.session_metadata_read && string_at(record, "type") == "response_item" &&
            string_at(payload, "type") != "reasoning") {
          preview.response_item_before_metadata = true;
        }
        if (const auto text = user_request_text(record, payload)) {
          preview.title = antigravity::make_title(*text);
          return VisitControl::Stop;
        }
        return VisitControl::Continue;
      });
  if (!summary) return std::unexpected(std::move(summary.error()));
  return preview;
}

std::optional<domain::contracts::StructuredError> session_missing_error(
    const CodexSessionPreview& preview) {
  // An empty file leaves both flags false and gives the metadata error; a metadata record whose
  // payload has no id gives the id error.
  if (preview.native_session_id || preview.response_item_before_metadata) return std::nullopt;
  return preview.session_metadata_read ? session_id_missing_error() : session_metadata_missing_error();
}

}  // namespace vellumry::infrastructure::adapter_runtime::codex
