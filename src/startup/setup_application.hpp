// The set-up hook: runs once on the main thread when the shell's loop is ready and the window
// "main" exists. It creates the application data directory, opens the store, resolves the source
// roots, builds the services and registers them as shared state, and starts the delayed update
// check; the open store itself (databases and data-folder lock) is registered as `OpenStore`,
// which a restart closes. When the store refuses a database as incompatible it hands over to the
// dialogs instead, on a thread of their own, and registers nothing.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "application/desktop_session/desktop_session_service.hpp"
#include "commands/shared_state.hpp"
#include "infrastructure/sqlite/database/file.hpp"
#include "infrastructure/sqlite/database/opening_step.hpp"
#include "infrastructure/sqlite/database/page_size.hpp"
#include "infrastructure/updater/updater_service.hpp"
#include "shell/app_handle.hpp"
#include "startup/incompatible_databases.hpp"
#include "startup/restart.hpp"

namespace vellumry::startup {

inline constexpr std::string_view kStateDatabaseFile = "state.sqlite3";
inline constexpr std::string_view kIndexDatabaseFile = "index.sqlite3";
// Connects the sign-in service to the keyring after the window is up.
inline constexpr std::string_view kKeyringConnectThread = "keyring-connect";

// What the hook needs of the application under set-up.
class SetupHost {
 public:
  virtual ~SetupHost() = default;
  // The path resolver's directories; the error is its text ("unknown path").
  virtual std::expected<std::filesystem::path, std::string> app_data_dir() = 0;
  virtual std::expected<std::filesystem::path, std::string> home_dir() = 0;
  // Hides the window with `label` when it exists; a failure is ignored.
  virtual void hide_window(std::string_view label) = 0;
  virtual commands::SharedState& state() = 0;
  virtual std::shared_ptr<shell::AppHandle> app_handle() = 0;
};

// Starts a detached thread named `name`; the error is the operating system's text.
using NamedThreadStarter =
    std::function<std::expected<void, std::string>(std::string_view name, std::function<void()> body)>;
std::expected<void, std::string> start_named_thread(std::string_view name, std::function<void()> body);

// The parts production takes from the system; tests replace them.
struct SetupDependencies {
  std::function<std::optional<std::string>(std::string_view)> environment;  // empty: the process's
  std::function<application::desktop_session::DesktopSessionService()> desktop_session;  // empty: system()
  // Starts "updater-startup-check"; false when no thread could be started.
  std::function<bool(infrastructure::updater::UpdaterService, std::shared_ptr<shell::AppHandle>)>
      start_update_check;  // empty: the updater's own thread
  NamedThreadStarter start_thread;  // empty: start_named_thread
  FileRemover remove_file;          // empty: remove_optional_file
  StateSetAside set_state_aside;    // empty: set_state_database_aside
  infrastructure::sqlite::DatabaseFileSeams database_file_seams;  // empty: the system's calls
  infrastructure::sqlite::IndexPageSizeSeams page_size_seams;     // empty: the system's calls
  infrastructure::sqlite::OpeningStepObserver opening_steps;      // empty: nobody is told
};

// Success, or the error text the shell reports before it ends start-up.
std::expected<void, std::string> setup_application(SetupHost& host, const SetupDependencies& dependencies = {});

}  // namespace vellumry::startup
