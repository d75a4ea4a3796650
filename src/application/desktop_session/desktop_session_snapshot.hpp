// What the interface is shown of the sign-in: the state, the signed-in e-mail, the error of the
// last failed sign-in operation and how long a browser sign-in waits for the browser, and its
// JSON form (the answer of the sign-in commands).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/contracts/error.hpp"
#include "domain/contracts/json_text.hpp"
#include "infrastructure/desktop_session/oidc_config.hpp"

namespace vellumry::application::desktop_session {

enum class DesktopSessionState { SignedOut, SigningIn, SignedIn, Unavailable };

// "signed_out", "signing_in", "signed_in", "unavailable"
std::string_view to_string(DesktopSessionState state);

struct DesktopSessionSnapshot {
  DesktopSessionState state = DesktopSessionState::SignedOut;
  std::optional<std::string> email;
  std::optional<domain::contracts::StructuredError> error;
  // The sign-in service's login time-out in milliseconds: a sign-in whose browser never comes
  // back ends by itself after this long, so the interface can say when.
  std::uint64_t login_timeout_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(infrastructure::desktop_session::kLoginTimeout).count();

  friend bool operator==(const DesktopSessionSnapshot&, const DesktopSessionSnapshot&) = default;
};

void write_json(domain::contracts::JsonTextWriter& writer, DesktopSessionState state);
// {"state":...,"email":...,"error":...,"login_timeout_ms":...}, every key present, compact.
void write_json(domain::contracts::JsonTextWriter& writer, const DesktopSessionSnapshot& snapshot);

}  // namespace vellumry::application::desktop_session
