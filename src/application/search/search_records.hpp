// The request and result records of a search across all indexed messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "domain/contracts/identity.hpp"
#include "domain/contracts/session.hpp"

namespace vellumry::application::search {

inline constexpr std::uint64_t kDefaultSearchPageLimit = 40;

struct SearchQuery {
  std::string text;
  std::uint64_t offset = 0;
  std::uint64_t limit = kDefaultSearchPageLimit;
  friend bool operator==(const SearchQuery&, const SearchQuery&) = default;
};

struct SearchHit {
  std::string session_id;
  std::string message_id;
  std::uint64_t sequence = 0;
  domain::contracts::MessageRole role = domain::contracts::MessageRole::User;
  // The message's text, or only a window of it around the match when it is long (see hit_window).
  std::string body;
  std::optional<std::string> question;
  // Whether `body` and `question` are windows of longer texts.
  bool body_clipped = false;
  bool question_clipped = false;
  std::optional<domain::contracts::TimestampMillis> created_at;
  std::optional<std::string> session_title;
  std::optional<std::string> working_directory;
  std::string source_product_id;
  std::string source_product_name;
  friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

}  // namespace vellumry::application::search
