#include "shell/gtk_shell.hpp"

#include <glib-unix.h>
#include <libsoup/soup.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>

#include <nlohmann/json.hpp>

#include "domain/contracts/json_surrogates.hpp"
#include "domain/contracts/json_text.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/font_stacks.hpp"
#include "shell/gtk_shell_internal.hpp"
#include "shell/inherited_children.hpp"
#include "shell/layer_painting.hpp"
#include "shell/os_info.hpp"
#include "shell/permissions.hpp"
#include "shell/private_folder.hpp"

namespace vellumry::shell {
namespace {

std::thread::id g_main_thread;

// Defines the marker before any script of the page runs.
constexpr const char* kMarkerScript =
    "Object.defineProperty(globalThis, '__VELLUMRY_SHELL__', {value: true, enumerable: false});";
// The command bridge reaches only the top frame. WebKit would offer a handler of the page's own
// world to every frame, and its messages say nothing of the frame that sent them; so the handler
// lives in a script world of its own, whose one script runs in the top frame alone. The page
// reaches that script through its document: the door below (the page's world, top frame only)
// posts each call as an event on the document, which the bridge script takes and forwards to the
// handler, and answers with another event. A frame has neither the door nor the bridge script,
// and a frame of another origin (a sandboxed one among them) cannot reach the top document.
constexpr const char* kBridgeWorld = "vellumry-bridge";
// Call:  "vellumry-bridge-call",  detail "{id}\n{message JSON}", cancelled by the bridge script
//        that takes it.
// Reply: "vellumry-bridge-reply", detail "{id}\n" + "1" (resolved) or "0" (rejected) + the text.
constexpr const char* kBridgeDoorScript = R"JS((() => {
  const pending = new Map();
  let next = 0;
  document.addEventListener("vellumry-bridge-reply", (event) => {
    const detail = event.detail;
    if (typeof detail !== "string") return;
    const cut = detail.indexOf("\n");
    const id = Number(detail.slice(0, cut));
    const call = pending.get(id);
    if (cut < 0 || !call) return;
    pending.delete(id);
    const text = detail.slice(cut + 2);
    if (detail[cut + 1] === "1") call.resolve(text);
    else call.reject(new Error(text));
  });
  class Bridge {
    postMessage(message) {
      return new Promise((resolve, reject) => {
        const id = ++next;
        const detail = id + "\n" + JSON.stringify(message);
        pending.set(id, { resolve, reject });
        const call = new CustomEvent("vellumry-bridge-call", { detail, cancelable: true });
        if (document.dispatchEvent(call)) {
          pending.delete(id);
          reject(new Error("The desktop shell's command bridge is not available"));
        }
      });
    }
  }
  Object.defineProperty(globalThis, "__VELLUMRY_BRIDGE__", { value: new Bridge(), enumerable: false });
})();)JS";
constexpr const char* kBridgeScript = R"JS((() => {
  const handler = globalThis.webkit.messageHandlers.vellumry;
  const home = document;
  home.addEventListener("vellumry-bridge-call", (event) => {
    const detail = event.detail;
    const cut = typeof detail === "string" ? detail.indexOf("\n") : -1;
    if (cut < 0) return;
    event.preventDefault();
    const id = detail.slice(0, cut);
    const answer = (resolved, text) => home.dispatchEvent(
      new CustomEvent("vellumry-bridge-reply", { detail: id + "\n" + (resolved ? "1" : "0") + text }));
    handler.postMessage(detail.slice(cut + 1)).then(
      (reply) => answer(true, String(reply)),
      (failure) => answer(false, failure instanceof Error ? failure.message : String(failure)));
  });
})();)JS";
// The page's event sink receives one delivery (its JSON text) per listener.
constexpr const char* kDeliverEventBody =
    "if (typeof globalThis.__VELLUMRY_EVENT__ === 'function') globalThis.__VELLUMRY_EVENT__(delivery);";

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
void destroy_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

std::string json_string(std::string_view text) {
  std::string out;
  domain::contracts::append_json_string(out, text);
  return out;
}

bool is_app_uri(const char* uri) {
  if (uri == nullptr) return false;
  const std::string_view text(uri);
  return text.starts_with(kAppOrigin) && (text.size() == kAppOrigin.size() || text[kAppOrigin.size()] == '/');
}

