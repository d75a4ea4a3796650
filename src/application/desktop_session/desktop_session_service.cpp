/*
 * Signs an account in through the browser and then keeps the session usable: the refresh token is
 * saved in the keyring, the access token is cached in memory and renewed on demand, and sign-out
 * drops both. The code exchange and the refresh both end in `persist`, which writes the keyring
 * before memory. `start_login` marks the state before it queues for the operation lock, while the
 * other long operations take that lock before they touch the state. Failures are returned to the
 * caller, and several are also shown in the snapshot.
 */
#include "application/desktop_session/desktop_session_service.hpp"

#include <algorithm>
#include <limits>
#include <variant>

#include "infrastructure/adapter_runtime/text.hpp"
#include "infrastructure/desktop_session/desktop_session_errors.hpp"
#include "infrastructure/desktop_session/loopback.hpp"
#include "infrastructure/desktop_session/oidc.hpp"
#include "infrastructure/desktop_session/pkce.hpp"

namespace vellumry::application::desktop_session {

namespace {

namespace infra = infrastructure::desktop_session;
namespace errors = infrastructure::desktop_session::errors;
namespace loopback = infrastructure::desktop_session::loopback;
using domain::contracts::ErrorCategory;
using infra::secret_store::KeyringSecretStore;
using infra::secret_store::UnavailableSecretStore;

// An access token is not handed out during its last 30 s, so it cannot expire in flight.
constexpr std::uint64_t kExpirySafetySeconds = 30;
// Written into each session that `persist` saves.
constexpr std::uint8_t kStoredSessionFormat = 1;

StructuredError not_signed_in() {
  return StructuredError("application.desktop_session_not_signed_in", "application",
                         ErrorCategory::Permission, "No desktop session is signed in", false);
}

// Returned before the second caller has changed anything, so the running attempt and its snapshot
// are not disturbed.
StructuredError already_signing_in() {
  return StructuredError("application.desktop_session_already_signing_in", "application",
                         ErrorCategory::InvalidInput, "A browser login is already in progress",
                         false);
}

StructuredError access_denied() {
  return StructuredError("application.desktop_session_access_denied", "application",
                         ErrorCategory::Permission, "Authorization was declined in the browser",
                         true);
}

// Stands for each callback outcome that is neither a code nor a refusal by the user.
StructuredError login_incomplete() {
  return StructuredError("application.desktop_session_callback_invalid", "application",
                         ErrorCategory::Permission, "The browser login did not complete", true);
}

// now + (expires_in - 30) s, at least now, saturating where the clock cannot go further.
MonotonicInstant expiry_after(MonotonicInstant now, std::uint64_t expires_in) {
  // The test comes before the subtraction because the values are unsigned: 3600 gives 3570, while
  // 30 or 20 gives 0 instead of wrapping to a huge lifetime. A lifetime of 0 makes the token count
  // as expired at once.
  const std::uint64_t seconds = expires_in > kExpirySafetySeconds
                                    ? expires_in - kExpirySafetySeconds
                                    : 0;
  using Duration = MonotonicInstant::duration;
  // The comparison is made in whole seconds, before anything is converted to the clock's finer
  // unit, since converting a huge `expires_in` first could overflow. Below the limit, the cast to
  // a signed count and the addition both fit.
  const auto headroom = MonotonicInstant::max() - now;
  const auto headroom_seconds =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(headroom).count());
  if (seconds >= headroom_seconds) return MonotonicInstant::max();
  return now + std::chrono::duration_cast<Duration>(
                   std::chrono::seconds(static_cast<std::int64_t>(seconds)));
}

}  // namespace

DesktopSessionService DesktopSessionService::system() {
  OidcConfig config = OidcConfig::from_env();

  // A null result means that the keyring still cannot be reached; `ensure_store` and
  // `connect_keyring` both test for it and leave the slot as it is.
  StoreRecovery recovery = []() -> std::shared_ptr<SecretStore> {
    auto fresh = std::make_shared<KeyringSecretStore>(KeyringSecretStore::production());
    if (!fresh->probe()) return nullptr;
    return fresh;
  };

  // Built while `config` is still whole, as the return below moves it away. If the HTTP client
  // cannot be created, the service is still constructed, with a client of the other type, so the
  // pointer is not null.
  std::shared_ptr<TokenClient> token_client;
  if (auto http = infra::oidc::HttpTokenClient::create(config)) {
    token_client = std::move(*http);
  } else {
    token_client = std::make_shared<infra::oidc::UnavailableTokenClient>();
  }

  return awaiting_keyring(std::move(config), std::move(recovery), std::move(token_client),
                          std::make_shared<infra::SystemBrowser>());
}

