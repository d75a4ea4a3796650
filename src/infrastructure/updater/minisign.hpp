// Verification of minisign signatures, the check an update package must pass before the
// built-in path keeps or installs it. The shell's update plug-in calls it with the package
// bytes, the signature the update endpoint gave for the package, and the update-signing key of
// the shell configuration.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vellumry::infrastructure::updater {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};  // Ed25519
};

// A public-key file's text ("untrusted comment: ..." then the Base64 key line), or the key line
// alone. nullopt unless the key line decodes to the "Ed" algorithm, a key id and 32 key bytes.
std::optional<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// The shell configuration's form: Base64 of the whole public-key file.
std::optional<MinisignPublicKey> parse_minisign_public_key_base64(std::string_view base64_file);

// True only when `signature_file` (the text of a ".minisig" file, or Base64 of it) is signed by
// `key` over `data`: same key id, a valid Ed25519 signature over the data ("Ed") or over its
// BLAKE2b-512 digest ("ED"), and a valid global signature over the signature and the trusted
// comment.
bool verify_minisign_signature(std::span<const std::uint8_t> data, std::string_view signature_file,
                               const MinisignPublicKey& key);

}  // namespace vellumry::infrastructure::updater
