/*
 * Reads JSON straight from a text, moving one position, pos_, forward as tokens are accepted.
 * peek() tells the kind of the next value from its first character, and the read functions then
 * consume and check it. Objects and arrays are walked with next_key() and next_element(), which
 * handle commas and closing brackets. any_value() combines all of these to skip a value or build a
 * generic one. Failures come back as messages holding the current offset, and a caller done with
 * the outermost value uses expect_end() to refuse leftovers.
 */
#include "domain/contracts/json_pull_reader.hpp"

#include <charconv>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/contracts/utf8.hpp"

namespace vellumry::domain::contracts::detail {

namespace {

// Plain comparisons depend on no locale and are defined for negative char values, which
// std::isdigit is not.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns 0 to 15, or -1 for anything that is no hex digit; 'b' gives 1 + 10 = 11.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The size of the code point picks one to four bytes. U+20AC takes three: 0xE0 | 2, 0x80 | 2 and
// 0x80 | 0x2C, so E2 82 AC. Surrogates are not checked here; read_string() has to refuse or
// combine them first.
void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// The shape of one number token, found by the grammar alone.
struct NumberToken {
  // A view into the scanned text, valid only as long as that text.
  std::string_view text;
  bool negative = false;
  bool integral = true;  // no fraction and no exponent
};

}  // namespace

ReadStatus check_depth(const JsonPullReader& reader, int depth) {
  // The limit itself still passes; only a depth above it fails.
  if (depth > kMaxReadDepth) {
    return std::unexpected(reader.failure("nesting deeper than 127 levels"));
  }
  return {};
}

// The offset counts bytes from 0 and is wherever pos_ stands, so callers that want to point at the
// start of a token move pos_ back first.
std::string JsonPullReader::failure(std::string_view what) const {
  return std::string(what) + " at offset " + std::to_string(pos_);
}

void JsonPullReader::skip_whitespace() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

// Skips whitespace but leaves the token unread, so text_[pos_] is its first character afterwards.
// Only that character is looked at: "tru" counts as True here and fails in read_boolean().
JsonPullReader::Token JsonPullReader::peek() {
  skip_whitespace();
  if (pos_ >= text_.size()) return Token::End;
  switch (text_[pos_]) {
    case '{': return Token::Object;
    case '[': return Token::Array;
    case '"': return Token::String;
    case 't': return Token::True;
    case 'f': return Token::False;
    case 'n': return Token::Null;
    default:
      return text_[pos_] == '-' || is_digit(text_[pos_]) ? Token::Number : Token::Invalid;
  }
}

// Whitespace is skipped even when the answer is false.
bool JsonPullReader::consume(char c) {
  skip_whitespace();
  if (pos_ < text_.size() && text_[pos_] == c) {
    ++pos_;
    return true;
  }
  return false;
}

JsonReadResult<std::string> JsonPullReader::read_string() {
  if (peek() != Token::String) return std::unexpected(failure("expected a string"));
  ++pos_;
  std::string out;
  while (true) {
    if (pos_ >= text_.size()) return std::unexpected(failure("unterminated string"));
    // Unsigned, because where char is signed the bytes of a multi-byte character would be negative
    // and count as control characters below.
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c < 0x20) return std::unexpected(failure("control character in string"));
    if (c == '\\') {
      if (pos_ + 1 >= text_.size()) return std::unexpected(failure("unterminated string"));
      const char escape = text_[pos_ + 1];
      pos_ += 2;
      switch (escape) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          const auto read_hex4 = [this]() -> std::optional<std::uint32_t> {
            if (pos_ + 4 > text_.size()) return std::nullopt;
            std::uint32_t value = 0;
            for (int k = 0; k < 4; ++k) {
              const int digit = hex_value(text_[pos_ + k]);
              if (digit < 0) return std::nullopt;
              value = value * 16 + static_cast<std::uint32_t>(digit);
            }
            // Moves on only once all four digits are good; otherwise the error offset stays at the
            // first of them.
            pos_ += 4;
            return value;
          };
          auto unit = read_hex4();
          if (!unit) return std::unexpected(failure("invalid \\u escape"));
          std::uint32_t code_point = *unit;
          // A low surrogate is valid only as the second half of a pair, which is consumed further
          // down.
          if (code_point >= 0xDC00 && code_point <= 0xDFFF) {
            return std::unexpected(failure("unpaired surrogate escape"));
          }
          if (code_point >= 0xD800 && code_point <= 0xDBFF) {
            if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
              return std::unexpected(failure("unpaired surrogate escape"));
            }
            pos_ += 2;
            auto low = read_hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) {
              return std::unexpected(failure("unpaired surrogate escape"));
            }
            code_point = 0x10000 + ((code_point - 0xD800) << 10) + (*low - 0xDC00);
          }
          append_utf8(out, code_point);
          break;
        }
        default:
          return std::unexpected(failure("invalid escape"));
      }
      continue;
    }
    // A run of plain characters is copied at once.
    const std::size_t start = pos_;
    // Advances by whole UTF-8 sequences. The byte at start is no quote, backslash or control
    // character, so each run takes at least one character and the outer loop cannot stall.
    while (pos_ < text_.size()) {
      const auto b = static_cast<unsigned char>(text_[pos_]);
      if (b == '"' || b == '\\' || b < 0x20) break;
      const std::size_t length = utf8_sequence_length(text_, pos_);
      if (length == 0) return std::unexpected(failure("invalid UTF-8 in string"));
      pos_ += length;
    }
    out.append(text_.substr(start, pos_ - start));
  }
}

