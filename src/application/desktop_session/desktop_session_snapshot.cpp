/*
 * Writes a session snapshot as a JSON object, with the state as a fixed lower-case word. The four
 * keys appear each time in the same order, and a missing error becomes null, so a reader need not
 * test whether a key exists.
 */
#include "application/desktop_session/desktop_session_snapshot.hpp"

namespace vellumry::application::desktop_session {

std::string_view to_string(DesktopSessionState state) {
  switch (state) {
    case DesktopSessionState::SignedOut: return "signed_out";
    case DesktopSessionState::SigningIn: return "signing_in";
    case DesktopSessionState::SignedIn: return "signed_in";
    case DesktopSessionState::Unavailable: return "unavailable";
  }
  // Reached for a value that no case names; it then reads as signed out.
  return "signed_out";
}

void write_json(domain::contracts::JsonTextWriter& writer, DesktopSessionState state) {
  writer.string(to_string(state));
}

void write_json(domain::contracts::JsonTextWriter& writer, const DesktopSessionSnapshot& snapshot) {
  writer.begin_object();
  writer.key("state");
  write_json(writer, snapshot.state);
  writer.key("email");
  domain::contracts::write_json(writer, snapshot.email);
  writer.key("error");
  if (snapshot.error) {
    domain::contracts::write_json(writer, *snapshot.error);
  } else {
    writer.null();
  }
  writer.key("login_timeout_ms").number(snapshot.login_timeout_ms);
  writer.end_object();
}

}  // namespace vellumry::application::desktop_session
