/*
 * Copies UTF-8 text sequence by sequence and puts U+FFFD in place of each byte that begins no
 * well-formed sequence and each character the filter refuses. The length found at a position
 * drives both the decoding and the step to the next one. Bidirectional controls pass unchanged.
 */
#include "application/export/document_text.hpp"

#include "domain/contracts/utf8.hpp"

namespace vellumry::application {

namespace {

constexpr std::string_view kReplacementCharacter = "\uFFFD";

// Relies on `length` being the sequence length already found at `i`; nothing is checked here.
// Bytes C3 A9 give 3 << 6 | 0x29, which is U+00E9.
char32_t decode(std::string_view text, std::size_t i, std::size_t length) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  switch (length) {
    case 1: return byte(0);
    case 2: return (char32_t{byte(0)} & 0x1F) << 6 | (byte(1) & 0x3F);
    case 3: return (char32_t{byte(0)} & 0x0F) << 12 | (char32_t{byte(1)} & 0x3F) << 6 | (byte(2) & 0x3F);
    default:
      return (char32_t{byte(0)} & 0x07) << 18 | (char32_t{byte(1)} & 0x3F) << 12 |
             (char32_t{byte(2)} & 0x3F) << 6 | (byte(3) & 0x3F);
  }
}

bool kept(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\r') return true;
  return !is_control_character(c) && c != 0xFFFE && c != 0xFFFF;
}

}  // namespace

bool is_control_character(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string document_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = domain::contracts::detail::utf8_sequence_length(text, i);
    if (length == 0) {
      out += kReplacementCharacter;
      // One byte only, so that a good sequence right behind it is kept.
      ++i;
      continue;
    }
    if (kept(decode(text, i, length))) {
      out.append(text.substr(i, length));
    } else {
      out += kReplacementCharacter;
    }
    i += length;
  }
  return out;
}

}  // namespace vellumry::application
