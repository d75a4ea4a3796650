// The records of the library's session list: the query, one row of the list, and the view of one
// freshly parsed session.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/contracts/identity.hpp"
#include "domain/contracts/json_text.hpp"
#include "domain/contracts/json_value.hpp"
#include "domain/contracts/session.hpp"

namespace vellumry::application::session_library {

using domain::contracts::SessionId;
using domain::contracts::TimestampMillis;

inline constexpr std::uint64_t kDefaultSessionPageLimit = 30;
inline constexpr std::uint64_t kMaxSessionPageLimit = 100;

struct SessionListQuery {
  std::uint64_t offset = 0;
  std::uint64_t limit = kDefaultSessionPageLimit;
  std::optional<std::vector<std::string>> source_product_ids;   // empty list: no filter
  std::optional<std::vector<std::string>> working_directories;  // empty list: no filter
  std::optional<TimestampMillis> updated_until;  // recency time at or before this instant
  bool favorite_only = false;                    // ordered by the time of favouriting
  friend bool operator==(const SessionListQuery&, const SessionListQuery&) = default;
};

// 1 for 0, otherwise at most 100.
std::uint64_t effective_session_list_limit(std::uint64_t limit);

// An object (every key optional, unknown keys ignored, a repeated key refused) or an array of at
// most six elements in field order. The error is the reader's message.
std::expected<SessionListQuery, std::string> session_list_query_from_json_text(std::string_view text);
// The same over a parsed value (which can no longer hold a repeated key).
std::expected<SessionListQuery, std::string> session_list_query_from_json(
    const domain::contracts::JsonValue& value);

struct SessionSummary {
  SessionId session_id;
  std::optional<std::string> title;
  std::optional<std::string> working_directory;
  std::string source_product_id;
  std::string source_product_name;
  std::optional<TimestampMillis> created_at;
  std::optional<TimestampMillis> updated_at;
  std::optional<std::uint64_t> message_count;     // not kept by the index: always absent
  std::optional<std::uint64_t> attachment_count;  // not kept by the index: always absent
  bool is_favorite = false;
  friend bool operator==(const SessionSummary&, const SessionSummary&) = default;
};

void write_json(domain::contracts::JsonTextWriter& writer, const SessionSummary& summary);

// One session as a fresh parse of its source file shows it. Written only, never stored.
struct SessionView {
  domain::contracts::Session session;
  domain::contracts::SessionObservation observation;
  friend bool operator==(const SessionView&, const SessionView&) = default;
};

void write_json(domain::contracts::JsonTextWriter& writer, const SessionView& view);

}  // namespace vellumry::application::session_library
