// A session view in windows: the opening's outline describes every message as the display fields
// read it, and windows hold the messages by position within their count and byte bounds.
#include "application/session_library/session_view_window.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vellumry::application::session_library {
namespace {

namespace contracts = domain::contracts;
using nlohmann::json;

// The evidence references are all alike, because the outline tells only how many there are.
contracts::Message message(std::size_t index, contracts::MessageRole role, std::vector<contracts::ContentPart> parts,
                           std::size_t evidence = 0) {
  contracts::Message m;
  m.message_id = contracts::MessageId("message:" + std::to_string(index));
  m.sequence = index;
  m.role = role;
  m.content = std::move(parts);
  for (std::size_t n = 0; n < evidence; ++n) {
    contracts::EvidenceRef reference;
    reference.session_observation_id = contracts::SessionObservationId("observation:1");
    m.evidence.push_back(reference);
  }
  return m;
}

contracts::ContentPart text(std::string value) { return {contracts::content::Text{std::move(value)}}; }

// Builds a view whose messages alternate between user (even positions) and assistant (odd), each
// with one text of text_bytes bytes. Ids follow the position, so ids_from can name the expected
// messages without looking at the view.
std::shared_ptr<const SessionView> view_of(std::size_t count, std::size_t text_bytes) {
  SessionView view;
  view.session.session_id = contracts::SessionId("session:1");
  view.observation.session_id = view.session.session_id;
  view.observation.session_observation_id = contracts::SessionObservationId("observation:1");
  for (std::size_t index = 0; index < count; ++index) {
    view.observation.messages.push_back(message(index, index % 2 ? contracts::MessageRole::Assistant : contracts::MessageRole::User,
                                                {text(std::string(text_bytes, 'x'))}));
  }
  return std::make_shared<const SessionView>(std::move(view));
}

std::vector<std::string> ids_of(const json& messages) {
  std::vector<std::string> ids;
  for (const json& m : messages) ids.push_back(m["message_id"].get<std::string>());
  return ids;
}

// The range is half-open: ids_from(2, 5) gives message:2, message:3 and message:4, and equal
// bounds give an empty list.
std::vector<std::string> ids_from(std::size_t first, std::size_t end) {
  std::vector<std::string> ids;
  for (std::size_t index = first; index < end; ++index) ids.push_back("message:" + std::to_string(index));
  return ids;
}

TEST(SessionViewWindowTest, TheOpeningOutlinesEveryMessageAndHoldsTheFirstWindow) {
  SessionView view;
  view.session.session_id = contracts::SessionId("session:1");
  view.observation.session_observation_id = contracts::SessionObservationId("observation:1");
  view.observation.adapter_id = "claude_code";
  contracts::content::ToolCall call{"t1", "read", contracts::JsonValue()};
  view.observation.messages.push_back(message(0, contracts::MessageRole::User, {text("hello")}));
  view.observation.messages.push_back(message(1, contracts::MessageRole::Assistant, {text("hi"), {call}}, 2));
  view.observation.messages.push_back(message(2, contracts::MessageRole::Tool, {}));
  // The window is 2 messages wide over a list of 3, so the outline must reach further than the
  // messages sent along. The view is copied into the shared pointer because the local one is
  // written out whole further down for comparison.
  const json opening = json::parse(contracts::to_json_text(
      SessionViewOpening{std::make_shared<const SessionView>(view), 2}));
  EXPECT_EQ(opening["session"]["session_id"], "session:1");
  EXPECT_FALSE(opening["observation"].contains("messages"));
  EXPECT_EQ(opening["observation"]["adapter_id"], "claude_code");
  EXPECT_EQ(opening["message_count"], 3);
  EXPECT_EQ(opening["outline"], json::parse(R"({"shapes":[["user",["text"],0],
      ["assistant",["text","tool_call"],2],["tool",[],0]],"shape_of":[0,1,2]})"));
  // No position was asked for, so the member is present but null, not left out.
  EXPECT_TRUE(opening["message_position"].is_null());
  EXPECT_EQ(opening["start"], 0);
  EXPECT_EQ(ids_of(opening["messages"]), ids_from(0, 2));
  // The members the opening keeps are the whole view's, in the same order.
  json whole = json::parse(contracts::to_json_text(view));
  // Removing the message list is the one change needed before the two observations compare equal.
  whole["observation"].erase("messages");
  EXPECT_EQ(opening["observation"].dump(), whole["observation"].dump());
}

