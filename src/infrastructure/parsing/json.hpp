// Bounded JSON-lines reader over foreign transcripts, and the one parser of foreign JSON text.
//
// Each non-blank line is parsed (simdjson, refusing 128 or more nested containers without
// recursion) and handed to the visitor as a JsonView: a cheap read-only view into the parsed
// line that stays valid only for the duration of the visitor call. Adapters inspect records
// through the view and copy into a JsonValue (to_json_value) only what a record keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "domain/contracts/error.hpp"
#include "domain/contracts/json_value.hpp"
#include "infrastructure/parsing/file.hpp"
#include "infrastructure/parsing/limits.hpp"

namespace vellumry::infrastructure::parsing {

using domain::contracts::JsonValue;
using domain::contracts::Result;

enum class JsonKind { Absent, Null, Bool, Int64, Uint64, Double, String, Array, Object };

class JsonArrayRange;
class JsonObjectRange;

// A read-only view of one parsed JSON value. Lookups that miss (an unknown key, an index out of
// range, a member of a non-object) give an absent view; typed getters give nullopt when the
// value is absent or of another JSON type, so foreign JSON can be read leniently.
class JsonView {
 public:
  JsonView() noexcept = default;  // absent

  bool exists() const noexcept { return present_; }
  explicit operator bool() const noexcept { return present_; }
  JsonKind kind() const noexcept;
  bool is_null() const noexcept { return kind() == JsonKind::Null; }
  bool is_string() const noexcept { return kind() == JsonKind::String; }
  bool is_array() const noexcept { return kind() == JsonKind::Array; }
  bool is_object() const noexcept { return kind() == JsonKind::Object; }
  bool is_number() const noexcept;

  // Points into the parsed line; copy it to keep it past the visitor call.
  std::optional<std::string_view> string() const noexcept;
  std::optional<bool> boolean() const noexcept;
  // An integral number that fits; a double is never converted.
  std::optional<std::int64_t> int64() const noexcept;
  std::optional<std::uint64_t> uint64() const noexcept;
  // Any number, as a double.
  std::optional<double> number() const noexcept;

  // Member `key` of an object (exact, case-sensitive; the first of repeated keys).
  JsonView operator[](std::string_view key) const noexcept;
  // Element `index` of an array (linear in the index).
  JsonView at(std::size_t index) const noexcept;
  // Elements of an array or members of an object; 0 otherwise.
  std::size_t size() const noexcept;

  JsonArrayRange elements() const noexcept;  // empty unless an array
  JsonObjectRange members() const noexcept;  // empty unless an object

  // A generic-value copy (objects sort their keys; a repeated key keeps its last value); null
  // when absent. Arrays and objects come held as their compact text (JsonValue::from_compact_text),
  // so a kept value costs about its bytes. Iterative: safe at any depth the parser accepts.
  JsonValue to_json_value() const;
  // Compact JSON text of the value, members in source order; empty when absent.
  std::string to_json_text() const;

  // The parser's element, stored opaquely so that simdjson stays out of this header.
  struct Storage {
    alignas(8) unsigned char bytes[16];
  };
  explicit JsonView(const Storage& storage) noexcept : storage_(storage), present_(true) {}
  const Storage& storage() const noexcept { return storage_; }

 private:
  Storage storage_{};
  bool present_ = false;
};

struct JsonMember {
  std::string_view key;  // unescaped
  JsonView value;
};

class JsonArrayRange {
 public:
  class iterator {
   public:
    using value_type = JsonView;
    using difference_type = std::ptrdiff_t;
    JsonView operator*() const noexcept;
    iterator& operator++() noexcept;
    bool operator==(const iterator& other) const noexcept;
    JsonView::Storage state{};
  };
  iterator begin() const noexcept { return begin_; }
  iterator end() const noexcept { return end_; }
  iterator begin_, end_;
};

class JsonObjectRange {
 public:
  class iterator {
   public:
    using value_type = JsonMember;
    using difference_type = std::ptrdiff_t;
    JsonMember operator*() const noexcept;
    iterator& operator++() noexcept;
    bool operator==(const iterator& other) const noexcept;
    JsonView::Storage state{};
  };
  iterator begin() const noexcept { return begin_; }
  iterator end() const noexcept { return end_; }
  iterator begin_, end_;
};

struct JsonLinesSummary {
  FileSnapshot snapshot;  // of the open file, before the first line was read
  std::uint64_t records = 0;
  std::uint64_t blank_lines = 0;
  // The file ended in a line without a line feed that did not parse: a record still being
  // written, left out (neither a record nor a blank line).
  bool unterminated_last_line = false;
};

enum class VisitControl { Continue, Stop };

// Line numbers count every line from 1, blank lines included.
using JsonLineVisitor = std::function<void(std::uint64_t line_number, const JsonView& value)>;
using JsonLineVisitorUntil =
    std::function<VisitControl(std::uint64_t line_number, const JsonView& value)>;

// Reads the regular file at `path` as JSON lines within `max_source_bytes`, `max_line_bytes`,
// `max_records` and `max_json_depth`, handing every record to `visitor`. Fails with one parsing
// error and no summary on any limit, bad line, I/O failure, or a file that changed during the
// read; records already visited stay with the visitor, which the caller then discards. A last
// line without its line feed that does not parse is not a bad line but one still being written:
// it is left out (`unterminated_last_line`).
Result<JsonLinesSummary> visit_json_lines(const std::filesystem::path& path,
                                          const ParsingLimits& limits,
                                          const JsonLineVisitor& visitor);

// The same, but the visitor may stop the read early; the end-of-read change check still runs and
// the summary counts the record that stopped it.
Result<JsonLinesSummary> visit_json_lines_until(const std::filesystem::path& path,
                                                const ParsingLimits& limits,
                                                const JsonLineVisitorUntil& visitor);

// Fails with "json_depth_limit" when a scalar or container sits deeper than `limit` (the value
// itself is at depth 1). Iterative.
Result<void> ensure_json_depth(const JsonView& value, std::uint64_t limit);
Result<void> ensure_json_depth(const JsonValue& value, std::uint64_t limit);

// Parses foreign JSON text (exactly one value; 128 or more nested containers refused) into a
// generic value. Fails with "json_invalid" only; callers check their own depth limit.
Result<JsonValue> parse_foreign_json(std::string_view text);

}  // namespace vellumry::infrastructure::parsing
