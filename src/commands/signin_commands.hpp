// The account sign-in commands over the registered DesktopSessionService: the snapshot and the
// cancel within the call, the browser sign-in, reload, refresh and sign-out on the blocking
// pool, each on its own copy of the service (which shares the sign-in attempts and the state).
#pragma once

#include <optional>
#include <string>

#include "application/desktop_session/desktop_session_service.hpp"
#include "commands/invocation.hpp"

namespace vellumry::commands {

using application::desktop_session::DesktopSessionService;
using application::desktop_session::DesktopSessionSnapshot;
using application::desktop_session::LoginAttempt;
using contracts::Result;

// Never fails.
DesktopSessionSnapshot get_desktop_session(DesktopSessionService& service);
// Cancels every sign-in attempt dispatched and not yet ended; a waiting one sees it within its
// polling interval, one not yet running ends before it opens the browser.
void cancel_desktop_login(DesktopSessionService& service);
// The blocking bodies. `attempt` was begun when the command was dispatched.
Result<DesktopSessionSnapshot> start_desktop_login(const std::string& locale,
                                                   std::optional<std::string> device_name,
                                                   const LoginAttempt& attempt,
                                                   DesktopSessionService& service);
Result<DesktopSessionSnapshot> reload_desktop_session(DesktopSessionService& service);
Result<DesktopSessionSnapshot> refresh_desktop_session(DesktopSessionService& service);
Result<DesktopSessionSnapshot> sign_out_desktop_session(DesktopSessionService& service);

namespace signin {

void run_get_desktop_session(const detail::Invocation& call);
// Begins the sign-in attempt while the call is dispatched, before any task runs: a cancel sent
// right after the start always finds it.
void begin_start_desktop_login(detail::Invocation& call);
void run_start_desktop_login(const detail::Invocation& call);
void run_cancel_desktop_login(const detail::Invocation& call);
void run_reload_desktop_session(const detail::Invocation& call);
void run_refresh_desktop_session(const detail::Invocation& call);
void run_sign_out_desktop_session(const detail::Invocation& call);

}  // namespace signin
}  // namespace vellumry::commands