// One pending bridge reply, settled exactly once and only on the main thread.
//
// The answer travels as the reply's error-message text, a plain string that WebKit hands to the
// page without building a JavaScript value in this process. A value reply would have to be made
// in WebKit's shared JavaScript context, which WebKit drops after ten idle seconds and replaces
// with one of a new virtual machine: a reply held across that (a save dialog left open, a long
// export) would hand a value of the old machine to the new one, which crashes JavaScriptCore.
// The page reads the rejection's message as the same {"ok"} / {"error"} envelope.
//
// An answer whose window is gone, or whose page has since been replaced by another load, is
// dropped: nobody waits for it any more.
class BridgeReply {
 public:
  BridgeReply(WebKitScriptMessageReply* reply, std::weak_ptr<DesktopShell::State> state, std::uint64_t page)
      : reply_(webkit_script_message_reply_ref(reply)), state_(std::move(state)), page_(page) {}
  BridgeReply(const BridgeReply&) = delete;
  BridgeReply& operator=(const BridgeReply&) = delete;
  ~BridgeReply() {
    if (reply_ == nullptr) return;
    // The last holder may be a worker thread; WebKit is only touched on the main thread.
    run_on_main([reply = reply_, state = state_, page = page_] {
      finish(reply, state, page, false, json_string("The command ended without an answer"));
    });
  }

  // Main thread only.
  void send(bool resolved, const std::string& json) {
    if (reply_ == nullptr) return;
    finish(reply_, state_, page_, resolved, json);
    reply_ = nullptr;
  }

 private:
  static void finish(WebKitScriptMessageReply* reply, const std::weak_ptr<DesktopShell::State>& state,
                     std::uint64_t page, bool resolved, const std::string& json) {
    const auto shell = state.lock();
    if (shell && shell->view != nullptr && shell->page == page) {
      const std::string envelope = (resolved ? "{\"ok\":" : "{\"error\":") + json + "}";
      webkit_script_message_reply_return_error_message(reply, envelope.c_str());
    }
    webkit_script_message_reply_unref(reply);
  }

  WebKitScriptMessageReply* reply_;
  std::weak_ptr<DesktopShell::State> state_;
  std::uint64_t page_;
};

CommandResponder responder_for(const std::shared_ptr<BridgeReply>& reply) {
  return [reply](bool resolved, std::string json) {
    run_on_main([reply, resolved, json = std::move(json)] { reply->send(resolved, json); });
  };
}

