// Internal: UTF-8 well-formedness, shared by the JSON writer (which replaces bad bytes) and the
// strict reader (which refuses them).
#pragma once

#include <cstddef>
#include <string_view>

namespace vellumry::domain::contracts::detail {

// Length of the well-formed UTF-8 sequence that starts at `text[i]` (1 for ASCII), or 0 when the
// bytes there are not one: stray continuation bytes, overlong forms, surrogates and values above
// U+10FFFF all give 0.
constexpr std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

}  // namespace vellumry::domain::contracts::detail
