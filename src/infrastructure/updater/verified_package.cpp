/*
 * Wraps package bytes in a VerifiedPackage only after their minisign signature has verified.
 */
#include "infrastructure/updater/verified_package.hpp"

namespace vellumry::infrastructure::updater {

std::optional<VerifiedPackage> VerifiedPackage::verify(
    std::vector<std::uint8_t> bytes, const std::optional<std::string>& signature,
    const std::optional<MinisignPublicKey>& key) {
  // Both optionals are tested first because the last operand dereferences them.
  if (!signature || !key || !verify_minisign_signature(bytes, *signature, *key)) {
    return std::nullopt;
  }
  return VerifiedPackage(std::move(bytes));
}

}  // namespace vellumry::infrastructure::updater
