// The shell configuration compiled into the program: identity, the one window, the updater
// plug-in's settings and the package details. Nothing here is read at run time; the start-up
// record bundles it with the asset table and the permission table for the shell.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/updater/updater_settings.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/permissions.hpp"

namespace vellumry::shell {

inline constexpr std::string_view kProductName = "Vellumry";
inline constexpr std::string_view kPackageVersion = "0.8.0";
inline constexpr std::string_view kApplicationIdentifier = "com.vellumry.desktop";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kPackageName = "vellumry";
inline constexpr std::string_view kPackageDescription =
    "A local-first desktop manager for the session histories of AI coding agents.";
// The update plug-in's endpoint on the maker's gateway, and the public half of the key pair that
// signs update packages.
inline constexpr std::string_view kUpdaterEndpoint = infrastructure::updater::kUpdatePluginEndpoint;
inline constexpr std::string_view kUpdaterPublicKey = infrastructure::updater::kUpdatePublicKey;

struct SemanticVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;

  // "major.minor.patch", the text the updater reports and compares.
  std::string to_string() const;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// Plain "major.minor.patch" with decimal parts and no leading zeros; anything else refused.
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

struct LogicalSize {
  double width = 0;
  double height = 0;
};

struct WindowSettings {
  std::string label;
  std::string url;  // the embedded page the window opens
  std::string title;
  LogicalSize inner_size;
  LogicalSize min_inner_size;
  // The shell's defaults that the program keeps.
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorated = true;
  bool visible = true;
  bool focused = true;
  bool centered = false;
  bool maximized = false;
  bool fullscreen = false;
};

struct DevServerUrl {
  std::string scheme;
  std::string host;
  unsigned port = 0;
  std::string path;
};

struct ShellConfig {
  std::string product_name;
  SemanticVersion version;
  std::string identifier;
  std::vector<WindowSettings> windows;  // exactly one
  std::string frontend_dist;
  DevServerUrl dev_url;
  // No policy is configured for the window itself; the asset scheme sends its own header.
  std::optional<std::string> security_csp;
  std::vector<std::string> bundle_icons;
  // {"updater":{"endpoints":[...],"pubkey":"..."}}, compact JSON, keys in that order.
  std::string plugin_settings_json;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string description;
  std::string crate_name;
};

// The one value handed to the shell at start.
struct ShellStartupRecord {
  ShellConfig config;
  const EmbeddedAssetTable* assets = nullptr;
  PackageInfo package;
  PermissionTable permissions;
};

// Builds the record around `assets` (which must outlive it). Fails only when one of the
// compiled-in texts does not parse.
std::expected<ShellStartupRecord, std::string> build_startup_record(const EmbeddedAssetTable& assets);

// The version text the updater reports: "0.8.0".
std::string package_version_text();

}  // namespace vellumry::shell
