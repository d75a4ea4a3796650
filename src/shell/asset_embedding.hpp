// Build-time half of the embedded assets: reads the built web bundle, compresses each file with
// Brotli (identical files share one block), computes the script hash sources and writes the C++
// source of the asset table. Used by the host tool that the build runs; never by the program.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace vellumry::shell {

struct AssetSource {
  std::string path;  // "/" followed by the path relative to the bundle folder
  std::vector<std::uint8_t> bytes;
};

// Every regular file below `folder`, ascending by path. Fails when the folder cannot be read.
std::expected<std::vector<AssetSource>, std::string> collect_assets(const std::filesystem::path& folder);

// "'sha256-<Base64 of the SHA-256 digest>'", the policy's hash source of a script.
std::string script_hash_source(std::span<const std::uint8_t> bytes);

// Brotli at the highest quality; fails only when the encoder does.
std::expected<std::vector<std::uint8_t>, std::string> brotli_compress(std::span<const std::uint8_t> bytes);

// The C++ source that defines embedded_asset_table() over `assets`.
std::expected<std::string, std::string> generate_asset_table_source(std::span<const AssetSource> assets,
                                                                    bool placeholder);

}  // namespace vellumry::shell
