/*
 * Handles UTF-8 text that may contain invalid bytes: white-space trimming, splitting and
 * collapsing, counting and cutting by scalar value, and conversion or validation. Almost
 * everything rests on decode, which reports how many bytes a sequence takes even when it is
 * invalid, so the loops built on it always move forward. ASCII bytes often take a shortcut around
 * it. Functions that return views point into the caller's buffer, while those that return strings
 * own their result.
 */
#include "infrastructure/adapter_runtime/text.hpp"

#include <cstdint>

namespace vellumry::infrastructure::adapter_runtime {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

struct Decoded {
  char32_t scalar = kReplacement;
  std::size_t length = 1;  // bytes consumed, always >= 1
  bool valid = false;
};

// Decodes the sequence at the start of `text` (which must not be empty). An invalid sequence
// consumes its maximal subpart, the same unit that lossy conversion replaces by one U+FFFD.
Decoded decode(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  const unsigned char lead = bytes[0];
  // An ASCII byte is its own scalar value.
  if (lead < 0x80) return {lead, 1, true};

  std::size_t needed = 0;
  char32_t value = 0;
  // Bounds for the second byte only; some lead bytes narrow them below, while later bytes use the
  // full 80 to BF range.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    // Stray continuation bytes, C0, C1 and F5 to FF cannot start a sequence; the default result
    // consumes one byte as invalid.
    return {};
  }

  for (std::size_t i = 1; i <= needed; ++i) {
    // The text ended early: E2 82 alone stops at i = 2 and consumes both bytes as one invalid
    // unit.
    if (i >= size) return {kReplacement, i, false};
    const unsigned char byte = bytes[i];
    const unsigned char lo = i == 1 ? low : 0x80;
    const unsigned char hi = i == 1 ? high : 0xBF;
    // The offending byte is not consumed, since it may start the next sequence: E2 41 consumes one
    // byte and leaves the "A".
    if (byte < lo || byte > hi) return {kReplacement, i, false};
    // Each continuation byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
    value = (value << 6) | (byte & 0x3F);
  }
  return {value, needed + 1, true};
}

bool is_ascii_white_space(unsigned char byte) {
  return byte == 0x20 || (byte >= 0x09 && byte <= 0x0D);
}

// Length of the white-space scalar starting `text`, or 0 when it does not start with one.
std::size_t white_space_length_at(std::string_view text) {
  // The text must not be empty; the callers test that before the call.
  const auto lead = static_cast<unsigned char>(text.front());
  if (lead < 0x80) return is_ascii_white_space(lead) ? 1 : 0;
  // Every non-ASCII white space starts with C2, E1, E2 or E3; skip decoding everything else.
  if (lead != 0xC2 && lead != 0xE1 && lead != 0xE2 && lead != 0xE3) return 0;
  const Decoded decoded = decode(text);
  return decoded.valid && is_unicode_white_space(decoded.scalar) ? decoded.length : 0;
}

// Length of the white-space scalar that ends `text`, or 0.
std::size_t white_space_length_before(std::string_view text) {
  const auto last = static_cast<unsigned char>(text.back());
  if (last < 0x80) return is_ascii_white_space(last) ? 1 : 0;
  // Non-ASCII white space is two or three bytes long; look at the sequence that would end here.
  for (std::size_t length : {std::size_t{2}, std::size_t{3}}) {
    if (text.size() < length) break;
    const std::string_view tail = text.substr(text.size() - length);
    const Decoded decoded = decode(tail);
    // The length must match the whole tail, otherwise the sequence would not end at the end of the
    // text. For E2 80 80 the two-byte tail 80 80 is invalid, and the three-byte tail then decodes
    // to U+2000.
    if (decoded.valid && decoded.length == length) {
      return is_unicode_white_space(decoded.scalar) ? length : 0;
    }
  }
  return 0;
}

}  // namespace

bool is_unicode_white_space(char32_t scalar) {
  switch (scalar) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The run U+2000 to U+200A is tested as a range; U+200B, the zero width space, lies outside
      // it and is not white space here.
      return scalar >= 0x2000 && scalar <= 0x200A;
  }
}

std::string_view trim_leading_white_space(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = white_space_length_at(text);
    if (length == 0) break;
    text.remove_prefix(length);
  }
  return text;
}

std::string_view trim_trailing_white_space(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = white_space_length_before(text);
    if (length == 0) break;
    text.remove_suffix(length);
  }
  return text;
}

std::string_view trim_white_space(std::string_view text) {
  return trim_trailing_white_space(trim_leading_white_space(text));
}