void deliver_event(DesktopShell::State& state, const std::string& event, const std::string& payload_json) {
  if (state.view == nullptr) return;
  for (const auto id : state.listeners.listeners_of(event)) {
    const std::string delivery =
        "{\"event\":" + json_string(event) + ",\"id\":" + std::to_string(id) + ",\"payload\":" + payload_json + "}";
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert_value(&arguments, "delivery", g_variant_new_string(delivery.c_str()));
    webkit_web_view_call_async_javascript_function(state.view, kDeliverEventBody, -1,
                                                   g_variant_dict_end(&arguments), nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
  }
}

// Holds the shell state weakly: services keep the handle for the whole process, and whatever
// they post reaches the main loop only while the shell is still there.
class ShellAppHandle final : public AppHandle {
 public:
  explicit ShellAppHandle(std::weak_ptr<DesktopShell::State> state) : state_(std::move(state)) {}

  bool emit_event(std::string_view event_name, std::string_view payload_json) override {
    run_on_main([state = state_, event = std::string(event_name), payload = std::string(payload_json)] {
      if (const auto shell = state.lock()) deliver_event(*shell, event, payload);
    });
    return true;
  }

  void restart() override {
    run_on_main([state = state_] {
      if (const auto shell = state.lock()) shell->end(0, true);
    });
  }

  void exit(int status) override {
    run_on_main([state = state_, status] {
      if (const auto shell = state.lock()) shell->quit(status);
    });
  }

  bool show_message_dialog(const MessageDialog& dialog) override {
    if (on_main_thread()) {
      // A nested loop keeps the window alive while the caller waits. The program's end quits
      // it as well: the dialog then goes unanswered.
      const auto shell = state_.lock();
      if (shell && shell->ending) return false;
      // The answer comes inside the loop, or never: an unanswered dialog is destroyed before
      // the loop's locals go.
      GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
      std::optional<bool> answer;
      GtkWidget* widget = present_message_dialog(parent(shell), dialog, [&](bool affirmative) {
        answer = affirmative;
        g_main_loop_quit(loop);
      });
      if (shell) shell->dialog_loops.push_back(loop);
      g_main_loop_run(loop);
      if (shell) std::erase(shell->dialog_loops, loop);
      if (!answer) gtk_widget_destroy(widget);
      g_main_loop_unref(loop);
      return answer.value_or(false);
    }
    auto answer = std::make_shared<std::promise<bool>>();
    auto future = answer->get_future();
    run_on_main([state = state_, dialog, answer] {
      const auto shell = state.lock();
      if (!shell) return answer->set_value(false);
      present_message_dialog(parent(shell), dialog, [answer](bool affirmative) { answer->set_value(affirmative); });
    });
    return future.get();
  }

 private:
  static GtkWindow* parent(const std::shared_ptr<DesktopShell::State>& state) {
    return state && state->window != nullptr && !state->window_hidden ? GTK_WINDOW(state->window) : nullptr;
  }
  std::weak_ptr<DesktopShell::State> state_;
};

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& state = *static_cast<DesktopShell::State*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = serve_asset(*state.record.assets, path != nullptr && path[0] != '\0' ? path : "/");
  if (!served) {
    // A plain 404, so a missing script or style sheet fails as missing in the page.
    GInputStream* empty = g_memory_input_stream_new();
    WebKitURISchemeResponse* missing = webkit_uri_scheme_response_new(empty, 0);
    webkit_uri_scheme_response_set_status(missing, 404, "Not Found");
    webkit_uri_scheme_response_set_content_type(missing, "text/plain");
    webkit_uri_scheme_request_finish_with_response(request, missing);
    g_object_unref(missing);
    g_object_unref(empty);
    return;
  }
  const auto size = static_cast<gint64>(served->body.size());
  GBytes* bytes = g_bytes_new(served->body.data(), served->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, served->mime_type.c_str());
  // The header list replaces what set_content_type recorded, so it carries the type itself.
  const std::string content_type =
      served->mime_type.starts_with("text/") || served->mime_type == "application/json" || served->mime_type == "image/svg+xml"
          ? served->mime_type + "; charset=utf-8"
          : served->mime_type;
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", state.csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void handle_bridge_call(DesktopShell::State& state, const char* message_json, const CommandResponder& respond) {
  const std::string_view text = message_json != nullptr ? message_json : "";
  nlohmann::json message;
  // The page's own arguments text, when it holds a lone surrogate escape (half an emoji in a
  // text box): the message is routed from a copy with the escape replaced, and the commands are
  // handed the text as it came, so that they refuse it as the text it is.
  std::optional<std::string_view> page_args;
  try {
    message = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
    const std::string repaired = domain::contracts::with_lone_surrogates_replaced(text);
    if (repaired != text) message = nlohmann::json::parse(repaired, nullptr, false);
    if (repaired == text || message.is_discarded()) {
      return respond(false, json_string("The bridge message is not JSON"));
    }
    page_args = domain::contracts::member_text(text, "args");
  }
  const auto command_it = message.is_object() ? message.find("command") : message.end();
  if (!message.is_object() || command_it == message.end() || !command_it->is_string()) {
    return respond(false, json_string("The bridge message names no command"));
  }
  const std::string command = command_it->get<std::string>();
  nlohmann::json args = nlohmann::json::object();
  if (const auto found = message.find("args"); found != message.end() && !found->is_null()) args = *found;

  // Only the program's own pages may reach the backend at all.
  const bool local_origin = is_app_uri(webkit_web_view_get_uri(state.view));
  if (!local_origin) return respond(false, json_string("Command " + command + " not allowed from this page"));

  if (is_plugin_command(command)) {
    if (auto refusal = check_plugin_command(state.record.permissions, command,
                                            CallOrigin{local_origin, kMainWindowLabel})) {
      return respond(false, json_string(*refusal));
    }
    return run_plugin_command(state, command, args, respond);
  }
  if (!state.handler) return respond(false, json_string("command " + command + " not found"));

  CommandResponder answer = respond;
  if (state.options.smoke_test) {
    answer = [&state, respond, command](bool resolved, std::string json) {
      respond(resolved, json);
      if (!resolved) return;
      run_on_main([&state, command] {
        if (state.smoke_passed) return;
        state.smoke_passed = true;
        std::cerr << "smoke test: the page's command " << command << " succeeded\n";
        g_timeout_add(200, [](gpointer data) -> gboolean {
          static_cast<DesktopShell::State*>(data)->quit(0);
          return G_SOURCE_REMOVE;
        }, &state);
      });
    };
  }
  std::string args_json = page_args ? std::string(*page_args)
                                    : args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (!state.handler(command, std::move(args_json), answer)) {
    respond(false, json_string("command " + command + " not found"));
  }
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto& state = *static_cast<DesktopShell::State*>(data);
  auto pending = std::make_shared<BridgeReply>(reply, state.weak_from_this(), state.page);
  // The bridge script posts the message as its JSON text.
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
  const CommandResponder respond = responder_for(pending);
  // Nothing may unwind into WebKit's signal emission; an unanswered call is settled by `pending`.
  try {
    handle_bridge_call(state, text, respond);
  } catch (...) {
  }
  g_free(text);
  return TRUE;
}

