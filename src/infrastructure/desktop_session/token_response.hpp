// Reading and judging a token endpoint reply, apart from the transport: the strict reader of the
// JSON reply, the e-mail claim of the ID token, and the rules that turn status and reply into a
// TokenSet or the grant's error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/contracts/error.hpp"
#include "domain/contracts/json_text.hpp"
#include "infrastructure/desktop_session/token_client.hpp"

namespace vellumry::infrastructure::desktop_session::oidc {

// Every key optional; JSON null is absent.
struct TokenResponse {
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> id_token;
  std::optional<std::string> scope;
  std::optional<std::string> error;
};

// One JSON object (known keys once each, others skipped) or an array of two to six values in
// the field order; a value of another type makes the reply unreadable.
domain::contracts::JsonReadResult<TokenResponse> read_token_response(std::string_view body);

// The "email" string claim of the ID token's payload; nullopt when there is none or it cannot be
// read. Never an error: the e-mail is a convenience.
std::optional<std::string> email_from_id_token(std::string_view id_token);

// The reply rules of both grants, for a reply whose body was read completely. `failure_code` is
// the grant's; the refresh grant is told by "refresh" inside it. `sent_refresh_token` is the
// refresh grant's own token, which stays in force when the reply issues no new one; the
// authorization-code grant passes none, and a reply without a refresh token then fails. A reply
// without "scope" was granted the scope requested (RFC 6749 section 5.1).
Result<TokenSet> judge_token_reply(long status, std::string_view body,
                                   std::string_view failure_code,
                                   std::string_view sent_refresh_token = {});

// The grant's error for a body that could not be read (in time, or within the size bound).
domain::contracts::StructuredError unreadable_reply(std::string_view failure_code);

}  // namespace vellumry::infrastructure::desktop_session::oidc
