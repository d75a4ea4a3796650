// One accepted command call as its handler sees it: the arguments, the services, and the reply
// that answers the page exactly once; and the conversion of a command's result into its answer.
// Shared by the dispatcher and the command families' handlers.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "application/repository/processing_run_repository.hpp"
#include "application/repository/ui_preferences.hpp"
#include "application/session_library/library_json.hpp"
#include "commands/async_runtime.hpp"
#include "commands/command_arguments.hpp"
#include "commands/command_errors.hpp"
#include "commands/dispatcher.hpp"
#include "domain/contracts/error.hpp"

namespace vellumry::commands::detail {

using application::repository::CancelRequestOutcome;
using application::repository::UiPreferences;
using contracts::Result;

// Answers a call exactly once. A call dropped unanswered (its task never ran, or ended without a
// word) gets the fallback, so the page's promise always settles.
class Reply {
 public:
  Reply(Responder respond, CommandAnswer fallback)
      : respond_(std::move(respond)), fallback_(std::move(fallback)) {}
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() { send(std::move(fallback_)); }

  void send(CommandAnswer answer) {
    if (sent_.exchange(true)) return;
    if (!respond_) return;
    try {
      respond_(std::move(answer));
    } catch (...) {
      report_panic("command-reply", "the responder threw");
    }
  }

 private:
  Responder respond_;
  CommandAnswer fallback_;
  std::atomic<bool> sent_{false};
};

// The JSON text of a command's success value.
template <typename T>
std::string json_of(const T& value) {
  return contracts::to_json_text(value);
}
inline std::string json_of(const UiPreferences& preferences) {
  return application::repository::ui_preferences_to_json(preferences);
}
inline std::string json_of(CancelRequestOutcome outcome) {
  return application::repository::cancel_request_outcome_json(outcome);
}
inline std::string json_of(const std::map<std::string, std::uint64_t>& counts) {
  contracts::JsonTextWriter writer;
  application::session_library::write_product_counts(writer, counts);
  return std::move(writer).take();
}

// A page of a run's errors: the run's object with "error_count", the number of all its errors,
// after its own keys.
inline std::string json_of(const application::repository::RunErrorPage& page) {
  std::string text = contracts::to_json_text(page.run);
  text.pop_back();  // the run object's closing brace
  text += ",\"error_count\":";
  text += std::to_string(page.error_count);
  text += '}';
  return text;
}
inline std::string json_of(const std::optional<application::repository::RunErrorPage>& page) {
  return page ? json_of(*page) : std::string("null");
}

template <typename T>
CommandAnswer value_answer(const T& value) {
  try {
    return success_answer(json_of(value));
  } catch (const std::exception& failure) {
    return shell_failure(failure.what());
  }
}

template <typename T>
CommandAnswer answer_of(const Result<T>& result) {
  if (!result) return error_answer(result.error());
  return value_answer(*result);
}

inline CommandAnswer answer_of(const Result<void>& result) {
  if (!result) return error_answer(result.error());
  return success_answer("null");
}

// One accepted call, owned by whoever runs it (the dispatcher call or a runtime task).
struct Invocation {
  std::string_view command;
  CommandArguments arguments;
  std::shared_ptr<const DispatcherContext> context;
  std::shared_ptr<Reply> reply;
  // What the command's dispatch-time step made on the dispatching thread, before the call was
  // handed to a task; empty for the commands without one.
  std::any prepared;

  ArgumentReader args() const { return ArgumentReader(command, arguments); }

  template <typename T>
  std::expected<std::shared_ptr<T>, std::string> service(std::string_view label) const {
    auto value = context->state ? context->state->get<T>() : nullptr;
    if (!value) return std::unexpected(unregistered_service_text(command, label));
    return value;
  }

  std::expected<std::shared_ptr<infrastructure::updater::UpdaterAppHandle>, std::string> app() const {
    if (!context->app) return std::unexpected(unregistered_service_text(command, "app"));
    return context->app;
  }

  void fail(const std::string& text) const { reply->send(shell_failure(text)); }
  void fail(CommandAnswer answer) const { reply->send(std::move(answer)); }
  void answer(CommandAnswer answer) const { reply->send(std::move(answer)); }

  // Runs `job` on the blocking pool and answers with its answer, or with `task_failure` when the
  // job dies or never runs.
  void on_pool(CommandAnswer task_failure, std::function<CommandAnswer()> job) const {
    context->runtime->spawn_blocking<CommandAnswer>(
        std::move(job), [reply = reply, task_failure = std::move(task_failure)](
                            std::expected<CommandAnswer, JoinError> joined) mutable {
          reply->send(joined ? std::move(*joined) : std::move(task_failure));
        });
  }
};

// Ends a handler with the shell's failure text when `expression` holds none.
#define VELLUMRY_COMMAND_TAKE(name, expression) \
  auto name = (expression);                     \
  if (!name) return call.fail(name.error())

}  // namespace vellumry::commands::detail