// Messages alike in what the outline tells share one shape; any difference in role, in the part
// types or their order, or in the evidence count makes another.
TEST(SessionViewWindowTest, TheOutlineNamesEachMessagesShapeFromATableOfTheDistinctOnes) {
  using contracts::MessageRole;
  contracts::content::ToolCall call{"t1", "read", contracts::JsonValue()};
  SessionView view;
  view.observation.session_observation_id = contracts::SessionObservationId("observation:1");
  contracts::MessageList& messages = view.observation.messages;
  // The ten messages are laid out so that some shapes return after others came between: 2 repeats
  // 0, 7 repeats 1, and 8 repeats 5. Messages 3 and 4 hold the same part types in opposite order
  // and so must stay apart.
  messages.push_back(message(0, MessageRole::User, {text("a")}));
  messages.push_back(message(1, MessageRole::Assistant, {text("b")}));
  messages.push_back(message(2, MessageRole::User, {text("another text, the same shape")}));
  messages.push_back(message(3, MessageRole::Assistant, {text("c"), {call}}));
  messages.push_back(message(4, MessageRole::Assistant, {{call}, text("d")}));
  messages.push_back(message(5, MessageRole::Assistant, {text("e")}, 1));
  messages.push_back(message(6, MessageRole::Unknown, {text("f")}));
  messages.push_back(message(7, MessageRole::Assistant, {text("g")}));
  messages.push_back(message(8, MessageRole::Assistant, {text("h")}, 1));
  messages.push_back(message(9, MessageRole::Tool, {}));
  const auto shared = std::make_shared<const SessionView>(view);
  // A first window of 0 messages still comes with the full outline, and the position given here is
  // handed back as message_position.
  const json opening = json::parse(contracts::to_json_text(SessionViewOpening{shared, 0, std::uint64_t{7}}));
  // Shapes stand in the order they are first met, which fixes their indexes: the third entry
  // belongs to message 3, since message 2 brought nothing new.
  EXPECT_EQ(opening["outline"]["shapes"], json::parse(R"([["user",["text"],0],["assistant",["text"],0],
      ["assistant",["text","tool_call"],0],["assistant",["tool_call","text"],0],["assistant",["text"],1],
      ["unknown",["text"],0],["tool",[],0]])"));
  // One index per message, in list order. Message 5 has the one-text assistant shape with an
  // evidence count of 1, so it gets 4 and not 1, and message 8 points to 4 again.
  EXPECT_EQ(opening["outline"]["shape_of"], json::parse("[0,1,0,2,3,4,5,1,4,6]"));
  EXPECT_EQ(opening["message_position"], 7);
  EXPECT_TRUE(opening["messages"].empty());

  EXPECT_EQ(message_position(*shared, "message:0"), 0u);
  EXPECT_EQ(message_position(*shared, "message:9"), 9u);
  // The list ends at message:9. This id begins with the existing "message:1", so ids have to match
  // in full; an unknown or empty id gives nullopt, not a position.
  EXPECT_EQ(message_position(*shared, "message:10"), std::nullopt);
  EXPECT_EQ(message_position(*shared, ""), std::nullopt);
}

TEST(SessionViewWindowTest, AWindowHoldsTheMessagesByPositionWithinItsBounds) {
  struct Case {
    const char* name;
    // start and count are what is asked for; first and end are the half-open range expected back.
    // They differ when a bound or the end of the list steps in: start 8 with count 5 in a list of
    // 10 gives 8 to 10.
    std::size_t messages, text_bytes, start, count, first, end;
  };
  // Asking for 100 messages more than the bound, with texts of only 8 bytes, lets the message
  // count end the window before the byte bound does.
  const std::size_t many = kWindowMaxMessages + 100;
  // One text of this size stays under the byte bound and two pass it by about 2000 bytes. The
  // message that passes it is still included, so the window ends at 2 out of 5.
  const std::size_t large = kWindowMaxBytes / 2 + 1000;
  const std::vector<Case> cases = {
      {"a window inside the list", 10, 8, 2, 3, 2, 5},
      {"a window past the end is cut at it", 10, 8, 8, 5, 8, 10},
      {"a start past the end answers the end and nothing", 10, 8, 12, 5, 10, 10},
      {"a count of none answers nothing", 10, 8, 4, 0, 4, 4},
      {"at most the message bound", many, 8, 0, many, 0, kWindowMaxMessages},
      {"the byte bound stops after the message that passes it", 5, large, 0, 5, 0, 2},
      {"one message longer than the byte bound comes whole", 2, kWindowMaxBytes * 3, 1, 2, 1, 2},
  };
  for (const Case& c : cases) {
    auto view = view_of(c.messages, c.text_bytes);
    const json window = json::parse(contracts::to_json_text(MessageWindow{view, c.start, c.count}));
    EXPECT_EQ(window["session_observation_id"], "observation:1") << c.name;
    // The answer reports the start it used, not the one asked for: 12 in a list of 10 comes back
    // as 10, with no messages.
    EXPECT_EQ(window["start"], c.first) << c.name;
    EXPECT_EQ(ids_of(window["messages"]), ids_from(c.first, c.end)) << c.name;
    for (const json& m : window["messages"]) {
      // The byte bound limits how many messages come, never the length of a text: the message of
      // three times kWindowMaxBytes must arrive uncut. For an empty window this loop does not run,
      // and the id comparison above is the check.
      ASSERT_EQ(m["content"][0]["text"].get<std::string>().size(), c.text_bytes) << c.name;
    }
  }
}

}  // namespace
}  // namespace vellumry::application::session_library
