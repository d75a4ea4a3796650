// CommandDispatcher: the one entry through which the interface reaches the backend. It matches a
// command name byte for byte against the command table, decodes the call's JSON arguments, takes
// the registered services and either runs the command within the call (the quick commands) or
// hands the whole call to a task of the async runtime (the slow ones, whose operation runs on
// the blocking pool). Every call it accepts is answered exactly once through its responder; an
// asynchronous answer arrives on a runtime thread, and the shell posts it to its own loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "commands/async_runtime.hpp"
#include "commands/chosen_file_writer.hpp"
#include "commands/command_arguments.hpp"
#include "commands/shared_state.hpp"
#include "infrastructure/desktop_session/browser.hpp"
#include "infrastructure/updater/update_plugin.hpp"

namespace vellumry::commands {

using Responder = std::function<void(CommandAnswer)>;

// Where a command runs.
enum class CommandPlacement {
  Call,  // within the dispatcher call
  Task,  // a task of the runtime that awaits its operation
  Pool,  // a task of the runtime that runs its operation on the blocking pool
};

struct CommandInfo {
  std::string_view name;
  CommandPlacement placement;
};

// The 41 commands, in table order.
std::span<const CommandInfo> command_table();

// The search box's requests, in the order the page sent them: each search_sessions call accepted
// makes every earlier one worthless, since the page shows only the answer to the text typed last.
// An earlier search still queued is answered at once, one running is stopped.
class SearchSupersession {
 public:
  // The ticket of a call just accepted; every ticket handed out before it is superseded.
  std::uint64_t begin() { return latest_.fetch_add(1, std::memory_order_acq_rel) + 1; }
  bool superseded(std::uint64_t ticket) const { return latest_.load(std::memory_order_acquire) != ticket; }

 private:
  std::atomic<std::uint64_t> latest_{0};
};

struct DispatcherContext {
  std::shared_ptr<SharedState> state;
  std::shared_ptr<AsyncRuntime> runtime;
  // The shell's application handle (events, restart); the update commands take it.
  std::shared_ptr<infrastructure::updater::UpdaterAppHandle> app;
  // Opens the maker's download page; null means the desktop's default browser.
  std::shared_ptr<infrastructure::desktop_session::BrowserOpener> browser;
  // Writes the single exports that name the file chosen for them; null: such an export fails.
  std::shared_ptr<const ChosenFileWriter> files;
  std::shared_ptr<SearchSupersession> searches = std::make_shared<SearchSupersession>();
};

class CommandDispatcher {
 public:
  explicit CommandDispatcher(DispatcherContext context);

  // False, with the responder unused, for a name that is not in the table; the shell then
  // answers the page itself (unknown_command_text). True once the call has been answered or
  // handed to a task that will answer it.
  bool dispatch_command(std::string_view name, CommandArguments arguments,
                        Responder respond) const;

 private:
  std::shared_ptr<const DispatcherContext> context_;
};

}  // namespace vellumry::commands
