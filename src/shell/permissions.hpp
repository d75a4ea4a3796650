// The window permission table: which shell and plug-in commands ("plugin:<namespace>|<command>")
// the page may call. The program's own commands carry no entries and are never checked here.
// The table is fixed at build time: one capability for the window "main", pages of the
// program's own origin only, no scopes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumry::shell {

// One permission of a namespace's manifest and the commands it admits.
struct PermissionEntry {
  std::string identifier;  // "allow-save", "default", ...
  std::vector<std::string> commands;
};

struct PermissionManifest {
  std::string name;  // "core:window", "dialog", ...
  std::vector<PermissionEntry> permissions;
};

// The grant of one command: the origin it may be called from and the window label pattern.
struct CommandGrant {
  bool local_origin_only = true;
  std::string window_pattern;
};

struct PermissionTable {
  std::vector<PermissionManifest> catalogue;          // 14 manifests
  std::map<std::string, CommandGrant> resolved_grants;  // "plugin:ns|command" -> grant
};

// Where a call comes from: whether the calling page has the program's own origin, and the
// label of its window.
struct CallOrigin {
  bool local_origin = false;
  std::string_view window_label;
};

PermissionTable build_permission_table();

// True for names that address the shell or a plug-in ("plugin:" prefix).
bool is_plugin_command(std::string_view command);

// The plug-in commands the shell carries out: exactly those the interface calls. A granted
// name outside this list answers not_available_text; no page may, for example, emit events.
bool is_implemented_plugin_command(std::string_view command);
std::string not_available_text(std::string_view command);  // "<name> is not available in this shell"

// None when the call is allowed, else the refusal text "Command <name> not allowed by ACL".
std::optional<std::string> check_plugin_command(const PermissionTable& table,
                                                std::string_view command, const CallOrigin& origin);

}  // namespace vellumry::shell