DesktopSessionService DesktopSessionService::awaiting_keyring(OidcConfig config, StoreRecovery store_recovery,
                                                              std::shared_ptr<TokenClient> token_client,
                                                              std::shared_ptr<BrowserOpener> browser) {
  // The unavailable store until the keyring has answered; the state says that it is being asked.
  DesktopSessionService service =
      with_recovery(std::move(config), std::make_shared<UnavailableSecretStore>(), std::move(store_recovery),
                    std::move(token_client), std::move(browser));
  // Replaces the state that `with_recovery` derived from loading the unavailable store. No lock is
  // needed, because no other copy of the service exists yet.
  service.inner_->inner.snapshot =
      service.make_snapshot(DesktopSessionState::Unavailable, std::nullopt, errors::secret_store_not_answering());
  // Shared by pointer, so all copies have one connection between them. A service built by
  // `with_recovery` alone keeps a null pointer here, and `connect_keyring` then returns at once.
  service.keyring_connection_pending_ = std::make_shared<std::atomic<bool>>(true);
  return service;
}

void DesktopSessionService::connect_keyring() const {
  // The exchange tests and clears the flag in one step, so of two threads calling at the same time
  // just one goes on.
  if (!keyring_connection_pending_ || !keyring_connection_pending_->exchange(false)) return;
  // A long operation like the others: the keyring is loaded under the operation lock, so no
  // other operation ends while it runs; only a sign-in may begin (it marks itself first).
  const std::lock_guard operation(*operation_lock_);
  // Any operation that ended before has decided the state; a sign-in that has begun may still
  // need the stored session to fall back to.
  const auto wants_answer = [](const Inner& inner) {
    // A sign-in in progress has already replaced the "not answering" error in the snapshot, so the
    // error code can no longer tell; whether a session is held decides instead.
    if (inner.login_in_progress) return !inner.active.has_value();
    return inner.snapshot.error && inner.snapshot.error->code == errors::kSecretStoreNotAnsweringCode;
  };
  {
    // Asked once before the probe, to spare a slow keyring call whose answer would be thrown away.
    const std::lock_guard lock(inner_->mutex);
    if (!wants_answer(inner_->inner)) return;
  }
  std::shared_ptr<SecretStore> store = current_store();
  // The slot may already hold an available store: `start_login` calls `ensure_store` without the
  // operation lock and can fill it while this call waits. Then no second probe is made.
  if (!store->is_available() && store_recovery_ && *store_recovery_) store = (*store_recovery_)();
  {
    const std::lock_guard lock(store_->mutex);
    // Tested again because the slot lock was free during the probe; a store installed meanwhile is
    // kept. Reading the slot back afterwards also replaces a null probe result with the store that
    // is there, so the load below has one to call.
    if (store && !store_->store->is_available()) store_->store = store;
    store = store_->store;
  }
  Inner loaded = initial_inner(store->load());

  // The state lock was free during the load, and a sign-in may have marked itself since, so the
  // question is asked a second time before anything is written.
  const std::lock_guard lock(inner_->mutex);
  Inner& inner = inner_->inner;
  if (!wants_answer(inner)) return;
  // A sign-in shows its own state; should it fail, the stored session is signed in again.
  if (!inner.login_in_progress) inner.snapshot = std::move(loaded.snapshot);
  inner.active = std::move(loaded.active);
}

DesktopSessionService DesktopSessionService::with_recovery(
    OidcConfig config, std::shared_ptr<SecretStore> store,
    std::optional<StoreRecovery> store_recovery, std::shared_ptr<TokenClient> token_client,
    std::shared_ptr<BrowserOpener> browser) {
  DesktopSessionService service;
  // Must be set before `initial_inner` runs, since each snapshot takes its time-out from the
  // configuration.
  service.config_ = std::move(config);
  service.store_ = std::make_shared<StoreSlot>();
  service.token_client_ = std::move(token_client);
  service.browser_ = std::move(browser);
  service.attempts_ = std::make_shared<PendingAttempts>();
  service.operation_lock_ = std::make_shared<std::mutex>();
  service.inner_ = std::make_shared<SharedInner>();
  service.store_recovery_ = std::move(store_recovery);
  service.clock_ = std::make_shared<SharedClock>();
  service.clock_->now = [] { return std::chrono::steady_clock::now(); };

  // The load has to come first: the next statement moves `store` into the slot and leaves the
  // local pointer null.
  service.inner_->inner = service.initial_inner(store->load());
  service.store_->store = std::move(store);
  return service;
}

