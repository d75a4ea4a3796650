/*
 * Turns the status and body of a token endpoint reply into a TokenSet or a StructuredError.
 * `judge_token_reply` drives the work: it has `read_token_response` parse the body, weighs the
 * status, then checks the tokens and the scope, and last takes the e-mail out of the ID token. One
 * pull reader is passed by reference through the field readers, so each must consume exactly one
 * value before the next key or element is asked for. A fault in the reply's JSON fails the grant,
 * while a fault inside the ID token costs just the e-mail.
 */
#include "infrastructure/desktop_session/token_response.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "domain/contracts/json_pull_reader.hpp"
#include "infrastructure/adapter_runtime/text.hpp"
#include "infrastructure/desktop_session/desktop_session_errors.hpp"
#include "infrastructure/desktop_session/encoding.hpp"

namespace vellumry::infrastructure::desktop_session::oidc {

namespace {

using domain::contracts::ErrorCategory;
using domain::contracts::JsonReadResult;
using domain::contracts::StructuredError;
using domain::contracts::detail::JsonPullReader;
using Token = JsonPullReader::Token;

// The order is a contract: a key's index picks its slot in `read_field`, and in the array form the
// position of a value is that same index. A new or moved key needs the slots, `kExpiresInIndex`
// and the "more than six values" text changed with it.
constexpr std::array<std::string_view, 6> kKeys = {"access_token", "refresh_token", "expires_in",
                                                   "id_token",     "scope",         "error"};
constexpr std::size_t kExpiresInIndex = 2;
constexpr std::array<std::string_view, 3> kRequiredScopes = {"openid", "email", "desktop.session"};

// Peeking first lets null be consumed as an absent value; any other token goes to `read_string`,
// whose failure is passed up.
JsonReadResult<std::optional<std::string>> read_optional_text(JsonPullReader& reader) {
  if (reader.peek() == Token::Null) {
    if (auto status = reader.read_null(); !status) return std::unexpected(status.error());
    return std::optional<std::string>{};
  }
  auto text = reader.read_string();
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

JsonReadResult<std::optional<std::uint64_t>> read_optional_unsigned(JsonPullReader& reader) {
  if (reader.peek() == Token::Null) {
    if (auto status = reader.read_null(); !status) return std::unexpected(status.error());
    return std::optional<std::uint64_t>{};
  }
  auto value = reader.read_unsigned();
  if (!value) return std::unexpected(value.error());
  return std::optional<std::uint64_t>(*value);
}

// Reads the value of field `index` (in kKeys order) into `response`.
JsonReadResult<void> read_field(JsonPullReader& reader, std::size_t index,
                                TokenResponse& response) {
  // The one numeric field leaves here, so the null slot that keeps index 2 occupied below is never
  // dereferenced.
  if (index == kExpiresInIndex) {
    auto value = read_optional_unsigned(reader);
    if (!value) return std::unexpected(value.error());
    response.expires_in = *value;
    return {};
  }
  auto text = read_optional_text(reader);
  if (!text) return std::unexpected(text.error());
  // Same order as `kKeys`: index 3, for example, stores into `id_token`.
  std::optional<std::string>* const slots[] = {&response.access_token, &response.refresh_token,
                                               nullptr,                &response.id_token,
                                               &response.scope,        &response.error};
  *slots[index] = std::move(*text);
  return {};
}

StructuredError grant_error(std::string_view code, ErrorCategory category,
                            std::string_view message, bool retryable) {
  return StructuredError(code, "application", category, message, retryable);
}

// Names must match exactly, but order, duplicates and extra scopes do not matter: "email profile
// openid desktop.session" passes, "openid email" does not.
bool has_required_scopes(std::string_view scope) {
  const auto pieces = adapter_runtime::split_white_space(scope);
  const std::set<std::string_view> granted(pieces.begin(), pieces.end());
  return std::all_of(kRequiredScopes.begin(), kRequiredScopes.end(),
                     [&](std::string_view name) { return granted.contains(name); });
}

}  // namespace

JsonReadResult<TokenResponse> read_token_response(std::string_view body) {
  JsonPullReader reader(body);
  TokenResponse response;
  if (reader.consume('{')) {
    // Marked by key, not by value, so a key given first as null and then as a string is still
    // refused as repeated.
    std::array<bool, kKeys.size()> seen{};
    for (bool first = true;; first = false) {
      auto key = reader.next_key(first);
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      const auto known = std::find(kKeys.begin(), kKeys.end(), **key);
      if (known == kKeys.end()) {
        // The value of an unknown key must be consumed too, or the next `next_key` would start on
        // it.
        if (auto status = reader.skip_value(); !status) return std::unexpected(status.error());
        continue;
      }
      const auto index = static_cast<std::size_t>(known - kKeys.begin());
      if (seen[index]) return std::unexpected(reader.failure("repeated key"));
      seen[index] = true;
      if (auto status = read_field(reader, index, response); !status) {
        return std::unexpected(status.error());
      }
    }
  } else if (reader.consume('[')) {
    std::size_t count = 0;
    for (bool first = true;; first = false) {
      auto more = reader.next_element(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      // `count` is also the field index. After six values it equals 6, and a seventh must be
      // refused before it indexes past the slots.
      if (count == kKeys.size()) return std::unexpected(reader.failure("more than six values"));
      if (auto status = read_field(reader, count, response); !status) {
        return std::unexpected(status.error());
      }
      ++count;
    }
    // Two values reach as far as `refresh_token`. Either may still be null here; whether that is
    // acceptable is decided in `judge_token_reply`.
    if (count < 2) return std::unexpected(reader.failure("fewer than two values"));
  } else {
    return std::unexpected(reader.failure("expected an object or an array"));
  }
  if (auto status = reader.expect_end(); !status) return std::unexpected(status.error());
  return response;
}

std::optional<std::string> email_from_id_token(std::string_view id_token) {
  const auto first_dot = id_token.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;
  std::string_view payload = id_token.substr(first_dot + 1);
  // Without a second dot `find` gives npos and the rest of the text is taken as the payload.
  payload = payload.substr(0, payload.find('.'));
  // The payload is base64url, usually unpadded, while the decoder takes the standard alphabet. The
  // two differing characters are mapped back and "=" is added up to a multiple of four, so 6
  // characters gain two.
  std::string standard(payload);
  std::replace(standard.begin(), standard.end(), '-', '+');
  std::replace(standard.begin(), standard.end(), '_', '/');
  while (standard.size() % 4 != 0) standard.push_back('=');
  const auto bytes = base64_decode_canonical(standard);
  if (!bytes) return std::nullopt;

  JsonPullReader reader(*bytes);
  std::optional<std::string> email;
  if (reader.consume('{')) {
    for (bool first = true;; first = false) {
      auto key = reader.next_key(first);
      if (!key) return std::nullopt;
      if (!*key) break;
      // A repeated member replaces the earlier one, as in a generic JSON object.
      if (**key == "email" && reader.peek() == Token::String) {
        auto text = reader.read_string();
        if (!text) return std::nullopt;
        email = std::move(*text);
        continue;
      }
      // An `email` that is not a string also replaces an earlier one: a string followed by null
      // leaves no e-mail. Its value is still skipped below to keep the reader in step.
      if (**key == "email") email.reset();
      if (!reader.skip_value()) return std::nullopt;
    }
  } else if (!reader.skip_value()) {
    return std::nullopt;
  }
  if (!reader.expect_end()) return std::nullopt;
  return email;
}

StructuredError unreadable_reply(std::string_view failure_code) {
  return grant_error(failure_code, ErrorCategory::Network,
                     "The login server returned an unreadable response", true);
}

// The body is read before the status is looked at, so an error status with a body that is not JSON
// is reported as unreadable, not as a rejection.
Result<TokenSet> judge_token_reply(long status, std::string_view body,
                                   std::string_view failure_code,
                                   std::string_view sent_refresh_token) {
  auto response = read_token_response(body);
  if (!response) return std::unexpected(unreadable_reply(failure_code));

  if (status < 200 || status > 299) {
    // An absent `error` compares unequal, so such a reply falls through to the general rejection.
    if (response->error == "invalid_grant") {
      // The same server error means different things per grant: a refused refresh token cannot be
      // retried and gets its own code, while a refused login code keeps the caller's code and
      // stays retryable.
      if (failure_code.find("refresh") != std::string_view::npos) {
        return std::unexpected(grant_error(
            errors::kRefreshRejectedCode, ErrorCategory::Permission,
            "The saved desktop session is no longer valid. Sign in again.", false));
      }
      return std::unexpected(grant_error(failure_code, ErrorCategory::Permission,
                                         "The login code could not be exchanged", true));
    }
    return std::unexpected(grant_error(failure_code, ErrorCategory::Network,
                                       "The login server rejected the request", true));
  }

  // From here on the status is 2xx. A missing token is reported under the exchange code whichever
  // grant ran, and an empty string counts as missing.
  if (!response->access_token || response->access_token->empty()) {
    return std::unexpected(grant_error(errors::kTokenExchangeFailedCode, ErrorCategory::Network,
                                       "The login server did not return an access token", true));
  }
  // Settled before anything is moved out of `response`; it also decides below which refresh token
  // is kept.
  const bool issued_refresh_token = response->refresh_token && !response->refresh_token->empty();
  if (!issued_refresh_token && sent_refresh_token.empty()) {
    return std::unexpected(grant_error(errors::kTokenExchangeFailedCode, ErrorCategory::Network,
                                       "The login server did not return a refresh token", true));
  }
  // An absent scope passes, but a present empty one fails, since it names none of the required
  // scopes.
  if (response->scope && !has_required_scopes(*response->scope)) {
    return std::unexpected(errors::scope_invalid());
  }

  TokenSet tokens;
  tokens.access_token = std::move(*response->access_token);
  tokens.refresh_token = issued_refresh_token ? std::move(*response->refresh_token)
                                              : std::string(sent_refresh_token);
  // Records that an ID token came, not that an e-mail was found: an unreadable ID token gives true
  // with an empty `email`.
  tokens.has_id_token = response->id_token.has_value();
  if (response->id_token) tokens.email = email_from_id_token(*response->id_token);
  // The default replaces an absent or null lifetime; an explicit 0 stays 0.
  tokens.expires_in = response->expires_in.value_or(kDefaultExpiresIn);
  return tokens;
}

}  // namespace vellumry::infrastructure::desktop_session::oidc
