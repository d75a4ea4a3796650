// Internal: a small pull tokenizer over one JSON text, the ground of the strict record readers.
// It reads exactly what the grammar allows (RFC 8259, UTF-8 only) and reports the first broken
// rule with its byte offset. Skipping an unknown value is iterative, so no input, however deeply
// nested, can exhaust the stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/contracts/json_text.hpp"
#include "domain/contracts/json_value.hpp"

namespace vellumry::domain::contracts::detail {

// Nesting levels a record reader accepts, the record's own object or array being level 1.
inline constexpr int kMaxReadDepth = 127;

using ReadStatus = JsonReadResult<void>;

class JsonPullReader {
 public:
  enum class Token { Object, Array, String, Number, True, False, Null, End, Invalid };

  explicit JsonPullReader(std::string_view text) : text_(text) {}

  // Skips whitespace and names the next token without consuming it.
  Token peek();
  // Skips whitespace; consumes `c` when it is next.
  bool consume(char c);

  JsonReadResult<std::string> read_string();
  // A JSON integer from 0 to 2^64-1 without sign, fraction or exponent.
  JsonReadResult<std::uint64_t> read_unsigned();
  JsonReadResult<bool> read_boolean();
  ReadStatus read_null();

  // Object members: after consuming '{', call with first = true, then false. Gives the next key
  // (with its ':' consumed), or nullopt when the closing '}' was consumed.
  JsonReadResult<std::optional<std::string>> next_key(bool first);
  // Array elements: after consuming '[', gives true when another element follows, false when
  // the closing ']' was consumed.
  JsonReadResult<bool> next_element(bool first);

  // Validates and passes over one value of any depth.
  ReadStatus skip_value();
  // Reads one value into a generic value; its containers are levels `depth`, `depth + 1`, ...
  // and a level above kMaxReadDepth fails.
  JsonReadResult<JsonValue> read_generic(int depth);

  // Only whitespace may remain.
  ReadStatus expect_end();

  std::size_t offset() const { return pos_; }
  std::string_view text() const { return text_; }

  // A failure description naming the current offset.
  std::string failure(std::string_view what) const;

 private:
  ReadStatus any_value(nlohmann::json* out, int depth);
  void skip_whitespace();

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Fails when a container at `depth` is one level too many.
ReadStatus check_depth(const JsonPullReader& reader, int depth);

}  // namespace vellumry::domain::contracts::detail
