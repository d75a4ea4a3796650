/*
 * Works on the raw text rather than on parsed values: one pass copies it and rewrites unpaired
 * surrogate escapes, and the member search walks that repaired copy with the pull reader. Because
 * the rewrite keeps the length, an offset found in the copy cuts the same member out of the
 * caller's text.
 */
#include "domain/contracts/json_surrogates.hpp"

#include "domain/contracts/json_pull_reader.hpp"

namespace vellumry::domain::contracts {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the "\uXXXX" escape at `at` (which points at the backslash), or -1.
int escaped_code_unit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = hex_digit(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool is_high_surrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::string with_lone_surrogates_replaced(std::string_view text) {
  std::string copy;
  copy.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (!in_string || c != '\\') {
      if (c == '"') in_string = !in_string;
      copy.push_back(c);
      ++i;
      continue;
    }
    const int unit = escaped_code_unit(text, i);
    if (is_high_surrogate(unit) && is_low_surrogate(escaped_code_unit(text, i + 6))) {
      copy.append(text.substr(i, 12));
      i += 12;
    } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
      copy.append("\\ufffd");
      i += 6;
    } else {
      copy.append(text.substr(i, std::min<std::size_t>(2, text.size() - i)));
      i += 2;
    }
  }
  return copy;
}

std::optional<std::string_view> member_text(std::string_view text, std::string_view key) {
  const std::string repaired = with_lone_surrogates_replaced(text);
  detail::JsonPullReader reader(repaired);
  if (!reader.consume('{')) return std::nullopt;
  std::optional<std::string_view> found;
  for (bool first = true;; first = false) {
    auto name = reader.next_key(first);
    if (!name) return std::nullopt;
    if (!*name) break;
    (void)reader.peek();  // past the white space before the value
    const std::size_t start = reader.offset();
    if (!reader.skip_value()) return std::nullopt;
    // Cut from `text`, not from `repaired`, which is gone on return, so the caller's buffer must
    // outlive the view. A later repeat overwrites an earlier one.
    if (**name == key) found = text.substr(start, reader.offset() - start);
  }
  if (!reader.expect_end()) return std::nullopt;
  return found;
}

}  // namespace vellumry::domain::contracts