Inner DesktopSessionService::initial_inner(Result<std::optional<StoredSession>> loaded) const {
  // Taken over without a network request: the first access token is fetched when needed.
  Inner inner;
  if (!loaded) {
    inner.snapshot = make_snapshot(DesktopSessionState::Unavailable, std::nullopt, std::move(loaded.error()));
  } else if (*loaded) {
    // The e-mail is copied into the snapshot before the whole session is moved out of `loaded`.
    // With no token and no expiry set, the first `access_token` call goes to a refresh.
    inner.snapshot = make_snapshot(DesktopSessionState::SignedIn, (*loaded)->email, std::nullopt);
    inner.active = ActiveSession{std::move(**loaded), std::nullopt, std::nullopt};
  } else {
    inner.snapshot = make_snapshot(DesktopSessionState::SignedOut, std::nullopt, std::nullopt);
  }
  return inner;
}

DesktopSessionSnapshot DesktopSessionService::make_snapshot(DesktopSessionState state,
                                                           std::optional<std::string> email,
                                                           std::optional<StructuredError> error) const {
  // A negative time-out is raised to 0 first, because the cast to unsigned would turn -1 into
  // 18446744073709551615.
  const auto timeout = std::max<std::int64_t>(0, config_.timeout.count());
  return DesktopSessionSnapshot{state, std::move(email), std::move(error), static_cast<std::uint64_t>(timeout)};
}

DesktopSessionSnapshot DesktopSessionService::snapshot() const {
  const std::lock_guard lock(inner_->mutex);
  return inner_->inner.snapshot;
}

void DesktopSessionService::set_clock_for_testing(MonotonicClock clock) const {
  const std::lock_guard lock(clock_->mutex);
  clock_->now = std::move(clock);
}

// The clock function is copied out and called after the lock is released, so a replaced clock may
// itself call `set_clock_for_testing` without a deadlock.
MonotonicInstant DesktopSessionService::now() const {
  MonotonicClock clock;
  {
    const std::lock_guard lock(clock_->mutex);
    clock = clock_->now;
  }
  return clock();
}

std::shared_ptr<SecretStore> DesktopSessionService::current_store() const {
  const std::lock_guard lock(store_->mutex);
  return store_->store;
}

Result<std::shared_ptr<SecretStore>> DesktopSessionService::ensure_store() const {
  auto store = current_store();
  if (store->is_available()) return store;
  // Every call probes again: a keyring that comes up later is picked up by the next operation.
  if (store_recovery_ && *store_recovery_) {
    // The probe runs without the slot lock, so `current_store` on another thread does not wait for
    // a slow keyring; the lock covers the swap alone.
    if (auto fresh = (*store_recovery_)()) {
      const std::lock_guard lock(store_->mutex);
      store_->store = fresh;
      return fresh;
    }
  }
  return std::unexpected(errors::secret_store_unavailable());
}

LoginAttempt DesktopSessionService::begin_login_attempt() const {
  LoginAttempt attempt;
  const std::lock_guard lock(attempts_->mutex);
  // Drops the flags of attempts whose last copy is gone, so the list does not grow with attempts
  // that never ran.
  std::erase_if(attempts_->flags, [](const auto& flag) { return flag.expired(); });
  attempts_->flags.push_back(attempt.flag_);
  return attempt;
}

void DesktopSessionService::end_login_attempt(const LoginAttempt& attempt) const {
  const std::lock_guard lock(attempts_->mutex);
  // Attempts are told apart by the address of their flag, so ending one leaves the others
  // cancellable. Expired entries are dropped along the way.
  std::erase_if(attempts_->flags, [&](const auto& flag) {
    const auto alive = flag.lock();
    return !alive || alive == attempt.flag_;
  });
}

void DesktopSessionService::cancel_login() const {
  const std::lock_guard lock(attempts_->mutex);
  for (const auto& weak : attempts_->flags) {
    // Nothing sets a flag back to false, so a cancelled attempt stays cancelled however late it
    // starts to run.
    if (const auto flag = weak.lock()) flag->store(true);
  }
}

