/*
 * Encodes and decodes base64 and form data, checks UTF-8 and computes SHA-256, all without shared
 * state. The base64 pair is not a round trip: encoding writes the URL alphabet without padding,
 * while decoding accepts just the standard alphabet with exact padding. The form pair shares its
 * escaping rules, but decoded names and values pass through lossy UTF-8, so bytes that are not
 * valid UTF-8 come back as U+FFFD.
 */
#include "infrastructure/desktop_session/encoding.hpp"

#include <openssl/evp.h>

#include "domain/contracts/utf8.hpp"
#include "infrastructure/adapter_runtime/text.hpp"

namespace vellumry::infrastructure::desktop_session {

namespace {

constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUpperHex = "0123456789ABCDEF";

int standard_digit(char c) {
  const auto at = kStandardAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Collects raw bytes first, because one character may span several escapes, as in "%C3%A9". A
// malformed or cut-off escape such as "%zz" or "%4" is kept as it stands.
std::string form_decode_component(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return adapter_runtime::lossy_utf8(bytes);
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  // The exact unpadded length: 1, 2 or 3 bytes give 2, 3 or 4 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  // Going through unsigned char keeps bytes from 0x80 up from sign-extending into the rest of the
  // group.
  const auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(
                                             static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(kUrlAlphabet[group >> 18 & 63]);
    out.push_back(kUrlAlphabet[group >> 12 & 63]);
    out.push_back(kUrlAlphabet[group >> 6 & 63]);
    out.push_back(kUrlAlphabet[group & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // The last character is filled up with zero bits: a lone 0xFF gives "_w".
  if (rest == 1) {
    const std::uint32_t group = byte(i) << 16;
    out.push_back(kUrlAlphabet[group >> 18 & 63]);
    out.push_back(kUrlAlphabet[group >> 12 & 63]);
  } else if (rest == 2) {
    const std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8;
    out.push_back(kUrlAlphabet[group >> 18 & 63]);
    out.push_back(kUrlAlphabet[group >> 12 & 63]);
    out.push_back(kUrlAlphabet[group >> 6 & 63]);
  }
  return out;
}

// Each four characters give 24 bits, less the padding. Empty text decodes to an empty string, not
// to nullopt.
std::optional<std::string> base64_decode_canonical(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int padding = 0;
    // Padding counts in the last group only; elsewhere, or in "TQ=A", '=' fails as a digit below.
    if (last && text[i + 3] == '=') padding = text[i + 2] == '=' ? 2 : 1;
    int digits[4] = {0, 0, 0, 0};
    for (int k = 0; k < 4 - padding; ++k) {
      digits[k] = standard_digit(text[i + k]);
      if (digits[k] < 0) return std::nullopt;
    }
    // "TQ==" gives 0x4D0000, the byte 'M'; "TR==" gives 0x4D1000 and is refused below, so each
    // byte string has one accepted spelling.
    const std::uint32_t group = static_cast<std::uint32_t>(digits[0]) << 18 |
                                static_cast<std::uint32_t>(digits[1]) << 12 |
                                static_cast<std::uint32_t>(digits[2]) << 6 |
                                static_cast<std::uint32_t>(digits[3]);
    // Bits that a padded group cannot carry must be zero, or the text is not canonical.
    if (padding == 2 && (group & 0xFFFF) != 0) return std::nullopt;
    if (padding == 1 && (group & 0xFF) != 0) return std::nullopt;
    out.push_back(static_cast<char>(group >> 16 & 0xFF));
    if (padding < 2) out.push_back(static_cast<char>(group >> 8 & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(group & 0xFF));
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = domain::contracts::detail::utf8_sequence_length(text, i);
    // Zero marks an ill-formed sequence; returning here also keeps the loop from standing still.
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  // SHA-256 over memory cannot fail short of an allocation failure inside OpenSSL; the digest
  // then stays zero, which no caller could mistake for a match.
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

// Works byte by byte, so "é" becomes "%C3%A9". A literal '+' becomes "%2B", which keeps it
// distinct from an encoded space.
void append_form_component(std::string& out, std::string_view text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    const bool unreserved = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') ||
                            (u >= '0' && u <= '9') || u == '*' || u == '-' || u == '.' || u == '_';
    if (unreserved) {
      out.push_back(c);
    } else if (u == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[u >> 4]);
      out.push_back(kUpperHex[u & 15]);
    }
  }
}

std::string form_urlencode(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Every pair writes at least '=', so out is empty only before the first one.
    if (!out.empty()) out.push_back('&');
    append_form_component(out, name);
    out.push_back('=');
    append_form_component(out, value);
  }
  return out;
}

// Splits on '&' and '=' before decoding, so an escaped "%26" or "%3D" stays part of its name or
// value. Duplicates and order are kept.
FormPairs form_urldecode(std::string_view text) {
  FormPairs pairs;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (piece.empty()) continue;
    // Only the first '=' splits: "a=b=c" gives "a" and "b=c", and "a" alone gets an empty value.
    const auto eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    pairs.emplace_back(form_decode_component(name), form_decode_component(value));
  }
  return pairs;
}

}  // namespace vellumry::infrastructure::desktop_session
