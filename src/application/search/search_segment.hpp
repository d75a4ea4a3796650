// SearchSegment: one indexable user or assistant message, and searchable_segments, which builds
// them from the messages of one parsed session; SegmentSource hands segments over one at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "domain/contracts/identity.hpp"
#include "domain/contracts/session.hpp"

namespace vellumry::application::search {

struct SearchSegment {
  std::string message_id;
  std::uint64_t sequence = 0;
  domain::contracts::MessageRole role = domain::contracts::MessageRole::User;
  std::string body;  // never empty when built by searchable_segments
  // Assistant segments: the body of the user segment they answer. Never stored.
  std::optional<std::string> question;
  std::optional<domain::contracts::TimestampMillis> created_at;
  friend bool operator==(const SearchSegment&, const SearchSegment&) = default;
};

// Segments handed to the index one at a time, so that a session of a million messages is never
// held as segments all at once.
class SegmentSource {
 public:
  virtual ~SegmentSource() = default;
  // The next segment, or nothing once all are handed over.
  virtual std::optional<SearchSegment> next() = 0;
};

// The segments of a list, in list order.
class SegmentListSource final : public SegmentSource {
 public:
  explicit SegmentListSource(std::span<const SearchSegment> segments) : segments_(segments) {}
  std::optional<SearchSegment> next() override;

 private:
  std::span<const SearchSegment> segments_;
  std::size_t next_ = 0;
};

// The user and assistant messages whose text and quoted parts are not all blank, in message
// order; each assistant segment carries the body of the last non-empty user segment before it.
// Each segment is made when asked for; `messages` must outlive the source.
class MessageSegmentSource final : public SegmentSource {
 public:
  explicit MessageSegmentSource(const domain::contracts::MessageList& messages) : messages_(messages) {}
  std::optional<SearchSegment> next() override;

 private:
  const domain::contracts::MessageList& messages_;
  std::size_t next_ = 0;
  std::optional<std::string> last_user_body_;
};

// Every segment of MessageSegmentSource, at once.
std::vector<SearchSegment> searchable_segments(const domain::contracts::MessageList& messages);

// The segments of `messages` as the index stores them: those of searchable_segments, without
// their questions (the index resolves a question when it reads a row back). The list is emptied
// while they are made, its storage released as its messages are handed over, so a parsed session
// is held as the little the index keeps of it, never as its whole parse beside that.
std::vector<SearchSegment> take_segments_to_store(domain::contracts::MessageList& messages);

}  // namespace vellumry::application::search
