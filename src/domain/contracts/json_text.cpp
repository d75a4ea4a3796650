/*
 * Builds JSON by appending to one string, with no tree behind it. Each key or value first passes
 * through before_value, which decides on a comma from a stack with one flag per open container and
 * from whether a key was just written. Keys and strings share one escaping routine. Begin and end
 * calls must balance, since each end pops the flag its begin pushed.
 */
#include "domain/contracts/json_text.hpp"

#include <array>
#include <charconv>

#include "domain/contracts/json_value.hpp"
#include "domain/contracts/utf8.hpp"

namespace vellumry::domain::contracts {

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // `char` may be signed; without the cast, bytes from 0x80 up could compare as negative and
    // land in the ASCII branch.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const std::size_t length = detail::utf8_sequence_length(text, i);
    if (length == 0) {
      // Just one byte is passed over, so a valid character right after a bad byte is still kept.
      out += kReplacementCharacter;
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  out.push_back('"');
}

void JsonTextWriter::before_value() {
  // A comma, if due, was written before the key, so the value after it gets none: key a, 1, key b,
  // 2 inside an object gives {"a":1,"b":2}.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!container_has_items_.empty()) {
    if (container_has_items_.back()) out_.push_back(',');
    container_has_items_.back() = true;
  }
}

JsonTextWriter& JsonTextWriter::begin_object() {
  before_value();
  out_.push_back('{');
  container_has_items_.push_back(false);
  return *this;
}

JsonTextWriter& JsonTextWriter::end_object() {
  out_.push_back('}');
  // The parent was already marked as non-empty by begin_object, so closing drops this container's
  // own flag and nothing else.
  container_has_items_.pop_back();
  return *this;
}

JsonTextWriter& JsonTextWriter::begin_array() {
  before_value();
  out_.push_back('[');
  container_has_items_.push_back(false);
  return *this;
}

JsonTextWriter& JsonTextWriter::end_array() {
  out_.push_back(']');
  container_has_items_.pop_back();
  return *this;
}

JsonTextWriter& JsonTextWriter::key(std::string_view name) {
  before_value();
  append_json_string(out_, name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

JsonTextWriter& JsonTextWriter::string(std::string_view text) {
  before_value();
  append_json_string(out_, text);
  return *this;
}

JsonTextWriter& JsonTextWriter::number(std::uint64_t value) {
  before_value();
  // The largest value, 2^64-1, has 20 digits, so 24 characters are enough and the conversion's
  // error code needs no test.
  std::array<char, 24> digits{};
  const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  out_.append(digits.data(), result.ptr);
  return *this;
}

JsonTextWriter& JsonTextWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

JsonTextWriter& JsonTextWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

JsonTextWriter& JsonTextWriter::value(const JsonValue& value) {
  before_value();
  out_ += value.dump();
  return *this;
}

JsonTextWriter& JsonTextWriter::raw(std::string_view json_text) {
  before_value();
  out_ += json_text;
  return *this;
}

void write_json(JsonTextWriter& writer, const JsonValue& value) { writer.value(value); }

}  // namespace vellumry::domain::contracts
