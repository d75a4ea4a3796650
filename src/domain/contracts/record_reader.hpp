// Internal: the shared rules of the strict record readers. A record is an object (keys exact, in
// any order; unknown keys skipped unread; a known key twice or a required key missing fails) or
// an array of exactly its field values in declaration order. `depth` is the level of the record's
// own container; field readers get the level their own containers would take.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/contracts/adapter.hpp"
#include "domain/contracts/json_pull_reader.hpp"
#include "domain/contracts/processing.hpp"

namespace vellumry::domain::contracts::detail {

template <typename Record>
struct FieldSpec {
  std::string_view name;
  bool required;
  ReadStatus (*read)(JsonPullReader& reader, Record& record, int depth);
};

template <typename Record, std::size_t N>
ReadStatus read_record(JsonPullReader& reader, int depth,
                       const std::array<FieldSpec<Record>, N>& fields, Record& record) {
  if (auto status = check_depth(reader, depth); !status) return status;
  const auto token = reader.peek();
  if (token == JsonPullReader::Token::Object) {
    reader.consume('{');
    std::array<bool, N> seen{};
    for (bool first = true;; first = false) {
      auto key = reader.next_key(first);
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      std::size_t index = N;
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].name == **key) {
          index = i;
          break;
        }
      }
      if (index == N) {
        if (auto status = reader.skip_value(); !status) return status;
        continue;
      }
      if (seen[index]) {
        return std::unexpected(reader.failure("repeated key \"" + **key + "\""));
      }
      seen[index] = true;
      if (auto status = fields[index].read(reader, record, depth + 1); !status) return status;
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i].required && !seen[i]) {
        return std::unexpected(
            reader.failure("missing key \"" + std::string(fields[i].name) + "\""));
      }
    }
    return {};
  }
  if (token == JsonPullReader::Token::Array) {
    reader.consume('[');
    for (std::size_t i = 0; i < N; ++i) {
      auto more = reader.next_element(i == 0);
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected(reader.failure("array form with too few values"));
      if (auto status = fields[i].read(reader, record, depth + 1); !status) return status;
    }
    if (!reader.consume(']')) {
      return std::unexpected(reader.failure("array form with too many values"));
    }
    return {};
  }
  return std::unexpected(reader.failure("expected an object or an array"));
}

// A JSON array (never null) whose elements are read by `read_element` at the next level.
template <typename T, typename ReadElement>
ReadStatus read_list(JsonPullReader& reader, int depth, std::vector<T>& out,
                     ReadElement read_element) {
  if (auto status = check_depth(reader, depth); !status) return status;
  if (!reader.consume('[')) return std::unexpected(reader.failure("expected an array"));
  out.clear();
  for (bool first = true;; first = false) {
    auto more = reader.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    auto element = read_element(reader, depth + 1);
    if (!element) return std::unexpected(element.error());
    out.push_back(std::move(*element));
  }
}

// null (absent) or a value read by `read_value`.
template <typename T, typename ReadValue>
ReadStatus read_optional(JsonPullReader& reader, int depth, std::optional<T>& out,
                         ReadValue read_value) {
  if (reader.peek() == JsonPullReader::Token::Null) {
    out.reset();
    return reader.read_null();
  }
  auto value = read_value(reader, depth);
  if (!value) return std::unexpected(value.error());
  out = std::move(*value);
  return {};
}

// An enumeration: its name as a string, or an object whose only key is the name, with null.
// `parse` maps a name to its value.
template <typename Enum>
JsonReadResult<Enum> read_enum(JsonPullReader& reader, int depth,
                               std::optional<Enum> (*parse)(std::string_view)) {
  std::string name;
  if (reader.peek() == JsonPullReader::Token::Object) {
    if (auto status = check_depth(reader, depth); !status) return std::unexpected(status.error());
    reader.consume('{');
    auto key = reader.next_key(true);
    if (!key) return std::unexpected(key.error());
    if (!*key) return std::unexpected(reader.failure("empty object in place of a name"));
    name = std::move(**key);
    if (auto status = reader.read_null(); !status) return std::unexpected(status.error());
    auto end = reader.next_key(false);
    if (!end) return std::unexpected(end.error());
    if (*end) return std::unexpected(reader.failure("object with more than one name"));
  } else {
    auto text = reader.read_string();
    if (!text) return std::unexpected(text.error());
    name = std::move(*text);
  }
  auto value = parse(name);
  if (!value) return std::unexpected(reader.failure("unknown name \"" + name + "\""));
  return *value;
}

// Reads one whole text: the value at level 1, then only whitespace.
template <typename T, typename ReadValue>
JsonReadResult<T> read_whole_text(std::string_view text, ReadValue read_value) {
  JsonPullReader reader(text);
  auto value = read_value(reader, 1);
  if (!value) return std::unexpected(value.error());
  if (auto status = reader.expect_end(); !status) return std::unexpected(status.error());
  return value;
}

// Small adapters so that field tables can name plain readers.
inline JsonReadResult<std::string> read_text(JsonPullReader& reader, int) {
  return reader.read_string();
}
inline JsonReadResult<std::uint64_t> read_u64(JsonPullReader& reader, int) {
  return reader.read_unsigned();
}

// Readers shared between record files.
JsonReadResult<SchemaVersion> read_schema_version(JsonPullReader& reader, int depth);
JsonReadResult<EvidenceLocator> read_evidence_locator(JsonPullReader& reader, int depth);
JsonReadResult<EvidenceRef> read_evidence_ref(JsonPullReader& reader, int depth);
JsonReadResult<StructuredError> read_structured_error(JsonPullReader& reader, int depth);

}  // namespace vellumry::domain::contracts::detail
