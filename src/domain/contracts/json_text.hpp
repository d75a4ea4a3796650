// Compact JSON text for the domain records: a small writer that keeps keys in the order they are
// written (records list their fields in declaration order), and the result type of the strict
// readers. Free of nlohmann so that every record header can include it cheaply.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/contracts/identity.hpp"

namespace vellumry::domain::contracts {

class JsonValue;

// A failed read carries a short description of the broken rule; callers map it to their own
// StructuredError, so the wording is never shown to a user.
template <typename T>
using JsonReadResult = std::expected<T, std::string>;

// Appends `text` as a JSON string: quotation mark, reverse solidus and control characters are
// escaped, other characters are written as UTF-8; bytes that are not valid UTF-8 become U+FFFD
// so that writing never fails.
void append_json_string(std::string& out, std::string_view text);

// Writes one compact JSON value (no whitespace). Commas and colons are placed automatically;
// inside an object every value must follow a key().
class JsonTextWriter {
 public:
  JsonTextWriter& begin_object();
  JsonTextWriter& end_object();
  JsonTextWriter& begin_array();
  JsonTextWriter& end_array();
  JsonTextWriter& key(std::string_view name);
  JsonTextWriter& string(std::string_view text);
  JsonTextWriter& number(std::uint64_t value);
  JsonTextWriter& boolean(bool value);
  JsonTextWriter& null();
  // A generic value: its objects' keys come out in ascending byte order.
  JsonTextWriter& value(const JsonValue& value);
  // Text that already is one compact, valid JSON value (for example another record's text).
  JsonTextWriter& raw(std::string_view json_text);

  const std::string& text() const { return out_; }
  std::string take() && { return std::move(out_); }

 private:
  void before_value();

  std::string out_;
  std::vector<bool> container_has_items_;
  bool after_key_ = false;
};

// Writers of the basic kinds; record headers add write_json overloads for their records.
inline void write_json(JsonTextWriter& writer, std::string_view text) { writer.string(text); }
inline void write_json(JsonTextWriter& writer, const std::string& text) { writer.string(text); }
inline void write_json(JsonTextWriter& writer, const char* text) { writer.string(text); }
inline void write_json(JsonTextWriter& writer, std::uint64_t value) { writer.number(value); }
inline void write_json(JsonTextWriter& writer, bool value) { writer.boolean(value); }
void write_json(JsonTextWriter& writer, const JsonValue& value);

template <typename Tag>
void write_json(JsonTextWriter& writer, const Identifier<Tag>& id) {
  writer.string(id.as_str());
}

// A list is an array in list order; an empty list is [].
template <typename T>
void write_json(JsonTextWriter& writer, const std::vector<T>& items) {
  writer.begin_array();
  for (const auto& item : items) write_json(writer, item);
  writer.end_array();
}

// An absent value is null.
template <typename T>
void write_json(JsonTextWriter& writer, const std::optional<T>& item) {
  if (item) {
    write_json(writer, *item);
  } else {
    writer.null();
  }
}

// Compact JSON text of any record, list or optional that has a write_json overload.
template <typename T>
std::string to_json_text(const T& value) {
  JsonTextWriter writer;
  write_json(writer, value);
  return std::move(writer).take();
}

}  // namespace vellumry::domain::contracts
