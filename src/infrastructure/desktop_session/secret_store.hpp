// The one credential kept between runs (the refresh token and the account's e-mail) and the seam
// through which the sign-in reaches it: `SecretStore`, kept in the desktop keyring by
// `KeyringSecretStore` (Secret Service over D-Bus), or refused by `UnavailableSecretStore` while
// no keyring can be reached. Every error here has a code beginning
// "application.desktop_session_secret_store_".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "domain/contracts/error.hpp"
#include "domain/contracts/json_text.hpp"

namespace vellumry::infrastructure::desktop_session::secret_store {

using domain::contracts::Result;
using domain::contracts::StructuredError;

// The keyring entry's record; its JSON keys are the fields, in this order.
struct StoredSession {
  std::uint8_t format_version = 1;
  std::string refresh_token;
  std::optional<std::string> email;

  friend bool operator==(const StoredSession&, const StoredSession&) = default;
};

// {"format_version":1,"refresh_token":"...","email":null}, compact. nullopt when a text is not
// valid UTF-8: the record is refused rather than stored altered.
std::optional<std::string> stored_session_to_json(const StoredSession& session);

// Strict reader: an object of exactly the three keys (each at most once; "email" may be missing
// or null) or an array [format_version, refresh_token, email?]. format_version 0..255 as a plain
// integer. The failure text names the broken rule and is never shown.
domain::contracts::JsonReadResult<StoredSession> read_stored_session(std::string_view text);

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual bool is_available() const { return true; }
  // No record is not an error.
  virtual Result<std::optional<StoredSession>> load() = 0;
  virtual Result<void> save(const StoredSession& session) = 0;
  // A missing entry counts as deleted.
  virtual Result<void> remove() = 0;
};

// What the Secret Service client reports; only classified, never shown. `NoBus`: there is no
// session bus to reach the Secret Service over (none running, or none that can be started).
struct KeyringError {
  enum class Kind { NoEntry, NoBus, Other };
  Kind kind = Kind::Other;
  std::string text;
};

// The error means that no entry exists: its own kind, or "no entry" / "not found" in its text
// (ASCII case ignored).
bool is_not_found(const KeyringError& error);

// No session bus, or "secret service", "no storage" or "unavailable" in the text (ASCII case
// ignored), gives the unavailable error; anything else the request-failed error.
StructuredError map_keyring_error(const KeyringError& error);

// The entry (service, account) in the default collection of the desktop keyring.
class KeyringSecretStore final : public SecretStore {
 public:
  static constexpr std::string_view kProductionService = "Vellumry Safe Storage";
  static constexpr std::string_view kProductionAccount = "oidc-session";

  KeyringSecretStore(std::string service, std::string account)
      : service_(std::move(service)), account_(std::move(account)) {}

  // The production names; contacts nothing.
  static KeyringSecretStore production();

  // Connects to the Secret Service anew and opens a session with it; reads and writes nothing.
  Result<void> probe() const;

  Result<std::optional<StoredSession>> load() override;
  Result<void> save(const StoredSession& session) override;
  Result<void> remove() override;

  const std::string& service() const { return service_; }
  const std::string& account() const { return account_; }

 private:
  std::string service_;
  std::string account_;
};

class UnavailableSecretStore final : public SecretStore {
 public:
  bool is_available() const override { return false; }
  Result<std::optional<StoredSession>> load() override;
  Result<void> save(const StoredSession& session) override;
  // The keyring may still hold an entry that cannot be reached now: deleting is not confirmed.
  Result<void> remove() override;
};

// Internal to the store: `load`'s handling of the read secret (nullopt for a missing entry).
Result<std::optional<StoredSession>> interpret_loaded_secret(
    const std::expected<std::string, KeyringError>& secret);

}  // namespace vellumry::infrastructure::desktop_session::secret_store
