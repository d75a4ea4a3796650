/*
 * Turns session records into JSON and maps their enumerations to and from names. The writers
 * append to the caller's JsonTextWriter and nest: an observation writes its messages and
 * attachments, and a content part puts its tag before the members of whichever alternative it
 * holds. A session lists only the ids of its observations, so those are written separately. The
 * name tables at the top serve both directions, which keeps written and parsed names the same.
 */
#include "domain/contracts/session.hpp"

#include <array>

#include "domain/contracts/enum_names.hpp"

namespace vellumry::domain::contracts {

namespace {

// The table holds names only, so position alone ties a name to its enumerator: "tool" is fourth
// because MessageRole::Tool is. Reordering either side without the other changes the meaning of
// written names.
constexpr std::array<std::string_view, 5> kRoleNames = {"user", "assistant", "system", "tool",
                                                        "unknown"};
// Same order as SessionParseStatus: UnsupportedVersion has value 3, and entry 3 is
// "unsupported_version".
constexpr std::array<std::string_view, 5> kParseStatusNames = {
    "complete", "partial", "changing", "unsupported_version", "corrupt"};
constexpr std::array<std::string_view, 4> kAvailabilityNames = {"available", "missing",
                                                                "not_archived", "unsupported"};
// Follows the order of alternatives in ContentPart's variant, not an enumeration. A new
// alternative needs its name at the same position here.
constexpr std::array<std::string_view, 7> kContentPartTypes = {
    "text",        "file_reference", "image_reference", "tool_call",
    "tool_result", "quoted_content", "unknown"};

}  // namespace

std::string_view to_string(MessageRole role) { return detail::enum_name(kRoleNames, role); }
std::string_view to_string(SessionParseStatus status) {
  return detail::enum_name(kParseStatusNames, status);
}
std::string_view to_string(AttachmentAvailability availability) {
  return detail::enum_name(kAvailabilityNames, availability);
}
// The enum type is given explicitly because neither the table nor the text carries it; to_string
// gets it from its argument.
std::optional<MessageRole> parse_message_role(std::string_view text) {
  return detail::enum_from_name<MessageRole>(kRoleNames, text);
}
std::optional<SessionParseStatus> parse_session_parse_status(std::string_view text) {
  return detail::enum_from_name<SessionParseStatus>(kParseStatusNames, text);
}
std::optional<AttachmentAvailability> parse_attachment_availability(std::string_view text) {
  return detail::enum_from_name<AttachmentAvailability>(kAvailabilityNames, text);
}

// Aggregate initialization: product_id first, then display_name. Both are strings, so swapping
// them would still compile.
SourceProduct SourceProduct::antigravity() { return {"antigravity", "Antigravity"}; }
SourceProduct SourceProduct::claude_code() { return {"claude_code", "Claude Code"}; }
SourceProduct SourceProduct::codex() { return {"codex", "Codex"}; }

std::string_view content_part_type(const ContentPart& part) {
  // The variant index selects the tag: a ToolCall has index 3, giving "tool_call". The part must
  // hold a value, since a valueless variant's index lies outside the table.
  return kContentPartTypes[part.value.index()];
}

// The enum writers emit a bare JSON string, with no object around it.
void write_json(JsonTextWriter& writer, MessageRole role) { writer.string(to_string(role)); }
void write_json(JsonTextWriter& writer, SessionParseStatus status) {
  writer.string(to_string(status));
}
void write_json(JsonTextWriter& writer, AttachmentAvailability availability) {
  writer.string(to_string(availability));
}

void write_json(JsonTextWriter& writer, const SourceProduct& product) {
  writer.begin_object();
  writer.key("product_id").string(product.product_id);
  writer.key("display_name").string(product.display_name);
  writer.end_object();
}

void write_json(JsonTextWriter& writer, const ContentPart& part) {
  writer.begin_object();
  // Written before the visit so that the tag comes first, whichever alternative follows.
  writer.key("type").string(content_part_type(part));
  // The branches need if constexpr because each names members that only some alternatives have;
  // with a plain if the lambda would not compile. The chain has no final else, so an alternative
  // without a branch would be written with its "type" alone.
  std::visit(
      [&writer](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, content::Text>) {
          writer.key("text").string(kind.text);
        } else if constexpr (std::is_same_v<Kind, content::FileReference> ||
                             std::is_same_v<Kind, content::ImageReference>) {
          // File and image references have the same body; only "type" tells them apart.
          writer.key("attachment_id").string(kind.attachment_id.as_str());
        } else if constexpr (std::is_same_v<Kind, content::ToolCall>) {
          writer.key("tool_call_id").string(kind.tool_call_id);
          writer.key("name").string(kind.name);
          writer.key("arguments").value(kind.arguments);
        } else if constexpr (std::is_same_v<Kind, content::ToolResult>) {
          writer.key("tool_call_id").string(kind.tool_call_id);
          writer.key("result").value(kind.result);
        } else if constexpr (std::is_same_v<Kind, content::QuotedContent>) {
          writer.key("text").string(kind.text);
          // A key must be followed by exactly one value. Here the next write_json call supplies
          // it, as it does wherever a key stands alone on its line.
          writer.key("evidence");
          write_json(writer, kind.evidence);
        } else if constexpr (std::is_same_v<Kind, content::Unknown>) {
          writer.key("source_type");
          // An absent source type is written as null, so the key is present either way.
          write_json(writer, kind.source_type);
          writer.key("value").value(kind.value);
        }
      },
      part.value);
  writer.end_object();
}

