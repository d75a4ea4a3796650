// The interface assets compiled into the program: each file of the built web bundle, Brotli
// compressed at build time, looked up by exact path and decompressed per request. The table
// itself is generated (see the asset embedding tool); this header is what the shell and the
// tests see of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellumry::shell {

struct EmbeddedAsset {
  std::string_view path;                   // begins with "/"
  std::span<const std::uint8_t> brotli;    // identical files share one block
  std::size_t size = 0;                    // bytes once decompressed
};

struct PageScriptHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

struct EmbeddedAssetTable {
  std::span<const EmbeddedAsset> assets;           // ascending by path
  std::span<const std::string_view> script_hashes;  // "'sha256-...'" per script file
  std::span<const PageScriptHashes> page_script_hashes;  // inline scripts per page: none
  // True when the table holds the stand-in page built without the web bundle.
  bool placeholder = false;
};

// The table generated from the web bundle at build time (defined by the generated source).
const EmbeddedAssetTable& embedded_asset_table();

// Exact lookup, case included; `path` gets one leading "/" when it has none. A hit is
// decompressed whole; a miss, or a block that fails to decompress to its recorded size, is none.
std::optional<std::vector<std::uint8_t>> find_asset(const EmbeddedAssetTable& table,
                                                    std::string_view path);

// The content type sent for a path, by its extension ("text/html", "text/javascript", ...).
std::string_view mime_type_for_path(std::string_view path);

struct ServedAsset {
  std::string path;  // the table path that answered
  std::string mime_type;
  std::vector<std::uint8_t> body;
};

// What the asset scheme answers for a requested path: the path itself; for a path whose last
// segment has no extension, then with ".html" appended, then with "/index.html" appended, and
// finally the page "/index.html". None for a missing file with an extension, or when the table
// has no page at all; the scheme answers that with status 404.
std::optional<ServedAsset> serve_asset(const EmbeddedAssetTable& table, std::string_view path);

// The Content-Security-Policy sent with every asset: only the program's own origin, the
// bundle's scripts admitted by their hashes, no plug-in content, no frames, no form posts.
std::string content_security_policy(const EmbeddedAssetTable& table);

}  // namespace vellumry::shell
