/*
 * Checks the kind of a parsed value before extracting it, and hands a mismatch back as text or as
 * nothing instead of throwing. The typed readers word their refusals with describe_json, so the
 * message names the offending value. Repeated keys have to be caught during parsing, through a
 * callback, because the finished value no longer shows them.
 */
#include "domain/contracts/json_value_reader.hpp"

#include <set>

namespace vellumry::domain::contracts::detail {

using nlohmann::json;
using ReadError = std::unexpected<std::string>;

std::string describe_json(const json& value) {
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
      // The default handler throws on invalid UTF-8; replacing lets a refusal be worded for such a
      // string too.
      return "string " + value.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::binary:
      return "byte array";
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    case json::value_t::discarded:
      break;
  }
  return "value";
}

std::expected<std::uint64_t, std::string> read_json_u64(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // Also true for unsigned values, which have returned above. What remains is signed storage: 5
  // built from an `int` is accepted, -1 is refused, and 1.0, a float, fails by type below.
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number >= 0) return static_cast<std::uint64_t>(number);
    return ReadError("invalid value: " + describe_json(value) + ", expected u64");
  }
  return ReadError("invalid type: " + describe_json(value) + ", expected u64");
}

std::expected<std::vector<std::string>, std::string> read_json_string_list(const json& value) {
  if (!value.is_array()) {
    return ReadError("invalid type: " + describe_json(value) + ", expected a sequence");
  }
  std::vector<std::string> items;
  items.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_string()) {
      return ReadError("invalid type: " + describe_json(item) + ", expected a string");
    }
    items.push_back(item.get<std::string>());
  }
  return items;
}

std::optional<std::string> json_variant_name(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  // The size test comes first, as begin() of an empty object must not be dereferenced.
  // {"name":null} gives `name`.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    return value.begin().key();
  }
  return std::nullopt;
}

std::expected<json, std::string> parse_json_refusing_duplicates(std::string_view text) {
  // One set of keys per open object, innermost last, so {"a":{"a":1}} passes while {"a":1,"a":2}
  // fails on the second insert.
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
    // Returning false would drop the element from the result. The parse runs on after a repeat, so
    // broken syntax further along is reported as "invalid JSON" instead.
    return true;
  };
  json input = json::parse(text, refuse_duplicates, false);
  if (input.is_discarded()) return ReadError("invalid JSON");
  if (!duplicate.empty()) return ReadError("duplicate field `" + duplicate + "`");
  return input;
}

}  // namespace vellumry::domain::contracts::detail
