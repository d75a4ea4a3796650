// What happens when the store refuses a database that this version cannot use: native dialogs
// on a thread of their own, then the end of the process. A state database written by a newer
// version may be reset (its files deleted) and the program restarted; a state file that is not
// a database of ours may be reset too, and is then kept aside under a name of its own; every
// other case quits with status 1. The databases are never opened, changed or migrated here.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "application/repository/ui_preferences.hpp"
#include "shell/app_handle.hpp"

namespace vellumry::startup {

inline constexpr std::string_view kNewerStateDatabaseThread = "newer-state-database-alert";
inline constexpr std::string_view kCompatibilityAlertThread = "database-compatibility-alert";
inline constexpr std::string_view kDataFolderInUseThread = "data-folder-in-use-alert";
inline constexpr std::string_view kUnusableStateDatabaseThread = "unusable-state-database-alert";
// The store's code for a state file that is not a database of ours.
inline constexpr std::string_view kStateDatabaseUnrecognized = "storage.state_database_unrecognized";

enum class DatabaseHandover {
  None,                // not an incompatible database: the error ends start-up
  NewerState,          // quit, or reset the state database and restart
  CompatibilityAlert,  // report the code and quit
  UnusableState,       // quit, or keep the state file aside, start with a new one and restart
};

// Decides on the store error's code, testing in this order: the newer state database exactly,
// the state file that is not a database of ours exactly, then the suffixes "_database_created_by_newer_version", "_database_requires_migration" and
// "_database_identity_mismatch".
DatabaseHandover classify_store_error(std::string_view code);

enum class DialogLanguage { ZhCn, En };
// The language the interface would speak, chosen as the page chooses it: the stored preference
// unless it is "system" (or unknown), else the system locale's language tag, where Simplified
// Chinese ("zh", "zh-CN...", "zh-SG...", "zh-Hans...", case and "_" aside) gives Chinese and
// everything else, no locale at all included, English.
DialogLanguage dialog_language(std::optional<application::repository::LanguagePreference> stored,
                               std::optional<std::string_view> locale_tag);

// Whether the state database may be read for the stored language when the store refused it with
// `code`: not when it is another application's file (its settings, if it has any, are not ours)
// or not a database of ours at all (a FIFO there would block the read for ever).
// A state database of another version of this program is read as it lies; a language that does
// not decode there leaves the choice to the locale.
bool stored_language_readable(std::string_view code);

// The dialogs about an incompatible database, in the interface's language. The reset button
// stands on the right in both dialogs of the newer state database: on the question it is the
// second button, on the confirmation the affirmative one.
shell::MessageDialog newer_state_question_dialog(DialogLanguage language);
shell::MessageDialog newer_state_confirmation_dialog(DialogLanguage language);
shell::MessageDialog reset_failed_dialog(DialogLanguage language);
shell::MessageDialog compatibility_alert_dialog(std::string_view code, DialogLanguage language);
// The state file is not a database of ours; a reset keeps it as `kept_name` in the data folder.
shell::MessageDialog unusable_state_question_dialog(DialogLanguage language, std::string_view kept_name);
shell::MessageDialog unusable_state_confirmation_dialog(DialogLanguage language, std::string_view kept_name);

// Another instance holds the data folder.
shell::MessageDialog data_folder_in_use_dialog(DialogLanguage language);

// Deletes one file; a file that does not exist counts as deleted.
std::expected<void, std::error_code> remove_optional_file(const std::filesystem::path& path);
using FileRemover = std::function<std::expected<void, std::error_code>(const std::filesystem::path&)>;

// Asks, then quits with status 1 or deletes the state database with its "-wal" and "-shm"
// files and restarts; a failed deletion shows the reset-failed dialog and quits with status 1.
// `before_restart` runs just before the restart (the new process must find the data folder
// unlocked).
void handle_newer_state_database(shell::AppHandle& app, const std::filesystem::path& state_path,
                                 DialogLanguage language, const FileRemover& remove = remove_optional_file,
                                 const std::function<void()>& before_restart = {});

// Moves the state file (whatever it is: a link, a directory or a FIFO is moved, never followed or
// opened) and its "-wal" and "-journal" files to `kept` and its "-wal" and "-journal" names,
// never over another file; removes its "-shm" file, which holds nothing of its own. Stops at
// the first failure, with what was moved moved back; a file that does not exist is no failure.
std::expected<void, std::error_code> set_state_database_aside(const std::filesystem::path& state_path,
                                                              const std::filesystem::path& kept);
using StateSetAside =
    std::function<std::expected<void, std::error_code>(const std::filesystem::path&, const std::filesystem::path&)>;

// Asks, then quits with status 1, or keeps the state file aside (beside it, under a name with
// "replaced" and the time) and restarts, so that the new process makes a new state database; a
// failure shows the reset-failed dialog and quits with status 1. Nothing is ever deleted.
void handle_unusable_state_database(shell::AppHandle& app, const std::filesystem::path& state_path,
                                    DialogLanguage language, const StateSetAside& set_aside = set_state_database_aside,
                                    const std::function<void()>& before_restart = {});

// Shows the compatibility alert with `code`, then quits with status 1. No file is touched.
void show_compatibility_alert(shell::AppHandle& app, std::string_view code, DialogLanguage language);

// Tells that another instance uses the data folder, then quits with status 1.
void show_data_folder_in_use_alert(shell::AppHandle& app, DialogLanguage language);

}  // namespace vellumry::startup
