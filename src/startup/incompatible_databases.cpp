/*
 * Turns a failure to open the local databases, or a data folder already in use, into dialogs in
 * Chinese or English and then an exit or a restart. An error code is sorted into a kind of
 * handover, and the dialog language comes from a stored preference or the locale. The two state
 * handlers share one shape: a question, a confirmation, the file work, an optional callback, then
 * the restart. A refusal at either dialog exits with code 1 before any file is touched, and failed
 * file work shows an error and exits the same way. The two alerts offer no choice and exit.
 */
#include "startup/incompatible_databases.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "infrastructure/sqlite/database/recovery.hpp"
#include "infrastructure/sqlite/database/side_files.hpp"

namespace vellumry::startup {

DatabaseHandover classify_store_error(std::string_view code) {
  // Must come before the suffix tests: this code also ends with
  // "_database_created_by_newer_version" and would otherwise end in the alert, which offers no
  // reset.
  if (code == "storage.state_database_created_by_newer_version") return DatabaseHandover::NewerState;
  if (code == kStateDatabaseUnrecognized) return DatabaseHandover::UnusableState;
  // Matching by suffix covers every store whose code follows the pattern. The state database gets
  // here too for the remaining cases: "storage.state_database_requires_migration" gives
  // CompatibilityAlert, not a reset.
  if (code.ends_with("_database_created_by_newer_version") || code.ends_with("_database_requires_migration") ||
      code.ends_with("_database_identity_mismatch")) {
    return DatabaseHandover::CompatibilityAlert;
  }
  // Any other code, an empty one included, is not a compatibility matter and is left to the
  // caller.
  return DatabaseHandover::None;
}

// Tells from the error code whether the language preference may still be read from the state
// database. A newer version's state passes, so "storage.state_database_created_by_newer_version"
// gives true, while "storage.state_database_identity_mismatch" gives false. An identity mismatch
// of another store also gives true, because the prefix test confines the refusal to the state
// database.
bool stored_language_readable(std::string_view code) {
  return code != kStateDatabaseUnrecognized &&
         !(code.starts_with("storage.state_") && code.ends_with("_identity_mismatch"));
}

// The affirmative button quits and the second one resets, so a true answer from
// show_message_dialog means "do not reset". handle_newer_state_database relies on this; swapping
// the labels here without changing it would turn a quit into a step towards deletion.
shell::MessageDialog newer_state_question_dialog(DialogLanguage language) {
  // The reset goes on to the confirmation, whose reset button is its affirmative one, on the
  // right: here it stands on the right too.
  if (language == DialogLanguage::En) {
    return {"Local state cannot be opened safely",
            "The local state was created by a newer version, which this version cannot open safely.\n\n"
            "Resetting clears settings and favourites; the original session files of Codex, Claude Code and "
            "Antigravity are not deleted. The scan authorisation is kept, and local sessions are updated "
            "automatically after the start.",
            shell::MessageDialogKind::Warning,
            shell::MessageDialogButtons{"Quit and use the newer version", "Reset local state and continue",
                                        shell::DefaultButton::Affirmative,
                                        shell::ButtonOrder::AffirmativeThenSecond}};
  }
  return {"无法安全打开本地状态",
          "本地状态由更新版本创建，当前版本无法安全打开。\n\n"
          "重置会清除设置和收藏；不会删除 Codex、Claude Code 或 Antigravity 的原始会话文件。"
          "扫描授权会保留，启动后将自动更新本地会话。",
          shell::MessageDialogKind::Warning,
          shell::MessageDialogButtons{"退出并使用更新版本", "重置本地状态并继续", shell::DefaultButton::Affirmative,
                                      shell::ButtonOrder::AffirmativeThenSecond}};
}

// The meaning of the answer is reversed from the question before it: here the affirmative button
// resets and the second one cancels, so the handler exits on a false answer.
shell::MessageDialog newer_state_confirmation_dialog(DialogLanguage language) {
  // Confirming deletes the state database: Enter cancels.
  if (language == DialogLanguage::En) {
    return {"Confirm resetting the local state",
            "Reset the local state? This clears the settings and favourites this application saved and cannot "
            "be undone. The original session files are not affected.",
            shell::MessageDialogKind::Warning,
            shell::MessageDialogButtons{"Reset local state", "Cancel", shell::DefaultButton::Second}};
  }
  return {"确认重置本地状态",
          "确认重置本地状态？此操作会清除本应用保存的设置和收藏，无法撤销。原始会话文件不会受影响。",
          shell::MessageDialogKind::Warning,
          shell::MessageDialogButtons{"确认重置本地状态", "取消", shell::DefaultButton::Second}};
}

// Shared by both reset paths. It has no button choice, and the handlers ignore what the dialog
// returns.
shell::MessageDialog reset_failed_dialog(DialogLanguage language) {
  if (language == DialogLanguage::En) {
    return {"Resetting the local state failed",
            "The local state could not be reset. Make sure the application data folder is writable and try "
            "again.",
            shell::MessageDialogKind::Error, std::nullopt};
  }
  return {"重置本地状态失败", "无法重置本地状态。请确认应用数据目录可写后重试。",
          shell::MessageDialogKind::Error, std::nullopt};
}

// Shows the raw error code at the end of the text, in both languages, so that the user can report
// it exactly.
shell::MessageDialog compatibility_alert_dialog(std::string_view code, DialogLanguage language) {
  if (language == DialogLanguage::En) {
    return {"The database cannot be opened safely",
            "A database on this computer is not compatible with this version. To protect settings and "
            "favourites, the application has stopped starting and does not change or delete the database.\n\n"
            "Use the version that created the database, or a newer one.\n\nError code: " +
                std::string(code),
            shell::MessageDialogKind::Error, std::nullopt};
  }
  return {"无法安全打开数据库",
          "本机数据库与当前版本不兼容。为保护设置和收藏，应用已停止启动，且不会修改或删除数据库。\n\n"
          "请改用创建该数据库的版本或更新版本。\n\n错误代码：" +
              std::string(code),
          shell::MessageDialogKind::Error, std::nullopt};
}

// `kept_name` is a bare file name, shown so the user can find the old file later. It has to be the
// name the file is really moved to, which is why the handler chooses it before asking.
shell::MessageDialog unusable_state_question_dialog(DialogLanguage language, std::string_view kept_name) {
  // As with a newer version's state: quitting is the default, the reset stands on the right.
  const std::string kept(kept_name);
  if (language == DialogLanguage::En) {
    return {"Local state cannot be opened safely",
            "The local state file is not a database of this application, or it cannot be read, so settings and "
            "favourites cannot be opened.\n\n"
            "Resetting starts with new settings and no favourites and keeps the file as it is, as " + kept +
                " in the application data folder; the original session files of Codex, Claude Code and "
                "Antigravity are not deleted. The scan authorisation is kept, and local sessions are updated "
                "automatically after the start.",
            shell::MessageDialogKind::Warning,
            shell::MessageDialogButtons{"Quit", "Reset local state and continue", shell::DefaultButton::Affirmative,
                                        shell::ButtonOrder::AffirmativeThenSecond}};
  }
  return {"无法安全打开本地状态",
          "本地状态文件不是本应用的数据库，或无法读取，因此无法打开设置和收藏。\n\n"
          "重置会以新的设置和空的收藏启动，并将该文件原样保留为应用数据目录中的 " + kept +
              "；不会删除 Codex、Claude Code 或 Antigravity 的原始会话文件。扫描授权会保留，启动后将自动更新本地会话。",
          shell::MessageDialogKind::Warning,
          shell::MessageDialogButtons{"退出", "重置本地状态并继续", shell::DefaultButton::Affirmative,
                                      shell::ButtonOrder::AffirmativeThenSecond}};
}

shell::MessageDialog unusable_state_confirmation_dialog(DialogLanguage language, std::string_view kept_name) {
  // Copied into a string because the text is joined with +, which does not take a string_view
  // beside a literal.
  const std::string kept(kept_name);
  if (language == DialogLanguage::En) {
    return {"Confirm resetting the local state",
            "Reset the local state? Vellumry starts with new settings and no favourites. The current file is kept "
            "as " + kept + " in the application data folder. The original session files are not affected.",
            shell::MessageDialogKind::Warning,
            shell::MessageDialogButtons{"Reset local state", "Cancel", shell::DefaultButton::Second}};
  }
  return {"确认重置本地状态",
          "确认重置本地状态？应用将以新的设置和空的收藏启动。当前文件会保留为应用数据目录中的 " + kept +
              "。原始会话文件不会受影响。",
          shell::MessageDialogKind::Warning,
          shell::MessageDialogButtons{"确认重置本地状态", "取消", shell::DefaultButton::Second}};
}

// A stored Chinese or English preference wins over the locale. No preference, or any other value
// of it, falls through to the locale tag, and without a tag the answer is English.
DialogLanguage dialog_language(std::optional<application::repository::LanguagePreference> stored,
                               std::optional<std::string_view> locale_tag) {
  using application::repository::LanguagePreference;
  if (stored == LanguagePreference::ZhCn) return DialogLanguage::ZhCn;
  if (stored == LanguagePreference::En) return DialogLanguage::En;
  if (!locale_tag) return DialogLanguage::En;
  std::string tag(*locale_tag);
  // Brings POSIX and BCP 47 spellings to one form: "zh_CN.UTF-8" becomes "zh-cn.utf-8". Only ASCII
  // letters are lowered, by hand, so the result does not depend on the process's locale.
  for (char& c : tag) {
    if (c == '_') c = '-';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Bare "zh" must match whole, since as a prefix it would take in the traditional variants.
  // "zh-Hans-HK" gives Chinese by its script; "zh_TW" and "zh-Hant" give English, as the only
  // Chinese texts here are simplified.
  const bool simplified = tag == "zh" || tag.starts_with("zh-cn") || tag.starts_with("zh-sg") ||
                          tag.starts_with("zh-hans");
  return simplified ? DialogLanguage::ZhCn : DialogLanguage::En;
}

shell::MessageDialog data_folder_in_use_dialog(DialogLanguage language) {
  if (language == DialogLanguage::En) {
    return {"Vellumry is already running",
            "Another Vellumry instance is using the same application data folder. Switch to the window "
            "that is already open, or close it before starting Vellumry again.",
            shell::MessageDialogKind::Error, std::nullopt};
  }
  return {"Vellumry 已在运行",
          "另一个 Vellumry 实例正在使用同一个应用数据目录。请切换到已打开的窗口，或先关闭它再启动。",
          shell::MessageDialogKind::Error, std::nullopt};
}

// A file that is not there counts as removed, because SQLite's side files often do not exist.
// Other failures return the errno of the unlink, which has to be read before another call can
// change it.
std::expected<void, std::error_code> remove_optional_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(std::error_code(errno, std::generic_category()));
}

// Deletes the state database for good, after two consents, and restarts. Contrast
// handle_unusable_state_database, which keeps the file under another name.
void handle_newer_state_database(shell::AppHandle& app, const std::filesystem::path& state_path,
                                 DialogLanguage language, const FileRemover& remove,
                                 const std::function<void()>& before_restart) {
  // The affirmative answer of the first dialog is "quit and use the newer version".
  if (app.show_message_dialog(newer_state_question_dialog(language))) return app.exit(1);
  if (!app.show_message_dialog(newer_state_confirmation_dialog(language))) return app.exit(1);
  // SQLite names its side files by appending to the whole file name, so "state.db" has
  // "state.db-wal"; replacing the extension would miss them.
  const std::string base = state_path.string();
  for (const std::filesystem::path& file : {state_path, std::filesystem::path(base + "-wal"),
                                            std::filesystem::path(base + "-shm")}) {
    // The first failure ends the reset without a restart; files removed before it stay removed.
    if (!remove(file)) {
      app.show_message_dialog(reset_failed_dialog(language));
      return app.exit(1);
    }
  }
  // Runs only once all the files are gone, as the last step before the restart. The callback may
  // be empty, and calling an empty std::function would throw.
  if (before_restart) before_restart();
  app.restart();
}

// Moves the database and its logs to `kept` and its suffixed names. On a failed move, what was
// already moved is put back and the error of that move is returned.
std::expected<void, std::error_code> set_state_database_aside(const std::filesystem::path& state_path,
                                                              const std::filesystem::path& kept) {
  // Never over another file: the kept name was free when it was chosen, and must still be.
  const auto move = [](const std::string& from, const std::string& to) -> std::expected<void, std::error_code> {
    const int failed = infrastructure::sqlite::rename_without_replacing(from, to);
    // A missing source is a success: there may be no log, or even no database file. An occupied
    // target is an error.
    if (failed == 0 || failed == ENOENT) return {};
    return std::unexpected(std::error_code(failed, std::generic_category()));
  };
  // A log or a journal goes with its database: left behind, SQLite would apply it to the new
  // one or delete it. The logs move first, and come back when the database cannot follow them.
  std::vector<std::string> moved;
  const auto move_back = [&] {
    // Errors here are dropped, so the caller gets the failure that started the return. A suffix
    // whose file never existed is harmless, since its move back finds nothing.
    for (const std::string& suffix : moved) (void)move(kept.string() + suffix, state_path.string() + suffix);
  };
  for (const char* suffix : {"-wal", "-journal"}) {
    if (auto done = move(state_path.string() + suffix, kept.string() + suffix); !done) {
      move_back();
      return done;
    }
    // Recorded only after its move succeeded: when "-journal" fails, just "-wal" goes back; when
    // the database itself fails, both do.
    moved.push_back(suffix);
  }
  if (auto done = move(state_path.string(), kept.string()); !done) {
    move_back();
    return done;
  }
  // The shared-memory file is deleted, not kept: it holds only an index of the log, which SQLite
  // rebuilds.
  return remove_optional_file(state_path.string() + "-shm");
}

// `set_aside` gets the same path whose file name both dialogs showed. If that name has been taken
// while the user was deciding, set_state_database_aside fails instead of overwriting, and the user
// sees the failure dialog.
void handle_unusable_state_database(shell::AppHandle& app, const std::filesystem::path& state_path,
                                    DialogLanguage language, const StateSetAside& set_aside,
                                    const std::function<void()>& before_restart) {
  // Named before the user is asked, so that the dialogs say where the file will be.
  const std::filesystem::path kept = infrastructure::sqlite::kept_file_path(
      state_path, infrastructure::sqlite::kReplacedKind, std::chrono::system_clock::now());
  const std::string kept_name = kept.filename().string();
  if (app.show_message_dialog(unusable_state_question_dialog(language, kept_name))) return app.exit(1);
  if (!app.show_message_dialog(unusable_state_confirmation_dialog(language, kept_name))) return app.exit(1);
  if (!set_aside(state_path, kept)) {
    app.show_message_dialog(reset_failed_dialog(language));
    return app.exit(1);
  }
  if (before_restart) before_restart();
  app.restart();
}

void show_compatibility_alert(shell::AppHandle& app, std::string_view code, DialogLanguage language) {
  app.show_message_dialog(compatibility_alert_dialog(code, language));
  app.exit(1);
}

void show_data_folder_in_use_alert(shell::AppHandle& app, DialogLanguage language) {
  app.show_message_dialog(data_folder_in_use_dialog(language));
  app.exit(1);
}

}  // namespace vellumry::startup
