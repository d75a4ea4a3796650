#include "application/session_library/session_list.hpp"

#include <array>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellumry::application::session_library {

namespace {

using nlohmann::json;
using ReadError = std::unexpected<std::string>;

constexpr std::array<std::string_view, 6> kFieldNames{
    "offset", "limit", "source_product_ids", "working_directories", "updated_until",
    "favorite_only"};

std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case json::value_t::string:
      return "string " + value.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

std::expected<std::uint64_t, std::string> read_u64(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    if (value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return ReadError("invalid value: " + describe(value) + ", expected u64");
  }
  return ReadError("invalid type: " + describe(value) + ", expected u64");
}

std::expected<std::optional<std::vector<std::string>>, std::string> read_string_list(const json& value) {
  if (value.is_null()) return std::optional<std::vector<std::string>>();
  if (!value.is_array()) return ReadError("invalid type: " + describe(value) + ", expected a sequence");
  std::vector<std::string> items;
  for (const auto& item : value) {
    if (!item.is_string()) return ReadError("invalid type: " + describe(item) + ", expected a string");
    items.push_back(item.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(items));
}

std::expected<void, std::string> read_field(std::size_t index, const json& value, SessionListQuery& out) {
  switch (index) {
    case 0:
    case 1: {
      auto read = read_u64(value);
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
      if (value.is_null()) {
        out.updated_until.reset();
        return {};
      }
      auto read = read_u64(value);
      if (!read) return std::unexpected(read.error());
      out.updated_until = *read;
      return {};
    }
    default:
      if (!value.is_boolean()) return ReadError("invalid type: " + describe(value) + ", expected a boolean");
      out.favorite_only = value.get<bool>();
      return {};
  }
}

std::expected<SessionListQuery, std::string> read_query(const json& input) {
  SessionListQuery out;
  if (input.is_object()) {
    for (std::size_t index = 0; index < kFieldNames.size(); ++index) {
      auto found = input.find(std::string(kFieldNames[index]));
      if (found == input.end()) continue;
      if (auto read = read_field(index, *found, out); !read) return std::unexpected(read.error());
    }
    return out;
  }
  if (input.is_array()) {
    if (input.size() > kFieldNames.size()) {
      return ReadError("invalid length " + std::to_string(input.size()) +
                       ", expected struct SessionListQuery with 6 elements");
    }
    for (std::size_t index = 0; index < input.size(); ++index) {
      if (auto read = read_field(index, input[index], out); !read) return std::unexpected(read.error());
    }
    return out;
  }
  return ReadError("invalid type: " + describe(input) + ", expected struct SessionListQuery");
}

}  // namespace

std::uint64_t effective_session_list_limit(std::uint64_t limit) {
  if (limit == 0) return 1;
  return limit < kMaxSessionPageLimit ? limit : kMaxSessionPageLimit;
}

std::expected<SessionListQuery, std::string> session_list_query_from_json_text(std::string_view text) {
  try {
    // A parsed value keeps only one of two equal keys: refuse the repetition while parsing.
    std::vector<std::set<std::string>> open_objects;
    std::string duplicate;
    json::parser_callback_t refuse_duplicates = [&](int, json::parse_event_t event, json& parsed) {
      if (event == json::parse_event_t::object_start) {
        open_objects.emplace_back();
      } else if (event == json::parse_event_t::object_end) {
        if (!open_objects.empty()) open_objects.pop_back();
      } else if (event == json::parse_event_t::key && !open_objects.empty()) {
        const auto& key = parsed.get_ref<const std::string&>();
        if (!open_objects.back().insert(key).second && duplicate.empty()) duplicate = key;
      }
      return true;
    };
    json input = json::parse(text, refuse_duplicates, false);
    if (input.is_discarded()) return ReadError("invalid JSON");
    if (!duplicate.empty()) return ReadError("duplicate field `" + duplicate + "`");
    return read_query(input);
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
