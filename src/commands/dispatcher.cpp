#include "commands/dispatcher.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

#include "application/repository/ui_preferences.hpp"
#include "application/search/search_json.hpp"
#include "application/session_library/library_json.hpp"
#include "commands/async_commands.hpp"
#include "commands/command_errors.hpp"
#include "commands/invocation.hpp"
#include "commands/signin_commands.hpp"
#include "commands/sync_commands.hpp"
#include "domain/contracts/store_wait.hpp"

namespace vellumry::commands {

namespace {

namespace library = application::session_library;
namespace updater = infrastructure::updater;
using application::repository::UiPreferences;
using detail::answer_of;
using detail::Reply;
using detail::Invocation;
using detail::value_answer;

using Handler = void (*)(const Invocation&);
// Runs within the dispatcher call, on the dispatching thread, before a task takes the call.
using DispatchStep = void (*)(Invocation&);

// Commands over the application facade without arguments.
template <auto Operation>
void application_call(const Invocation& call) {
  VELLUMRY_COMMAND_TAKE(application, call.service<CoreApplication>("application"));
  call.answer(answer_of(Operation(**application)));
}

void run_take_store_notices(const Invocation& call) {
  VELLUMRY_COMMAND_TAKE(application, call.service<CoreApplication>("application"));
  call.answer(value_answer((*application)->store_notices()->take()));
}

// Both reads of a run run on the pool, so the window's loop never waits for the store. A page of
// its errors (the poll of a running scan, the receipt's pages) waits for the store only so long:
// a scan busy with a long series of store operations must not hold the poll, which then answers
// the run as this process last wrote it. The whole run may hold tens of megabytes of errors.
constexpr std::chrono::milliseconds kPollStoreWait{250};

void run_get_core_task(const Invocation& call) {
  VELLUMRY_COMMAND_TAKE(id, call.args().string("processingRunId"));
  VELLUMRY_COMMAND_TAKE(error_limit, call.args().optional_unsigned("errorLimit"));
  VELLUMRY_COMMAND_TAKE(error_offset, call.args().optional_unsigned("errorOffset"));
  VELLUMRY_COMMAND_TAKE(application, call.service<CoreApplication>("application"));
  if (!*error_limit) {
    if (!call.context->runtime) return call.answer(answer_of(get_core_task(*id, **application)));
    call.on_pool(shell_failure(command_stopped_text(call.command)),
                 [id = std::move(*id), copy = CoreApplication(**application)]() mutable {
                   return answer_of(get_core_task(id, copy, std::nullopt));
                 });
    return;
  }
  const std::uint64_t offset = error_offset->value_or(0);
  const std::uint64_t limit = **error_limit;
  if (!call.context->runtime) {
    return call.answer(answer_of(get_core_task_page(*id, **application, offset, limit)));
  }
  call.on_pool(shell_failure(command_stopped_text(call.command)),
               [id = std::move(*id), offset, limit, copy = CoreApplication(**application)]() mutable {
                 return answer_of(get_core_task_page(id, copy, offset, limit, kPollStoreWait));
               });
}

void run_cancel_core_task(const Invocation& call) {
  VELLUMRY_COMMAND_TAKE(id, call.args().string("processingRunId"));
  VELLUMRY_COMMAND_TAKE(application, call.service<CoreApplication>("application"));
  call.answer(answer_of(cancel_core_task(*id, **application)));
}

void run_list_sessions(const Invocation& call) {
  VELLUMRY_COMMAND_TAKE(query, call.args().record<library::SessionListQuery>(
                           "query", &library::session_list_query_from_json));
  VELLUMRY_COMMAND_TAKE(application, call.service<CoreApplication>("application"));
  call.answer(answer_of(list_sessions(*query, **application)));
}

void run_is_session_favorite(const Invocation& call) {
  VELLUMRY_COMMAND_TAKE(id, call.args().string("sessionId"));
  VELLUMRY_COMMAND_TAKE(application, call.service<CoreApplication>("application"));
  call.answer(answer_of(is_session_favorite(*id, **application)));
}

void run_set_session_favorite(const Invocation& call) {
  VELLUMRY_COMMAND_TAKE(id, call.args().string("sessionId"));
  VELLUMRY_COMMAND_TAKE(favorite, call.args().boolean("isFavorite"));
  VELLUMRY_COMMAND_TAKE(application, call.service<CoreApplication>("application"));
  call.answer(answer_of(set_session_favorite(*id, *favorite, **application)));
}

void run_list_sidebar_recent_filters(const Invocation& call) {
  VELLUMRY_COMMAND_TAKE(limit, call.args().optional_unsigned("limitPerKind"));
  VELLUMRY_COMMAND_TAKE(application, call.service<CoreApplication>("application"));
  call.answer(answer_of(list_sidebar_recent_filters(*limit, **application)));
}

// A batch export writes only into a folder the user picked for it in the folder dialog, as every
// other write of the page goes only where the user chose, and through the handle held since the
// pick: the name is not looked up again, so a link flipped or a folder swapped meanwhile leads
// nowhere else. What is no existing absolute folder gets the export's own refusal.
void run_start_batch_export(const Invocation& call) {
  VELLUMRY_COMMAND_TAKE(request, call.args().record<application::BatchExportRequest>(
                             "request", &application::batch_export_request_from_json));
  VELLUMRY_COMMAND_TAKE(application, call.service<CoreApplication>("application"));
  // Only to choose the refusal's words: no batch starts without a held folder.
  const auto names_no_folder = [&] {
    const std::filesystem::path folder(request->output_directory);
    std::error_code error;
    return request->output_directory.find('\0') != std::string::npos || !folder.is_absolute() ||
           !std::filesystem::is_directory(folder, error);
  };
  if (!call.context->files) {
    if (names_no_folder()) return call.answer(error_answer(application::directory_invalid_error()));
    return call.fail(std::string(call.command) + ": the chosen folder cannot be checked");
  }
  auto admitted = call.context->files->admit_output_folder(request->output_directory);
  if (!admitted) {
    if (names_no_folder()) return call.answer(error_answer(application::directory_invalid_error()));
    return call.answer(error_answer(admitted.error()));
  }
  // The held folder is checked again before each file: it may be moved into a protected folder
  // during the run. The shell outlives every batch, as it outlives every pool task.
  application::OutputFolderCheck check = [files = call.context->files](const contracts::HeldFolder& folder) {
    return files->check_output_folder(folder);
  };
  call.answer(answer_of(start_batch_export(std::move(*request), std::move(*admitted), std::move(check), **application)));
}

void run_get_batch_export(const Invocation& call) {
  VELLUMRY_COMMAND_TAKE(id, call.args().string("taskId"));
  VELLUMRY_COMMAND_TAKE(application, call.service<CoreApplication>("application"));
  call.answer(value_answer(get_batch_export(*id, **application)));
}

void run_list_batch_exports(const Invocation& call) {
  VELLUMRY_COMMAND_TAKE(application, call.service<CoreApplication>("application"));
  call.answer(value_answer(list_batch_exports(**application)));
}

void run_cancel_batch_export(const Invocation& call) {
  VELLUMRY_COMMAND_TAKE(id, call.args().string("taskId"));
  VELLUMRY_COMMAND_TAKE(application, call.service<CoreApplication>("application"));
  call.answer(value_answer(cancel_batch_export(*id, **application)));
}

void run_update_ui_preferences(const Invocation& call) {
  VELLUMRY_COMMAND_TAKE(preferences, call.args().record<UiPreferences>(
                                 "preferences", &application::repository::ui_preferences_from_json));
  VELLUMRY_COMMAND_TAKE(application, call.service<CoreApplication>("application"));
  call.answer(answer_of(update_ui_preferences(*preferences, **application)));
}

void run_get_updater_status(const Invocation& call) {
  VELLUMRY_COMMAND_TAKE(service, call.service<updater::UpdaterService>("service"));
  call.answer(value_answer(get_updater_status(**service)));
}

void run_open_desktop_download_page(const Invocation& call) {
  VELLUMRY_COMMAND_TAKE(service, call.service<updater::UpdaterService>("service"));
  std::shared_ptr<infrastructure::desktop_session::BrowserOpener> browser = call.context->browser;
  if (!browser) browser = std::make_shared<infrastructure::desktop_session::SystemBrowser>();
  call.answer(answer_of(open_desktop_download_page(**service, *browser)));
}

// Blocking commands over a copy of the application facade: one argument, one operation.
template <typename Argument, auto Operation>
void application_pool(const Invocation& call, Argument argument,
                      contracts::StructuredError (*task_error)()) {
  VELLUMRY_COMMAND_TAKE(application, call.service<CoreApplication>("application"));
  call.on_pool(error_answer(task_error()),
               [argument = std::move(argument), copy = CoreApplication(**application)]() mutable {
                 return answer_of(Operation(argument, copy));
               });
}

void run_get_session_view(const Invocation& call) {
  VELLUMRY_COMMAND_TAKE(id, call.args().string("sessionId"));
  application_pool<std::string, &get_session_view>(call, std::move(*id), &session_parse_task_error);
}

void run_open_session_view(const Invocation& call) {
  VELLUMRY_COMMAND_TAKE(id, call.args().string("sessionId"));
  VELLUMRY_COMMAND_TAKE(count, call.args().optional_unsigned("count"));
  VELLUMRY_COMMAND_TAKE(message_id, call.args().optional_string("messageId"));
  application_pool<SessionViewOpeningRequest, &open_session_view>(
      call, SessionViewOpeningRequest{std::move(*id), count->value_or(0), std::move(*message_id)},
      &session_parse_task_error);
}

void run_get_session_messages(const Invocation& call) {
  VELLUMRY_COMMAND_TAKE(id, call.args().string("sessionId"));
  VELLUMRY_COMMAND_TAKE(observation, call.args().string("observationId"));
  VELLUMRY_COMMAND_TAKE(start, call.args().optional_unsigned("start"));
  VELLUMRY_COMMAND_TAKE(count, call.args().optional_unsigned("count"));
  application_pool<MessageWindowRequest, &get_session_messages>(
      call, MessageWindowRequest{std::move(*id), std::move(*observation), start->value_or(0), count->value_or(0)},
      &session_parse_task_error);
}

// Taken in the order the page sent the calls, before any task can run one of them.
void begin_search_sessions(Invocation& call) { call.prepared = call.context->searches->begin(); }

void run_search_sessions(const Invocation& call) {
  VELLUMRY_COMMAND_TAKE(query, call.args().record<application::search::SearchQuery>(
                           "query", &application::search::search_query_from_json));
  VELLUMRY_COMMAND_TAKE(application, call.service<CoreApplication>("application"));
  const auto* ticket = std::any_cast<std::uint64_t>(&call.prepared);
  std::function<bool()> abandoned = [searches = call.context->searches,
                                     ticket = ticket ? std::optional<std::uint64_t>(*ticket) : std::nullopt] {
    return ticket && searches->superseded(*ticket);
  };
  call.on_pool(error_answer(search_task_error()),
               [query = std::move(*query), abandoned = std::move(abandoned),
                copy = CoreApplication(**application)]() mutable {
                 return answer_of(search_sessions(query, abandoned, copy));
               });
}

// The whole text of a hit that the search answered cut to a window, for "Copy message": read from
// the index, so it is the text the hit came from even when the transcript has changed or is gone.
void run_get_search_hit(const Invocation& call) {
  VELLUMRY_COMMAND_TAKE(session_id, call.args().string("sessionId"));
  VELLUMRY_COMMAND_TAKE(message_id, call.args().string("messageId"));
  application_pool<StoredHitQuery, &get_search_hit>(
      call, StoredHitQuery{std::move(*session_id), std::move(*message_id)}, &search_task_error);
}

// A single export answered with its whole document, or, given "path" (the file the user has just
// chosen in the save dialog), written there on the pool and answered without its content
// ("markdown" empty, "bytes" empty): a document of megabytes then never crosses the bridge, and
// the page neither decodes nor sends it back.
template <auto Operation, typename Document>
void single_export(const Invocation& call, std::vector<std::uint8_t> (*take_content)(Document&)) {
  VELLUMRY_COMMAND_TAKE(query, call.args().record<application::SessionExportQuery>(
                           "query", &application::session_export_query_from_json));
  VELLUMRY_COMMAND_TAKE(path, call.args().optional_string("path"));
  if (!*path) {
    application_pool<application::SessionExportQuery, Operation>(call, std::move(*query),
                                                                 &export_task_error);
    return;
  }
  VELLUMRY_COMMAND_TAKE(application, call.service<CoreApplication>("application"));
  std::shared_ptr<const ChosenFileWriter> files = call.context->files;
  if (!files) return call.fail(std::string(call.command) + ": the chosen file cannot be written");
  call.on_pool(error_answer(export_task_error()),
               [query = std::move(*query), path = std::move(**path), files, take_content,
                copy = CoreApplication(**application)]() mutable {
                 auto document = Operation(query, copy);
                 if (!document) return answer_of(document);
                 const std::vector<std::uint8_t> content = take_content(*document);
                 if (auto written = files->write(path, content); !written) return shell_failure(written.error());
                 return answer_of(document);
               });
}

std::vector<std::uint8_t> take_markdown(application::ExportDocument& document) {
  const std::string markdown = std::exchange(document.markdown, {});
  return std::vector<std::uint8_t>(markdown.begin(), markdown.end());
}

std::vector<std::uint8_t> take_word_bytes(application::WordExportDocument& document) {
  return std::exchange(document.bytes, {});
}

void run_export_session(const Invocation& call) {
  single_export<&export_session, application::ExportDocument>(call, &take_markdown);
}

void run_export_session_word(const Invocation& call) {
  single_export<&export_session_word, application::WordExportDocument>(call, &take_word_bytes);
}

void run_preview_batch_export(const Invocation& call) {
  VELLUMRY_COMMAND_TAKE(filter, call.args().record<application::BatchExportFilter>(
                            "filter", &application::batch_export_filter_from_json));
  application_pool<application::BatchExportFilter, &preview_batch_export>(call, std::move(*filter),
                                                                          &export_task_error);
}

// The update commands block for the feed or the installation, so they run on the pool as well;
// check and download have no task-failure error of their own.
void run_check_for_updates(const Invocation& call) {
  VELLUMRY_COMMAND_TAKE(app, call.app());
  VELLUMRY_COMMAND_TAKE(service, call.service<updater::UpdaterService>("service"));
  call.on_pool(shell_failure(command_stopped_text(call.command)),
               [app = *app, copy = updater::UpdaterService(**service)]() mutable {
                 return value_answer(check_for_updates(*app, copy));
               });
}

void run_download_update(const Invocation& call) {
  VELLUMRY_COMMAND_TAKE(app, call.app());
  VELLUMRY_COMMAND_TAKE(service, call.service<updater::UpdaterService>("service"));
  call.on_pool(shell_failure(command_stopped_text(call.command)),
               [app = *app, copy = updater::UpdaterService(**service)]() mutable {
                 return answer_of(download_update(*app, copy));
               });
}

void run_install_update(const Invocation& call) {
  VELLUMRY_COMMAND_TAKE(app, call.app());
  VELLUMRY_COMMAND_TAKE(service, call.service<updater::UpdaterService>("service"));
  call.on_pool(error_answer(updater_install_task_error()),
               [app = *app, copy = updater::UpdaterService(**service)]() mutable {
                 return answer_of(install_update(*app, copy));
               });
}

struct CommandEntry {
  CommandInfo info;
  Handler handler;
  // The blocking commands' task-failure error, also answered when the runtime drops the task
  // before it ran.
  contracts::StructuredError (*task_error)() = nullptr;
  // What must exist as soon as the call is accepted, so that a command sent right after it
  // finds it however late the task runs.
  DispatchStep at_dispatch = nullptr;
};

constexpr CommandPlacement kCall = CommandPlacement::Call;
constexpr CommandPlacement kTask = CommandPlacement::Task;
constexpr CommandPlacement kPool = CommandPlacement::Pool;

const std::array<CommandEntry, 42> kCommands = {{
    {{"scan_codex", kCall}, &application_call<&scan_codex>},
    {{"scan_claude_code", kCall}, &application_call<&scan_claude_code>},
    {{"scan_antigravity", kCall}, &application_call<&scan_antigravity>},
    {{"scan_all_sources", kCall}, &application_call<&scan_all_sources>},
    {{"start_authorized_scan", kCall}, &application_call<&start_authorized_scan>},
    {{"start_core_task", kCall}, &application_call<&start_core_task>},
    {{"get_core_task", kCall}, &run_get_core_task},
    {{"cancel_core_task", kCall}, &run_cancel_core_task},
    {{"list_recent_runs", kCall}, &application_call<&list_recent_runs>},
    {{"take_store_notices", kCall}, &run_take_store_notices},
    {{"list_sessions", kCall}, &run_list_sessions},
    {{"count_sessions_by_product", kCall}, &application_call<&count_sessions_by_product>},
    {{"list_working_directories", kCall}, &application_call<&list_working_directories>},
    {{"count_favorite_sessions", kCall}, &application_call<&count_favorite_sessions>},
    {{"is_session_favorite", kCall}, &run_is_session_favorite},
    {{"set_session_favorite", kCall}, &run_set_session_favorite},
    {{"list_sidebar_recent_filters", kCall}, &run_list_sidebar_recent_filters},
    {{"get_session_view", kPool}, &run_get_session_view, &session_parse_task_error},
    {{"open_session_view", kPool}, &run_open_session_view, &session_parse_task_error},
    {{"get_session_messages", kPool}, &run_get_session_messages, &session_parse_task_error},
    {{"search_sessions", kPool}, &run_search_sessions, &search_task_error, &begin_search_sessions},
    {{"get_search_hit", kPool}, &run_get_search_hit, &search_task_error},
    {{"export_session", kPool}, &run_export_session, &export_task_error},
    {{"export_session_word", kPool}, &run_export_session_word, &export_task_error},
    {{"preview_batch_export", kPool}, &run_preview_batch_export, &export_task_error},
    {{"start_batch_export", kCall}, &run_start_batch_export},
    {{"get_batch_export", kCall}, &run_get_batch_export},
    {{"list_batch_exports", kCall}, &run_list_batch_exports},
    {{"cancel_batch_export", kCall}, &run_cancel_batch_export},
    {{"get_ui_preferences", kCall}, &application_call<&get_ui_preferences>},
    {{"update_ui_preferences", kCall}, &run_update_ui_preferences},
    {{"get_desktop_session", kCall}, &signin::run_get_desktop_session},
    {{"start_desktop_login", kPool},
     &signin::run_start_desktop_login,
     &login_task_error,
     &signin::begin_start_desktop_login},
    {{"cancel_desktop_login", kCall}, &signin::run_cancel_desktop_login},
    {{"reload_desktop_session", kPool}, &signin::run_reload_desktop_session, &login_task_error},
    {{"refresh_desktop_session", kPool}, &signin::run_refresh_desktop_session, &login_task_error},
    {{"sign_out_desktop_session", kPool}, &signin::run_sign_out_desktop_session, &login_task_error},
    {{"get_updater_status", kCall}, &run_get_updater_status},
    {{"check_for_updates", kTask}, &run_check_for_updates},
    {{"download_update", kTask}, &run_download_update},
    {{"install_update", kPool}, &run_install_update, &updater_install_task_error},
    {{"open_desktop_download_page", kCall}, &run_open_desktop_download_page},
}};

const CommandEntry* find_command(std::string_view name) {
  static const std::map<std::string_view, const CommandEntry*> by_name = [] {
    std::map<std::string_view, const CommandEntry*> index;
    for (const CommandEntry& entry : kCommands) index.emplace(entry.info.name, &entry);
    return index;
  }();
  auto found = by_name.find(name);
  return found == by_name.end() ? nullptr : found->second;
}

// The most a command within the call waits for the store: the window's loop runs on this thread.
constexpr std::chrono::milliseconds kInterfaceStoreWait{100};

// Runs a command within the call, waiting for the store only so long. When the store stays busy
// that long (a scan's long series of operations), the answer of that try is dropped and the call
// runs again on the pool, where it waits its turn. A command's first store operation is the one
// that waits: what it would have written is not written, and what it read is read again.
void run_within_call(Handler handler, const std::shared_ptr<Invocation>& invocation) {
  auto busy = std::make_shared<bool>(false);
  Invocation trial = *invocation;
  trial.reply = std::make_shared<Reply>(
      [reply = invocation->reply, busy](CommandAnswer answer) {
        // Answered on this thread within the bound: dropped when a wait there ran out. An answer
        // that comes later, from a task the command started, is the command's own.
        if (contracts::StoreWaitBound::deadline() && contracts::StoreWaitBound::expired()) {
          *busy = true;
          return;
        }
        reply->send(std::move(answer));
      },
      shell_failure(command_stopped_text(invocation->command)));
  {
    contracts::StoreWaitBound bound(kInterfaceStoreWait);
    try {
      handler(trial);
    } catch (...) {
      if (!contracts::StoreWaitBound::expired()) invocation->fail(command_stopped_text(invocation->command));
      else *busy = true;
    }
    // A reply not yet sent, by a handler that kept nothing, is sent (its fallback) here, within
    // the bound.
    trial.reply.reset();
  }
  if (!*busy) return;
  invocation->context->runtime->spawn_blocking(
      std::function<void()>([handler, invocation] {
        try {
          handler(*invocation);
        } catch (...) {
          invocation->fail(command_stopped_text(invocation->command));
        }
      }),
      std::function<void(std::expected<void, JoinError>)>([invocation](std::expected<void, JoinError>) {
        // Unanswered (the pool was shut down): the reply's fallback settles the call.
      }));
}

}  // namespace

std::span<const CommandInfo> command_table() {
  static const std::array<CommandInfo, kCommands.size()> infos = [] {
    std::array<CommandInfo, kCommands.size()> list{};
    for (std::size_t i = 0; i < kCommands.size(); ++i) list[i] = kCommands[i].info;
    return list;
  }();
  return infos;
}

CommandDispatcher::CommandDispatcher(DispatcherContext context)
    : context_(std::make_shared<const DispatcherContext>(std::move(context))) {}

bool CommandDispatcher::dispatch_command(std::string_view name, CommandArguments arguments,
                                         Responder respond) const {
  const CommandEntry* entry = find_command(name);
  if (entry == nullptr) return false;
  const std::string_view command = entry->info.name;  // the table's own, long-lived text

  // What a call answers when it is dropped unanswered: a task that never ran (the runtime shut
  // down) or a body that threw.
  CommandAnswer fallback = entry->task_error ? error_answer(entry->task_error())
                                             : shell_failure(command_stopped_text(command));
  auto invocation = std::make_shared<Invocation>(
      Invocation{command, std::move(arguments), context_,
                 std::make_shared<Reply>(std::move(respond), std::move(fallback))});

  if (entry->at_dispatch != nullptr) {
    try {
      entry->at_dispatch(*invocation);
    } catch (...) {
      invocation->fail(command_stopped_text(command));
      return true;
    }
  }

  if (entry->info.placement == CommandPlacement::Call) {
    if (!context_->runtime) {
      try {
        entry->handler(*invocation);
      } catch (...) {
        invocation->fail(command_stopped_text(command));
      }
      return true;
    }
    run_within_call(entry->handler, invocation);
    return true;
  }

  if (!context_->runtime) {
    invocation->fail(runtime_unavailable_text(command));
    return true;
  }
  const Handler handler = entry->handler;
  const bool queued = context_->runtime->spawn([invocation, handler] {
    try {
      handler(*invocation);
    } catch (...) {
      invocation->fail(command_stopped_text(invocation->command));
    }
  });
  if (!queued) {
    // The runtime refused the task: a blocking command answers its task-failure error.
    if (entry->task_error) {
      invocation->answer(error_answer(entry->task_error()));
    } else {
      invocation->fail(runtime_unavailable_text(command));
    }
  }
  return true;
}

}  // namespace vellumry::commands
