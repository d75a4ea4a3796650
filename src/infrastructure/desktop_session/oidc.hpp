// The authorization request that the browser opens: "{issuer}/{language}/oauth/authorize/" with
// the OAuth 2.0 and PKCE query pairs in a fixed order.
#pragma once

#include <string_view>

#include "domain/contracts/error.hpp"
#include "infrastructure/desktop_session/oidc_config.hpp"
#include "infrastructure/desktop_session/url.hpp"

namespace vellumry::infrastructure::desktop_session::oidc {

using domain::contracts::Result;

// "application.desktop_session_issuer_invalid" when the base is not an absolute URL, or not one
// fit for the sign-in's secrets (is_secure_transport). The "device_name" pair is left out for an
// empty device name.
Result<ParsedUrl> authorize_url(const OidcConfig& config, std::string_view locale,
                                std::string_view redirect_uri, std::string_view state,
                                std::string_view code_challenge, std::string_view device_name);

}  // namespace vellumry::infrastructure::desktop_session::oidc
