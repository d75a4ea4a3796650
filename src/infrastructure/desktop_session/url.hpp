// Absolute-URL parsing for the sign-in, over curl's URL API with the URL Standard's input
// clean-up (surrounding C0 controls and spaces dropped, tabs and line breaks removed). The
// serialized form keeps the parser's normal form: lower-cased scheme and host, dot segments
// resolved, "/" for an empty path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vellumry::infrastructure::desktop_session {

struct ParsedUrl {
  std::string text;                  // the serialized URL
  std::string path;                  // "/" at least
  std::optional<std::string> query;  // without "?"; absent when the URL has none
  std::string scheme;                // lower case
  std::string host;                  // lower case; an IPv6 address in brackets
};

// nullopt when `input` is not an absolute URL (no scheme, an empty or invalid host, ...). A
// non-empty `appended_query` (already form-encoded) joins the URL's query after an "&", or becomes
// the query; a fragment stays last.
std::optional<ParsedUrl> parse_absolute_url(std::string_view input,
                                            std::string_view appended_query = {});

// The host never leaves this machine: "localhost", an IPv4 address in 127.0.0.0/8 or "[::1]".
bool is_loopback_host(std::string_view host);

// Fit to carry the sign-in's secrets (code, verifier, tokens): https, or http to a loopback
// host, which local tests use. Anything else would send them in clear text, or not over HTTP.
bool is_secure_transport(const ParsedUrl& url);

}  // namespace vellumry::infrastructure::desktop_session
