/*
 * Reads single fields out of one parsed record, for both the catalogue preview and the full
 * transcript mapper, so that the two agree on ids, titles and times. The lookups go through
 * string_at, which yields nothing unless the value is a string, and then try the next key or give
 * up.
 */
#include "infrastructure/adapter_runtime/claude_code/records.hpp"

#include <string>

#include "infrastructure/adapter_runtime/time.hpp"

namespace vellumry::infrastructure::adapter_runtime::claude_code {

std::optional<std::string_view> string_at(const JsonView& record, std::string_view key) {
  return record[key].string();
}

std::optional<std::string_view> session_native_id(const JsonView& record) {
  if (auto id = string_at(record, "sessionId")) return id;
  return string_at(record, "session_id");
}

std::optional<std::string_view> title_at(const JsonView& record) {
  // An empty string still counts as found: with aiTitle "" and customTitle "B" the result is "".
  // Callers trim it and ignore blank titles.
  for (std::string_view key : {"aiTitle", "customTitle", "title"}) {
    if (auto title = string_at(record, key)) return title;
  }
  return std::nullopt;
}

std::optional<domain::contracts::TimestampMillis> timestamp_at(const JsonView& record) {
  const auto text = string_at(record, "timestamp");
  if (!text) return std::nullopt;
  return rfc3339_to_millis(*text);
}

domain::contracts::ContentPart unknown_part(std::optional<std::string_view> type,
                                            const JsonView& element) {
  return domain::contracts::ContentPart{domain::contracts::content::Unknown{
      std::string(type.value_or("missing_type")), element.to_json_value()}};
}

}  // namespace vellumry::infrastructure::adapter_runtime::claude_code
