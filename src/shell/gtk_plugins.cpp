// The shell's plug-ins as the page reaches them: native message, folder and save dialogs, file
// writes inside the write scope, the OS locale, application events and the application facts.
// Every command here has passed the permission check already.
#include <filesystem>

#include <nlohmann/json.hpp>

#include "domain/contracts/json_text.hpp"
#include "shell/gtk_shell_internal.hpp"
#include "shell/os_info.hpp"
#include "shell/permissions.hpp"

namespace vellumry::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Responders take JSON text, so every plain string, error messages included, passes through here
// to be quoted and escaped.
std::string json_string(std::string_view text) {
  std::string out;
  domain::contracts::append_json_string(out, text);
  return out;
}

std::string text_or_null(const std::optional<std::string>& text) { return text ? json_string(*text) : "null"; }

// A missing key, a value of another type and arguments that are no object all give none, so
// callers treat a mistyped option as an absent one.
std::optional<std::string> string_arg(const json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  const auto found = args.find(key);
  if (found == args.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Only a JSON true counts; 1 or "true" reads as false.
bool bool_arg(const json& args, const char* key) {
  if (!args.is_object()) return false;
  const auto found = args.find(key);
  return found != args.end() && found->is_boolean() && found->get<bool>();
}

// Options may come flat or, as some pages send them, under "options".
const json& dialog_options(const json& args) {
  // The result refers into the arguments and must not outlive them. An "options" that is not an
  // object is passed over and the flat form is used.
  if (args.is_object()) {
    if (const auto found = args.find("options"); found != args.end() && found->is_object()) return *found;
  }
  return args;
}

// What the response handler needs after the opening call has returned. The responder is held by
// value for that reason, while the state is only pointed to and must outlive the dialog.
struct FileDialogRequest {
  DesktopShell::State* state;
  CommandResponder respond;
  GtkFileChooserAction action;
  bool recursive;
};

// Takes ownership of the request, so it may run only once per dialog. Any response other than
// accept leaves the list of paths empty, which the page receives as null.
void on_file_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<FileDialogRequest> request(static_cast<FileDialogRequest*>(data));
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* item = files; item != nullptr; item = item->next) {
      paths.emplace_back(static_cast<char*>(item->data));
      // The names and the list nodes are separate allocations, both handed over to the caller:
      // each name is freed here once copied, the nodes after the loop.
      g_free(item->data);
    }
    g_slist_free(files);
  }
  // Read before the reference is dropped, since the dialog may be gone after that.
  const bool multiple = gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(dialog));
  g_object_unref(dialog);
  WriteScope& scope = request->state->write_scope;
  // A file picked to open is picked for reading: it joins nothing. A saved file joins the write
  // scope as that file, a folder as the folder, each held from now on. A place to write into
  // that lies in the program's or an agent's folders is refused here, before anything is
  // written, and no picked path of that answer is admitted.
  if (request->action != GTK_FILE_CHOOSER_ACTION_OPEN) {
    const PickKind kind = request->action == GTK_FILE_CHOOSER_ACTION_SAVE ? PickKind::SavedFile
                          : request->recursive                            ? PickKind::RecursiveFolder
                                                                          : PickKind::Folder;
    if (const auto refused = scope.admit_picked(paths, kind)) {
      return request->respond(false, domain::contracts::to_json_text(*refused));
    }
  }
  if (paths.empty()) return request->respond(true, "null");
  // The shape follows the dialog's mode, not the number of picks: one file picked with multiple
  // selection on is still a list, ["/a"], and without it the plain string "/a".
  if (!multiple) return request->respond(true, json_string(paths.front()));
  std::string list = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) list += (i ? "," : "") + json_string(paths[i]);
  request->respond(true, list + "]");
}

