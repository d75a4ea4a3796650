/*
 * Fixes the exact JSON text written for sessions, messages, content parts, observations and
 * attachments, including key order, nulls and empty lists. Each test builds its own value and
 * compares the result of `to_json_text` with a literal, so a renamed or reordered key fails here.
 * The last two tests cover text that is not valid UTF-8 and the names of the enums.
 */
#include "domain/contracts/session.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

namespace vellumry::domain::contracts {
namespace {

// As a message's sequence, it must be written with all its digits, neither rounded nor negative.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Only the id and the product are set. The display name in the expected text comes from
// `claude_code()`, and the optional fields stay in the text as null.
TEST(SessionJsonTest, AbsentFieldsAreNullAndEveryKeyIsWritten) {
  Session session;
  session.session_id = SessionId("session:s");
  session.source_product = SourceProduct::claude_code();
  EXPECT_EQ(to_json_text(session),
            R"({"session_id":"session:s","source_product":{"product_id":"claude_code",)"
            R"("display_name":"Claude Code"},"source_native_id":null,"title":null,)"
            R"("working_directory":null,"created_at":null,"updated_at":null,"observation_ids":[]})");
}

TEST(SessionJsonTest, MessageWithoutParentOrContent) {
  Message message;
  message.message_id = MessageId("m1");
  message.sequence = kMax;
  message.role = MessageRole::Assistant;
  // The locator's tag is written into the same object as its fields, ahead of them:
  // `"type":"jsonl_line"`, then `"line":4`.
  message.evidence.push_back(EvidenceRef{SessionObservationId("observation:o"),
                                         SourceArtifactId("artifact:a"), "sha256:h",
                                         EvidenceLocator{locator::JsonlLine{4}}});
  EXPECT_EQ(to_json_text(message),
            R"({"message_id":"m1","source_native_id":null,"parent_message_id":null,)"
            R"("branch_id":null,"sequence":18446744073709551615,"role":"assistant",)"
            R"("created_at":null,"content":[],"evidence":[{"session_observation_id":)"
            R"("observation:o","source_artifact_id":"artifact:a","source_artifact_hash":)"
            R"("sha256:h","locator":{"type":"jsonl_line","line":4}}]})");
}

// The tag has to be placed first on purpose: an nlohmann::json object sorts its keys, which would
// put `attachment_id` before `type`. Free JSON values inside a part do come out sorted, at every
// depth tried here: arguments given as b, a are written as a, b.
TEST(SessionJsonTest, ContentPartsWriteTheirTagFirst) {
  const struct {
    ContentPart part;
    std::string text;
  } cases[] = {
      {{content::Text{"hi"}}, R"({"type":"text","text":"hi"})"},
      {{content::FileReference{AttachmentId("f")}}, R"({"type":"file_reference","attachment_id":"f"})"},
      {{content::ImageReference{AttachmentId("f")}},
       R"({"type":"image_reference","attachment_id":"f"})"},
      {{content::ToolCall{"c1", "Read", JsonValue(nlohmann::json::parse(R"({"b":1,"a":2})"))}},
       R"({"type":"tool_call","tool_call_id":"c1","name":"Read","arguments":{"a":2,"b":1}})"},
      {{content::ToolResult{"c1", JsonValue(nlohmann::json("ok"))}},
       R"({"type":"tool_result","tool_call_id":"c1","result":"ok"})"},
      {{content::QuotedContent{"q", {}}}, R"({"type":"quoted_content","text":"q","evidence":[]})"},
      {{content::Unknown{std::nullopt, JsonValue()}},
       R"({"type":"unknown","source_type":null,"value":null})"},
      {{content::Unknown{"thinking", JsonValue(nlohmann::json::parse("[1,{\"z\":0,\"y\":1}]"))}},
       R"({"type":"unknown","source_type":"thinking","value":[1,{"y":1,"z":0}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json_text(c.part), c.text);
}

// The observation time of 0 must be written as 0, since null would mean that there is none. The
// schema version is not set here, so the 1.0 in the text is the default.
TEST(SessionJsonTest, ObservationAndAttachment) {
  SessionObservation observation;
  observation.session_observation_id = SessionObservationId("observation:o");
  observation.session_id = SessionId("session:s");
  observation.observed_at = 0;
  observation.adapter_id = "codex_cli";
  observation.adapter_version = "1.0.0";
  observation.rule_id = "r";
  observation.rule_version = "1.0.0";
  observation.parse_status = SessionParseStatus::UnsupportedVersion;
  EXPECT_EQ(to_json_text(observation),
            R"({"session_observation_id":"observation:o","session_id":"session:s",)"
            R"("observed_at":0,"source_artifact_ids":[],"adapter_id":"codex_cli",)"
            R"("adapter_version":"1.0.0","rule_id":"r","rule_version":"1.0.0",)"
            R"("schema_version":{"major":1,"minor":0},"parse_status":"unsupported_version",)"
            R"("main_branch_id":null,"messages":[],"attachments":[]})");
  Attachment attachment;
  attachment.attachment_id = AttachmentId("a");
  attachment.availability = AttachmentAvailability::NotArchived;
  EXPECT_EQ(to_json_text(attachment),
            R"({"attachment_id":"a","display_name":null,"media_type":null,"byte_length":null,)"
            R"("availability":"not_archived","evidence":[]})");
}

// Covers bytes that cannot occur in UTF-8 (FF, FE), a two-byte sequence cut short (C3) and an
// overlong form (C0 AF), in an id, a text and a tool call's arguments. With its default settings,
// nlohmann::json throws when it writes such strings, so the writer must deal with them before or
// while writing.
TEST(SessionJsonTest, InvalidUtf8NeverThrows) {
  Message message;
  message.message_id = MessageId("\xFF");
  message.content.push_back(ContentPart{content::Text{"a\xC3"}});
  message.content.push_back(ContentPart{
      content::ToolCall{"c", "n", JsonValue(nlohmann::json{{"k\xFE", "v\xC0\xAF"}})}});
  std::string text;
  ASSERT_NO_THROW(text = to_json_text(message));
  // Asks only for valid JSON; what stands in place of the bad bytes is left open.
  EXPECT_TRUE(nlohmann::json::accept(text));
}

// Names are matched with their case, so "User" gives no value although "tool" is known.
TEST(SessionJsonTest, EnumNamesRoundTrip) {
  EXPECT_EQ(parse_message_role("tool"), MessageRole::Tool);
  EXPECT_FALSE(parse_message_role("User").has_value());
  EXPECT_EQ(parse_session_parse_status(to_string(SessionParseStatus::Changing)),
            SessionParseStatus::Changing);
  EXPECT_EQ(parse_attachment_availability("unsupported"), AttachmentAvailability::Unsupported);
}

}  // namespace
}  // namespace vellumry::domain::contracts
