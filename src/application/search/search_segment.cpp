/*
 * Turns session messages into searchable segments by joining their trimmed text and quoted parts
 * into one body and dropping messages that end up empty or have another role. segment_of does this
 * for a single message. MessageSegmentSource calls it on demand and adds the question from the
 * last user body it has seen, while take_segments_to_store calls it as the list is drained and
 * adds none. Both sources keep a position that only moves forward, so each instance can be read
 * through once.
 */
#include "application/search/search_segment.hpp"

#include <string_view>
#include <variant>

namespace vellumry::application::search {

namespace {

using domain::contracts::MessageRole;

// The characters with Unicode's White_Space property. The zero-width space U+200B is not among
// them and survives trimming.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Length in bytes of the white-space character that starts at `at`, 0 when there is none.
std::size_t white_space_prefix(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return is_white_space(lead) ? 1 : 0;
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  // A stray continuation byte, or a character cut off by the end of the text, is not white space;
  // returning here also keeps the reads below inside the text.
  if (length == 0 || at + length > text.size()) return 0;
  // The mask keeps the lead byte's payload bits. For E3 80 80 the length is 3 and the mask 0x0F,
  // so c starts at 3 and two shifts by six make it 0x3000, the ideographic space.
  char32_t c = lead & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(at + i) & 0x3F);
  }
  return is_white_space(c) ? length : 0;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t step = white_space_prefix(text, begin);
    if (step == 0) break;
    begin += step;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Walk back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const std::size_t step = white_space_prefix(text, start);
    // The character must also end exactly at `end`: in a space followed by a stray 0x80, the walk
    // back reaches the space, but its one byte does not cover the stray one, so trimming stops.
    if (step == 0 || start + step != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string message_body(const domain::contracts::Message& message) {
  std::string body;
  for (const auto& part : message.content) {
    std::string_view text;
    if (const auto* plain = std::get_if<domain::contracts::content::Text>(&part.value)) {
      text = plain->text;
    } else if (const auto* quoted =
                   std::get_if<domain::contracts::content::QuotedContent>(&part.value)) {
      text = quoted->text;
    } else {
      continue;
    }
    text = trim(text);
    // Blank parts are dropped before the separator is added, so " a ", "  " and "b" give "a", one
    // empty line and "b".
    if (text.empty()) continue;
    if (!body.empty()) body += "\n\n";
    body.append(text);
  }
  return body;
}

// The message's segment without its question, or nothing when the message yields none.
std::optional<SearchSegment> segment_of(const domain::contracts::Message& message) {
  if (message.role != MessageRole::User && message.role != MessageRole::Assistant) return std::nullopt;
  std::string body = message_body(message);
  if (body.empty()) return std::nullopt;
  SearchSegment segment;
  segment.message_id = message.message_id.as_str();
  segment.sequence = message.sequence;
  segment.role = message.role;
  segment.created_at = message.created_at;
  segment.body = std::move(body);
  return segment;
}

}  // namespace

std::optional<SearchSegment> SegmentListSource::next() {
  if (next_ == segments_.size()) return std::nullopt;
  // Returns a copy, since the span is read-only; the list behind it must outlive the source.
  return segments_[next_++];
}

std::optional<SearchSegment> MessageSegmentSource::next() {
  while (next_ < messages_.size()) {
    // The position moves on before the result is tested, so a message that yields nothing is not
    // visited again.
    std::optional<SearchSegment> segment = segment_of(messages_[next_++]);
    if (!segment) continue;
    if (segment->role == MessageRole::User) {
      // Copied, because the segment returned still needs its body. A blank user message never gets
      // here and leaves the earlier question in place, and consecutive assistant messages share
      // one question.
      last_user_body_ = segment->body;
    } else {
      segment->question = last_user_body_;
    }
    return segment;
  }
  return std::nullopt;
}

std::vector<SearchSegment> searchable_segments(const domain::contracts::MessageList& messages) {
  std::vector<SearchSegment> segments;
  MessageSegmentSource source(messages);
  while (auto segment = source.next()) segments.push_back(std::move(*segment));
  return segments;
}

std::vector<SearchSegment> take_segments_to_store(domain::contracts::MessageList& messages) {
  std::vector<SearchSegment> segments;
  messages.drain([&segments](const domain::contracts::Message& message) {
    if (auto segment = segment_of(message)) segments.push_back(std::move(*segment));
  });
  // Asks for the spare capacity left by push_back growth to be given back, as the result may be
  // held for a while.
  segments.shrink_to_fit();
  return segments;
}

}  // namespace vellumry::application::search