// Trimming one end is enough, because text made only of white space is used up entirely from the
// front. Empty text is blank.
bool is_blank(std::string_view text) { return trim_leading_white_space(text).empty(); }

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t position = 0;
  std::size_t piece_start = 0;
  while (position < text.size()) {
    const std::size_t space = white_space_length_at(text.substr(position));
    if (space > 0) {
      // An empty stretch, from leading or repeated white space, adds no piece.
      if (position > piece_start) pieces.push_back(text.substr(piece_start, position - piece_start));
      position += space;
      piece_start = position;
    } else {
      ++position;  // continuation bytes are never white space, so stepping by byte is safe
    }
  }
  // The last piece has no white space after it to close it, so it is added here.
  if (position > piece_start) pieces.push_back(text.substr(piece_start, position - piece_start));
  return pieces;
}

std::string collapse_white_space(std::string_view text) {
  std::string joined;
  for (std::string_view piece : split_white_space(text)) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(piece);
  }
  return joined;
}

// Gives the start of what collapse_white_space would return, without building the rest. A space is
// held back until another character follows, so trailing white space is neither written nor
// counted as truncation.
CollapsedPrefix collapse_white_space_prefix(std::string_view text, std::size_t max_scalars) {
  CollapsedPrefix result;
  std::size_t scalars = 0;
  bool pending_space = false;
  std::size_t position = 0;
  while (position < text.size()) {
    const std::string_view rest = text.substr(position);
    const std::size_t space = white_space_length_at(rest);
    if (space > 0) {
      // Stays false while nothing has been written, which drops leading white space.
      pending_space = !result.text.empty();
      position += space;
      continue;
    }
    const std::size_t length = decode(rest).length;
    // The held space and the character are budgeted together. For "a  b" and a limit of 2, one
    // value is used and two more are wanted, so the result is "a " and truncated.
    const std::size_t wanted = pending_space ? 2 : 1;
    if (scalars + wanted > max_scalars) {
      // Room for the space but not for the next character: the space still belongs to the
      // collapsed text's first `max_scalars` values.
      if (pending_space && scalars < max_scalars) result.text.push_back(' ');
      result.truncated = true;
      return result;
    }
    if (pending_space) result.text.push_back(' ');
    // The original bytes are copied, so an invalid sequence stays as it is and counts as one
    // value.
    result.text.append(rest.substr(0, length));
    scalars += wanted;
    pending_space = false;
    position += length;
  }
  return result;
}

// An invalid unit counts as one, so the count matches the number of scalar values in the
// lossy_utf8 form of the same text.
std::size_t scalar_value_count(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    const auto lead = static_cast<unsigned char>(text.front());
    text.remove_prefix(lead < 0x80 ? 1 : decode(text).length);
    ++count;
  }
  return count;
}

std::optional<std::u32string> scalar_values(std::string_view text) {
  std::u32string scalars;
  while (!text.empty()) {
    const Decoded decoded = decode(text);
    // Strict, unlike the counting and cutting functions: one invalid sequence discards the whole
    // result.
    if (!decoded.valid) return std::nullopt;
    scalars.push_back(decoded.scalar);
    text.remove_prefix(decoded.length);
  }
  return scalars;
}

// Cuts between sequences, so a valid character is never split; a text shorter than the limit comes
// back whole.
std::string_view first_scalar_values(std::string_view text, std::size_t max_scalars) {
  std::size_t position = 0;
  for (std::size_t count = 0; count < max_scalars && position < text.size(); ++count) {
    const auto lead = static_cast<unsigned char>(text[position]);
    position += lead < 0x80 ? 1 : decode(text.substr(position)).length;
  }
  return text.substr(0, position);
}

std::string lossy_utf8(std::string_view bytes) {
  std::string text;
  // Only a starting size: a single invalid byte becomes three bytes of U+FFFD, so the result can
  // grow beyond it.
  text.reserve(bytes.size());
  std::size_t position = 0;
  while (position < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[position]);
    if (lead < 0x80) {
      text.push_back(static_cast<char>(lead));
      ++position;
      continue;
    }
    const Decoded decoded = decode(bytes.substr(position));
    if (decoded.valid) {
      text.append(bytes.substr(position, decoded.length));
    } else {
      text.append(kReplacementUtf8);
    }
    position += decoded.length;
  }
  return text;
}

std::string lossy_path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

// Stops at the first invalid sequence; empty input is valid.
bool is_valid_utf8(std::string_view bytes) {
  std::size_t position = 0;
  while (position < bytes.size()) {
    if (static_cast<unsigned char>(bytes[position]) < 0x80) {
      ++position;
      continue;
    }
    const Decoded decoded = decode(bytes.substr(position));
    if (!decoded.valid) return false;
    position += decoded.length;
  }
  return true;
}

}  // namespace vellumry::infrastructure::adapter_runtime
