// The back channel to the account service: the authorization-code grant with PKCE, the refresh
// grant and the revocation of a refresh token. `TokenClient` is the seam the sign-in service
// holds; `HttpTokenClient` speaks HTTPS through libcurl, `UnavailableTokenClient` stands in when
// no HTTP client could be built. No error carries a token, a reply body or the server's text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "domain/contracts/error.hpp"
#include "infrastructure/desktop_session/encoding.hpp"
#include "infrastructure/desktop_session/oidc_config.hpp"

namespace vellumry::infrastructure::desktop_session::oidc {

using domain::contracts::Result;

inline constexpr std::string_view kTokenPath = "/identity/o/api/token";
inline constexpr std::string_view kRevokePath = "/identity/o/api/revoke";
inline constexpr std::string_view kUserAgent = "Vellumry/0.8.0";
// Lifetime assumed when a token reply names none.
inline constexpr std::uint64_t kDefaultExpiresIn = 3600;

// What a successful grant yields.
struct TokenSet {
  std::string access_token;   // never empty
  // Never empty. A refresh reply that issues none leaves the one sent in force (RFC 6749
  // section 6), and the refresh grant hands that one back here.
  std::string refresh_token;
  std::optional<std::string> email;  // the ID token's "email" claim
  std::uint64_t expires_in = kDefaultExpiresIn;  // seconds
  // False when the reply carried no ID token: then `email` is unknown rather than absent, and
  // the session keeps the e-mail it has.
  bool has_id_token = true;
};

class TokenClient {
 public:
  virtual ~TokenClient() = default;
  virtual Result<TokenSet> exchange_code(std::string_view code, std::string_view redirect_uri,
                                         std::string_view code_verifier) = 0;
  virtual Result<TokenSet> refresh(std::string_view refresh_token) = 0;
  virtual Result<void> revoke(std::string_view refresh_token) = 0;
};

// Every operation fails with "application.desktop_session_http_client_failed", sending nothing.
class UnavailableTokenClient final : public TokenClient {
 public:
  Result<TokenSet> exchange_code(std::string_view, std::string_view, std::string_view) override;
  Result<TokenSet> refresh(std::string_view) override;
  Result<void> revoke(std::string_view) override;
};

// The HTTP client's fixed settings. Production uses the defaults; tests shorten the times and
// name the certificate of their local TLS server.
struct HttpClientSettings {
  std::chrono::milliseconds request_timeout{30000};  // sending until the reply head has arrived
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds body_timeout{30000};  // after the head, for the whole body
  // Token replies are a few kilobytes; a larger body is treated as unreadable.
  std::size_t max_body_bytes = 1024 * 1024;
  std::optional<std::string> ca_file;  // trust roots in place of the system's default
};

class HttpTokenClient final : public TokenClient {
 public:
  // "application.desktop_session_http_client_failed" when libcurl cannot be set up.
  static Result<std::shared_ptr<HttpTokenClient>> create(OidcConfig config,
                                                         HttpClientSettings settings = {});
  ~HttpTokenClient() override;

  Result<TokenSet> exchange_code(std::string_view code, std::string_view redirect_uri,
                                 std::string_view code_verifier) override;
  Result<TokenSet> refresh(std::string_view refresh_token) override;
  Result<void> revoke(std::string_view refresh_token) override;

  // POSTs `fields` to the token endpoint and judges the reply (judge_token_reply);
  // `failure_code` is the grant's, `sent_refresh_token` the refresh grant's own token.
  Result<TokenSet> post_token(const FormPairs& fields, std::string_view failure_code,
                              std::string_view sent_refresh_token = {});

  struct Shared;

 private:
  HttpTokenClient(OidcConfig config, HttpClientSettings settings, std::unique_ptr<Shared> shared);

  OidcConfig config_;
  HttpClientSettings settings_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace vellumry::infrastructure::desktop_session::oidc