Result<DesktopSessionSnapshot> DesktopSessionService::start_login(
    std::string_view locale, std::optional<std::string> device_name) const {
  // The temporary attempt lives until the called overload has returned, so its flag stays
  // reachable for `cancel_login` during the whole sign-in.
  return start_login(locale, std::move(device_name), begin_login_attempt());
}

Result<DesktopSessionSnapshot> DesktopSessionService::start_login(
    std::string_view locale, std::optional<std::string> device_name,
    const LoginAttempt& attempt) const {
  // However the attempt ends, a later cancel no longer concerns it.
  struct Retire {
    const DesktopSessionService& service;
    const LoginAttempt& attempt;
    ~Retire() { service.end_login_attempt(attempt); }
  } const retire{*this, attempt};

  // Done before the state is marked, so an unreachable keyring leaves the snapshot and
  // `login_in_progress` as they were.
  if (auto store = ensure_store(); !store) return std::unexpected(std::move(store.error()));
  {
    // Test and mark share one hold of the state lock, so two simultaneous calls cannot both pass.
    // Marking before the wait for the operation lock means that a second sign-in is refused at
    // once instead of queuing behind the first.
    const std::lock_guard lock(inner_->mutex);
    if (inner_->inner.login_in_progress) return std::unexpected(already_signing_in());
    inner_->inner.login_in_progress = true;
    inner_->inner.snapshot = make_snapshot(DesktopSessionState::SigningIn, std::nullopt,
                                           std::nullopt);
  }

  const std::lock_guard operation(*operation_lock_);
  auto outcome = [&] {
    try {
      return run_login_attempt(locale, std::move(device_name), attempt);
    } catch (...) {
      // The attempt died; its caller reports the failed task. It is over all the same: a new
      // sign-in may start, and the interface stops showing "signing_in".
      finish_failed_login(std::nullopt);
      throw;
    }
  }();
  if (!outcome) {
    finish_failed_login(outcome.error());
    return outcome;
  }
  // `persist` has already made the session active and shown it; until the flag is cleared here, a
  // new sign-in is still refused.
  const std::lock_guard lock(inner_->mutex);
  inner_->inner.login_in_progress = false;
  inner_->inner.snapshot = *outcome;
  return outcome;
}

void DesktopSessionService::finish_failed_login(std::optional<StructuredError> error) const {
  const std::lock_guard lock(inner_->mutex);
  Inner& inner = inner_->inner;
  inner.login_in_progress = false;
  // The session may also have been loaded by `connect_keyring` while this attempt was waiting. It
  // stays signed in, with the attempt's error shown beside it.
  if (inner.active) {
    // An earlier session that this attempt did not replace stays signed in.
    inner.snapshot =
        make_snapshot(DesktopSessionState::SignedIn, inner.active->stored.email, std::move(error));
    return;
  }
  // Worked out before the call below, which moves `error` away while its arguments are being
  // built.
  const bool store_failure = error && error->code.starts_with(errors::kSecretStoreCodePrefix);
  inner.snapshot = make_snapshot(
      store_failure ? DesktopSessionState::Unavailable : DesktopSessionState::SignedOut,
      std::nullopt, std::move(error));
}

