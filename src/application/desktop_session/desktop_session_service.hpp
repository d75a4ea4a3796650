// The account sign-in service: sign-in through the system browser (authorization code with PKCE
// and a loopback redirect), the session kept in the keyring across restarts, refresh, sign-out
// and the access token. One instance is built at start-up and shared; every command works on a
// copy, and copies share the state, the token-store slot, the seams, the cancel flag and the
// operation lock, so a cancel reaches a sign-in that waits on another thread.
//
// Locks: `operation_lock` serialises the long operations (it is held across the browser wait,
// the network and the keyring); the state lock and the store-slot lock are held only to copy or
// update, never together and never across a call out. Order: the operation lock first.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "application/desktop_session/desktop_session_snapshot.hpp"
#include "domain/contracts/error.hpp"
#include "infrastructure/desktop_session/browser.hpp"
#include "infrastructure/desktop_session/oidc_config.hpp"
#include "infrastructure/desktop_session/secret_store.hpp"
#include "infrastructure/desktop_session/token_client.hpp"

namespace vellumry::application::desktop_session {

using domain::contracts::Result;
using domain::contracts::StructuredError;
using infrastructure::desktop_session::BrowserOpener;
using infrastructure::desktop_session::OidcConfig;
using infrastructure::desktop_session::oidc::TokenClient;
using infrastructure::desktop_session::oidc::TokenSet;
using infrastructure::desktop_session::secret_store::SecretStore;
using infrastructure::desktop_session::secret_store::StoredSession;

using MonotonicInstant = std::chrono::steady_clock::time_point;

// The signed-in session in memory; the keyring holds `stored` alone. The access token and its
// expiry are never written anywhere.
struct ActiveSession {
  StoredSession stored;
  std::optional<std::string> access_token;
  std::optional<MonotonicInstant> access_token_expires_at;
};

// The sign-in state behind the state lock.
struct Inner {
  DesktopSessionSnapshot snapshot;
  std::optional<ActiveSession> active;
  bool login_in_progress = false;
};

// The keyring re-probe: a fresh store when the keyring can be reached, else nullptr.
using StoreRecovery = std::function<std::shared_ptr<SecretStore>()>;
// The monotonic clock; replaceable so that expiry edges can be tested exactly.
using MonotonicClock = std::function<MonotonicInstant()>;

class DesktopSessionService {
 public:
  // The production service: configuration from the environment, the keyring store when the
  // keyring answers (else the unavailable store), the HTTPS token client (else the unavailable
  // one), the system browser. Loads a stored session without any network request. Never fails.
  static DesktopSessionService system();

  // Builds the service from its parts and loads the initial state from `store` directly.
  static DesktopSessionService with_recovery(OidcConfig config, std::shared_ptr<SecretStore> store,
                                             std::optional<StoreRecovery> store_recovery,
                                             std::shared_ptr<TokenClient> token_client,
                                             std::shared_ptr<BrowserOpener> browser);

  // A copy of the shown state; answers at once, also while an operation waits.
  DesktopSessionSnapshot snapshot() const;

  // The flag `cancel_desktop_login` raises (sequentially consistent store of true).
  const std::shared_ptr<std::atomic<bool>>& cancel_flag() const { return cancel_flag_; }
  void cancel_login() const { cancel_flag_->store(true); }

  // The store to use: the slot's when it is available, else a re-probed keyring store (which
  // then replaces it). "application.desktop_session_secret_store_unavailable" otherwise.
  Result<std::shared_ptr<SecretStore>> ensure_store() const;

  // The browser sign-in; blocks until the redirect, the cancel flag or the login time-out.
  Result<DesktopSessionSnapshot> start_login(std::string_view locale,
                                             std::optional<std::string> device_name) const;

  // Reads the keyring entry again, without a network request.
  Result<DesktopSessionSnapshot> reload() const;
  // Trades the refresh token for new tokens; a rejected token signs out.
  Result<DesktopSessionSnapshot> refresh() const;
  // Revokes the refresh token (when a session is held), deletes the entry, clears the session.
  Result<DesktopSessionSnapshot> sign_out() const;
  // An access token valid now, refreshing first when the cached one has expired or is missing.
  Result<std::string> access_token() const;

  // Replaces the monotonic clock of this service and all its copies.
  void set_clock_for_testing(MonotonicClock clock) const;

 private:
  struct StoreSlot {
    std::mutex mutex;
    std::shared_ptr<SecretStore> store;
  };
  struct SharedInner {
    std::mutex mutex;
    Inner inner;
  };
  struct SharedClock {
    std::mutex mutex;
    MonotonicClock now;
  };

  DesktopSessionService() = default;

  std::shared_ptr<SecretStore> current_store() const;
  MonotonicInstant now() const;
  // The browser exchange proper, run under the operation lock; its listener is closed on return.
  Result<DesktopSessionSnapshot> run_login_attempt(std::string_view locale,
                                                   std::optional<std::string> device_name) const;
  // Saves the new session in the keyring, then makes it active. Caller holds the operation lock.
  Result<DesktopSessionSnapshot> persist(TokenSet tokens) const;
  // Caller holds the operation lock.
  Result<DesktopSessionSnapshot> refresh_tokens() const;

  OidcConfig config_;
  std::shared_ptr<StoreSlot> store_;
  std::shared_ptr<TokenClient> token_client_;
  std::shared_ptr<BrowserOpener> browser_;
  std::shared_ptr<std::atomic<bool>> cancel_flag_;
  std::shared_ptr<std::mutex> operation_lock_;
  std::shared_ptr<SharedInner> inner_;
  std::optional<StoreRecovery> store_recovery_;
  std::shared_ptr<SharedClock> clock_;
};

}  // namespace vellumry::application::desktop_session