// WebKit's processes take their umask from us when they are started, which happens while the
// window is built and its first page loaded; with this umask in place then, every file and folder
// they create in their folders is private from the start. Held on the main thread only for
// those two steps: no file of ours is written meanwhile (our own are created with explicit
// modes), and the user's exports, which follow the usual umask, cannot run before the page has.
class PrivateFileCreation {
 public:
  PrivateFileCreation() : previous_(::umask(static_cast<mode_t>(kPrivateUmask))) {}
  ~PrivateFileCreation() { ::umask(previous_); }
  PrivateFileCreation(const PrivateFileCreation&) = delete;
  PrivateFileCreation& operator=(const PrivateFileCreation&) = delete;

 private:
  mode_t previous_;
};

// WebKit opens a remote inspector on a loopback port when one of these is set: anyone on the
// machine could then read and drive the page, and through it every command. Only a WebDriver
// session of the end-to-end tests may connect, and its driver sets them itself.
constexpr const char* kInspectorVariables[] = {"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER"};

bool is_external_link(std::string_view uri) {
  return uri.starts_with("https://") || uri.starts_with("http://") || uri.starts_with("mailto:");
}

// The view shows only the program's own pages; a link elsewhere that the user followed opens in
// the default browser, and nothing ever opens a second window.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri)) return FALSE;
  if (uri != nullptr && is_external_link(uri) && webkit_navigation_action_is_user_gesture(action)) {
    g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Into the top frame only, before the page's own scripts; in the page's world unless `world`.
void add_user_script(WebKitUserContentManager* manager, const char* source, const char* world = nullptr) {
  WebKitUserScript* script =
      world == nullptr ? webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)
                       : webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                                          nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

void create_window(DesktopShell::State& state) {
  const WindowSettings& settings = state.record.config.windows.front();
  WebKitWebContext* context = state.context;
  webkit_web_context_register_uri_scheme(context, std::string(kAssetScheme).c_str(), on_scheme_request, &state, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAssetScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAssetScheme).c_str());

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  add_user_script(manager, kMarkerScript);
  add_user_script(manager, state.os_script.c_str());
  // The page's font stacks without the families this machine lacks (see font_stacks.hpp).
  if (const std::string fonts = installed_font_stack_css(); !fonts.empty()) {
    WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(fonts.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                              WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(manager, sheet);
    webkit_user_style_sheet_unref(sheet);
  }
  add_user_script(manager, kBridgeDoorScript);
  add_user_script(manager, kBridgeScript, kBridgeWorld);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "vellumry", kBridgeWorld);
  g_signal_connect(manager, "script-message-with-reply-received::vellumry", G_CALLBACK(on_bridge_message), &state);

  // A view driven by WebDriver must say so when it is built; normal use never builds one.
  state.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            manager, "is-controlled-by-automation",
                                            static_cast<gboolean>(state.options.automation), nullptr));
  g_object_unref(manager);
  WebKitSettings* view_settings = webkit_web_view_get_settings(state.view);
  webkit_settings_set_enable_developer_extras(view_settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(view_settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(view_settings, FALSE);
  // A smoke run shows the page's console, so a failing page explains itself in the test log.
  webkit_settings_set_enable_write_console_messages_to_stdout(view_settings,
                                                              state.options.smoke_test || state.options.automation);
  g_signal_connect(state.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  // A committed load replaces the page: the old page's subscriptions go with it, or every reload
  // would add one more delivery of each event to the new page.
  g_signal_connect(state.view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event != WEBKIT_LOAD_COMMITTED) return;
                     auto& shell_state = *static_cast<DesktopShell::State*>(data);
                     shell_state.listeners.page_committed(++shell_state.page);
                   }),
                   &state);

  state.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(state.window);
  gtk_window_set_title(window, settings.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(settings.inner_size.width),
                              static_cast<int>(settings.inner_size.height));
  GdkGeometry geometry{};
  geometry.min_width = static_cast<int>(settings.min_inner_size.width);
  geometry.min_height = static_cast<int>(settings.min_inner_size.height);
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, settings.resizable);
  gtk_window_set_decorated(window, settings.decorated);
  gtk_window_set_deletable(window, settings.closable);
  if (GdkPixbuf* icon = create_window_icon()) {
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(state.view));
  g_signal_connect(state.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto& shell_state = *static_cast<DesktopShell::State*>(data);
                     shell_state.window = nullptr;
                     shell_state.view = nullptr;
                     shell_state.quit(0);
                   }),
                   &state);
  if (state.options.automation) allow_automation(state, context);
}

