// Byte encodings the sign-in protocol needs: Base64 (standard and URL-safe), SHA-256, and the
// application/x-www-form-urlencoded form of the URL Standard, both directions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumry::infrastructure::desktop_session {

// RFC 4648 section 5 alphabet ("-" and "_"), without "=" padding.
std::string base64url_encode(std::string_view bytes);

// Standard-alphabet Base64 with canonical padding: the length is a multiple of four, "=" only at
// the end, and the last character leaves no set bits over. Anything else gives nullopt.
std::optional<std::string> base64_decode_canonical(std::string_view text);

std::array<std::uint8_t, 32> sha256(std::string_view bytes);

bool is_valid_utf8(std::string_view text);

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// One name or value: ASCII letters, digits, "*", "-", ".", "_" unchanged, space as "+", every
// other byte as "%" and two upper-case hexadecimal digits.
void append_form_component(std::string& out, std::string_view text);

// "name=value" pairs joined with "&", in the given order.
std::string form_urlencode(const FormPairs& pairs);

// The URL Standard's form parser: split at "&", skip empty pieces, split each at its first "=",
// "+" becomes a space, percent escapes are decoded (a malformed one stays as it is), and the bytes
// are read as UTF-8 with U+FFFD for ill-formed sequences.
FormPairs form_urldecode(std::string_view text);

}  // namespace vellumry::infrastructure::desktop_session
