/*
 * Decodes a session list query from JSON, and writes list rows and session views as JSON. Both
 * decoding entry points end in read_query, which hands each value to read_field by its index in
 * the field table; the text entry point parses first and refuses repeated keys. Decoding starts
 * from a default query, so an omitted field keeps its default, and the first bad value ends it
 * with a message. The limit is decoded as given: clamping is a separate step in
 * effective_session_list_limit.
 */
#include "application/session_library/session_list.hpp"

#include <array>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/contracts/json_value_reader.hpp"

namespace vellumry::application::session_library {

namespace {

using nlohmann::json;
using ReadError = std::unexpected<std::string>;
using domain::contracts::detail::describe_json;
using domain::contracts::detail::parse_json_refusing_duplicates;
using domain::contracts::detail::read_json_string_list;
using domain::contracts::detail::read_json_u64;

// A name's position here is both its case in read_field and its place in the array form, so this
// order, that switch and the number in the length message must change together.
constexpr std::array<std::string_view, 6> kFieldNames{
    "offset", "limit", "source_product_ids", "working_directories", "updated_until",
    "favorite_only"};

// Null succeeds with an absent list. The outer expected carries a read error, the inner optional
// carries the null, so the two cannot be confused.
std::expected<std::optional<std::vector<std::string>>, std::string> read_string_list(const json& value) {
  if (value.is_null()) return std::optional<std::vector<std::string>>();
  auto items = read_json_string_list(value);
  if (!items) return std::unexpected(items.error());
  return std::optional<std::vector<std::string>>(std::move(*items));
}

// Needs an index below the size of kFieldNames: the default branch takes 5 and everything above it
// as favorite_only.
std::expected<void, std::string> read_field(std::size_t index, const json& value, SessionListQuery& out) {
  switch (index) {
    case 0:
    case 1: {
      auto read = read_json_u64(value);
      if (!read) return std::unexpected(read.error());
      (index == 0 ? out.offset : out.limit) = *read;
      return {};
    }
    case 2:
    case 3: {
      auto read = read_string_list(value);
      if (!read) return std::unexpected(read.error());
      (index == 2 ? out.source_product_ids : out.working_directories) = std::move(*read);
      return {};
    }
    case 4: {
      // Null is handled before the number reader sees it, and clears the bound.
      if (value.is_null()) {
        out.updated_until.reset();
        return {};
      }
      auto read = read_json_u64(value);
      if (!read) return std::unexpected(read.error());
      out.updated_until = *read;
      return {};
    }
    default:
      if (!value.is_boolean()) return ReadError("invalid type: " + describe_json(value) + ", expected a boolean");
      out.favorite_only = value.get<bool>();
      return {};
  }
}

std::expected<SessionListQuery, std::string> read_query(const json& input) {
  SessionListQuery out;
  if (input.is_object()) {
    // Walks the table and not the input, so unknown keys are never looked at. With two bad fields,
    // the one earlier in the table is reported, whatever their order in the input.
    for (std::size_t index = 0; index < kFieldNames.size(); ++index) {
      auto found = input.find(std::string(kFieldNames[index]));
      if (found == input.end()) continue;
      if (auto read = read_field(index, *found, out); !read) return std::unexpected(read.error());
    }
    return out;
  }
  if (input.is_array()) {
    // Shorter arrays pass: [10, 20] sets offset 10 and limit 20 and leaves the other four fields
    // at their defaults. Seven elements are refused before one is read.
    if (input.size() > kFieldNames.size()) {
      return ReadError("invalid length " + std::to_string(input.size()) +
                       ", expected struct SessionListQuery with 6 elements");
    }
    for (std::size_t index = 0; index < input.size(); ++index) {
      if (auto read = read_field(index, input[index], out); !read) return std::unexpected(read.error());
    }
    return out;
  }
  return ReadError("invalid type: " + describe_json(input) + ", expected struct SessionListQuery");
}

}  // namespace

std::uint64_t effective_session_list_limit(std::uint64_t limit) {
  if (limit == 0) return 1;
  // 30 stays 30, while 100 and 250 both give 100.
  return limit < kMaxSessionPageLimit ? limit : kMaxSessionPageLimit;
}

std::expected<SessionListQuery, std::string> session_list_query_from_json_text(std::string_view text) {
  try {
    auto input = parse_json_refusing_duplicates(text);
    if (!input) return ReadError(input.error());
    return read_query(*input);
  } catch (const std::exception& error) {
    return ReadError(error.what());
  }
}

std::expected<SessionListQuery, std::string> session_list_query_from_json(
    const domain::contracts::JsonValue& value) {
  try {
    return read_query(value.get());
  } catch (const std::exception& error) {
    return ReadError(error.what());
  }
}

void write_json(domain::contracts::JsonTextWriter& writer, const SessionSummary& summary) {
  using domain::contracts::write_json;
  writer.begin_object();
  writer.key("session_id").string(summary.session_id.as_str());
  writer.key("title");
  write_json(writer, summary.title);
  writer.key("working_directory");
  write_json(writer, summary.working_directory);
  writer.key("source_product_id").string(summary.source_product_id);
  writer.key("source_product_name").string(summary.source_product_name);
  writer.key("created_at");
  write_json(writer, summary.created_at);
  writer.key("updated_at");
  write_json(writer, summary.updated_at);
  writer.key("message_count");
  write_json(writer, summary.message_count);
  writer.key("attachment_count");
  write_json(writer, summary.attachment_count);
  writer.key("is_favorite").boolean(summary.is_favorite);
  writer.end_object();
}

void write_json(domain::contracts::JsonTextWriter& writer, const SessionView& view) {
  writer.begin_object();
  writer.key("session");
  domain::contracts::write_json(writer, view.session);
  writer.key("observation");
  domain::contracts::write_json(writer, view.observation);
  writer.end_object();
}

}  // namespace vellumry::application::session_library
