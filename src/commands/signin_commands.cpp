#include "commands/signin_commands.hpp"

namespace vellumry::commands::signin {

namespace {

void no_session_service(const detail::Invocation& call) {
  call.fail(unregistered_service_text(call.command, "session"));
}

}  // namespace

void run_get_desktop_session(const detail::Invocation& call) { no_session_service(call); }

void run_start_desktop_login(const detail::Invocation& call) {
  VELLUMRY_COMMAND_TAKE(locale, call.args().string("locale"));
  VELLUMRY_COMMAND_TAKE(device_name, call.args().optional_string("deviceName"));
  no_session_service(call);
}

void run_cancel_desktop_login(const detail::Invocation& call) { no_session_service(call); }
void run_reload_desktop_session(const detail::Invocation& call) { no_session_service(call); }
void run_refresh_desktop_session(const detail::Invocation& call) { no_session_service(call); }
void run_sign_out_desktop_session(const detail::Invocation& call) { no_session_service(call); }

}  // namespace vellumry::commands::signin
