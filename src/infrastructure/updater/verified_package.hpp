// An update package that passed the signature check. The only way to make one is `verify`, and
// the updater keeps and installs nothing else, so no installation step can see bytes whose
// minisign signature did not verify against the update-signing key, whatever the plug-in did.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "infrastructure/updater/minisign.hpp"

namespace vellumry::infrastructure::updater {

class VerifiedPackage {
 public:
  // The package when `signature` (a ".minisig" file's text, or Base64 of it) is `key`'s over
  // `bytes`; nullopt for an unsigned package, a bad signature or no usable key.
  static std::optional<VerifiedPackage> verify(std::vector<std::uint8_t> bytes,
                                               const std::optional<std::string>& signature,
                                               const std::optional<MinisignPublicKey>& key);

  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  explicit VerifiedPackage(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::vector<std::uint8_t> bytes_;
};

}  // namespace vellumry::infrastructure::updater
