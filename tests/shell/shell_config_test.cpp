/*
 * Checks the configuration compiled into the shell, the startup record built around it, and the
 * parser for version numbers. The expected values are written out here, so a release or a changed
 * window setting has to be repeated in this test.
 */
#include "shell/shell_config.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vellumry::shell {
namespace {

TEST(ShellConfigTest, StartupRecordCarriesTheCompiledInConfiguration) {
  // The record keeps the address of this table, as the pointer comparison below shows, so the
  // table must outlive it.
  const EmbeddedAssetTable assets{};
  const auto record = build_startup_record(assets);
  ASSERT_TRUE(record.has_value()) << record.error();
  const ShellConfig& config = record->config;
  EXPECT_EQ(config.product_name, "Vellumry");
  EXPECT_EQ(config.version.to_string(), "0.8.0");
  EXPECT_EQ(config.identifier, "com.vellumry.desktop");
  ASSERT_EQ(config.windows.size(), 1u);
  const WindowSettings& window = config.windows.front();
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.title, "Vellumry");
  EXPECT_EQ(window.url, "index.html");
  EXPECT_EQ(window.inner_size.width, 1180);
  EXPECT_EQ(window.inner_size.height, 760);
  EXPECT_EQ(window.min_inner_size.width, 840);
  EXPECT_EQ(window.min_inner_size.height, 560);
  EXPECT_TRUE(window.resizable && window.maximizable && window.visible && window.decorated);
  // Joined with "or", so a single flag that is set fails the check.
  EXPECT_FALSE(window.centered || window.maximized || window.fullscreen);
  EXPECT_EQ(config.dev_url.host, "127.0.0.1");
  EXPECT_EQ(config.dev_url.port, 1420u);
  EXPECT_EQ(config.dev_url.path, "/");
  EXPECT_FALSE(config.security_csp.has_value());
  EXPECT_EQ(config.bundle_icons.size(), 5u);
  EXPECT_EQ(record->assets, &assets);
  EXPECT_EQ(record->package.name, "Vellumry");
  EXPECT_EQ(record->package.crate_name, "vellumry");
  // The same total that the permission table's own test expects; the two must change together.
  EXPECT_EQ(record->permissions.resolved_grants.size(), 99u);
  EXPECT_EQ(package_version_text(), "0.8.0");
}

TEST(ShellConfigTest, UpdaterSettingsHoldOneEndpointAndAMinisignKey) {
  const auto record = build_startup_record(EmbeddedAssetTable{});
  ASSERT_TRUE(record.has_value());
  // Ordered JSON keeps keys as written, so begin() is the first key of the text and not the first
  // by alphabet.
  const auto settings = nlohmann::ordered_json::parse(record->config.plugin_settings_json);
  ASSERT_EQ(settings.size(), 1u);
  const auto& updater = settings.at("updater");
  ASSERT_EQ(updater.size(), 2u);
  EXPECT_EQ(updater.begin().key(), "endpoints");
  ASSERT_EQ(updater.at("endpoints").size(), 1u);
  const std::string endpoint = updater.at("endpoints")[0];
  EXPECT_TRUE(endpoint.starts_with("https://"));
  // The double-braced placeholders are still unfilled in the configuration.
  EXPECT_TRUE(endpoint.ends_with("/api/v1/desktop/updates/{{target}}/{{arch}}/{{current_version}}"));
  const std::string key = updater.at("pubkey");
  EXPECT_EQ(key.size(), 152u);
}

TEST(ShellConfigTest, SemanticVersionParsing) {
  EXPECT_EQ(parse_semantic_version("0.8.0"), (SemanticVersion{0, 8, 0}));
  EXPECT_EQ(parse_semantic_version("12.0.31"), (SemanticVersion{12, 0, 31}));
  // In turn: empty, too few parts, too many, a leading zero, an empty part, a letter, a sign and a
  // pre-release suffix. A lone 0 is fine, as in "0.8.0".
  for (const char* bad : {"", "0.8", "0.8.0.1", "01.2.3", "1..3", "1.2.x", "-1.2.3", "1.2.3-beta"}) {
    EXPECT_FALSE(parse_semantic_version(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace vellumry::shell