void add_filters(GtkFileChooser* chooser, const json& options) {
  const auto filters = options.is_object() ? options.find("filters") : options.end();
  // For options that are no object both iterators are the end, so this returns before anything is
  // dereferenced.
  if (filters == options.end() || !filters->is_array()) return;
  for (const auto& entry : *filters) {
    if (!entry.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    if (const auto name = string_arg(entry, "name")) gtk_file_filter_set_name(filter, name->c_str());
    if (const auto extensions = entry.find("extensions"); extensions != entry.end() && extensions->is_array()) {
      for (const auto& extension : *extensions) {
        // Extensions come without the dot: "png" becomes the pattern "*.png". Entries that are not
        // strings are skipped.
        if (extension.is_string()) gtk_file_filter_add_pattern(filter, ("*." + extension.get<std::string>()).c_str());
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// Returns as soon as the dialog is shown; the page's answer comes later, from the response
// handler.
void open_file_dialog(DesktopShell::State& state, const json& args, bool save, const CommandResponder& respond) {
  const json& options = dialog_options(args);
  // Saving wins over "directory", so a save request never turns into a folder choice.
  const bool directory = !save && bool_arg(options, "directory");
  const GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
  const auto title = string_arg(options, "title");
  // A hidden main window is not used as parent. The null labels leave the button texts to the
  // platform.
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title ? title->c_str() : (save ? "Save" : directory ? "Choose a folder" : "Open"),
      state.window_hidden ? nullptr : GTK_WINDOW(state.window), action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  if (!save) gtk_file_chooser_set_select_multiple(chooser, bool_arg(options, "multiple"));
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, options);
  if (const auto default_path = string_arg(options, "defaultPath"); default_path && !default_path->empty()) {
    // Saving with "/home/a/x.txt" starts in "/home/a" with the name "x.txt" filled in; a relative
    // "x.txt" sets the name alone. When opening, an absolute path is also set as the folder
    // itself, after its parent.
    const fs::path path(*default_path);
    if (path.has_parent_path() && path.is_absolute()) {
      gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
    }
    if (save && path.has_filename()) {
      gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
    } else if (!save && path.is_absolute()) {
      gtk_file_chooser_set_current_folder(chooser, path.c_str());
    }
  }
  // Freed by the response handler, which takes the pointer over as its data.
  auto* request = new FileDialogRequest{&state, respond, action, bool_arg(options, "recursive")};
  g_signal_connect(dialog, "response", G_CALLBACK(on_file_dialog_response), request);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// "contents" as text (UTF-8) or as a list of byte values.
std::optional<std::vector<std::uint8_t>> contents_arg(const json& args, bool text) {
  const auto found = args.is_object() ? args.find("contents") : args.end();
  if (found == args.end()) return std::nullopt;
  if (text) {
    if (!found->is_string()) return std::nullopt;
    const auto& value = found->get_ref<const std::string&>();
    return std::vector<std::uint8_t>(value.begin(), value.end());
  }
  if (!found->is_array()) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(found->size());
  for (const auto& item : *found) {
    // One item that is negative, fractional or above 255 refuses the whole list, so no value is
    // cut down to a byte. An empty list is valid and gives no bytes.
    if (!item.is_number_unsigned() || item.get<std::uint64_t>() > 255) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(item.get<std::uint64_t>()));
  }
  return bytes;
}

// Path and contents are both checked before the write, so a malformed request touches no file. The
// scope decides on the path inside the write call, and its error text goes to the page.
void write_file(DesktopShell::State& state, const std::string& command, const json& args, bool text,
                const CommandResponder& respond) {
  const auto path = string_arg(args, "path");
  if (!path) return respond(false, json_string(command + ": missing the path"));
  const auto bytes = contents_arg(args, text);
  if (!bytes) {
    return respond(false, json_string(command + (text ? ": contents must be a text" : ": contents must be bytes")));
  }
  const auto written = write_scoped_file(state.write_scope, *path, *bytes);
  if (!written) return respond(false, json_string(written.error()));
  respond(true, "null");
}

void unlisten(DesktopShell::State& state, const json& args) {
  const auto found = args.is_object() ? args.find("eventId") : args.end();
  // A missing or mistyped id is ignored, and the caller still answers the page with null.
  if (found == args.end() || !found->is_number_unsigned()) return;
  state.listeners.unlisten(found->get<std::uint64_t>());
}

}  // namespace

// Does not wait: the answer reaches the callback from the main loop, after the dialog has been
// destroyed, so the callback may open another one. The returned widget is valid only until then.
GtkWidget* present_message_dialog(GtkWindow* parent, const MessageDialog& dialog, std::function<void(bool)> done) {
  const GtkMessageType type = dialog.kind == MessageDialogKind::Error     ? GTK_MESSAGE_ERROR
                              : dialog.kind == MessageDialogKind::Warning ? GTK_MESSAGE_WARNING
                                                                          : GTK_MESSAGE_INFO;
  // Title and message go through "%s" because GTK reads these parameters as printf formats; a
  // percent sign in a file name would otherwise be taken for a conversion.
  GtkWidget* widget = gtk_message_dialog_new(parent, parent ? GTK_DIALOG_MODAL : GtkDialogFlags(0), type,
                                             dialog.buttons ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK, "%s",
                                             dialog.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(widget), "%s", dialog.message.c_str());
  gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
  if (dialog.buttons) {
    // The action area packs the buttons left to right in the order they are added.
    const bool affirmative_first = dialog.buttons->order == ButtonOrder::AffirmativeThenSecond;
    // Exactly one of the two conditional calls adds the affirmative button, before or after the
    // second one. The response codes stay the same, so the order changes neither the result nor
    // the default.
    if (affirmative_first) gtk_dialog_add_button(GTK_DIALOG(widget), dialog.buttons->ok_label.c_str(), GTK_RESPONSE_OK);
    gtk_dialog_add_button(GTK_DIALOG(widget), dialog.buttons->cancel_label.c_str(), GTK_RESPONSE_CANCEL);
    if (!affirmative_first) gtk_dialog_add_button(GTK_DIALOG(widget), dialog.buttons->ok_label.c_str(), GTK_RESPONSE_OK);
    const bool second = dialog.buttons->default_button == DefaultButton::Second;
    gtk_dialog_set_default_response(GTK_DIALOG(widget), second ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_OK);
  }
  // The answer is taken out before the dialog goes; the handler's copy is freed with the
  // dialog, answered or not.
  g_signal_connect_data(
      widget, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
        auto answer = std::move(*static_cast<std::function<void(bool)>*>(data));
        gtk_widget_destroy(GTK_WIDGET(self));
        // The close control and Escape count as not affirmative.
        if (answer) answer(response == GTK_RESPONSE_OK);
      }),
      new std::function<void(bool)>(std::move(done)),
      +[](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); }, GConnectFlags(0));
  gtk_window_present(GTK_WINDOW(widget));
  return widget;
}

