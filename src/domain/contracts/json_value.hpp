// JsonValue: the generic JSON value of the domain records (error details, tool-call arguments,
// unknown content kept from a source). It owns an nlohmann::json behind a pointer so that only
// the translation units that build or inspect values include the heavy nlohmann header; everyone
// else sees this small type. Objects keep their keys in ascending byte order.
//
// A value read from a foreign file may instead be held as its compact text alone: a million
// empty objects cost a few bytes each as text and some eighty as generic values. Such a value
// answers dump() and writes its JSON form from the text, and builds the generic value only when
// get() is called; copies share the text.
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
  // A value held as text. `compact_text` must be exactly what dump() of the value gives (keys
  // sorted and unique, nothing between tokens); it is trusted, not checked.
  static JsonValue from_compact_text(std::string compact_text);

  bool is_null() const;
  bool is_object() const;

  // Sets `key` to a string value; a value that is not an object becomes an empty object first.
  void set(std::string_view key, std::string_view text);

  // Compact JSON text; invalid UTF-8 in strings is written as U+FFFD, never thrown.
  std::string dump() const;

  // Read and write access for code that includes <nlohmann/json.hpp>. For a value held as
  // text, the first call builds the generic value (and write access drops the text).
  const nlohmann::json& get() const;
  nlohmann::json& get();

  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  struct Held;  // the generic value, or the text and the generic value once built from it
  // One pointer, so that records holding values (content parts) stay small.
  std::unique_ptr<Held> held_;
};

}  // namespace vellumry::domain::contracts
