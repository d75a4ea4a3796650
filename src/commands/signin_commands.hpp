// The account sign-in commands over the registered DesktopSessionService: the snapshot and the
// cancel flag within the call, the browser sign-in, reload, refresh and sign-out on the blocking
// pool, each on its own copy of the service (which shares the cancel flag and the state).
#pragma once

#include <optional>
#include <string>

#include "application/desktop_session/desktop_session_service.hpp"
#include "commands/invocation.hpp"

namespace vellumry::commands {

using application::desktop_session::DesktopSessionService;
using application::desktop_session::DesktopSessionSnapshot;
using contracts::Result;

// Never fails.
DesktopSessionSnapshot get_desktop_session(DesktopSessionService& service);
// Raises the login-cancel flag; a waiting sign-in sees it within its polling interval.
void cancel_desktop_login(DesktopSessionService& service);
// The blocking bodies.
Result<DesktopSessionSnapshot> start_desktop_login(const std::string& locale,
                                                   std::optional<std::string> device_name,
                                                   DesktopSessionService& service);
Result<DesktopSessionSnapshot> reload_desktop_session(DesktopSessionService& service);
Result<DesktopSessionSnapshot> refresh_desktop_session(DesktopSessionService& service);
Result<DesktopSessionSnapshot> sign_out_desktop_session(DesktopSessionService& service);

namespace signin {

void run_get_desktop_session(const detail::Invocation& call);
void run_start_desktop_login(const detail::Invocation& call);
void run_cancel_desktop_login(const detail::Invocation& call);
void run_reload_desktop_session(const detail::Invocation& call);
void run_refresh_desktop_session(const detail::Invocation& call);
void run_sign_out_desktop_session(const detail::Invocation& call);

}  // namespace signin
}  // namespace vellumry::commands
