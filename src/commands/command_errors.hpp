// The failures of the command surface itself: the shell's own texts (answered to the page as a
// JSON string, never as a StructuredError) and the errors an asynchronous command answers when
// its blocking task dies.
#pragma once

#include <string>
#include <string_view>

#include "domain/contracts/error.hpp"

namespace vellumry::commands {

namespace contracts = domain::contracts;

// Texts of the shell's own failures. Each names the command and, where there is one, the key or
// the service label.
std::string unknown_command_text(std::string_view command);
std::string bytes_body_text(std::string_view command, std::string_view key);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string invalid_arguments_text(std::string_view command, std::string_view key,
                                   std::string_view reason);
std::string unregistered_service_text(std::string_view command, std::string_view label);
// The command ended by an exception instead of an answer (a command without a task-failure
// error of its own).
std::string command_stopped_text(std::string_view command);
// The runtime refused the call's task (it is shutting down).
std::string runtime_unavailable_text(std::string_view command);

// Arguments whose text holds a lone surrogate, named by the first `key` the command reads:
// "application.argument_text_not_unicode", invalid input, not retryable, details {"key"}.
contracts::StructuredError argument_not_unicode_error(std::string_view key);

// Task-failure errors: component "application", category "internal", retryable, no details.
// Nothing of the failure itself is kept in them.
contracts::StructuredError session_parse_task_error();
contracts::StructuredError search_task_error();
contracts::StructuredError export_task_error();
contracts::StructuredError login_task_error();
contracts::StructuredError updater_install_task_error();

}  // namespace vellumry::commands
