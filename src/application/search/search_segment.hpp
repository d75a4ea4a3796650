// SearchSegment: one indexable user or assistant message, and searchable_segments, which builds
// them from the messages of one parsed session.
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

// The user and assistant messages whose text and quoted parts are not all blank, in message
// order; each assistant segment carries the body of the last non-empty user segment before it.
std::vector<SearchSegment> searchable_segments(std::span<const domain::contracts::Message> messages);

}  // namespace vellumry::application::search
