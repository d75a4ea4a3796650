#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/contracts/session.hpp"

namespace vellumry::domain::contracts {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

EvidenceRef reference(std::string_view observation, EvidenceLocator locator) {
  return EvidenceRef{SessionObservationId(observation), SourceArtifactId("artifact:a"),
                     SharedText("sha256:h"), std::move(locator)};
}

// One message per field shape: every content part and locator kind, optional fields present and
// absent, extreme numbers, empty and non-ASCII texts, and a generic value held as text.
std::vector<Message> every_shape() {
  std::vector<Message> messages;
  Message bare;  // no id text, no content, no evidence
  messages.push_back(bare);

  Message full;
  full.message_id = MessageId("message:full");
  full.source_native_id = "uuid-1";
  full.parent_message_id = MessageId("message:parent");
  full.branch_id = "";
  full.sequence = kMax;
  full.role = MessageRole::Unknown;
  full.created_at = kMax;
  full.content = {
      ContentPart{content::Text{""}},
      ContentPart{content::Text{"\u8bf7\u5e2e\u6211 \xF0\x9F\x98\x80 " + std::string(300, 'x')}},
      ContentPart{content::FileReference{AttachmentId("attachment:f")}},
      ContentPart{content::ImageReference{AttachmentId("attachment:i")}},
      ContentPart{content::ToolCall{"call-1", "Edit",
                                    JsonValue(nlohmann::json{{"b", 1.5}, {"a", {1, nullptr, "s"}}})}},
      ContentPart{content::ToolCall{"", "", JsonValue()}},
      ContentPart{content::ToolResult{"call-1", JsonValue::from_compact_text(R"({"k":[{},{}]})")}},
      ContentPart{content::QuotedContent{"quoted", {reference("observation:q", EvidenceLocator{
                                                                                 locator::JsonPointer{"/a/0"}})}}},
      ContentPart{content::Unknown{std::nullopt, JsonValue(nlohmann::json(-7))}},
      ContentPart{content::Unknown{"thinking", JsonValue::string("")}},
  };
  auto nested = std::make_unique<EvidenceLocator>(EvidenceLocator{locator::SqliteRow{"t", "9"}});
  full.evidence = {
      reference("observation:o", EvidenceLocator{locator::WholeArtifact{}}),
      reference("observation:o", EvidenceLocator{locator::ByteRange{kMax, 0}}),
      reference("observation:o", EvidenceLocator{locator::JsonlLine{kMax}}),
      reference("observation:o", EvidenceLocator{locator::SqliteRow{"steps", "row-1"}}),
      reference("observation:o", EvidenceLocator{locator::ArchiveMember{"a/b.json", std::move(nested)}}),
      reference("observation:o", EvidenceLocator{locator::ArchiveMember{"c", nullptr}}),
      reference("observation:o", EvidenceLocator{locator::Opaque{"vendor", "v"}}),
  };
  messages.push_back(full);

  // More distinct evidence texts than the list shares: the rest are written out in full.
  Message many;
  many.message_id = MessageId("message:many");
  many.role = MessageRole::Tool;
  for (int i = 0; i < 40; ++i) {
    many.evidence.push_back(
        reference("observation:" + std::to_string(i), EvidenceLocator{locator::JsonlLine{std::uint64_t(i)}}));
  }
  messages.push_back(many);
  return messages;
}

TEST(MessageListTest, EveryMessageReadsBackEqualAndWritesTheSameJson) {
  const std::vector<Message> messages = every_shape();
  MessageList list;
  for (const Message& message : messages) list.push_back(message);
  ASSERT_EQ(list.size(), messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list[i], messages[i]);
    EXPECT_EQ(to_json_text(list[i]), to_json_text(messages[i]));
  }
  EXPECT_EQ(to_json_text(list), to_json_text(messages));
  const MessageList copy = list;
  EXPECT_EQ(copy, list);
  MessageList shorter = list;
  shorter.clear();
  EXPECT_FALSE(shorter == list);
}

TEST(MessageListTest, LargeListsSpanBlocksAndDrainInOrder) {
  // A message larger than a storage block, between many small ones.
  MessageList list;
  std::vector<Message> expected;
  for (std::uint64_t i = 0; i < 30000; ++i) {
    Message message;
    message.message_id = MessageId("message:" + std::to_string(i));
    message.sequence = i;
    message.role = i % 2 ? MessageRole::Assistant : MessageRole::User;
    message.content.push_back(ContentPart{content::Text{i == 700 ? std::string(600 * 1024, 'y') : "m"}});
    message.evidence.push_back(reference("observation:o", EvidenceLocator{locator::JsonlLine{i + 1}}));
    list.push_back(message);
    expected.push_back(std::move(message));
  }
  std::vector<Message> drained;
  list.drain([&](Message message) {
    // What is still to come reads back whole while the handed-over part is released.
    if (drained.size() % 5000 == 0) {
      EXPECT_EQ(list[list.size() - 1], expected.back());
    }
    drained.push_back(std::move(message));
  });
  EXPECT_TRUE(list.empty());
  ASSERT_EQ(drained.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); i += 997) EXPECT_EQ(drained[i], expected[i]) << i;
  EXPECT_EQ(drained[700], expected[700]);
  EXPECT_EQ(drained.back(), expected.back());

  list.push_back(expected.front());  // a drained list takes messages again
  EXPECT_EQ(list.front(), expected.front());
}

// A long transcript's list: its first blocks come from the heap, its later ones (and a message of
// several MiB) are pages of their own; copies, reads and an in-order drain see every message alike.
TEST(MessageListTest, LongListsKeepEveryMessageWhateverMemoryItsBlocksTake) {
  MessageList list;
  std::vector<Message> expected;
  for (std::uint64_t i = 0; i < 120; ++i) {
    Message message;
    message.message_id = MessageId("message:" + std::to_string(i));
    message.sequence = i;
    message.role = MessageRole::Tool;
    const std::size_t bytes = i == 60 ? 5 * 1024 * 1024 : i % 3 == 0 ? 200 * 1024 : 10;
    message.content.push_back(ContentPart{content::Text{std::string(bytes, static_cast<char>('a' + i % 26))}});
    list.push_back(message);
    expected.push_back(std::move(message));
  }
  const MessageList copy = list;
  EXPECT_EQ(copy, list);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(list[i], expected[i]) << i;
  std::size_t next = 0;
  list.drain([&](Message message) {
    EXPECT_EQ(message, expected[next]) << next;
    if (next + 1 < expected.size()) {
      EXPECT_EQ(list[list.size() - 1], expected.back());
    }
    ++next;
  });
  EXPECT_EQ(next, expected.size());
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(copy[60], expected[60]);
}

}  // namespace
}  // namespace vellumry::domain::contracts