void write_json(JsonTextWriter& writer, const Message& message) {
  writer.begin_object();
  writer.key("message_id").string(message.message_id.as_str());
  writer.key("source_native_id");
  // Optional members go through write_json rather than string(), so that an absent one becomes
  // null and the object keeps the same keys for every message.
  write_json(writer, message.source_native_id);
  writer.key("parent_message_id");
  write_json(writer, message.parent_message_id);
  writer.key("branch_id");
  write_json(writer, message.branch_id);
  writer.key("sequence").number(message.sequence);
  writer.key("role").string(to_string(message.role));
  writer.key("created_at");
  write_json(writer, message.created_at);
  writer.key("content");
  write_json(writer, message.content);
  writer.key("evidence");
  write_json(writer, message.evidence);
  writer.end_object();
}

void write_json(JsonTextWriter& writer, const Attachment& attachment) {
  writer.begin_object();
  writer.key("attachment_id").string(attachment.attachment_id.as_str());
  writer.key("display_name");
  write_json(writer, attachment.display_name);
  writer.key("media_type");
  write_json(writer, attachment.media_type);
  writer.key("byte_length");
  // Null means the length is not known, which differs from a length of 0.
  write_json(writer, attachment.byte_length);
  writer.key("availability").string(to_string(attachment.availability));
  writer.key("evidence");
  write_json(writer, attachment.evidence);
  writer.end_object();
}

void write_json(JsonTextWriter& writer, const Session& session) {
  writer.begin_object();
  writer.key("session_id").string(session.session_id.as_str());
  writer.key("source_product");
  // A nested object with product_id and display_name, not a plain string.
  write_json(writer, session.source_product);
  writer.key("source_native_id");
  write_json(writer, session.source_native_id);
  writer.key("title");
  write_json(writer, session.title);
  writer.key("working_directory");
  write_json(writer, session.working_directory);
  writer.key("created_at");
  write_json(writer, session.created_at);
  writer.key("updated_at");
  write_json(writer, session.updated_at);
  writer.key("observation_ids");
  // Ids only: the observations themselves are not embedded in the session.
  write_json(writer, session.observation_ids);
  writer.end_object();
}

namespace {

// The observation's members in their order, its messages only when `with_messages`.
void write_observation(JsonTextWriter& writer, const SessionObservation& observation, bool with_messages) {
  writer.begin_object();
  writer.key("session_observation_id").string(observation.session_observation_id.as_str());
  writer.key("session_id").string(observation.session_id.as_str());
  // Has a value in every observation, so it is written directly as a number; a session's
  // created_at may be null and takes the other route.
  writer.key("observed_at").number(observation.observed_at);
  writer.key("source_artifact_ids");
  write_json(writer, observation.source_artifact_ids);
  writer.key("adapter_id").string(observation.adapter_id);
  writer.key("adapter_version").string(observation.adapter_version);
  writer.key("rule_id").string(observation.rule_id);
  writer.key("rule_version").string(observation.rule_version);
  writer.key("schema_version");
  // Nested object from the schema writer; an observation left at its default version gives
  // {"major":1,"minor":0}.
  write_json(writer, observation.schema_version);
  writer.key("parse_status").string(to_string(observation.parse_status));
  writer.key("main_branch_id");
  write_json(writer, observation.main_branch_id);
  // Without messages the key itself is left out, not written as null or an empty array, and
  // "attachments" then follows "main_branch_id" directly.
  if (with_messages) {
    writer.key("messages");
    write_json(writer, observation.messages);
  }
  writer.key("attachments");
  write_json(writer, observation.attachments);
  writer.end_object();
}

}  // namespace

// Both public forms share one body and differ only in the flag, so a member added there appears in
// each of them, in the same place.
void write_json(JsonTextWriter& writer, const SessionObservation& observation) {
  write_observation(writer, observation, true);
}

void write_observation_without_messages(JsonTextWriter& writer, const SessionObservation& observation) {
  write_observation(writer, observation, false);
}

}  // namespace vellumry::domain::contracts
