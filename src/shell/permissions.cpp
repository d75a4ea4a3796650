/*
 * Builds the permission table and decides from it whether a plug-in command may be called.
 * build_permission_table fills two separate parts: the catalogue, which lists each namespace's
 * permissions, and the resolved grants, keyed by full command name. check_plugin_command consults
 * the grants alone, so a catalogue entry by itself admits nothing. kCoreDefaults feeds both parts,
 * so a command added there is listed and granted at once. Whether the shell carries a command out
 * is a third, independent list in is_implemented_plugin_command.
 */
#include "shell/permissions.hpp"

#include <algorithm>
#include <initializer_list>

#include "shell/shell_config.hpp"

namespace vellumry::shell {
namespace {

// One row of kCoreDefaults. The views point at string literals, so they stay valid for the whole
// run.
struct NamespaceDefaults {
  std::string_view name;  // after "core:"
  std::vector<std::string_view> commands;
};

// The default sets of the shell's own namespaces: what the page may query or drive of the app,
// events, images, menus, paths, resources, the tray, the web view and the window.
const NamespaceDefaults kCoreDefaults[] = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
      "supports_multiple_windows", "version", "shell_version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
      "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
      "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
      "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
      "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
      "set_title", "set_tooltip", "set_visible"}},
    {"webview",
     {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"activity_name", "available_monitors", "current_monitor", "cursor_position",
      "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
      "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
      "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
      "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
      "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
};

// Permission entries own their strings, so the views are copied here.
std::vector<std::string> to_strings(const std::vector<std::string_view>& items) {
  return {items.begin(), items.end()};
}

// allow-<command> and deny-<command> for each command of a plug-in namespace.
PermissionManifest plugin_manifest(std::string name, std::initializer_list<std::string_view> commands) {
  PermissionManifest manifest{std::move(name), {}};
  for (const auto command : commands) {
    // For example "save" yields "allow-save" and "deny-save", both naming the command "save". The
    // command is spelled as given, underscores included.
    manifest.permissions.push_back({"allow-" + std::string(command), {std::string(command)}});
    manifest.permissions.push_back({"deny-" + std::string(command), {std::string(command)}});
  }
  return manifest;
}

// Lists "core" first, then one manifest for each of the nine rows of kCoreDefaults, then dialog,
// fs, os and updater: 1 + 9 + 4 = 14 manifests.
std::vector<PermissionManifest> build_catalogue() {
  std::vector<PermissionManifest> catalogue;
  // Created with its one "default" permission already in place, which the front() call in the loop
  // below relies on.
  PermissionManifest core{"core", {{"default", {}}}};
  for (const auto& defaults : kCoreDefaults) {
    // These entries name other permission sets, not commands: the row "app" adds
    // "core:app:default".
    core.permissions.front().commands.push_back("core:" + std::string(defaults.name) + ":default");
  }
  catalogue.push_back(std::move(core));
  for (const auto& defaults : kCoreDefaults) {
    // The "default" set with all the row's commands comes first, followed by an allow and a deny
    // entry for each single command.
    PermissionManifest manifest{"core:" + std::string(defaults.name),
                                {{"default", to_strings(defaults.commands)}}};
    for (const auto command : defaults.commands) {
      manifest.permissions.push_back({"allow-" + std::string(command), {std::string(command)}});
      manifest.permissions.push_back({"deny-" + std::string(command), {std::string(command)}});
    }
    catalogue.push_back(std::move(manifest));
  }
  catalogue.push_back(plugin_manifest("dialog", {"ask", "confirm", "message", "open", "save"}));
  // The file-system manifest groups its handle commands under the write permission.
  PermissionManifest fs = plugin_manifest(
      "fs", {"copy_file", "create", "exists", "mkdir", "read_dir", "read_file", "read_text_file",
             "remove", "rename", "stat", "truncate", "write_text_file"});
  // One permission admits three commands here, which plugin_manifest cannot express. The
  // hyphenated identifiers differ from the generated ones, such as "allow-write_text_file", so
  // both spellings stand in the manifest.
  fs.permissions.push_back({"allow-write-file", {"write_file", "open", "write"}});
  fs.permissions.push_back({"allow-write-text-file", {"write_text_file"}});
  catalogue.push_back(std::move(fs));
  catalogue.push_back(plugin_manifest(
      "os", {"arch", "exe_extension", "family", "hostname", "locale", "os_type", "platform", "version"}));
  catalogue.push_back(plugin_manifest("updater", {"check", "download", "download_and_install", "install"}));
  return catalogue;
}

}  // namespace

// The plug-in grants are written out by hand, not derived from the catalogue: a command added to a
// plug-in's manifest stays refused until it is granted here too.
PermissionTable build_permission_table() {
  PermissionTable table{build_catalogue(), {}};
  // Builds keys such as "plugin:window|title"; the "core:" prefix of the catalogue is not part of
  // them. Granting the same name twice keeps the first grant.
  const auto grant = [&table](std::string_view ns, std::string_view command) {
    table.resolved_grants.emplace("plugin:" + std::string(ns) + "|" + std::string(command),
                                  CommandGrant{true, std::string(kMainWindowLabel)});
  };
  for (const auto& defaults : kCoreDefaults) {
    for (const auto command : defaults.commands) grant(defaults.name, command);
  }
  grant("dialog", "open");
  grant("dialog", "save");
  // The other fs commands of the catalogue, such as "remove", get no grant and are refused, as are
  // all the updater's commands.
  for (const auto command : {"write_file", "open", "write", "write_text_file"}) grant("fs", command);
  grant("os", "locale");
  return table;
}

// Looks at the prefix alone; a name without a "|" after it also counts, and then finds no grant.
bool is_plugin_command(std::string_view command) { return command.starts_with("plugin:"); }

std::optional<std::string> check_plugin_command(const PermissionTable& table,
                                                std::string_view command, const CallOrigin& origin) {
  // The map's default ordering compares std::string keys, so the view is turned into one for the
  // search.
  const auto found = table.resolved_grants.find(std::string(command));
  // All three conditions must hold, and the refusal does not tell which one failed. The window
  // pattern is compared for equality, with no wildcards: "plugin:os|locale" called by the
  // program's own page in "main" passes, while the same call from a window of another label is
  // refused.
  if (found != table.resolved_grants.end() &&
      (origin.local_origin || !found->second.local_origin_only) &&
      found->second.window_pattern == origin.window_label) {
    return std::nullopt;
  }
  return "Command " + std::string(command) + " not allowed by ACL";
}

// Being granted does not put a name on this list: "plugin:event|emit" is granted through
// kCoreDefaults yet answers false here.
bool is_implemented_plugin_command(std::string_view command) {
  static constexpr std::string_view kImplemented[] = {
      "plugin:dialog|open",      "plugin:dialog|save",   "plugin:fs|write_text_file", "plugin:fs|write_file",
      "plugin:os|locale",        "plugin:event|listen",  "plugin:event|unlisten",
  };
  return std::ranges::find(kImplemented, command) != std::end(kImplemented);
}

std::string not_available_text(std::string_view command) {
  return std::string(command) + " is not available in this shell";
}

}  // namespace vellumry::shell
