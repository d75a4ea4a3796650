#include "shell/asset_embedding.hpp"

#include <algorithm>
#include <fstream>
#include <map>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace vellumry::shell {
namespace {

namespace fs = std::filesystem;

// A C++ string literal for any bytes: octal escapes never swallow a following digit the way
// hexadecimal ones can.
std::string cpp_literal(std::string_view text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('\\');
      out.push_back(static_cast<char>('0' + ((c >> 6) & 7)));
      out.push_back(static_cast<char>('0' + ((c >> 3) & 7)));
      out.push_back(static_cast<char>('0' + (c & 7)));
    }
  }
  out.push_back('"');
  return out;
}

bool is_script(std::string_view path) { return path.ends_with(".js") || path.ends_with(".mjs"); }

}  // namespace

std::expected<std::vector<AssetSource>, std::string> collect_assets(const fs::path& folder) {
  std::vector<AssetSource> assets;
  std::error_code error;
  fs::recursive_directory_iterator it(folder, error), end;
  if (error) return std::unexpected("cannot read " + folder.string() + ": " + error.message());
  for (; it != end; it.increment(error)) {
    if (error) return std::unexpected("cannot read " + folder.string() + ": " + error.message());
    if (!it->is_regular_file(error)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    if (!in) return std::unexpected("cannot open " + it->path().string());
    AssetSource asset;
    asset.path = "/" + it->path().lexically_relative(folder).generic_string();
    asset.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected("cannot read " + it->path().string());
    assets.push_back(std::move(asset));
  }
  if (error) return std::unexpected("cannot read " + folder.string() + ": " + error.message());
  std::ranges::sort(assets, {}, &AssetSource::path);
  return assets;
}

std::string script_hash_source(std::span<const std::uint8_t> bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int length = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length)) + "'";
}

std::expected<std::vector<std::uint8_t>, std::string> brotli_compress(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
  std::size_t size = out.size();
  if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                            bytes.size(), bytes.data(), &size, out.data()) != BROTLI_TRUE) {
    return std::unexpected(std::string("Brotli compression failed"));
  }
  out.resize(size);
  return out;
}

std::expected<std::string, std::string> generate_asset_table_source(std::span<const AssetSource> assets,
                                                                    bool placeholder) {
  std::string out =
      "// Generated at build time from the web bundle by vellumry-embed-assets. Do not edit.\n"
      "#include \"shell/embedded_assets.hpp\"\n\n"
      "namespace vellumry::shell {\nnamespace {\n\n";
  std::map<std::vector<std::uint8_t>, std::size_t> blocks;  // content -> block number
  std::vector<std::size_t> block_of;
  std::vector<std::string> hashes;
  for (const auto& asset : assets) {
    if (asset.path.empty() || asset.path.front() != '/') {
      return std::unexpected("asset path must begin with /: " + asset.path);
    }
    if (is_script(asset.path)) hashes.push_back(script_hash_source(asset.bytes));
    const auto [found, inserted] = blocks.try_emplace(asset.bytes, blocks.size());
    block_of.push_back(found->second);
    if (!inserted) continue;
    auto compressed = brotli_compress(asset.bytes);
    if (!compressed) return std::unexpected(compressed.error());
    out += "constexpr std::uint8_t kBlock" + std::to_string(found->second) + "[] = {";
    for (std::size_t i = 0; i < compressed->size(); ++i) {
      if (i % 24 == 0) out += "\n";
      out += std::to_string((*compressed)[i]);
      out += ',';
    }
    out += "\n};\n";
  }
  if (!assets.empty()) {
    out += "\nconstexpr EmbeddedAsset kAssets[] = {\n";
    for (std::size_t i = 0; i < assets.size(); ++i) {
      out += "    {" + cpp_literal(assets[i].path) + ", kBlock" + std::to_string(block_of[i]) + ", " +
             std::to_string(assets[i].bytes.size()) + "u},\n";
    }
    out += "};\n";
  }
  if (!hashes.empty()) {
    out += "\nconstexpr std::string_view kScriptHashes[] = {\n";
    for (const auto& hash : hashes) out += "    " + cpp_literal(hash) + ",\n";
    out += "};\n";
  }
  out += "\n}  // namespace\n\nconst EmbeddedAssetTable& embedded_asset_table() {\n"
         "  static const EmbeddedAssetTable table{";
  out += assets.empty() ? "{}" : "kAssets";
  out += ", ";
  out += hashes.empty() ? "{}" : "kScriptHashes";
  out += ", {}, ";
  out += placeholder ? "true" : "false";
  out += "};\n  return table;\n}\n\n}  // namespace vellumry::shell\n";
  return out;
}

}  // namespace vellumry::shell
