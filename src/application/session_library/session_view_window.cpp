/*
 * Writes an opened session view as JSON in pieces: an opening answer with the outline of all
 * messages and the first window, then further windows by position. Both answers cut their messages
 * with write_messages, which bounds a window by count and by bytes. A window can therefore hold
 * fewer messages than asked for, and the next one starts at its start plus the number received.
 * Both answers dereference their view pointer, so it must be set before they are written.
 */
#include "application/session_library/session_view_window.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

namespace vellumry::application::session_library {

namespace contracts = domain::contracts;
using contracts::JsonTextWriter;

namespace {

// The messages from `start`, at most `count` and at most one past the byte bound.
void write_messages(JsonTextWriter& writer, const contracts::MessageList& messages, std::uint64_t start,
                    std::uint64_t count) {
  const std::uint64_t size = messages.size();
  // Clamping the start to the size keeps size - first from wrapping around. With 10 messages and a
  // start of 25, first and end are both 10 and the array is empty.
  const std::uint64_t first = std::min(start, size);
  // With 1200 messages, a start of 900 and a count of 1000, the smallest of 1000, 500 and 300
  // wins, so end is 1200.
  const std::uint64_t end = first + std::min({count, kWindowMaxMessages, size - first});
  // The writer already holds the text before this array, so the byte bound is measured from here.
  const std::size_t began = writer.text().size();
  writer.begin_array();
  for (std::uint64_t index = first; index < end; ++index) {
    // The first message is exempt from the test, so one huge message still gets through. A message
    // that crosses the bound is kept whole, and the one after it is left out.
    if (index > first && writer.text().size() - began >= kWindowMaxBytes) break;
    write_json(writer, messages[index]);
  }
  writer.end_array();
}

// A message's shape as a key: the fields of its outline entry, which hold no separator byte.
std::string shape_key(const contracts::Message& message) {
  // The separators keep neighbouring fields from running together: part types "a" and "bc" give
  // another key than "ab" and "c".
  std::string key(contracts::to_string(message.role));
  for (const contracts::ContentPart& part : message.content) {
    key.push_back('\0');
    key.append(contracts::content_part_type(part));
  }
  key.push_back('\1');
  key.append(std::to_string(message.evidence.size()));
  return key;
}

void write_shape(JsonTextWriter& writer, const contracts::Message& message) {
  writer.begin_array();
  write_json(writer, message.role);
  writer.begin_array();
  for (const contracts::ContentPart& part : message.content) writer.string(contracts::content_part_type(part));
  writer.end_array();
  writer.number(static_cast<std::uint64_t>(message.evidence.size()));
  writer.end_array();
}

void write_outline(JsonTextWriter& writer, const contracts::MessageList& messages) {
  std::unordered_map<std::string, std::uint64_t> shapes;
  // The indexes are held back here because the shapes array must be closed before the second array
  // can be written.
  std::vector<std::uint64_t> shape_of;
  shape_of.reserve(messages.size());
  writer.begin_object();
  writer.key("shapes");
  writer.begin_array();
  for (const contracts::Message& message : messages) {
    // The size is taken before the insertion, so a new shape gets the next free index. Shapes A,
    // B, A give 0, 1, 0, and since each new shape is written at once, its index is also its place
    // in the written array.
    const auto [found, added] = shapes.try_emplace(shape_key(message), shapes.size());
    if (added) write_shape(writer, message);
    shape_of.push_back(found->second);
  }
  writer.end_array();
  writer.key("shape_of");
  writer.begin_array();
  for (const std::uint64_t shape : shape_of) writer.number(shape);
  writer.end_array();
  writer.end_object();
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
  writer.key("message_position");
  // Tests for presence and not for the value, so position 0 is written as 0 and not as null.
  if (opening.message_position) writer.number(*opening.message_position);
  else writer.null();
  writer.key("start").number(std::uint64_t{0});
  writer.key("messages");
  write_messages(writer, view.observation.messages, 0, opening.count);
  writer.end_object();
}

std::optional<std::uint64_t> message_position(const SessionView& view, std::string_view message_id) {
  const contracts::MessageList& messages = view.observation.messages;
  // A scan from the front: should an id occur twice, the earlier position is returned.
  for (std::uint64_t index = 0; index < messages.size(); ++index) {
    if (messages[index].message_id.as_str() == message_id) return index;
  }
  return std::nullopt;
}

void write_json(JsonTextWriter& writer, const MessageWindow& window) {
  const SessionView& view = *window.view;
  writer.begin_object();
  writer.key("session_observation_id").string(view.observation.session_observation_id.as_str());
  // Clamped the same way as in write_messages, so the reported start matches the messages that
  // follow it.
  writer.key("start").number(std::min<std::uint64_t>(window.start, view.observation.messages.size()));
  writer.key("messages");
  write_messages(writer, view.observation.messages, window.start, window.count);
  writer.end_object();
}

}  // namespace vellumry::application::session_library
