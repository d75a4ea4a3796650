/*
 * Builds the address of the sign-in page from the configuration and the values of one attempt. The
 * language picked from the locale is used twice, as a path segment and as ui_locales, and the
 * finished URL is parsed and checked before it is handed out, so a bad issuer setting shows up
 * here as an error.
 */
#include "infrastructure/desktop_session/oidc.hpp"

#include <string>

#include "infrastructure/desktop_session/desktop_session_errors.hpp"
#include "infrastructure/desktop_session/encoding.hpp"

namespace vellumry::infrastructure::desktop_session::oidc {

Result<ParsedUrl> authorize_url(const OidcConfig& config, std::string_view locale,
                                std::string_view redirect_uri, std::string_view state,
                                std::string_view code_challenge, std::string_view device_name) {
  const std::string_view segment = authorize_language(locale);
  std::string base = config.issuer;
  base += '/';
  base += segment;
  base += "/oauth/authorize/";
  std::string scope;
  for (const auto& name : config.scopes) {
    // The space goes in only once a name is there, so the default scopes give "openid email
    // desktop.session".
    if (!scope.empty()) scope += ' ';
    scope += name;
  }
  FormPairs pairs = {
      {"response_type", "code"},
      {"client_id", config.client_id},
      {"redirect_uri", std::string(redirect_uri)},
      {"scope", std::move(scope)},
      {"state", std::string(state)},
      {"code_challenge", std::string(code_challenge)},
      {"code_challenge_method", "S256"},
      {"ui_locales", segment == "zh-cn" ? "zh-CN" : "en"},
  };
  if (!device_name.empty()) pairs.emplace_back("device_name", std::string(device_name));

  auto parsed = parse_absolute_url(base, form_urlencode(pairs));
  // An empty issuer ends here too: its base is "/en/oauth/authorize/", which is no absolute URL.
  if (!parsed || !is_secure_transport(*parsed)) return std::unexpected(errors::issuer_invalid());
  return std::move(*parsed);
}

}  // namespace vellumry::infrastructure::desktop_session::oidc
