// DesktopShell: our own layer over GTK 3 and WebKitGTK. It creates the window "main" from the
// configuration, serves the embedded assets on the "vellumry" scheme, carries commands from the
// page to the command handler and answers back, pushes events to the page, checks shell and
// plug-in commands against the permission table, and runs the plug-ins (dialogs, file writes,
// OS facts and locale). Everything GTK or WebKit stays behind this header.
//
// Page contract: the marker flag globalThis.__VELLUMRY_SHELL__, the command bridge
// globalThis.__VELLUMRY_BRIDGE__ in the top frame only (postMessage({command, args}) answered
// with the JSON text {"ok":value} or {"error":failure}), and events delivered to globalThis.__VELLUMRY_EVENT__(delivery) with the
// JSON text {"event","id","payload"}.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/contracts/error.hpp"
#include "domain/contracts/held_folder.hpp"
#include "shell/app_handle.hpp"
#include "shell/shell_config.hpp"

namespace vellumry::shell {

inline constexpr std::string_view kAssetScheme = "vellumry";
inline constexpr std::string_view kAppOrigin = "vellumry://localhost";

// Answers one call exactly once, from any thread: `resolved` with the success value's JSON
// text, otherwise with the failure value's JSON text.
using CommandResponder = std::function<void(bool resolved, std::string json)>;
// The program's commands. False, with the responder unused, for a name it does not know.
using CommandHandler =
    std::function<bool(std::string_view name, std::string args_json, CommandResponder respond)>;
// Runs once on the main thread after the window exists and before the page loads.
using SetupHook = std::function<std::expected<void, std::string>()>;

struct ShellOptions {
  // Ends the process with status 0 after the page's first successful program command, or with
  // status 1 when none succeeds within `smoke_timeout_seconds`.
  bool smoke_test = false;
  unsigned smoke_timeout_seconds = 25;
  // Lets WebKit's WebDriver (WebKitWebDriver) drive the window: end-to-end tests only.
  bool automation = false;
};

class DesktopShell {
 public:
  // Initialises GTK; fails when there is no display.
  static std::expected<std::unique_ptr<DesktopShell>, std::string> create(ShellStartupRecord record,
                                                                         ShellOptions options);
  ~DesktopShell();
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

  void set_setup_hook(SetupHook hook);
  void set_command_handler(CommandHandler handler);

  // Valid for the whole process; safe to use from any thread.
  std::shared_ptr<AppHandle> app_handle() const;
  // Writes `bytes` at `path` under the file-system plug-in's rule (a path picked in a dialog
  // during this run) and with its failure texts; safe from any thread.
  std::expected<void, std::string> write_chosen_file(const std::filesystem::path& path,
                                                     std::span<const std::uint8_t> bytes) const;
  // The folder a batch export named `folder` writes into: the one held since it was picked in the
  // folder dialog during this run, outside the protected folders; the error is the one the page
  // shows. Safe from any thread.
  std::expected<domain::contracts::HeldFolder, domain::contracts::StructuredError> admit_output_folder(
      const std::filesystem::path& folder) const;
  // Whether a held output folder lies outside the protected folders now. Safe from any thread.
  std::expected<void, domain::contracts::StructuredError> check_output_folder(
      const domain::contracts::HeldFolder& folder) const;
  // Folders nothing the page asks for may write into (the program's data folder, the agents'
  // folders), added once they are known; safe from any thread.
  void protect_folders(std::span<const std::filesystem::path> folders);
  // Main thread only (the set-up hook): hides the window with `label` if it exists.
  void hide_window(std::string_view label);

  // Creates the window, runs the set-up hook, loads the page and runs the loop until the
  // application ends. Returns the exit status; a failed set-up hook is reported on standard
  // error and answers 101.
  int run();
  // After run(): whether the loop ended because the application asked to be restarted. The
  // shell does not restart anything itself: the program closes its store and execs.
  bool restart_requested() const;

  struct State;

 private:
  explicit DesktopShell(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace vellumry::shell