// Each branch hands the responder on or answers at once: file dialogs answer when they close, the
// other commands before this returns.
void run_plugin_command(DesktopShell::State& state, const std::string& command, const json& args,
                        const CommandResponder& respond) {
  if (!is_implemented_plugin_command(command)) return respond(false, json_string(not_available_text(command)));
  if (command == "plugin:dialog|open") return open_file_dialog(state, args, false, respond);
  if (command == "plugin:dialog|save") return open_file_dialog(state, args, true, respond);
  if (command == "plugin:fs|write_text_file") return write_file(state, command, args, true, respond);
  if (command == "plugin:fs|write_file") return write_file(state, command, args, false, respond);
  if (command == "plugin:os|locale") return respond(true, text_or_null(system_locale()));
  if (command == "plugin:event|listen") {
    const auto event = string_arg(args, "event");
    if (!event) return respond(false, json_string(command + ": missing the event name"));
    // Ties the subscription to the page load current at this moment, so it ends when another load
    // commits. The id goes out as a bare JSON number.
    return respond(true, std::to_string(state.listeners.listen(state.page, *event)));
  }
  if (command == "plugin:event|unlisten") {
    unlisten(state, args);
    return respond(true, "null");
  }
  // Reached by a command that passes the first check but has no branch above, so the page still
  // gets an answer.
  respond(false, json_string(not_available_text(command)));
}

}  // namespace vellumry::shell
