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
  const json opening = json::parse(contracts::to_json_text(
      SessionViewOpening{std::make_shared<const SessionView>(view), 2}));
  EXPECT_EQ(opening["session"]["session_id"], "session:1");
  EXPECT_FALSE(opening["observation"].contains("messages"));
  EXPECT_EQ(opening["observation"]["adapter_id"], "claude_code");
  EXPECT_EQ(opening["message_count"], 3);
  EXPECT_EQ(opening["outline"], json::parse(R"([["message:0","user",["text"],0],
      ["message:1","assistant",["text","tool_call"],2],["message:2","tool",[],0]])"));
  EXPECT_EQ(opening["start"], 0);
  EXPECT_EQ(ids_of(opening["messages"]), ids_from(0, 2));
  // The members the opening keeps are the whole view's, in the same order.
  json whole = json::parse(contracts::to_json_text(view));
  whole["observation"].erase("messages");
  EXPECT_EQ(opening["observation"].dump(), whole["observation"].dump());
}

TEST(SessionViewWindowTest, AWindowHoldsTheMessagesByPositionWithinItsBounds) {
  struct Case {
    const char* name;
    std::size_t messages, text_bytes, start, count, first, end;
  };
  const std::size_t many = kWindowMaxMessages + 100;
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
    EXPECT_EQ(window["start"], c.first) << c.name;
    EXPECT_EQ(ids_of(window["messages"]), ids_from(c.first, c.end)) << c.name;
    for (const json& m : window["messages"]) {
      ASSERT_EQ(m["content"][0]["text"].get<std::string>().size(), c.text_bytes) << c.name;
    }
  }
}

}  // namespace
}  // namespace vellumry::application::session_library
