// The account sign-in commands' handlers. The sign-in service is not part of this build yet, so
// no value can be registered for it: each command decodes its arguments and then answers the
// shell's unregistered-service text for the label "session".
#pragma once

#include "commands/invocation.hpp"

namespace vellumry::commands::signin {

void run_get_desktop_session(const detail::Invocation& call);
void run_start_desktop_login(const detail::Invocation& call);
void run_cancel_desktop_login(const detail::Invocation& call);
void run_reload_desktop_session(const detail::Invocation& call);
void run_refresh_desktop_session(const detail::Invocation& call);
void run_sign_out_desktop_session(const detail::Invocation& call);

}  // namespace vellumry::commands::signin
