// A session view sent in windows. Its first answer holds the session, the observation without its
// messages, the number of messages, a compact outline of every message (what the display fields
// need to choose and count them) and the first window; each later answer holds one window of whole
// messages by position. A window of a session of 50,000 messages is then a few hundred kilobytes,
// where the whole view is tens of megabytes, and the outline a few bytes a message: each message
// names its shape (role, content part types, evidence count) in a table of the distinct shapes.
// No message id is sent: the page asks where the message it looks for (a search hit's) stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "application/session_library/session_list.hpp"
#include "domain/contracts/json_text.hpp"

namespace vellumry::application::session_library {

// Messages in one window at most: many more than a list shows at once.
constexpr std::uint64_t kWindowMaxMessages = 500;
// A window stops once it passes this many bytes of JSON (it always holds one message, however
// long), so that a window of long messages stays a short answer.
constexpr std::size_t kWindowMaxBytes = std::size_t{1} << 20;

// The first answer: {"session","observation" (without "messages"),"message_count","outline",
// "message_position","start","messages"}. The outline is {"shapes","shape_of"}: "shapes" the
// distinct [role, [content part types], evidence count] in order of first use, "shape_of" the
// index of each message's shape, by position. "message_position" is where the message asked for
// stands (null when none was asked or the view holds none of that id); the window is from the
// first message.
struct SessionViewOpening {
  std::shared_ptr<const SessionView> view;
  std::uint64_t count = 0;
  std::optional<std::uint64_t> message_position;
};

// The position of the message of that id in the view, if it holds one.
std::optional<std::uint64_t> message_position(const SessionView& view, std::string_view message_id);
void write_json(domain::contracts::JsonTextWriter& writer, const SessionViewOpening& opening);

// A later answer: {"session_observation_id","start","messages"}, the messages from `start` on.
struct MessageWindow {
  std::shared_ptr<const SessionView> view;
  std::uint64_t start = 0;
  std::uint64_t count = 0;
};
void write_json(domain::contracts::JsonTextWriter& writer, const MessageWindow& window);

}  // namespace vellumry::application::session_library