// What a logout, a shutdown, Ctrl+C in the terminal or a closed terminal sends. Each ends the
// program as closing the window does: the loop ends and the program closes its databases on
// the way out, where the default action would leave their logs behind.
constexpr int kClosingSignals[] = {SIGTERM, SIGINT, SIGHUP};

// GLib's handler only notes the signal; the source then runs on the main loop, where ending it
// is safe. A signal the program was started with ignored (nohup, a background job) stays
// ignored. Answers the sources added.
std::vector<guint> watch_closing_signals(DesktopShell::State& state) {
  std::vector<guint> sources;
  for (const int signal_number : kClosingSignals) {
    struct sigaction current{};
    if (::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sources.push_back(g_unix_signal_add(signal_number, +[](gpointer data) -> gboolean {
      static_cast<DesktopShell::State*>(data)->quit(0);
      return G_SOURCE_CONTINUE;
    }, &state));
  }
  return sources;
}

}  // namespace

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

void run_on_main(std::function<void()> work) {
  if (on_main_thread()) return work();
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)), destroy_posted);
}

void DesktopShell::State::end(int status, bool restart) {
  if (ending.exchange(true)) return;
  exit_status = status;
  restart_requested = restart;
  for (GMainLoop* loop : dialog_loops) g_main_loop_quit(loop);
  // Before the main loop has started (a dialog of the set-up), `run` sees `ending` instead.
  if (gtk_main_level() > 0) gtk_main_quit();
}

std::expected<std::unique_ptr<DesktopShell>, std::string> DesktopShell::create(ShellStartupRecord record,
                                                                               ShellOptions options) {
  if (record.assets == nullptr || record.config.windows.size() != 1) {
    return std::unexpected(std::string("the start-up record holds no assets or no window"));
  }
  // Before anything of WebKit exists: it reads these once, when its first context is made.
  if (!options.automation) {
    for (const char* variable : kInspectorVariables) g_unsetenv(variable);
  }
  // Before the web process starts, which inherits it.
  if (paint_layers_on_cpu()) g_setenv(kCpuPaintingVariable, "1", FALSE);
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
  g_main_thread = std::this_thread::get_id();
  // Nothing of this image has started a process yet: any child there is comes from the image
  // before a restart. GLib collects each one when it ends, by its own id only, so no exit
  // status that other code waits for is taken.
  for (const pid_t child : child_processes(::getpid())) {
    g_child_watch_add(child, [](GPid ended, gint, gpointer) { g_spawn_close_pid(ended); }, nullptr);
  }
  g_set_prgname(std::string(kPackageName).c_str());
  g_set_application_name(record.config.product_name.c_str());
  // WebKit's own data and cache folders (site storage, HSTS entries, the network cache), named
  // here rather than left to WebKit's defaults so that it is known which folders to keep
  // private. An earlier start may have left them as the umask of the day made them.
  const std::filesystem::path data_folder = std::filesystem::path(g_get_user_data_dir()) / kPackageName;
  const std::filesystem::path cache_folder = std::filesystem::path(g_get_user_cache_dir()) / kPackageName;
  for (const auto& folder : {data_folder, cache_folder}) {
    if (auto made = make_folder_private(folder); !made) {
      return std::unexpected("a folder of the web view cannot be made private: " + made.error());
    }
  }
  WebKitWebsiteDataManager* website_data =
      webkit_website_data_manager_new("base-data-directory", data_folder.c_str(), "base-cache-directory",
                                      cache_folder.c_str(), nullptr);
  auto state = std::make_shared<State>();
  state->csp = content_security_policy(*record.assets);
  state->os_script = os_info_script(running_os_facts());
  state->record = std::move(record);
  state->options = std::move(options);
  state->app = std::make_shared<ShellAppHandle>(state);
  state->context = webkit_web_context_new_with_website_data_manager(website_data);
  // The web view's storage is the program's own, as its data folder is.
  state->write_scope.protect_folder(data_folder);
  state->write_scope.protect_folder(cache_folder);
  g_object_unref(website_data);
  return std::unique_ptr<DesktopShell>(new DesktopShell(std::move(state)));
}