Result<DesktopSessionSnapshot> DesktopSessionService::run_login_attempt(
    std::string_view locale, std::optional<std::string> device_name,
    const LoginAttempt& attempt) const {
  // A cancel that came while the attempt waited for the keyring or the operation lock.
  if (attempt.cancelled()) return std::unexpected(errors::cancelled());
  // Bound first because the redirect URI, which goes into the authorization URL, comes from the
  // listener.
  auto listener = loopback::CallbackListener::bind();
  if (!listener) return std::unexpected(std::move(listener.error()));
  auto pkce = infra::pkce::generate_pkce();
  if (!pkce) return std::unexpected(std::move(pkce.error()));
  // The same value goes into the authorization URL and to `wait_for_callback`, which ties the
  // redirect to this attempt. In the same way the PKCE challenge goes out in the URL, while the
  // verifier is held back until the code exchange.
  auto state = infra::pkce::random_url_token(16);
  if (!state) return std::unexpected(std::move(state.error()));

  // A blank name is treated like a missing one.
  std::string device = device_name && !infrastructure::adapter_runtime::is_blank(*device_name)
                           ? std::move(*device_name)
                           : infra::default_device_name();
  const std::string redirect_uri = listener->redirect_uri();
  auto url = infra::oidc::authorize_url(config_, locale, redirect_uri, *state, pkce->challenge,
                                        device);
  if (!url) return std::unexpected(std::move(url.error()));
  // The last check before the browser opens; after it, a cancel is noticed through the flag given
  // to `wait_for_callback`.
  if (attempt.cancelled()) return std::unexpected(errors::cancelled());
  if (auto opened = browser_->open(url->text); !opened) {
    return std::unexpected(std::move(opened.error()));
  }

  auto callback = loopback::wait_for_callback(*listener, *state, config_.timeout, attempt.flag());
  if (!callback) return std::unexpected(std::move(callback.error()));
  // Points into `callback`, which therefore has to stay alive until the exchange has used the
  // code.
  const auto* code = std::get_if<loopback::AuthorizationCallback::Code>(&callback->outcome);
  if (code == nullptr) {
    if (std::holds_alternative<loopback::AuthorizationCallback::AccessDenied>(callback->outcome)) {
      return std::unexpected(access_denied());
    }
    return std::unexpected(login_incomplete());
  }

  // The listener stays bound through the exchange and the keyring write, and is closed when this
  // function returns, before the caller writes the outcome.
  const MonotonicInstant requested_at = now();
  // OAuth requires the same redirect URI here as in the authorization request. The cancel flag is
  // not read after the callback, so a later cancel does not stop the exchange or the save.
  auto tokens = token_client_->exchange_code(code->code, redirect_uri, pkce->verifier);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  return persist(std::move(*tokens), requested_at);
}

Result<DesktopSessionSnapshot> DesktopSessionService::persist(TokenSet tokens,
                                                              MonotonicInstant requested_at) const {
  const auto store = current_store();
  // The e-mail is copied, not moved, because the snapshot below takes it from `tokens`.
  StoredSession stored{kStoredSessionFormat, std::move(tokens.refresh_token), tokens.email};
  // The keyring first: memory changes only once the session is safely stored.
  if (auto saved = store->save(stored); !saved) return std::unexpected(std::move(saved.error()));

  // The lifetime began when the server issued the token, not when the keyring was done.
  const MonotonicInstant expires_at = expiry_after(requested_at, tokens.expires_in);
  const std::lock_guard lock(inner_->mutex);
  Inner& inner = inner_->inner;
  inner.active = ActiveSession{std::move(stored), std::move(tokens.access_token), expires_at};
  inner.snapshot = make_snapshot(DesktopSessionState::SignedIn, std::move(tokens.email),
                                 std::nullopt);
  return inner.snapshot;
}

Result<DesktopSessionSnapshot> DesktopSessionService::reload() const {
  const std::lock_guard operation(*operation_lock_);
  // Shows the failure without touching `active`, so a session already in memory can still serve
  // `access_token`.
  auto fail = [this](StructuredError error) -> Result<DesktopSessionSnapshot> {
    const std::lock_guard lock(inner_->mutex);
    inner_->inner.snapshot = make_snapshot(DesktopSessionState::Unavailable, std::nullopt, error);
    return std::unexpected(std::move(error));
  };
  auto store = ensure_store();
  if (!store) return fail(std::move(store.error()));
  auto loaded = (*store)->load();
  if (!loaded) return fail(std::move(loaded.error()));

  const std::lock_guard lock(inner_->mutex);
  Inner& inner = inner_->inner;
  if (!*loaded) {
    inner.active.reset();
    inner.snapshot = make_snapshot(DesktopSessionState::SignedOut, std::nullopt, std::nullopt);
  } else {
    inner.snapshot = make_snapshot(DesktopSessionState::SignedIn, (*loaded)->email, std::nullopt);
    // The cached access token is dropped even if the same session was read back, so the next
    // `access_token` call refreshes.
    inner.active = ActiveSession{std::move(**loaded), std::nullopt, std::nullopt};
  }
  return inner.snapshot;
}

