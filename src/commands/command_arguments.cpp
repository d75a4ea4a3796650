/*
 * Sorts the text of a command call into a JSON value, a raw byte body or a marker for text that is
 * not Unicode, then decodes single keys into typed values. The typed readers first go through
 * required_value or optional_value, which settle absent keys and bodies without JSON, and then
 * check the JSON kind themselves. A failure travels as a finished CommandAnswer on the unexpected
 * side, so a handler can send it unchanged. Values are copied out and the arguments stay as they
 * were, so the first read that fails decides the answer.
 */
#include "commands/command_arguments.hpp"

#include <nlohmann/json.hpp>

#include "commands/command_errors.hpp"
#include "domain/contracts/json_surrogates.hpp"

namespace vellumry::commands {

namespace {

using contracts::JsonValue;

// The reader wording the record readers use too: what was found, then what was expected.
std::string found(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_integer: return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + value.dump() + "`";
    // The replace handler keeps dump from throwing on a string with invalid UTF-8; a bad sequence
    // shows as the replacement character instead.
    case nlohmann::json::value_t::string: return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

// For 42 where text is wanted this gives "invalid type: integer `42`, expected a string".
std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return "invalid type: " + found(value) + ", expected " + std::string(expected);
}

}  // namespace

CommandArguments CommandArguments::json_text(std::string_view text) {
  // With exceptions off, a syntax error yields a discarded value instead of a throw.
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_discarded()) return json(JsonValue(std::move(parsed)));
  const std::string repaired = contracts::with_lone_surrogates_replaced(text);
  // Both tests matter: the repair must have changed something, and the repaired text must parse.
  // Text that has a lone surrogate and also a missing brace stays a byte body.
  if (repaired != text && nlohmann::json::accept(repaired)) return {NotUnicodeText{}};
  return bytes(std::vector<std::uint8_t>(text.begin(), text.end()));
}

CommandAnswer shell_failure(std::string_view text) {
  std::string json;
  contracts::append_json_string(json, text);
  return {false, std::move(json)};
}

// Does not let an exception out, so callers can build a failure answer even inside their own error
// handling.
CommandAnswer error_answer(const contracts::StructuredError& error) {
  try {
    return {false, contracts::to_json_text(error)};
  } catch (const std::exception& failure) {
    return shell_failure(failure.what());
  } catch (...) {
    return shell_failure("the error could not be written as JSON");
  }
}

CommandAnswer success_answer(std::string json) { return {true, std::move(json)}; }

CommandAnswer ArgumentReader::invalid(std::string_view key, std::string_view reason) const {
  return shell_failure(invalid_arguments_text(command_, key, reason));
}

namespace {

// Why the arguments hold no JSON value for `key`: a raw byte body, or text that is not Unicode.
CommandAnswer no_json_value(const CommandArguments& arguments, std::string_view command, std::string_view key) {
  // Callers come here only when the body is not a JsonValue, so past this test it is a byte body.
  if (std::holds_alternative<NotUnicodeText>(arguments.body)) return error_answer(argument_not_unicode_error(key));
  return shell_failure(bytes_body_text(command, key));
}

}  // namespace

ArgumentReader::Decoded<std::optional<JsonValue>> ArgumentReader::optional_value(
    std::string_view key) const {
  const auto* value = std::get_if<JsonValue>(&arguments_.body);
  if (value == nullptr) return std::unexpected(no_json_value(arguments_, command_, key));
  const nlohmann::json& object = value->get();
  if (!object.is_object()) return std::optional<JsonValue>();
  auto found_key = object.find(key);
  // An explicit null counts as not given here, whereas required_value hands it on as a value.
  if (found_key == object.end() || found_key->is_null()) return std::optional<JsonValue>();
  return std::optional<JsonValue>(JsonValue(*found_key));
}

ArgumentReader::Decoded<JsonValue> ArgumentReader::required_value(std::string_view key) const {
  const auto* value = std::get_if<JsonValue>(&arguments_.body);
  if (value == nullptr) return std::unexpected(no_json_value(arguments_, command_, key));
  const nlohmann::json& object = value->get();
  if (!object.is_object()) return std::unexpected(shell_failure(missing_key_text(command_, key)));
  auto found_key = object.find(key);
  // Only an absent key is missing. A null is returned, so string() refuses it with "invalid type:
  // null, expected a string".
  if (found_key == object.end()) return std::unexpected(shell_failure(missing_key_text(command_, key)));
  return JsonValue(*found_key);
}

ArgumentReader::Decoded<std::string> ArgumentReader::string(std::string_view key) const {
  auto value = required_value(key);
  if (!value) return std::unexpected(std::move(value.error()));
  const nlohmann::json& json = value->get();
  if (!json.is_string()) return std::unexpected(invalid(key, invalid_type(json, "a string")));
  return json.get<std::string>();
}

ArgumentReader::Decoded<bool> ArgumentReader::boolean(std::string_view key) const {
  auto value = required_value(key);
  if (!value) return std::unexpected(std::move(value.error()));
  const nlohmann::json& json = value->get();
  if (!json.is_boolean()) return std::unexpected(invalid(key, invalid_type(json, "a boolean")));
  return json.get<bool>();
}

ArgumentReader::Decoded<std::optional<std::string>> ArgumentReader::optional_string(
    std::string_view key) const {
  auto value = optional_value(key);
  if (!value) return std::unexpected(std::move(value.error()));
  // The outer check was for failure; this one is for a key that is absent or null, which is a
  // success without a value.
  if (!*value) return std::optional<std::string>();
  const nlohmann::json& json = (*value)->get();
  if (!json.is_string()) return std::unexpected(invalid(key, invalid_type(json, "a string")));
  return std::optional<std::string>(json.get<std::string>());
}

ArgumentReader::Decoded<std::optional<std::uint64_t>> ArgumentReader::optional_unsigned(
    std::string_view key) const {
  auto value = optional_value(key);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::optional<std::uint64_t>();
  const nlohmann::json& json = (*value)->get();
  // The parser stores non-negative integers as unsigned, so 7 passes here while -3 goes on to the
  // signed branch and is refused as an invalid value.
  if (json.is_number_unsigned()) return std::optional<std::uint64_t>(json.get<std::uint64_t>());
  if (json.is_number_integer()) {
    return std::unexpected(
        invalid(key, "invalid value: integer `" + json.dump() + "`, expected u64"));
  }
  // Integers too large for 64 bits also end here, because the parser keeps them as floating point,
  // and so does 1.0.
  return std::unexpected(invalid(key, invalid_type(json, "u64")));
}

}  // namespace vellumry::commands
