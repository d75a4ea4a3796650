/*
 * Checks how a message list becomes search segments. The text and quoted parts of a message are
 * trimmed and joined by a blank line into one body, and a message left with no body gives no
 * segment. User and assistant messages are kept, tool and system ones dropped, and an assistant
 * segment carries the body of the latest user message that had one as its question.
 */
#include <gtest/gtest.h>

#include "application/search/search_segment.hpp"

namespace vellumry::application::search {
namespace {

namespace c = domain::contracts;
using c::MessageRole;

c::ContentPart text(std::string value) { return c::ContentPart{c::content::Text{std::move(value)}}; }
c::ContentPart quoted(std::string value) {
  return c::ContentPart{c::content::QuotedContent{std::move(value), {}}};
}
c::ContentPart tool_call() { return c::ContentPart{c::content::ToolCall{"call-1", "read", c::JsonValue()}}; }

c::Message message(const std::string& id, MessageRole role, std::vector<c::ContentPart> content) {
  c::Message m;
  m.message_id = c::MessageId(id);
  m.role = role;
  // Taken from the last character of the id, so ids must end in a single digit: "m5" gives
  // sequence 5 and created_at 1005.
  m.sequence = static_cast<std::uint64_t>(id.back() - '0');
  m.created_at = 1000 + m.sequence;
  m.content = std::move(content);
  return m;
}

// In m1 the ideographic and no-break spaces count as blank, and the tool call adds nothing, so the
// body is "hello", a blank line and "world", with no trailing separator.
c::MessageList mixed_messages() {
  return c::MessageList{
      message("m0", MessageRole::Assistant, {text("before any user")}),
      message("m1", MessageRole::User, {text("  hello \u3000"), tool_call(), quoted("\tworld\n"), text(" \u00a0 ")}),
      message("m2", MessageRole::Tool, {text("tool output")}),
      message("m3", MessageRole::User, {text("   "), tool_call()}),  // empty: skipped
      message("m4", MessageRole::Assistant, {text("first answer")}),
      message("m5", MessageRole::Assistant, {text("second answer")}),
      message("m6", MessageRole::System, {text("system prompt")}),
  };
}

TEST(SearchableSegments, BodiesQuestionsAndSkippedMessages) {
  const c::MessageList messages = mixed_messages();
  const auto segments = searchable_segments(messages);
  ASSERT_EQ(segments.size(), 4u);
  EXPECT_EQ(segments[0].body, "before any user");
  EXPECT_FALSE(segments[0].question);
  EXPECT_EQ(segments[1].body, "hello\n\nworld");
  EXPECT_EQ(segments[1].role, MessageRole::User);
  EXPECT_FALSE(segments[1].question);
  EXPECT_EQ(segments[2].message_id, "m4");
  // The blank user message m3 lies between m1 and m4 but does not replace the question.
  EXPECT_EQ(segments[2].question, "hello\n\nworld");
  EXPECT_EQ(segments[3].question, "hello\n\nworld");
  EXPECT_EQ(segments[3].sequence, 5u);
  EXPECT_EQ(segments[3].created_at, 1005u);
}

// What the index stores: the same segments without questions, and nothing left of the list.
TEST(SearchableSegments, SegmentsToStoreTakeTheListWithoutQuestions) {
  c::MessageList messages = mixed_messages();
  // Built before the take, which empties the list.
  std::vector<SearchSegment> expected = searchable_segments(messages);
  for (SearchSegment& segment : expected) segment.question.reset();
  EXPECT_EQ(take_segments_to_store(messages), expected);
  EXPECT_TRUE(messages.empty());
  EXPECT_TRUE(take_segments_to_store(messages).empty());
}

}  // namespace
}  // namespace vellumry::application::search
