// The sign-in configuration, read once when the sign-in service is built, and the two small
// choices the authorization request makes from the caller's input: the page language and the
// device label.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace vellumry::infrastructure::desktop_session {

// The maker's account service. Overridden by VELLUMRY_OIDC_ISSUER (an origin, optionally with
// a base path); the sign-in uses it only when it is https, or http to a loopback host.
inline constexpr std::string_view kDefaultIssuer = "https://accounts.vellumry.example";
inline constexpr std::string_view kIssuerEnvironmentVariable = "VELLUMRY_OIDC_ISSUER";
// The public client registered for the desktop program (no client secret: PKCE protects the code).
inline constexpr std::string_view kDesktopClientId = "vellumry-desktop";
// How long a browser sign-in may wait for the redirect.
inline constexpr std::chrono::seconds kLoginTimeout{600};

struct OidcConfig {
  std::string issuer;  // never ends in "/"; may be empty (then every request fails later)
  std::string client_id;
  std::vector<std::string> scopes;
  std::chrono::milliseconds timeout{kLoginTimeout};

  // Reads VELLUMRY_OIDC_ISSUER. Never fails.
  static OidcConfig from_env();
  // The same rules over a given variable value: null (unset), empty or not valid UTF-8 selects
  // the built-in origin; otherwise the value is kept unchanged but for its trailing "/"s.
  static OidcConfig from_issuer_setting(const char* value);
};

// "zh-cn" for zh, zh-CN, zh_CN, zh-Hans... (case and "_" ignored), "en" for everything else.
std::string_view authorize_language(std::string_view locale);

// The kernel's host name, cleaned by device_name_from_host_name.
std::string default_device_name();

// `host_name` as UTF-8 (ill-formed bytes as U+FFFD), trimmed of Unicode white space, cut to 80
// scalar values; "This computer" when nothing is left.
std::string device_name_from_host_name(std::string_view host_name);

}  // namespace vellumry::infrastructure::desktop_session
