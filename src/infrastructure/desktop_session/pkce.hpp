// The one-time secrets of a sign-in attempt: the PKCE pair (RFC 7636, method S256) and the state
// token, Base64url text without padding over bytes from the system's secure random source.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "domain/contracts/error.hpp"

namespace vellumry::infrastructure::desktop_session::pkce {

using domain::contracts::Result;

struct PkcePair {
  std::string verifier;   // 43 characters: 32 random bytes
  std::string challenge;  // 43 characters: SHA-256 of the verifier's ASCII text
};

// `byte_count` secure random bytes as Base64url; "application.desktop_session_rng_failed" when the
// source cannot deliver them all.
Result<std::string> random_url_token(std::size_t byte_count);

Result<PkcePair> generate_pkce();

// The S256 transformation: Base64url (no padding) of SHA-256 over the verifier.
std::string s256_challenge(std::string_view verifier);

}  // namespace vellumry::infrastructure::desktop_session::pkce
