// The account sign-in service: sign-in through the system browser (authorization code with PKCE
// and a loopback redirect), the session kept in the keyring across restarts, refresh, sign-out
// and the access token. One instance is built at start-up and shared; every command works on a
// copy, and copies share the state, the token-store slot, the seams, the sign-in attempts and
// the operation lock, so a cancel reaches a sign-in that waits on another thread.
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
#include <vector>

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

// One browser sign-in attempt's own cancel request. It is made when the attempt is dispatched,
// before any of its work runs, so a cancel sent while the attempt still waits for the keyring
// ends exactly that attempt; a cancel sent when no attempt is pending reaches none.
class LoginAttempt {
 public:
  bool cancelled() const { return flag_->load(); }
  const std::atomic<bool>& flag() const { return *flag_; }

 private:
  friend class DesktopSessionService;
  LoginAttempt() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  std::shared_ptr<std::atomic<bool>> flag_;
};

class DesktopSessionService {
 public:
  // The production service, built at once: configuration from the environment, the HTTPS token
  // client (else the unavailable one), the system browser. The keyring is not asked yet (a
  // Secret Service that never answers would hold the caller for the bus's whole time-out): the
  // state reads "unavailable" with "application.desktop_session_secret_store_not_answering"
  // until `connect_keyring` has run. Never fails.
  static DesktopSessionService system();

  // The start-up connection of an `awaiting_keyring` service: probes the keyring and takes it as the store
  // when it answers (else the unavailable store stays), then loads a stored session without any
  // network request, and shows the outcome, unless an operation has decided the state
  // meanwhile. Blocks as long as the Secret Service takes: run it off the main thread. Only the
  // first call on such a service does anything.
  void connect_keyring() const;

  // A service that has not asked the keyring yet: the unavailable store, and the state
  // "unavailable" with "application.desktop_session_secret_store_not_answering", until
  // `connect_keyring` takes the store that `store_recovery` yields. `system` builds one.
  static DesktopSessionService awaiting_keyring(OidcConfig config, StoreRecovery store_recovery,
                                                std::shared_ptr<TokenClient> token_client,
                                                std::shared_ptr<BrowserOpener> browser);

  // Builds the service from its parts and loads the initial state from `store` directly.
  static DesktopSessionService with_recovery(OidcConfig config, std::shared_ptr<SecretStore> store,
                                             std::optional<StoreRecovery> store_recovery,
                                             std::shared_ptr<TokenClient> token_client,
                                             std::shared_ptr<BrowserOpener> browser);

  // A copy of the shown state; answers at once, also while an operation waits.
  DesktopSessionSnapshot snapshot() const;

  // A new sign-in attempt, pending until the `start_login` that runs it ends (or, when it never
  // runs, until the last copy of it is dropped).
  LoginAttempt begin_login_attempt() const;
  // What `cancel_desktop_login` does: raises the cancel request of every pending attempt. Takes
  // only the short lock of the attempt list, never the state or the operation lock.
  void cancel_login() const;

  // The store to use: the slot's when it is available, else a re-probed keyring store (which
  // then replaces it). "application.desktop_session_secret_store_unavailable" otherwise.
  Result<std::shared_ptr<SecretStore>> ensure_store() const;

  // The browser sign-in; blocks until the redirect, the attempt's cancel or the login time-out.
  // A cancelled attempt ends as "application.desktop_session_cancelled" without opening the
  // browser when the cancel came first.
  Result<DesktopSessionSnapshot> start_login(std::string_view locale,
                                             std::optional<std::string> device_name,
                                             const LoginAttempt& attempt) const;
  // The same on an attempt begun here.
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
  // The attempts dispatched and not yet ended; held weakly, so an attempt that never ran drops
  // out with its last copy.
  struct PendingAttempts {
    std::mutex mutex;
    std::vector<std::weak_ptr<std::atomic<bool>>> flags;
  };

  DesktopSessionService() = default;

  // The state construction gives for the first `load` of the store.
  Inner initial_inner(Result<std::optional<StoredSession>> loaded) const;

  // A snapshot of this service: the fields given, and its login time-out.
  DesktopSessionSnapshot make_snapshot(DesktopSessionState state, std::optional<std::string> email,
                                       std::optional<StructuredError> error) const;
  std::shared_ptr<SecretStore> current_store() const;
  MonotonicInstant now() const;
  void end_login_attempt(const LoginAttempt& attempt) const;
  // Ends a failed (or, with no error, a dead) attempt: `login_in_progress` cleared, the state
  // back to the earlier session or to signed out ("unavailable" for a store failure).
  void finish_failed_login(std::optional<StructuredError> error) const;
  // The browser exchange proper, run under the operation lock; its listener is closed on return.
  Result<DesktopSessionSnapshot> run_login_attempt(std::string_view locale,
                                                   std::optional<std::string> device_name,
                                                   const LoginAttempt& attempt) const;
  // Saves the new session in the keyring, then makes it active; the access token's lifetime is
  // counted from `requested_at`, the moment before the token request was sent. Caller holds the
  // operation lock.
  Result<DesktopSessionSnapshot> persist(TokenSet tokens, MonotonicInstant requested_at) const;
  // Caller holds the operation lock.
  Result<DesktopSessionSnapshot> refresh_tokens() const;

  OidcConfig config_;
  std::shared_ptr<StoreSlot> store_;
  std::shared_ptr<TokenClient> token_client_;
  std::shared_ptr<BrowserOpener> browser_;
  std::shared_ptr<PendingAttempts> attempts_;
  std::shared_ptr<std::mutex> operation_lock_;
  std::shared_ptr<SharedInner> inner_;
  std::optional<StoreRecovery> store_recovery_;
  std::shared_ptr<SharedClock> clock_;
  // Set by `system` while its keyring connection has not run; `connect_keyring` clears it.
  std::shared_ptr<std::atomic<bool>> keyring_connection_pending_;
};

}  // namespace vellumry::application::desktop_session