DesktopShell::DesktopShell(std::shared_ptr<State> state) : state_(std::move(state)) {}
DesktopShell::~DesktopShell() = default;

void DesktopShell::set_setup_hook(SetupHook hook) { state_->setup = std::move(hook); }
void DesktopShell::set_command_handler(CommandHandler handler) { state_->handler = std::move(handler); }
std::shared_ptr<AppHandle> DesktopShell::app_handle() const { return state_->app; }

std::expected<void, std::string> DesktopShell::write_chosen_file(const std::filesystem::path& path,
                                                                 std::span<const std::uint8_t> bytes) const {
  return write_scoped_file(state_->write_scope, path, bytes);
}
std::expected<domain::contracts::HeldFolder, domain::contracts::StructuredError> DesktopShell::admit_output_folder(
    const std::filesystem::path& folder) const {
  return state_->write_scope.held_output_folder(folder);
}
std::expected<void, domain::contracts::StructuredError> DesktopShell::check_output_folder(
    const domain::contracts::HeldFolder& folder) const {
  return state_->write_scope.check_output_folder(folder);
}
void DesktopShell::protect_folders(std::span<const std::filesystem::path> folders) {
  for (const auto& folder : folders) state_->write_scope.protect_folder(folder);
}
bool DesktopShell::restart_requested() const { return state_->restart_requested; }

void DesktopShell::hide_window(std::string_view label) {
  if (label != kMainWindowLabel || state_->window == nullptr) return;
  state_->window_hidden = true;
  gtk_widget_hide(state_->window);
}

int DesktopShell::run() {
  State& state = *state_;
  // From here on, before the set-up hook opens the databases: a signal that comes during the
  // set-up ends the loop as soon as it runs.
  const std::vector<guint> signal_sources = watch_closing_signals(state);
  {
    const PrivateFileCreation private_files;
    create_window(state);
  }
  if (state.setup) {
    std::expected<void, std::string> set_up;
    try {
      set_up = state.setup();
    } catch (const std::exception& failure) {
      set_up = std::unexpected(std::string(failure.what()));
    } catch (...) {
      set_up = std::unexpected(std::string("unknown error"));
    }
    if (!set_up) {
      std::cerr << "Failed to setup app: error encountered during setup hook: " << set_up.error() << "\n";
      return 101;
    }
  }
  if (!state.window_hidden) gtk_widget_show_all(state.window);
  {
    const PrivateFileCreation private_files;
    webkit_web_view_load_uri(state.view, (std::string(kAppOrigin) + "/index.html").c_str());
  }
  if (state.options.smoke_test) {
    g_timeout_add_seconds(state.options.smoke_timeout_seconds, [](gpointer data) -> gboolean {
      std::cerr << "smoke test: the page answered no command successfully in time\n";
      static_cast<State*>(data)->quit(1);
      return G_SOURCE_REMOVE;
    }, &state);
  }
  // An end asked for during the set-up (a signal while one of its dialogs waited) stands.
  if (!state.ending) gtk_main();
  // Removing the last watch of a signal gives it back its default action: a second signal while
  // the program closes ends it at once.
  for (const guint source : signal_sources) g_source_remove(source);
  return state.exit_status;
}

}  // namespace vellumry::shell
