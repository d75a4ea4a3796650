/*
 * Parses an absolute URL with libcurl into a normalized text and its parts, and decides whether
 * such a URL may carry secrets. `parse_absolute_url` cleans the input, lets curl parse it,
 * lower-cases the host inside the handle, and then serializes without the fragment so that extra
 * query text can be joined before it. `is_secure_transport` compares scheme and host exactly and
 * so relies on that lower-casing.
 */
#include "infrastructure/desktop_session/url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <memory>

namespace vellumry::infrastructure::desktop_session {

namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

using CurlText = std::unique_ptr<char, CurlTextDeleter>;

// nullopt stands both for a part the URL lacks and for a failed read; the caller decides which
// parts it requires.
std::optional<std::string> get_part(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  // Takes ownership before the copy is made, so curl's buffer is released even if building the
  // string throws.
  const CurlText owned(raw);
  return std::string(raw);
}

// The cast matters where `char` is signed: bytes from 0x80 up would be negative and be trimmed as
// if they were spaces.
bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

std::string clean_input(std::string_view input) {
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(input.size());
  for (const char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  }
  return cleaned;
}

}  // namespace

std::optional<ParsedUrl> parse_absolute_url(std::string_view input,
                                            std::string_view appended_query) {
  const std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::nullopt;
  const std::string cleaned = clean_input(input);
  // Any scheme is a URL to the URL Standard; which schemes may be fetched is the HTTP client's
  // business, not the parser's.
  if (curl_url_set(url.get(), CURLUPART_URL, cleaned.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  auto host = get_part(url.get(), CURLUPART_HOST);
  if (!host || host->empty()) return std::nullopt;
  bool changed = false;
  for (char& c : *host) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
      changed = true;
    }
  }
  // Written back to the handle because the serialized text is taken from it later; changing the
  // copy alone would leave `text` and `host` different.
  if (changed && curl_url_set(url.get(), CURLUPART_HOST, host->c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  auto scheme = get_part(url.get(), CURLUPART_SCHEME);
  if (!scheme) return std::nullopt;
  for (char& c : *scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto path = get_part(url.get(), CURLUPART_PATH);
  auto query = get_part(url.get(), CURLUPART_QUERY);
  const auto fragment = get_part(url.get(), CURLUPART_FRAGMENT);
  // The appended pairs are joined in text, not through curl, which would rewrite their percent
  // escapes in lower case.
  if (fragment && curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  auto text = get_part(url.get(), CURLUPART_URL);
  if (!text || !path) return std::nullopt;
  // `text` and `query` are extended alike. With query "a=1", appended "b=2" and fragment "x", the
  // text ends in "?a=1&b=2#x" and `query` is "a=1&b=2".
  if (!appended_query.empty()) {
    text->push_back(query ? '&' : '?');
    text->append(appended_query);
    query = query ? *query + "&" + std::string(appended_query) : std::string(appended_query);
  }
  if (fragment) {
    text->push_back('#');
    text->append(*fragment);
  }
  ParsedUrl parsed{std::move(*text), std::move(*path), std::move(query), std::move(*scheme),
                   std::move(*host)};
  if (parsed.path.empty()) parsed.path.push_back('/');
  return parsed;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  // Four decimal octets, the first 127 (the parser writes every IPv4 form as dotted decimal).
  int octets = 0;
  unsigned first = 0;
  for (std::size_t start = 0; start <= host.size(); ++octets) {
    const std::size_t dot = std::min(host.find('.', start), host.size());
    const std::string_view part = host.substr(start, dot - start);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    // The number must fill the whole part, so "1a" fails, as do an empty part and 256.
    if (part.empty() || error != std::errc{} || end != part.data() + part.size() || value > 255) {
      return false;
    }
    if (octets == 0) first = value;
    start = dot + 1;
  }
  return octets == 4 && first == 127;
}

bool is_secure_transport(const ParsedUrl& url) {
  if (url.scheme == "https") return true;
  return url.scheme == "http" && is_loopback_host(url.host);
}

}  // namespace vellumry::infrastructure::desktop_session
