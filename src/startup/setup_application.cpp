#include "startup/setup_application.hpp"
#include "startup/start_failure.hpp"
#include "startup/store_check.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "application/core_application.hpp"
#include "application/scanning/scan_authorization.hpp"
#include "application/scanning/source_scanning.hpp"
#include "infrastructure/sqlite/database/database.hpp"
#include "infrastructure/sqlite/database/folder_lock.hpp"
#include "infrastructure/sqlite/database/recovery.hpp"
#include "infrastructure/sqlite/repository/repository.hpp"
#include "infrastructure/sqlite/repository/stored_language.hpp"
#include "infrastructure/updater/startup_check.hpp"
#include "shell/os_info.hpp"
#include "shell/path_resolver.hpp"
#include "shell/private_folder.hpp"
#include "shell/shell_config.hpp"

namespace vellumry::startup {
namespace {

namespace fs = std::filesystem;
using application::CoreApplication;
using application::desktop_session::DesktopSessionService;
using infrastructure::updater::UpdaterService;

// The OS keeps 15 bytes of a thread name; our code keeps the whole one.
void name_current_thread(std::string_view name) {
  const std::string truncated(name.substr(0, 15));
  pthread_setname_np(pthread_self(), truncated.c_str());
}

// The folder holds every conversation's text: only the user may enter it, also when an earlier
// version created it open to others.
std::expected<void, std::string> create_data_dir(const fs::path& dir) {
  if (auto made = shell::create_private_folders(dir); !made) return made;
  std::error_code error;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, error);
  if (error) return std::unexpected(error.message());
  return {};
}

// The language of a start-up dialog: the stored preference when `read` says how the state
// database may be read (none: it may not), else the locale. Called on the dialog's own thread:
// the read may wait for another instance's write.
DialogLanguage startup_dialog_language(const shell::EnvironmentLookup& environment, const fs::path& state_path,
                                       std::optional<infrastructure::sqlite::StoredLanguageRead> read) {
  const auto stored = read ? infrastructure::sqlite::read_stored_language(state_path, *read) : std::nullopt;
  const auto locale = shell::system_locale(environment);
  return dialog_language(stored, locale ? std::optional<std::string_view>(*locale) : std::nullopt);
}

}  // namespace

std::expected<void, std::string> start_named_thread(std::string_view name, std::function<void()> body) {
  try {
    std::thread([name = std::string(name), body = std::move(body)] {
      name_current_thread(name);
      try {
        body();
      } catch (...) {
        // Nothing may escape a thread; the body ends the process itself where it can.
      }
    }).detach();
  } catch (const std::system_error& failure) {
    return std::unexpected(std::string(failure.what()));
  }
  return {};
}

