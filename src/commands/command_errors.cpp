/*
 * Builds the wording and the error records for failures of the command layer itself. The text
 * functions return plain strings, which callers wrap with shell_failure or a reply's fail; the
 * error functions return a StructuredError, which goes through error_answer. Nothing here keeps
 * state or sends anything.
 */
#include "commands/command_errors.hpp"

namespace vellumry::commands {

namespace {

// Backticks inside the text are not escaped; the result is for reading, not for parsing back.
std::string quoted(std::string_view text) { return "`" + std::string(text) + "`"; }

// The final true marks the error as retryable.
contracts::StructuredError task_failure(std::string_view code, std::string_view message) {
  return contracts::StructuredError(code, "application", contracts::ErrorCategory::Internal,
                                    message, true);
}

}  // namespace

std::string unknown_command_text(std::string_view command) {
  return "command " + quoted(command) + " not found";
}

std::string bytes_body_text(std::string_view command, std::string_view key) {
  return "command " + quoted(command) + " expected JSON arguments for key " + quoted(key) +
         " but received a raw byte body";
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return "command " + quoted(command) + " missing required key " + quoted(key);
}

// The reason goes last and unquoted, as it may carry backticks of its own: "invalid args `count`
// for command `open_session_view`: invalid type: string "x", expected u64".
std::string invalid_arguments_text(std::string_view command, std::string_view key,
                                   std::string_view reason) {
  return "invalid args " + quoted(key) + " for command " + quoted(command) + ": " +
         std::string(reason);
}

std::string unregistered_service_text(std::string_view command, std::string_view label) {
  return "service " + quoted(label) + " needed by command " + quoted(command) +
         " is not registered";
}

// Also serves as the dispatcher's prepared fallback for commands without a task-failure error.
std::string command_stopped_text(std::string_view command) {
  return "command " + quoted(command) + " stopped unexpectedly";
}

std::string runtime_unavailable_text(std::string_view command) {
  return "command " + quoted(command) + " could not be run: the command runtime has shut down";
}

// Takes no command name, unlike the texts above; the key travels as a detail, outside the fixed
// message.
contracts::StructuredError argument_not_unicode_error(std::string_view key) {
  contracts::StructuredError error("application.argument_text_not_unicode", "application",
                                   contracts::ErrorCategory::InvalidInput,
                                   "The text holds half of a character (an unpaired UTF-16 surrogate)", false);
  error.with_detail("key", key);
  return error;
}

// The dispatcher calls this and the functions below up front to prepare a fallback, so they also
// run for calls that succeed.
contracts::StructuredError session_parse_task_error() {
  return task_failure("application.session_parse_task_failed",
                      "The Session parser stopped unexpectedly");
}
// Shared by the search and by reading one stored hit.
contracts::StructuredError search_task_error() {
  return task_failure("application.search_task_failed",
                      "The local search task stopped unexpectedly");
}
contracts::StructuredError export_task_error() {
  return task_failure("application.export_task_failed", "The Session export stopped unexpectedly");
}
// Also answers for reloading, refreshing and signing out, not only for the login.
contracts::StructuredError login_task_error() {
  return task_failure("application.desktop_session_task_failed",
                      "The desktop login task stopped unexpectedly");
}
// Covers the installation alone; checking and downloading answer with command_stopped_text.
contracts::StructuredError updater_install_task_error() {
  return task_failure("application.updater_install_task_failed",
                      "The update installer task stopped unexpectedly");
}

}  // namespace vellumry::commands
