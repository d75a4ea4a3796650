// What the interface is shown of the sign-in: the state, the signed-in e-mail and the error of
// the last failed sign-in operation, and its JSON form (the answer of the sign-in commands).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "domain/contracts/error.hpp"
#include "domain/contracts/json_text.hpp"

namespace vellumry::application::desktop_session {

enum class DesktopSessionState { SignedOut, SigningIn, SignedIn, Unavailable };

// "signed_out", "signing_in", "signed_in", "unavailable"
std::string_view to_string(DesktopSessionState state);

struct DesktopSessionSnapshot {
  DesktopSessionState state = DesktopSessionState::SignedOut;
  std::optional<std::string> email;
  std::optional<domain::contracts::StructuredError> error;

  friend bool operator==(const DesktopSessionSnapshot&, const DesktopSessionSnapshot&) = default;
};

void write_json(domain::contracts::JsonTextWriter& writer, DesktopSessionState state);
// {"state":...,"email":...,"error":...}, every key present, compact.
void write_json(domain::contracts::JsonTextWriter& writer, const DesktopSessionSnapshot& snapshot);

}  // namespace vellumry::application::desktop_session