namespace {

// The whole set-up; `stored_language` is set when a failure could still read the language the
// user chose.
std::expected<void, std::string> set_up(SetupHost& host, const SetupDependencies& dependencies,
                                        std::optional<DialogLanguage>& stored_language) {
  const auto environment = dependencies.environment ? dependencies.environment : shell::process_environment;
  const auto start_thread = dependencies.start_thread ? dependencies.start_thread : start_named_thread;

  auto data_dir = host.app_data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  if (auto created = create_data_dir(*data_dir); !created) return created;

  // One instance per data folder, taken before any database is opened and held until the
  // process ends or restarts (the shared state keeps it).
  auto lock = infrastructure::sqlite::DataFolderLock::acquire(*data_dir);
  if (!lock) {
    if (lock.error().code != "storage.data_folder_in_use") return std::unexpected(lock.error().to_string());
    host.hide_window(shell::kMainWindowLabel);
    return start_thread(kDataFolderInUseThread, [app = host.app_handle(), environment,
                                                 state_path = *data_dir / kStateDatabaseFile] {
      try {
        // The other instance's store says which language the user reads.
        show_data_folder_in_use_alert(*app, startup_dialog_language(environment, state_path,
                                                                    infrastructure::sqlite::StoredLanguageRead::Shared));
      } catch (...) {
        app->exit(1);
      }
    });
  }
  auto held_lock = std::make_shared<infrastructure::sqlite::DataFolderLock>(std::move(*lock));

  const fs::path state_path = *data_dir / kStateDatabaseFile;
  auto database = infrastructure::sqlite::SqliteDatabase::open(
      state_path, *data_dir / kIndexDatabaseFile,
      {.page_size_seams = dependencies.page_size_seams,
       .program_version = shell::package_version_text(),
       .file_seams = dependencies.database_file_seams,
       .step_begins = dependencies.opening_steps});
  if (!database) {
    const std::string code = database.error().code;
    // The data-folder lock is held, so no instance of this program writes the refused files.
    const auto language_read = stored_language_readable(code)
                                   ? std::optional(infrastructure::sqlite::StoredLanguageRead::AtRest)
                                   : std::nullopt;
    switch (classify_store_error(code)) {
      case DatabaseHandover::NewerState: {
        host.hide_window(shell::kMainWindowLabel);
        auto remove = dependencies.remove_file ? dependencies.remove_file : FileRemover(remove_optional_file);
        return start_thread(kNewerStateDatabaseThread, [app = host.app_handle(), state_path, remove, held_lock,
                                                        environment, language_read]() mutable {
          // The window stays hidden: a handling that failed must still end the process.
          try {
            const auto language = startup_dialog_language(environment, state_path, language_read);
            handle_newer_state_database(*app, state_path, language, remove, [&held_lock] { held_lock.reset(); });
          } catch (...) {
            app->exit(1);
          }
        });
      }
      case DatabaseHandover::UnusableState: {
        host.hide_window(shell::kMainWindowLabel);
        auto set_aside = dependencies.set_state_aside ? dependencies.set_state_aside
                                                      : StateSetAside(set_state_database_aside);
        return start_thread(kUnusableStateDatabaseThread, [app = host.app_handle(), state_path, set_aside,
                                                           held_lock, environment]() mutable {
          try {
            const auto language = startup_dialog_language(environment, state_path, std::nullopt);
            handle_unusable_state_database(*app, state_path, language, set_aside,
                                           [&held_lock] { held_lock.reset(); });
          } catch (...) {
            app->exit(1);
          }
        });
      }
      case DatabaseHandover::CompatibilityAlert:
        host.hide_window(shell::kMainWindowLabel);
        return start_thread(kCompatibilityAlertThread,
                            [app = host.app_handle(), code, held_lock, environment, state_path, language_read] {
                              try {
                                show_compatibility_alert(
                                    *app, code, startup_dialog_language(environment, state_path, language_read));
                              } catch (...) {
                                app->exit(1);
                              }
                            });
      case DatabaseHandover::None:
        // Read while this process still holds the data folder.
        stored_language = startup_dialog_language(environment, state_path, language_read);
        return std::unexpected(database.error().to_string());
    }
  }
  const bool index_rebuilt =
      (*database)->index_status() == infrastructure::sqlite::IndexDatabaseStatus::Rebuilt;
  const OpenStore store{*database, held_lock};
  auto repository = std::make_shared<infrastructure::sqlite::SqliteRepository>(std::move(*database));

  // Codex first, then AntiGravity, then Claude Code: the home directory is needed before
  // CLAUDE_CONFIG_DIR is looked at.
  auto home = host.home_dir();
  if (!home) return std::unexpected(home.error());
  const auto claude_config_dir = environment("CLAUDE_CONFIG_DIR");
  auto roots = application::LocalSourceRoots::under_home(
      *home, claude_config_dir ? std::optional<std::string_view>(*claude_config_dir) : std::nullopt);

  // A run whose end a full disk kept out of the store gets that end now, before the rest of
  // the unfinished runs are closed as interrupted.
  const application::RunFailureNotes failure_notes(*data_dir);
  failure_notes.apply(*repository);
  CoreApplication core(repository, repository, repository, repository, repository, std::move(roots));
  core.task_manager()->set_failure_notes(failure_notes);
  const application::ScanAuthorization authorization{*data_dir / application::kScanAuthorizationFileName};
  (void)authorization.make_private();  // what is left readable only exposes that a scan once ran
  core.set_scan_authorization(authorization);
  core.set_index_rebuilt(index_rebuilt);
  // An index found damaged later is set aside and made anew too: the start-up scan says so.
  store.database->on_index_replaced(core.index_rebuilt_marker());
  start_store_check(store.database, core.store_notices(), start_thread);
  if (const auto& replaced = store.database->replaced_index_kept_as()) {
    core.store_notices()->post(infrastructure::sqlite::index_replaced(*replaced));
  }

  const DesktopSessionService desktop_session =
      dependencies.desktop_session ? dependencies.desktop_session() : DesktopSessionService::system();
  host.state().manage(desktop_session);
  // The keyring may take as long as the bus's time-out to answer: the window does not wait.
  if (auto started = start_thread(kKeyringConnectThread, [desktop_session] { desktop_session.connect_keyring(); });
      !started) {
    return started;
  }

  UpdaterService updater([probe = core]() mutable { return probe.has_active_long_running_tasks(); },
                         shell::package_version_text());

  const bool started =
      dependencies.start_update_check
          ? dependencies.start_update_check(updater, host.app_handle())
          : infrastructure::updater::start_startup_check_thread(updater, host.app_handle());
  if (!started) return std::unexpected(std::string("failed to start the thread updater-startup-check"));

  host.state().manage(std::move(core));
  host.state().manage(std::move(updater));
  host.state().manage(store);
  return {};
}

}  // namespace

std::expected<void, std::string> setup_application(SetupHost& host, const SetupDependencies& dependencies) {
  std::optional<DialogLanguage> stored_language;
  auto done = set_up(host, dependencies, stored_language);
  if (!done) {
    // The shell ends the start with the same line on standard error; a user who started the
    // program from a launcher sees this dialog alone.
    host.hide_window(shell::kMainWindowLabel);
    const auto environment = dependencies.environment ? dependencies.environment : shell::process_environment;
    const auto language = stored_language.value_or(startup_dialog_language(environment, {}, std::nullopt));
    try {
      (void)host.app_handle()->show_message_dialog(start_failure_dialog(language, done.error()));
    } catch (...) {
      // A dialog that cannot be shown leaves the line and the status.
    }
  }
  return done;
}

}  // namespace vellumry::startup