Result<DesktopSessionSnapshot> DesktopSessionService::refresh_tokens() const {
  StoredSession current;
  {
    const std::lock_guard lock(inner_->mutex);
    if (!inner_->inner.active) return std::unexpected(not_signed_in());
    // Copied so that the state lock is free during the network request; the operation lock keeps
    // other operations from replacing the session meanwhile.
    current = inner_->inner.active->stored;
  }
  const MonotonicInstant requested_at = now();
  auto tokens = token_client_->refresh(current.refresh_token);
  if (tokens) {
    // A refresh reply without an ID token says nothing about the account: keep its e-mail.
    if (!tokens->has_id_token) tokens->email = std::move(current.email);
    return persist(std::move(*tokens), requested_at);
  }
  // Just this code ends the session. After another failure, such as a failed save, the session and
  // the snapshot stay unchanged and the error goes to the caller.
  if (tokens.error().code == errors::kRefreshRejectedCode) {
    // The account service no longer knows this session: forget it here too. A failed delete
    // changes nothing about that outcome.
    (void)current_store()->remove();
    const std::lock_guard lock(inner_->mutex);
    inner_->inner.active.reset();
    inner_->inner.snapshot =
        make_snapshot(DesktopSessionState::SignedOut, std::nullopt, tokens.error());
  }
  return std::unexpected(std::move(tokens.error()));
}

Result<DesktopSessionSnapshot> DesktopSessionService::refresh() const {
  // The mutex is not recursive, so the lock is taken here and not in `refresh_tokens`, which
  // `access_token` calls while already holding it.
  const std::lock_guard operation(*operation_lock_);
  return refresh_tokens();
}

Result<std::string> DesktopSessionService::access_token() const {
  // Held for the whole call: when several threads find the token expired, the first refreshes and
  // the rest then get the new one from the cache. The price is that a call also waits for a
  // running browser sign-in.
  const std::lock_guard operation(*operation_lock_);
  {
    const MonotonicInstant current = now();
    const std::lock_guard lock(inner_->mutex);
    const auto& active = inner_->inner.active;
    if (!active) return std::unexpected(not_signed_in());
    // A token requested at 0 s with a lifetime of 3600 s is returned until just before 3570 s; at
    // exactly 3570 s it is refreshed.
    if (active->access_token_expires_at && current < *active->access_token_expires_at &&
        active->access_token && !active->access_token->empty()) {
      return *active->access_token;
    }
  }
  if (auto refreshed = refresh_tokens(); !refreshed) {
    return std::unexpected(std::move(refreshed.error()));
  }
  // The snapshot returned by the refresh carries no token, so it is read from the state. An empty
  // token counts as none.
  const std::lock_guard lock(inner_->mutex);
  const auto& active = inner_->inner.active;
  if (active && active->access_token && !active->access_token->empty()) {
    return *active->access_token;
  }
  return std::unexpected(not_signed_in());
}

Result<DesktopSessionSnapshot> DesktopSessionService::sign_out() const {
  const std::lock_guard operation(*operation_lock_);
  // Without a reachable keyring the entry cannot be deleted: that is a failed sign-out, found
  // before the refresh token is revoked, so the session is not left revoked but kept.
  auto store = ensure_store();
  std::optional<ActiveSession> active;
  {
    const std::lock_guard lock(inner_->mutex);
    // A copy, so the revoke request runs without the state lock.
    active = inner_->inner.active;
  }
  std::optional<StructuredError> revoke_error;
  if (store && active) {
    // A failed revoke does not stop the sign-out: the error is kept, the entry is still deleted,
    // and the error is returned at the end.
    if (auto revoked = token_client_->revoke(active->stored.refresh_token); !revoked) {
      revoke_error = std::move(revoked.error());
    }
  }
  Result<void> removed;
  if (store) {
    // Also done when no session is held in memory, which clears an entry that was never loaded.
    removed = (*store)->remove();
  } else {
    removed = std::unexpected(std::move(store.error()));
  }

  const std::lock_guard lock(inner_->mutex);
  Inner& inner = inner_->inner;
  if (!removed) {
    // The entry is still there, so the session stays usable; the delete failure wins.
    if (inner.active) {
      inner.snapshot =
          make_snapshot(DesktopSessionState::SignedIn, inner.active->stored.email, removed.error());
    } else {
      inner.snapshot = make_snapshot(DesktopSessionState::Unavailable, std::nullopt, removed.error());
    }
    return std::unexpected(std::move(removed.error()));
  }
  inner.snapshot = make_snapshot(DesktopSessionState::SignedOut, std::nullopt, std::nullopt);
  inner.active.reset();
  // By now the session is gone and the snapshot reads signed out, so an error returned here does
  // not mean that the user is still signed in.
  if (revoke_error) return std::unexpected(std::move(*revoke_error));
  return inner.snapshot;
}

}  // namespace vellumry::application::desktop_session
