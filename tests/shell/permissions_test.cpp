/*
 * Pins down which plugin commands the page may call and which of those the shell carries out. The
 * permission table answers the first question from the command name and the call's origin, and
 * is_implemented_plugin_command answers the second from the name alone. A command needs both, so
 * the tests compare the two sets as well as checking each.
 */
#include "shell/permissions.hpp"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

namespace vellumry::shell {
namespace {

// A local page in the window labelled "main", the origin that the grants are made for.
const CallOrigin kMainPage{true, "main"};

TEST(PermissionTableTest, GrantsExactlyTheResolvedCommands) {
  const auto table = build_permission_table();
  EXPECT_EQ(table.catalogue.size(), 14u);
  EXPECT_EQ(table.resolved_grants.size(), 99u);
  std::map<std::string, int> per_namespace;
  for (const auto& [name, grant] : table.resolved_grants) {
    ASSERT_TRUE(name.starts_with("plugin:")) << name;
    // The prefix "plugin:" is 7 characters long. In "plugin:fs|write_file" the bar is at index 9,
    // so 9 - 7 = 2 characters are taken, giving "fs".
    per_namespace[name.substr(7, name.find('|') - 7)]++;
    EXPECT_TRUE(grant.local_origin_only);
    EXPECT_EQ(grant.window_pattern, "main");
  }
  // These counts add up to the 99 grants above, so a new grant means changing both.
  const std::map<std::string, int> expected{
      {"app", 8},  {"dialog", 2}, {"event", 4}, {"fs", 4},   {"image", 5},  {"menu", 22},
      {"os", 1},   {"path", 8},   {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 28}};
  EXPECT_EQ(per_namespace, expected);
  std::set<std::string> names;
  // The set ignores catalogue order. As 14 distinct names are expected from 14 manifests, a
  // duplicate would fail too. "updater" is in the catalogue yet has no grants, which is why its
  // commands are refused below.
  for (const auto& manifest : table.catalogue) names.insert(manifest.name);
  EXPECT_EQ(names, (std::set<std::string>{"core", "core:app", "core:event", "core:image", "core:menu",
                                          "core:path", "core:resources", "core:tray", "core:webview",
                                          "core:window", "dialog", "fs", "os", "updater"}));
}

TEST(PermissionTableTest, ChecksCallsFromThePage) {
  const auto table = build_permission_table();
  struct Case {
    const char* command;
    CallOrigin origin;
    bool allowed;
  };
  // Names must match exactly: a capital letter or a trailing space is enough for refusal.
  const Case cases[] = {
      {"plugin:dialog|open", kMainPage, true},
      {"plugin:dialog|save", kMainPage, true},
      {"plugin:fs|write_text_file", kMainPage, true},
      {"plugin:fs|write_file", kMainPage, true},
      {"plugin:os|locale", kMainPage, true},
      {"plugin:event|listen", kMainPage, true},
      {"plugin:event|unlisten", kMainPage, true},
      // Message, ask and confirm boxes share this one command, which the page may not use.
      {"plugin:dialog|message", kMainPage, false},
      {"plugin:updater|check", kMainPage, false},
      {"plugin:updater|download_and_install", kMainPage, false},
      {"plugin:fs|read_file", kMainPage, false},
      {"plugin:fs|read_text_file", kMainPage, false},
      {"plugin:fs|mkdir", kMainPage, false},
      {"plugin:fs|remove", kMainPage, false},
      {"plugin:fs|rename", kMainPage, false},
      {"plugin:os|hostname", kMainPage, false},
      {"plugin:Dialog|open", kMainPage, false},
      {"plugin:dialog|open ", kMainPage, false},
      // Another window, or a page of a remote origin, gets nothing.
      {"plugin:dialog|open", CallOrigin{true, "other"}, false},
      {"plugin:os|locale", CallOrigin{false, "main"}, false},
  };
  for (const auto& c : cases) {
    // The check returns the refusal text, so an empty result means the call is allowed.
    const auto refusal = check_plugin_command(table, c.command, c.origin);
    EXPECT_EQ(!refusal.has_value(), c.allowed) << c.command;
    if (refusal) {
      // The message repeats the command as it was sent, trailing space included.
      EXPECT_EQ(*refusal, std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
}

TEST(PermissionTableTest, OnlyPluginPrefixedNamesAreShellCommands) {
  EXPECT_TRUE(is_plugin_command("plugin:fs|write_file"));
  EXPECT_FALSE(is_plugin_command("list_sessions"));
  EXPECT_FALSE(is_plugin_command("Plugin:fs|write_file"));
}

// The page may be granted more names than the shell carries out; those answer "not available",
// so a page cannot, for example, fake the update status by emitting "updater://status".
TEST(PermissionTableTest, OnlyTheCommandsTheInterfaceCallsAreCarriedOut) {
  const auto table = build_permission_table();
  const std::string interface_calls[] = {"plugin:dialog|open",      "plugin:dialog|save",
                                         "plugin:fs|write_text_file", "plugin:fs|write_file",
                                         "plugin:os|locale",        "plugin:event|listen",
                                         "plugin:event|unlisten"};
  for (const auto& command : interface_calls) EXPECT_TRUE(is_implemented_plugin_command(command)) << command;
  // Counts the grants that reach the check, so the loop cannot pass by skipping all of them.
  int granted_but_unavailable = 0;
  for (const auto& [command, grant] : table.resolved_grants) {
    if (std::ranges::find(interface_calls, command) != std::end(interface_calls)) continue;
    EXPECT_FALSE(is_implemented_plugin_command(command)) << command;
    ++granted_but_unavailable;
  }
  EXPECT_GT(granted_but_unavailable, 0);
  // Emitting an event is the case in point: granted by the table, yet not carried out.
  EXPECT_TRUE(table.resolved_grants.contains("plugin:event|emit"));
  EXPECT_FALSE(is_implemented_plugin_command("plugin:event|emit"));
  EXPECT_EQ(not_available_text("plugin:event|emit"), "plugin:event|emit is not available in this shell");
}

}  // namespace
}  // namespace vellumry::shell
