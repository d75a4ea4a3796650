#include "infrastructure/desktop_session/pkce.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <climits>
#include <vector>

#include "infrastructure/desktop_session/desktop_session_errors.hpp"
#include "infrastructure/desktop_session/encoding.hpp"

namespace vellumry::infrastructure::desktop_session::pkce {

namespace {

constexpr std::size_t kVerifierBytes = 32;

}  // namespace

Result<std::string> random_url_token(std::size_t byte_count) {
  if (byte_count > static_cast<std::size_t>(INT_MAX)) return std::unexpected(errors::rng_failed());
  std::vector<unsigned char> bytes(byte_count);
  // OpenSSL's generator is seeded from the kernel's getrandom() and refuses to answer before it
  // is; a 0 or -1 return means not every byte is trustworthy.
  if (byte_count > 0 && RAND_bytes(bytes.data(), static_cast<int>(byte_count)) != 1) {
    return std::unexpected(errors::rng_failed());
  }
  std::string token = base64url_encode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return token;
}

Result<PkcePair> generate_pkce() {
  auto verifier = random_url_token(kVerifierBytes);
  if (!verifier) return std::unexpected(std::move(verifier.error()));
  PkcePair pair;
  pair.challenge = s256_challenge(*verifier);
  pair.verifier = std::move(*verifier);
  return pair;
}

std::string s256_challenge(std::string_view verifier) {
  const auto digest = sha256(verifier);
  return base64url_encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace vellumry::infrastructure::desktop_session::pkce
