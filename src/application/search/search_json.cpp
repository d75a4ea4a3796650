/*
 * Reads a SearchQuery from JSON in two ways and writes a SearchHit back out. Raw text is fed to a
 * SAX reader that fills the query as events arrive and stops at the first refusal; a value that is
 * already parsed is walked in place. Both accept an object, matched by key, or an array, matched
 * by position, and both leave fields that are not given at their defaults. Standard exceptions
 * raised on the way are returned as the error message, not passed to the caller.
 */
#include "application/search/search_json.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "domain/contracts/json_value_reader.hpp"

namespace vellumry::application::search {
namespace {

// The first three values serve as indexes into kFieldNames and seen_ and as array positions, so
// their order must match the names, and Unknown must stay after them.
enum class Field { Text, Offset, Limit, Unknown };
constexpr std::size_t kFieldCount = 3;
constexpr std::array<std::string_view, kFieldCount> kFieldNames = {"text", "offset", "limit"};
constexpr std::string_view kExpectedRecord = "struct SearchQuery";

// The comparison is exact, so a key such as "Text" is Unknown and its value is ignored.
Field field_named(std::string_view key) {
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (kFieldNames[i] == key) return static_cast<Field>(i);
  }
  return Field::Unknown;
}

std::string_view expected_for(Field field) {
  return field == Field::Text ? "a string" : "u64";
}

// Reads the record from parser events. The parser itself is iterative, so deeply nested unknown
// values are skipped by counting levels, never by recursion.
class SearchQueryReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return scalar("null"); }
  bool boolean(bool value) override {
    return scalar(std::string("boolean `") + (value ? "true" : "false") + "`");
  }
  // The parser reports integers with a minus sign here and the others through number_unsigned. -0
  // is still accepted as 0, while -5 for a numeric field is refused as an invalid value, not an
  // invalid type.
  bool number_integer(number_integer_t value) override {
    if (skipping()) return true;
    if (value >= 0) return number(static_cast<std::uint64_t>(value));
    return scalar("integer `" + std::to_string(value) + "`", /*is_value_error=*/true);
  }
  bool number_unsigned(number_unsigned_t value) override {
    // number() does not check for skipping itself, so its callers must; otherwise a number nested
    // in an ignored value would be taken for a field.
    if (skipping()) return true;
    return number(value);
  }
  // Refused even when the value is whole, such as 1.0. Integers above 2^64-1 also arrive here,
  // since the parser falls back to floating point for them.
  bool number_float(number_float_t, const string_t& text) override {
    return scalar("floating point `" + text + "`");
  }
  bool string(string_t& value) override {
    if (skipping()) return true;
    if (top_ == Container::None) {
      return fail("invalid type: string " + nlohmann::json(value).dump() + ", expected " +
                  std::string(kExpectedRecord));
    }
    Field field = Field::Unknown;
    if (!take_field(field)) return false;
    if (field == Field::Unknown) return true;
    if (field != Field::Text) return fail(type_error("string " + nlohmann::json(value).dump(), field));
    // The parser passes its string by mutable reference, so it can be moved from without a copy.
    query_.text = std::move(value);
    return true;
  }
  bool binary(binary_t&) override { return scalar("byte array"); }

  bool start_object(std::size_t) override { return open_container(Container::Object); }
  // Remembers the field until its value's event arrives. A repeated known key is refused at the
  // key itself, before its second value is read; unknown keys may repeat freely.
  bool key(string_t& name) override {
    if (skipping()) return true;
    pending_ = field_named(name);
    if (pending_ != Field::Unknown) {
      auto index = static_cast<std::size_t>(pending_);
      if (seen_[index]) return fail("duplicate field `" + std::string(kFieldNames[index]) + "`");
      seen_[index] = true;
    }
    return true;
  }
  bool end_object() override { return close_container(); }
  bool start_array(std::size_t) override { return open_container(Container::Array); }
  bool end_array() override { return close_container(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    // Keeps an earlier refusal, whose message is more specific, over the parser's own.
    if (error_.empty()) error_ = error.what();
    return false;
  }

  const std::string& error() const { return error_; }
  SearchQuery take() && { return std::move(query_); }

 private:
  enum class Container { None, Object, Array };

  bool skipping() const { return skip_depth_ > 0; }

  // Returning false from a handler makes the parser stop, so handlers can end with `return
  // fail(...)`.
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  static std::string type_error(const std::string& found, Field field) {
    return "invalid type: " + found + ", expected " + std::string(expected_for(field));
  }

  // Decides which field the value now starting belongs to (Unknown: skip it).
  bool take_field(Field& field) {
    if (top_ == Container::None) {
      return fail("invalid type: value, expected " + std::string(kExpectedRecord));
    }
    if (top_ == Container::Object) {
      field = pending_;
      // The key is used up by this value; the next one must set it again.
      pending_ = Field::Unknown;
      return true;
    }
    // In an array the position names the field. A fourth element finds element_count_ at 3 and is
    // refused as "invalid length 4", whatever its type.
    if (element_count_ >= kFieldCount) {
      return fail("invalid length " + std::to_string(element_count_ + 1) + ", expected " +
                  std::string(kExpectedRecord) + " with 3 elements");
    }
    field = static_cast<Field>(element_count_++);
    return true;
  }

  // Handles values that no field accepts, so the outcome is a refusal unless the value is being
  // skipped or belongs to an unknown key. Null is no exception: {"limit": null} is refused, not
  // read as absent.
  bool scalar(const std::string& found, bool is_value_error = false) {
    if (skipping()) return true;
    if (top_ == Container::None) {
      return fail("invalid type: " + found + ", expected " + std::string(kExpectedRecord));
    }
    Field field = Field::Unknown;
    if (!take_field(field)) return false;
    if (field == Field::Unknown) return true;
    if (is_value_error && field != Field::Text) {
      return fail("invalid value: " + found + ", expected u64");
    }
    return fail(type_error(found, field));
  }

  bool number(std::uint64_t value) {
    if (top_ == Container::None) {
      return fail("invalid type: integer `" + std::to_string(value) + "`, expected " +
                  std::string(kExpectedRecord));
    }
    Field field = Field::Unknown;
    if (!take_field(field)) return false;
    switch (field) {
      case Field::Offset: query_.offset = value; return true;
      case Field::Limit: query_.limit = value; return true;
      case Field::Text:
        return fail(type_error("integer `" + std::to_string(value) + "`", field));
      case Field::Unknown: return true;
    }
    return true;
  }

  // An object or array can be the record itself, the value of an unknown key, or something nested
  // inside such a value; as the value of a known field it is refused.
  bool open_container(Container kind) {
    if (skipping()) {
      ++skip_depth_;
      return true;
    }
    if (top_ == Container::None) {
      if (started_) return fail("trailing characters");
      started_ = true;
      top_ = kind;
      return true;
    }
    Field field = Field::Unknown;
    if (!take_field(field)) return false;
    if (field != Field::Unknown) {
      return fail(type_error(kind == Container::Object ? "map" : "sequence", field));
    }
    // The container just opened counts as the first level. For an unknown key with [[1]] the depth
    // goes 1, 2, 1, 0, and events count as the record's own again once it is back at 0.
    skip_depth_ = 1;
    return true;
  }

  bool close_container() {
    if (skipping()) {
      --skip_depth_;
      return true;
    }
    top_ = Container::None;
    return true;
  }

  SearchQuery query_;
  // Kind of the record's own container, None before it opens and after it closes. Skipped
  // containers change only skip_depth_.
  Container top_ = Container::None;
  bool started_ = false;
  Field pending_ = Field::Unknown;
  std::array<bool, kFieldCount> seen_{};
  std::size_t element_count_ = 0;
  std::size_t skip_depth_ = 0;
  std::string error_;
};

}  // namespace

