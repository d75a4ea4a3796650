/*
 * Makes random tokens and derives PKCE challenges from them. generate_pkce draws a verifier
 * through random_url_token and hashes its text with s256_challenge. The raw random bytes live in
 * one local buffer, which is overwritten after encoding and when a read fails.
 */
#include "infrastructure/desktop_session/pkce.hpp"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "infrastructure/desktop_session/desktop_session_errors.hpp"
#include "infrastructure/desktop_session/encoding.hpp"

namespace vellumry::infrastructure::desktop_session::pkce {

namespace {

// 256 bits at 6 bits a character need 43 characters without padding.
constexpr std::size_t kVerifierBytes = 32;

}  // namespace

Result<std::string> random_url_token(std::size_t byte_count) {
  if (byte_count > static_cast<std::size_t>(INT_MAX)) return std::unexpected(errors::rng_failed());
  // A count of zero skips the loop and gives an empty token, not an error.
  std::vector<unsigned char> bytes(byte_count);
  // Straight from the kernel's generator: getrandom() blocks until it is seeded, may return fewer
  // bytes than asked or be interrupted, and any other failure leaves the fill incomplete.
  for (std::size_t filled = 0; filled < byte_count;) {
    const ssize_t count = ::getrandom(bytes.data() + filled, byte_count - filled, 0);
    if (count < 0 && errno == EINTR) continue;
    // Zero counts as a failure too; adding it to `filled` would repeat the loop without progress.
    if (count <= 0) {
      OPENSSL_cleanse(bytes.data(), bytes.size());
      return std::unexpected(errors::rng_failed());
    }
    filled += static_cast<std::size_t>(count);
  }
  std::string token = base64url_encode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // A plain memset just before the buffer is freed could be optimised away.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return token;
}

Result<PkcePair> generate_pkce() {
  auto verifier = random_url_token(kVerifierBytes);
  if (!verifier) return std::unexpected(std::move(verifier.error()));
  PkcePair pair;
  // Must precede the move, after which the verifier's text can no longer be relied on.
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
