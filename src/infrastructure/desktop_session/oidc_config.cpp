/*
 * Turns the environment, a locale and the host name into sign-in settings, replacing unusable
 * input by a default instead of reporting an error. from_env and default_device_name only fetch a
 * raw value; the rules sit in from_issuer_setting and device_name_from_host_name, which work on
 * whatever value they are given.
 */
#include "infrastructure/desktop_session/oidc_config.hpp"

#include <sys/utsname.h>

#include <cstdlib>
#include <string>

#include "infrastructure/desktop_session/encoding.hpp"
#include "infrastructure/adapter_runtime/text.hpp"

namespace vellumry::infrastructure::desktop_session {

namespace {

// Device labels longer than this are cut; the account service lists them per device.
constexpr std::size_t kMaxDeviceNameScalars = 80;

}  // namespace

OidcConfig OidcConfig::from_env() {
  // getenv needs a NUL-terminated name, which a string_view does not promise, hence the copy.
  const std::string name(kIssuerEnvironmentVariable);
  return from_issuer_setting(std::getenv(name.c_str()));
}

OidcConfig OidcConfig::from_issuer_setting(const char* value) {
  std::string issuer(kDefaultIssuer);
  // The null test has to come first, as the others read through the pointer. A value of slashes
  // alone passes and is then stripped to an empty issuer, not replaced by the default.
  if (value != nullptr && *value != '\0' && is_valid_utf8(value)) issuer = value;
  while (!issuer.empty() && issuer.back() == '/') issuer.pop_back();
  OidcConfig config;
  config.issuer = std::move(issuer);
  config.client_id = std::string(kDesktopClientId);
  config.scopes = {"openid", "email", "desktop.session"};
  config.timeout = kLoginTimeout;
  return config;
}

std::string_view authorize_language(std::string_view locale) {
  if (locale.empty()) return "en";
  std::string lowered(locale);
  for (char& c : lowered) {
    if (c == '_') c = '-';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // "zh_Hans_CN" has become "zh-hans-cn" and matches; "zh-TW" and "zh-Hant" match nothing and get
  // "en".
  if (lowered == "zh" || lowered.starts_with("zh-cn") || lowered.starts_with("zh-hans")) {
    return "zh-cn";
  }
  return "en";
}

std::string default_device_name() {
  struct utsname names {};
  // An empty name takes the fallback label.
  if (uname(&names) != 0) return device_name_from_host_name({});
  return device_name_from_host_name(names.nodename);
}

std::string device_name_from_host_name(std::string_view host_name) {
  const std::string text = adapter_runtime::lossy_utf8(host_name);
  const std::string_view trimmed = adapter_runtime::trim_white_space(text);
  if (trimmed.empty()) return "This computer";
  return std::string(adapter_runtime::first_scalar_values(trimmed, kMaxDeviceNameScalars));
}

}  // namespace vellumry::infrastructure::desktop_session
