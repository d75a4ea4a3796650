// Shared between the shell's GTK translation units: the one shell state and the main-loop
// helpers. Not part of the shell's public surface.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "shell/event_listeners.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/write_scope.hpp"

namespace vellumry::shell {

// Runs `work` on the main loop's thread. From the main thread itself it runs at once.
void run_on_main(std::function<void()> work);
bool on_main_thread();

struct DesktopShell::State : std::enable_shared_from_this<DesktopShell::State> {
  ShellStartupRecord record;
  ShellOptions options;
  SetupHook setup;
  CommandHandler handler;
  std::shared_ptr<AppHandle> app;

  // The one web context, over WebKit's private folders in the user's data and cache homes; it
  // lives as long as the process.
  WebKitWebContext* context = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool window_hidden = false;
  // Counts the page loads the view committed; a bridge answer for an earlier page is dropped.
  std::uint64_t page = 0;
  std::string csp;
  std::string os_script;

  WriteScope write_scope;

  EventListeners listeners;

  std::atomic<bool> ending{false};
  int exit_status = 0;
  // The loops of dialogs the main thread waits in (the start-failure dialog runs before the main
  // loop does): an end quits them too, or a signal would wait for the dialog's click.
  std::vector<GMainLoop*> dialog_loops;
  bool restart_requested = false;
  bool smoke_passed = false;

  // Ends the loop with `status`, or for a restart; the first request wins. Main thread only.
  void end(int status, bool restart);
  void quit(int status) { end(status, false); }
};

// A shell or plug-in command that passed the permission check. Answers through `respond` once,
// possibly later (dialogs) but always on the main thread.
void run_plugin_command(DesktopShell::State& state, const std::string& command, const nlohmann::json& args,
                        const CommandResponder& respond);

// Lets a WebDriver session drive the main window (ShellOptions::automation).
void allow_automation(DesktopShell::State& state, WebKitWebContext* context);

// The 32 x 32 RGBA default window icon.
GdkPixbuf* create_window_icon();

// Shows a native message dialog on the main thread; answers whether the affirmative button
// was pressed through `done`, unless the dialog is destroyed unanswered. Returns the dialog.
GtkWidget* present_message_dialog(GtkWindow* parent, const MessageDialog& dialog, std::function<void(bool)> done);

}  // namespace vellumry::shell