namespace {

// Scans one number by the JSON grammar from `pos`, advancing it.
std::optional<NumberToken> scan_number(std::string_view text, std::size_t& pos) {
  // On a failure pos stays where the grammar broke, and the caller's error reports that place.
  NumberToken token;
  const std::size_t start = pos;
  if (pos < text.size() && text[pos] == '-') {
    token.negative = true;
    ++pos;
  }
  if (pos >= text.size() || !is_digit(text[pos])) return std::nullopt;
  // A leading zero ends the integer part: "012" scans as "0" and leaves "12" unread.
  if (text[pos] == '0') {
    ++pos;
  } else {
    while (pos < text.size() && is_digit(text[pos])) ++pos;
  }
  if (pos < text.size() && text[pos] == '.') {
    // The form decides, not the value: 1.0 and 1e3 are not integral although they equal whole
    // numbers.
    token.integral = false;
    ++pos;
    if (pos >= text.size() || !is_digit(text[pos])) return std::nullopt;
    while (pos < text.size() && is_digit(text[pos])) ++pos;
  }
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    token.integral = false;
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    if (pos >= text.size() || !is_digit(text[pos])) return std::nullopt;
    while (pos < text.size() && is_digit(text[pos])) ++pos;
  }
  token.text = text.substr(start, pos - start);
  return token;
}

}  // namespace

JsonReadResult<std::uint64_t> JsonPullReader::read_unsigned() {
  if (peek() != Token::Number) return std::unexpected(failure("expected an unsigned integer"));
  const std::size_t start = pos_;
  const auto token = scan_number(text_, pos_);
  if (!token) return std::unexpected(failure("invalid number"));
  // Also refuses "-0", since the sign alone counts.
  if (token->negative || !token->integral) {
    pos_ = start;
    return std::unexpected(failure("expected an unsigned integer"));
  }
  std::uint64_t value = 0;
  const auto result =
      std::from_chars(token->text.data(), token->text.data() + token->text.size(), value);
  // The token holds digits only, so the one possible failure is overflow, first reached at
  // 18446744073709551616.
  if (result.ec != std::errc{}) {
    pos_ = start;
    return std::unexpected(failure("integer above 18446744073709551615"));
  }
  return value;
}

JsonReadResult<bool> JsonPullReader::read_boolean() {
  skip_whitespace();
  // substr stops at the end of the text, so a cut-off word simply compares unequal. What follows
  // the word is not checked: "truex" gives true and leaves the "x" to the next read.
  if (text_.substr(pos_, 4) == "true") {
    pos_ += 4;
    return true;
  }
  if (text_.substr(pos_, 5) == "false") {
    pos_ += 5;
    return false;
  }
  return std::unexpected(failure("expected a boolean"));
}

ReadStatus JsonPullReader::read_null() {
  skip_whitespace();
  if (text_.substr(pos_, 4) == "null") {
    pos_ += 4;
    return {};
  }
  return std::unexpected(failure("expected null"));
}

// Expects the opening brace to be consumed already, and first to be true only for the first call
// on an object. An empty optional means the object was closed. After a comma a key must follow, so
// {"a":1,} is refused.
JsonReadResult<std::optional<std::string>> JsonPullReader::next_key(bool first) {
  if (consume('}')) return std::optional<std::string>{};
  if (!first && !consume(',')) return std::unexpected(failure("expected ',' or '}'"));
  auto key = read_string();
  if (!key) return std::unexpected(key.error());
  if (!consume(':')) return std::unexpected(failure("expected ':'"));
  return std::optional<std::string>(std::move(*key));
}

// True means a value should follow, not that one is there: in [1,] the comma is accepted and
// reading the next value then fails at the bracket.
JsonReadResult<bool> JsonPullReader::next_element(bool first) {
  if (consume(']')) return false;
  if (!first && !consume(',')) return std::unexpected(failure("expected ',' or ']'"));
  return true;
}

// Without a target neither the depth nor the range of numbers is checked, so 1e999 passes by its
// grammar alone.
ReadStatus JsonPullReader::skip_value() { return any_value(nullptr, 0); }

JsonReadResult<JsonValue> JsonPullReader::read_generic(int depth) {
  nlohmann::json value;
  if (auto status = any_value(&value, depth); !status) return std::unexpected(status.error());
  return JsonValue(std::move(value));
}