JsonReadResult<SearchQuery> search_query_from_json_text(std::string_view text) {
  SearchQueryReader reader;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text, &reader);
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  if (!ok) {
    // The fallback covers a parse that failed without leaving a message.
    return std::unexpected(reader.error().empty() ? std::string("invalid JSON") : reader.error());
  }
  return std::move(reader).take();
}

namespace {

using domain::contracts::detail::describe_json;
using domain::contracts::detail::read_json_u64;

// Stores one known field's value; the refusal's message otherwise.
std::optional<std::string> read_field(Field field, const nlohmann::json& value, SearchQuery& query) {
  if (field == Field::Text) {
    if (!value.is_string()) return "invalid type: " + describe_json(value) + ", expected a string";
    query.text = value.get<std::string>();
    return std::nullopt;
  }
  auto number = read_json_u64(value);
  if (!number) return std::move(number.error());
  (field == Field::Offset ? query.offset : query.limit) = *number;
  return std::nullopt;
}

}  // namespace

// Reads the parsed value in place: only the record's own level is looked at, so an unknown
// value is never visited, whatever its depth or its text.
JsonReadResult<SearchQuery> search_query_from_json(const domain::contracts::JsonValue& value) {
  try {
    const nlohmann::json& json = value.get();
    SearchQuery query;
    if (json.is_object()) {
      // The library keeps object keys sorted by default, so of several bad fields the first by
      // name is reported (limit, offset, text), while the text reader reports the first in the
      // order sent.
      for (const auto& [key, item] : json.items()) {
        const Field field = field_named(key);
        if (field == Field::Unknown) continue;
        if (auto refused = read_field(field, item, query)) return std::unexpected(std::move(*refused));
      }
      return query;
    }
    if (json.is_array()) {
      for (std::size_t i = 0; i < json.size(); ++i) {
        // Checked only on reaching the extra element, so a wrong type among the first three is
        // reported before the length. A shorter array is fine: ["a", 10] leaves limit at its
        // default.
        if (i >= kFieldCount) {
          return std::unexpected("invalid length " + std::to_string(i + 1) + ", expected " +
                                 std::string(kExpectedRecord) + " with 3 elements");
        }
        if (auto refused = read_field(static_cast<Field>(i), json[i], query)) {
          return std::unexpected(std::move(*refused));
        }
      }
      return query;
    }
    return std::unexpected("invalid type: " + describe_json(json) + ", expected " +
                           std::string(kExpectedRecord));
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

// The role and the optional fields go through the write_json overloads of domain::contracts, which
// the using declaration brings in; plain strings, numbers and flags are written directly.
void write_json(JsonTextWriter& writer, const SearchHit& hit) {
  using domain::contracts::write_json;
  writer.begin_object();
  writer.key("session_id").string(hit.session_id);
  writer.key("message_id").string(hit.message_id);
  writer.key("sequence").number(hit.sequence);
  writer.key("role");
  write_json(writer, hit.role);
  writer.key("body").string(hit.body);
  writer.key("question");
  write_json(writer, hit.question);
  writer.key("body_clipped").boolean(hit.body_clipped);
  writer.key("question_clipped").boolean(hit.question_clipped);
  writer.key("created_at");
  write_json(writer, hit.created_at);
  writer.key("session_title");
  write_json(writer, hit.session_title);
  writer.key("working_directory");
  write_json(writer, hit.working_directory);
  writer.key("source_product_id").string(hit.source_product_id);
  writer.key("source_product_name").string(hit.source_product_name);
  writer.end_object();
}

}  // namespace vellumry::application::search
