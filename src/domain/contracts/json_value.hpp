// JsonValue: the generic JSON value of the domain records (error details, tool-call arguments,
// unknown content kept from a source). It owns an nlohmann::json behind a pointer so that only
// the translation units that build or inspect values include the heavy nlohmann header; everyone
// else sees this small type. Objects keep their keys in ascending byte order.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vellumry::domain::contracts {

class JsonValue {
 public:
  // null
  JsonValue();
  explicit JsonValue(const nlohmann::json& value);
  explicit JsonValue(nlohmann::json&& value);
  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue();

  static JsonValue object();
  static JsonValue string(std::string_view text);

  bool is_null() const;
  bool is_object() const;

  // Sets `key` to a string value; a value that is not an object becomes an empty object first.
  void set(std::string_view key, std::string_view text);

  // Compact JSON text; invalid UTF-8 in strings is written as U+FFFD, never thrown.
  std::string dump() const;

  // Read and write access for code that includes <nlohmann/json.hpp>.
  const nlohmann::json& get() const;
  nlohmann::json& get();

  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  std::unique_ptr<nlohmann::json> value_;
};

}  // namespace vellumry::domain::contracts
