#include "application/session_library/session_view_window.hpp"

#include <algorithm>

namespace vellumry::application::session_library {

namespace contracts = domain::contracts;
using contracts::JsonTextWriter;

namespace {

// The messages from `start`, at most `count` and at most one past the byte bound.
void write_messages(JsonTextWriter& writer, const contracts::MessageList& messages, std::uint64_t start,
                    std::uint64_t count) {
  const std::uint64_t size = messages.size();
  const std::uint64_t first = std::min(start, size);
  const std::uint64_t end = first + std::min({count, kWindowMaxMessages, size - first});
  const std::size_t began = writer.text().size();
  writer.begin_array();
  for (std::uint64_t index = first; index < end; ++index) {
    if (index > first && writer.text().size() - began >= kWindowMaxBytes) break;
    write_json(writer, messages[index]);
  }
  writer.end_array();
}

void write_outline(JsonTextWriter& writer, const contracts::MessageList& messages) {
  writer.begin_array();
  for (const contracts::Message& message : messages) {
    writer.begin_array();
    writer.string(message.message_id.as_str());
    write_json(writer, message.role);
    writer.begin_array();
    for (const contracts::ContentPart& part : message.content) writer.string(contracts::content_part_type(part));
    writer.end_array();
    writer.number(static_cast<std::uint64_t>(message.evidence.size()));
    writer.end_array();
  }
  writer.end_array();
}

}  // namespace

void write_json(JsonTextWriter& writer, const SessionViewOpening& opening) {
  const SessionView& view = *opening.view;
  writer.begin_object();
  writer.key("session");
  contracts::write_json(writer, view.session);
  writer.key("observation");
  contracts::write_observation_without_messages(writer, view.observation);
  writer.key("message_count").number(static_cast<std::uint64_t>(view.observation.messages.size()));
  writer.key("outline");
  write_outline(writer, view.observation.messages);
  writer.key("start").number(std::uint64_t{0});
  writer.key("messages");
  write_messages(writer, view.observation.messages, 0, opening.count);
  writer.end_object();
}

void write_json(JsonTextWriter& writer, const MessageWindow& window) {
  const SessionView& view = *window.view;
  writer.begin_object();
  writer.key("session_observation_id").string(view.observation.session_observation_id.as_str());
  writer.key("start").number(std::min<std::uint64_t>(window.start, view.observation.messages.size()));
  writer.key("messages");
  write_messages(writer, view.observation.messages, window.start, window.count);
  writer.end_object();
}

}  // namespace vellumry::application::session_library
