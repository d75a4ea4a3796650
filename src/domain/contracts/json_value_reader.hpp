// Internal: the pieces shared by the strict readers of parsed JSON values (command requests,
// stored preferences), so that their refusals read alike: "invalid type: <value>, expected
// <what>". Only for translation units that already include <nlohmann/json.hpp>.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellumry::domain::contracts::detail {

// A value as a refusal names it: "null", "boolean `true`", "integer `-1`", "floating point
// `1.5`", "string \"text\"" (invalid UTF-8 replaced), "sequence", "map".
std::string describe_json(const nlohmann::json& value);

// A non-negative integer; "invalid value: …, expected u64" for a negative one, "invalid type:
// …, expected u64" for anything else.
std::expected<std::uint64_t, std::string> read_json_u64(const nlohmann::json& value);

// An array of strings (never null).
std::expected<std::vector<std::string>, std::string> read_json_string_list(
    const nlohmann::json& value);

// The name of a unit variant: a string, or an object whose only key is the name, with null;
// nothing for any other value.
std::optional<std::string> json_variant_name(const nlohmann::json& value);

// Parses `text`, refusing a key repeated within one object (a parsed value would keep only
// one): "invalid JSON", or "duplicate field `<key>`" for the first repetition.
std::expected<nlohmann::json, std::string> parse_json_refusing_duplicates(std::string_view text);

}  // namespace vellumry::domain::contracts::detail