// One value of any shape, with an explicit stack of open containers instead of recursion. With
// `out` it builds the value (each container at its level from `depth`, checked against the
// limit); without it only validates. Built containers stay in place while their children are
// added, because a container's own storage is never touched until it is closed.
ReadStatus JsonPullReader::any_value(nlohmann::json* out, int depth) {
  struct Frame {
    bool is_object;
    // Null when only validating.
    nlohmann::json* container;
  };
  std::vector<Frame> open;
  // One key serves all levels, because slot() uses it up when the value starts, before the first
  // key of a nested object overwrites it.
  std::string pending_key;

  // Where the next value goes: the root, an array's end or the pending key of an object.
  const auto slot = [&]() -> nlohmann::json* {
    if (out == nullptr) return nullptr;
    if (open.empty()) return out;
    Frame& top = open.back();
    // A repeated key finds the existing member, so the last value wins: {"a":1,"a":2} gives 2.
    if (top.is_object) return &(*top.container)[pending_key];
    // Appends a placeholder at each call, so slot() may be called only once per value.
    top.container->push_back(nullptr);
    return &top.container->back();
  };

  while (true) {
    // Read one value start.
    bool completed = false;
    switch (peek()) {
      case Token::Object:
      case Token::Array: {
        const bool is_object = text_[pos_] == '{';
        if (out != nullptr) {
          // The containers already open add to the caller's depth: at depth 1 with two open, the
          // new one is checked as level 3.
          if (auto status = check_depth(*this, depth + static_cast<int>(open.size())); !status) {
            return status;
          }
        }
        ++pos_;
        // Has to run before the push below, as it takes the last open container for the parent.
        nlohmann::json* target = slot();
        if (target != nullptr) {
          *target = is_object ? nlohmann::json::object() : nlohmann::json::array();
        }
        open.push_back(Frame{is_object, target});
        if (is_object) {
          auto key = next_key(true);
          if (!key) return std::unexpected(key.error());
          // No key means "{}", which is complete at once. An empty string as key is different: it
          // is a key and opens a member.
          if (!*key) {
            open.pop_back();
            completed = true;
          } else {
            pending_key = std::move(**key);
          }
        } else {
          auto more = next_element(true);
          if (!more) return std::unexpected(more.error());
          if (!*more) {
            open.pop_back();
            completed = true;
          }
        }
        break;
      }
      case Token::String: {
        auto text = read_string();
        if (!text) return std::unexpected(text.error());
        if (auto* target = slot()) *target = std::move(*text);
        completed = true;
        break;
      }
      case Token::Number: {
        const auto token = scan_number(text_, pos_);
        if (!token) return std::unexpected(failure("invalid number"));
        if (auto* target = slot()) {
          const char* first = token->text.data();
          const char* last = first + token->text.size();
          bool stored = false;
          // Integers stay exact where they fit: std::uint64_t without a sign, std::int64_t with
          // one.
          if (token->integral && !token->negative) {
            std::uint64_t value = 0;
            if (std::from_chars(first, last, value).ec == std::errc{}) {
              *target = value;
              stored = true;
            }
          } else if (token->integral) {
            std::int64_t value = 0;
            if (std::from_chars(first, last, value).ec == std::errc{}) {
              *target = value;
              stored = true;
            }
          }
          // Fractions, exponents and integers too large for 64 bits become doubles, so
          // 18446744073709551616 is kept only approximately.
          if (!stored) {
            double value = 0;
            if (std::from_chars(first, last, value).ec != std::errc{}) {
              return std::unexpected(failure("number out of range"));
            }
            *target = value;
          }
        }
        completed = true;
        break;
      }
      case Token::True:
      case Token::False: {
        auto value = read_boolean();
        if (!value) return std::unexpected(value.error());
        if (auto* target = slot()) *target = *value;
        completed = true;
        break;
      }
      case Token::Null: {
        if (auto status = read_null(); !status) return status;
        if (auto* target = slot()) *target = nullptr;
        completed = true;
        break;
      }
      case Token::End:
        return std::unexpected(failure("unexpected end of text"));
      case Token::Invalid:
        return std::unexpected(failure("unexpected character"));
    }
    // A container with content has just been opened; its first child is read next.
    if (!completed) continue;

    // A value ended: close every container that ends with it, then find the next value start.
    while (true) {
      // The outermost value is finished, and text behind it is left for expect_end().
      if (open.empty()) return {};
      if (open.back().is_object) {
        auto key = next_key(false);
        if (!key) return std::unexpected(key.error());
        if (*key) {
          pending_key = std::move(**key);
          break;
        }
      } else {
        auto more = next_element(false);
        if (!more) return std::unexpected(more.error());
        if (*more) break;
      }
      // The closed container is itself a finished value of its parent, so the loop asks the parent
      // next. After the 1 in [{"a":1}] the object closes, then the array, and the loop returns
      // with nothing open.
      open.pop_back();
    }
  }
}

// Whitespace behind the value is allowed, anything else is an error.
ReadStatus JsonPullReader::expect_end() {
  skip_whitespace();
  if (pos_ != text_.size()) return std::unexpected(failure("unexpected text after the value"));
  return {};
}

}  // namespace vellumry::domain::contracts::detail
