/*
 * Answers a requested path with a body, a content type and the table path that matched, and builds
 * the policy string sent along with them. A path first gets its leading slash, then a binary
 * search finds the table entry, and only an entry that matches is decompressed, into a new buffer
 * the caller owns. Nothing is cached between calls, so asking twice for the same path decompresses
 * twice.
 */
#include "shell/embedded_assets.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include <brotli/decode.h>

namespace vellumry::shell {
namespace {

std::string normalized(std::string_view path) {
  std::string out;
  if (!path.starts_with('/')) out.push_back('/');
  out.append(path);
  return out;
}

// Relies on the table being ascending by path under the same comparison; an entry out of order
// could be missed. With "/a" and "/c" in the table, a search for "/b" lands on "/c", and the
// equality test turns that into null.
const EmbeddedAsset* find_entry(const EmbeddedAssetTable& table, std::string_view path) {
  const auto found = std::lower_bound(
      table.assets.begin(), table.assets.end(), path,
      [](const EmbeddedAsset& asset, std::string_view key) { return asset.path < key; });
  if (found == table.assets.end() || found->path != path) return nullptr;
  return &*found;
}

std::optional<std::vector<std::uint8_t>> decompress(const EmbeddedAsset& asset) {
  std::vector<std::uint8_t> out(asset.size);
  // Goes in as the room in the buffer and comes back as the bytes written: a stream longer than
  // the recorded size fails in the decoder, a shorter one at the comparison below.
  std::size_t decoded = out.size();
  // An empty file compresses to a non-empty stream; the decoder still wants a valid buffer.
  std::uint8_t scratch = 0;
  std::uint8_t* target = out.empty() ? &scratch : out.data();
  if (BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &decoded, target) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != asset.size) {
    return std::nullopt;
  }
  return out;
}

// The name is cut out first so that a dot in a folder does not count: "/v1.2/about" has no
// extension, "/js/app.min.js" has "js".
std::string_view extension_of(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return name.substr(dot + 1);
}

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

std::optional<std::vector<std::uint8_t>> find_asset(const EmbeddedAssetTable& table,
                                                    std::string_view path) {
  const auto* entry = find_entry(table, normalized(path));
  if (entry == nullptr) return std::nullopt;
  return decompress(*entry);
}

std::string_view mime_type_for_path(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kTypes{{
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/vnd.microsoft.icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"txt", "text/plain"},
  }};
  const auto extension = extension_of(path);
  for (const auto& [known, type] : kTypes) {
    if (iequals(extension, known)) return type;
  }
  return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(const EmbeddedAssetTable& table, std::string_view path) {
  // For "/docs" the order is "/docs", "/docs.html", "/docs/index.html", "/index.html"; for
  // "/app.js" only the path itself is tried.
  const std::string base = normalized(path);
  std::string candidates[] = {base, base + ".html", base + "/index.html", "/index.html"};
  // "/" + "/index.html" would be "//index.html"; the page itself covers the root.
  if (base.ends_with('/')) candidates[2] = base + "index.html";
  // A file name with an extension names a file: a missing script or style sheet must fail as
  // missing, not load the page in its place. Only a route without one falls back.
  const std::size_t tried = extension_of(base).empty() ? std::size(candidates) : 1;
  for (auto& candidate : std::span(candidates).first(tried)) {
    const auto* entry = find_entry(table, candidate);
    if (entry == nullptr) continue;
    auto body = decompress(*entry);
    // A damaged block ends the search, so a later candidate never hides it.
    if (!body) return std::nullopt;
    // The type follows the entry that answered, not the request: "/docs" answered by "/index.html"
    // is sent as text/html.
    return ServedAsset{std::move(candidate), std::string(mime_type_for_path(entry->path)),
                       std::move(*body)};
  }
  return std::nullopt;
}

std::string content_security_policy(const EmbeddedAssetTable& table) {
  std::string scripts = "script-src 'self'";
  // Hashes are joined as they stand, so each must bring its own single quotes.
  for (const auto hash : table.script_hashes) {
    scripts += ' ';
    scripts += hash;
  }
  // Styles may be set inline: React writes the progress bar's width as a style attribute.
  return "default-src 'self'; " + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; "
         "connect-src 'self'; object-src 'none'; frame-src 'none'; frame-ancestors 'none'; "
         "base-uri 'none'; form-action 'none'";
}

}  // namespace vellumry::shell
