/*
 * Carries the account sign-in calls to the DesktopSessionService. The functions outside `signin`
 * forward to one service operation; the `run_` functions look up the service, decode what
 * arguments there are and answer, either in place or from a closure given to the pool. Such a
 * closure owns its arguments and its copy of the service, so it needs nothing from the call that
 * queued it. Starting a sign-in takes two steps that meet in `call.prepared`: the begin step
 * stores the attempt there and the run step reads it.
 */
#include "commands/signin_commands.hpp"

namespace vellumry::commands {

using detail::answer_of;
using detail::Invocation;
using detail::value_answer;

DesktopSessionSnapshot get_desktop_session(DesktopSessionService& service) {
  return service.snapshot();
}

void cancel_desktop_login(DesktopSessionService& service) { service.cancel_login(); }

Result<DesktopSessionSnapshot> start_desktop_login(const std::string& locale,
                                                   std::optional<std::string> device_name,
                                                   const LoginAttempt& attempt,
                                                   DesktopSessionService& service) {
  return service.start_login(locale, std::move(device_name), attempt);
}

Result<DesktopSessionSnapshot> reload_desktop_session(DesktopSessionService& service) {
  return service.reload();
}

Result<DesktopSessionSnapshot> refresh_desktop_session(DesktopSessionService& service) {
  return service.refresh();
}

Result<DesktopSessionSnapshot> sign_out_desktop_session(DesktopSessionService& service) {
  return service.sign_out();
}

namespace signin {

namespace {

// A blocking account operation on a copy of the registered service.
template <auto Operation>
void on_copy(const Invocation& call) {
  // The first `*` below opens the lookup's result and the second the pointer in it, so the code
  // after this line relies on the lookup having succeeded.
  VELLUMRY_COMMAND_TAKE(service, call.service<DesktopSessionService>("session"));
  call.on_pool(error_answer(login_task_error()),
               [copy = DesktopSessionService(**service)]() mutable {
                 // `copy` is passed as a non-const reference, hence the `mutable` closure.
                 return answer_of(Operation(copy));
               });
}

}  // namespace

void run_get_desktop_session(const Invocation& call) {
  VELLUMRY_COMMAND_TAKE(service, call.service<DesktopSessionService>("session"));
  call.answer(value_answer(get_desktop_session(**service)));
}

void begin_start_desktop_login(Invocation& call) {
  // Without a registered service there is nothing to begin; the task then fails the call.
  if (auto service = call.service<DesktopSessionService>("session")) {
    // Stored in a std::any, so the run step finds it only by asking for exactly LoginAttempt.
    call.prepared = (*service)->begin_login_attempt();
  }
}

void run_start_desktop_login(const Invocation& call) {
  VELLUMRY_COMMAND_TAKE(locale, call.args().string("locale"));
  VELLUMRY_COMMAND_TAKE(device_name, call.args().optional_string("deviceName"));
  VELLUMRY_COMMAND_TAKE(service, call.service<DesktopSessionService>("session"));
  // The pointer form of any_cast gives null, not an exception, when nothing was prepared.
  const auto* begun = std::any_cast<LoginAttempt>(&call.prepared);
  // The captures are evaluated here, before the task is queued: the attempt is copied out of
  // `call.prepared`, and the fallback attempt, too, is begun before the task can run.
  call.on_pool(error_answer(login_task_error()),
               [locale = std::move(*locale), device_name = std::move(*device_name),
                attempt = begun != nullptr ? *begun : (*service)->begin_login_attempt(),
                copy = DesktopSessionService(**service)]() mutable {
                 return answer_of(
                     start_desktop_login(locale, std::move(device_name), attempt, copy));
               });
}

void run_cancel_desktop_login(const Invocation& call) {
  VELLUMRY_COMMAND_TAKE(service, call.service<DesktopSessionService>("session"));
  // Runs on the registered service itself and within the call, so a cancel does not queue behind
  // the sign-in it is meant to end.
  cancel_desktop_login(**service);
  call.answer(success_answer("null"));
}

void run_reload_desktop_session(const Invocation& call) { on_copy<&reload_desktop_session>(call); }
void run_refresh_desktop_session(const Invocation& call) { on_copy<&refresh_desktop_session>(call); }
void run_sign_out_desktop_session(const Invocation& call) {
  on_copy<&sign_out_desktop_session>(call);
}

}  // namespace signin
}  // namespace vellumry::commands
