/*
 * Turns the constants compiled into the program into the start-up record handed to the shell.
 * build_startup_record parses the version and the development URL, fills in the one window and the
 * updater's JSON, then attaches the asset table by pointer and a freshly built permission table.
 * The parsers report bad text as an error string, which ends the build and is passed on unchanged.
 */
#include "shell/shell_config.hpp"

#include <charconv>

#include "domain/contracts/json_text.hpp"

namespace vellumry::shell {
namespace {

constexpr std::string_view kDevServerUrl = "http://127.0.0.1:1420/";

// Takes "0" and "10" but refuses "", "08" and signs such as "+1". A number too large for unsigned
// is refused through from_chars' error.
std::expected<unsigned, std::string> parse_part(std::string_view text) {
  unsigned value = 0;
  if (text.empty() || (text.size() > 1 && text.front() == '0')) {
    return std::unexpected("invalid version part \"" + std::string(text) + "\"");
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit without an error, so "1a" is caught only by checking
  // that the whole text was used.
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::unexpected("invalid version part \"" + std::string(text) + "\"");
  }
  return value;
}

std::expected<DevServerUrl, std::string> parse_dev_url(std::string_view text) {
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::unexpected("invalid development URL");
  DevServerUrl url;
  url.scheme = text.substr(0, scheme_end);
  auto rest = text.substr(scheme_end + 3);
  const auto path_start = rest.find('/');
  // Without a slash path_start is npos, and substr then takes all of the rest.
  const auto authority = rest.substr(0, path_start);
  url.path = path_start == std::string_view::npos ? "/" : std::string(rest.substr(path_start));
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::unexpected("invalid development URL");
  url.host = authority.substr(0, colon);
  const auto port_text = authority.substr(colon + 1);
  const auto [end, error] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), url.port);
  // An unsigned holds more than a port may, so the upper bound needs its own test; an empty port
  // already fails in from_chars.
  if (error != std::errc() || end != port_text.data() + port_text.size() || url.port > 65535) {
    return std::unexpected("invalid development URL port");
  }
  return url;
}

std::string updater_settings_json() {
  domain::contracts::JsonTextWriter writer;
  writer.begin_object().key("updater").begin_object();
  writer.key("endpoints").begin_array().string(kUpdaterEndpoint).end_array();
  writer.key("pubkey").string(kUpdaterPublicKey);
  writer.end_object().end_object();
  return std::move(writer).take();
}

}  // namespace

std::string SemanticVersion::to_string() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  const auto first = text.find('.');
  // Without a first dot the second search is skipped and npos carried over, so one test covers
  // both missing dots.
  const auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) return std::unexpected("invalid version \"" + std::string(text) + "\"");
  const auto major = parse_part(text.substr(0, first));
  const auto minor = parse_part(text.substr(first + 1, second - first - 1));
  const auto patch = parse_part(text.substr(second + 1));
  // When several parts are bad, the leftmost one is reported.
  if (!major) return std::unexpected(major.error());
  if (!minor) return std::unexpected(minor.error());
  if (!patch) return std::unexpected(patch.error());
  return SemanticVersion{*major, *minor, *patch};
}

std::expected<ShellStartupRecord, std::string> build_startup_record(const EmbeddedAssetTable& assets) {
  ShellStartupRecord record;
  ShellConfig& config = record.config;
  config.product_name = kProductName;
  const auto version = parse_semantic_version(kPackageVersion);
  if (!version) return std::unexpected(version.error());
  config.version = *version;
  config.identifier = kApplicationIdentifier;
  WindowSettings window;
  window.label = kMainWindowLabel;
  window.url = "index.html";
  window.title = kProductName;
  window.inner_size = {1180, 760};
  window.min_inner_size = {840, 560};
  config.windows.push_back(std::move(window));
  config.frontend_dist = "../dist";
  auto dev_url = parse_dev_url(kDevServerUrl);
  if (!dev_url) return std::unexpected(dev_url.error());
  config.dev_url = std::move(*dev_url);
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                         "icons/icon.icns", "icons/icon.ico"};
  config.plugin_settings_json = updater_settings_json();

  record.assets = &assets;
  // Name and version come from the same values as in the configuration above, so the two always
  // agree.
  record.package = PackageInfo{std::string(kProductName), *version,
                               std::string(kPackageDescription), std::string(kPackageName)};
  record.permissions = build_permission_table();
  return record;
}

std::string package_version_text() {
  const auto version = parse_semantic_version(kPackageVersion);
  // This function cannot report an error, so a constant that does not parse is returned as
  // written; build_startup_record fails on the same text.
  return version ? version->to_string() : std::string(kPackageVersion);
}

}  // namespace vellumry::shell
