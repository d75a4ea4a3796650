// Automation for end-to-end tests: WebKitWebDriver starts the program with the environment that
// opens WebKit's automation channel, and each WebDriver session drives the one main window. Off
// unless the program was started for it (ShellOptions::automation).
#include <string>

#include "shell/gtk_shell_internal.hpp"

namespace vellumry::shell {
namespace {

// Every browsing context a session asks for is the main window's view: the program has no other.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<DesktopShell::State*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto& state = *static_cast<DesktopShell::State*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, state.record.config.product_name.c_str());
  const auto& version = state.record.config.version;
  webkit_application_info_set_version(info, static_cast<guint64>(version.major), static_cast<guint64>(version.minor),
                                      static_cast<guint64>(version.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), &state);
}

}  // namespace

void allow_automation(DesktopShell::State& state, WebKitWebContext* context) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &state);
  // A session that closes its window ends the program as the window's close button does.
  g_signal_connect(state.view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                     auto& shell_state = *static_cast<DesktopShell::State*>(data);
                     if (shell_state.window != nullptr) gtk_widget_destroy(shell_state.window);
                   }),
                   &state);
}

}  // namespace vellumry::shell
