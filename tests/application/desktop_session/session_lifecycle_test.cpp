/*
 * Checks what happens to a desktop session once it exists: reload, refresh, caching of the access
 * token, sign-out and sharing between copies. A real service runs over a fake keyring, token
 * client and browser, on a clock that moves only when a test changes `now`. Tests fill the store
 * before building the service and queue token answers before the call that takes them. They then
 * compare the returned value, the snapshot and the stored entry. The recorded refresh tokens show
 * whether a call made a request or was served from memory.
 */
#include <gtest/gtest.h>

#include "application/desktop_session/desktop_session_fakes.hpp"

namespace vellumry::application::desktop_session {
namespace {

using namespace std::chrono_literals;
using testing::FakeBrowser;
using testing::FakeStore;
using testing::FakeTokenClient;
using domain::contracts::ErrorCategory;
using testing::tokens;
using testing::tokens_without_id_token;
using State = DesktopSessionState;
namespace errors = infrastructure::desktop_session::errors;

StructuredError rejected() {
  return StructuredError(errors::kRefreshRejectedCode, "application", ErrorCategory::Permission,
                         "The saved desktop session is no longer valid. Sign in again.", false);
}

// GoogleTest builds a new fixture for each test, so clock, store and queues do not carry over
// between tests. Services made one after another inside a test do share them, including an error
// set on a fake.
class Lifecycle : public ::testing::Test {
 protected:
  // A service that starts signed in from the keyring (no access token yet), on a manual clock.
  DesktopSessionService signed_in(std::optional<std::string> email = "me@vellumry.example") {
    // The entry has to be in place before `make`, because the service takes its start-up state
    // from the store while it is built.
    store->entry = StoredSession{1, "rt-0", std::move(email)};
    return make();
  }
  DesktopSessionService make() {
    auto service = DesktopSessionService::with_recovery(
        OidcConfig::from_issuer_setting(nullptr), store, std::nullopt, token_client,
        std::make_shared<FakeBrowser>());
    // The lambda reads `now` through `this` when it is called, so assigning to `now` takes effect
    // at once in services already built. It also means that a service must not outlive its
    // fixture.
    service.set_clock_for_testing([this] { return now; });
    return service;
  }

  MonotonicInstant now = MonotonicInstant{} + 1000h;
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<FakeTokenClient> token_client = std::make_shared<FakeTokenClient>();
};

TEST_F(Lifecycle, ReloadReadsTheKeyringAgain) {
  const auto service = signed_in();
  store->entry = StoredSession{1, "rt-x", std::nullopt};
  EXPECT_EQ(service.reload(), (DesktopSessionSnapshot{State::SignedIn, std::nullopt, {}}));
  store->entry.reset();
  EXPECT_EQ(service.reload(), (DesktopSessionSnapshot{State::SignedOut, std::nullopt, {}}));
  // The emptied keyring also ended the session in memory. The list checked at the end of the test
  // holds only "rt-y", so this refresh failed without a request.
  EXPECT_EQ(service.refresh().error().code, "application.desktop_session_not_signed_in");

  // A failed reload shows "unavailable" but keeps the session that was in memory.
  store->entry = StoredSession{1, "rt-y", "y@vellumry.example"};
  ASSERT_TRUE(service.reload());
  store->load_error = errors::secret_store_failed();
  const auto failed = service.reload();
  ASSERT_FALSE(failed);
  EXPECT_EQ(service.snapshot(), (DesktopSessionSnapshot{State::Unavailable, std::nullopt, failed.error()}));
  token_client->refresh_results.push_back(tokens("at", "rt-z", "y@vellumry.example"));
  EXPECT_EQ(service.access_token(), "at");
  // The refresh token came from memory: `load_error` is still set, so the keyring could not have
  // supplied it.
  EXPECT_EQ(token_client->refreshes, std::vector<std::string>{"rt-y"});
  EXPECT_TRUE(token_client->exchanges.empty());
}

TEST_F(Lifecycle, RefreshReplacesTheWholeSession) {
  const auto service = signed_in("me@vellumry.example");
  // `std::nullopt` here means an ID token that carries no e-mail, and that clears the stored one.
  // `tokens_without_id_token`, used in the next test, says nothing about the e-mail, so the stored
  // one stays.
  token_client->refresh_results.push_back(tokens("at-1", "rt-1", std::nullopt));
  const auto refreshed = service.refresh();
  ASSERT_TRUE(refreshed);
  // An ID token without an e-mail clears it, in the keyring and on screen.
  EXPECT_EQ(*refreshed, (DesktopSessionSnapshot{State::SignedIn, std::nullopt, {}}));
  EXPECT_EQ(store->entry, (StoredSession{1, "rt-1", std::nullopt}));
  EXPECT_EQ(token_client->refreshes, std::vector<std::string>{"rt-0"});
}

TEST_F(Lifecycle, ARefreshWithoutAnIdTokenKeepsTheEmail) {
  const auto service = signed_in("me@vellumry.example");
  token_client->refresh_results.push_back(tokens_without_id_token("at-1", "rt-1"));
  const auto refreshed = service.refresh();
  ASSERT_TRUE(refreshed) << refreshed.error().debug_string();
  EXPECT_EQ(*refreshed, (DesktopSessionSnapshot{State::SignedIn, "me@vellumry.example", {}}));
  EXPECT_EQ(store->entry, (StoredSession{1, "rt-1", "me@vellumry.example"}));
}

TEST_F(Lifecycle, TheAccessTokenLifetimeCountsFromBeforeTheRequest) {
  // The request takes 100 s and the keyring write another 100 s: a token issued for 230 s is
  // handed out until 200 s after the request was sent, not until 400 s.
  const auto service = signed_in();
  // Reference point for the arithmetic: 230 s less a margin of 30 s gives sent + 200 s. Counting
  // from the end of the keyring write, itself at sent + 200 s, would give sent + 400 s.
  const auto sent = now;
  token_client->during_request = [this] { now += 100s; };
  store->during_save = [this] { now += 100s; };
  token_client->refresh_results.push_back(tokens("first", "rt-1", std::nullopt, 230));
  // The two hooks have moved the clock to sent + 200 s by the time this returns, so the token is
  // already at its limit. The call that fetched it hands it out all the same.
  ASSERT_EQ(service.access_token(), "first");
  token_client->during_request = nullptr;
  store->during_save = nullptr;

  now = sent + 200s - 1ms;
  EXPECT_EQ(service.access_token(), "first");
  now = sent + 200s;
  token_client->refresh_results.push_back(tokens("second", "rt-2", std::nullopt));
  EXPECT_EQ(service.access_token(), "second");
  EXPECT_EQ(token_client->refreshes, (std::vector<std::string>{"rt-0", "rt-1"}));
}

TEST_F(Lifecycle, RefreshWithoutSessionMakesNoRequest) {
  const auto service = make();
  const auto result = service.refresh();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "application.desktop_session_not_signed_in");
  EXPECT_EQ(result.error().category, ErrorCategory::Permission);
  // The error is returned but not kept in the snapshot, unlike that of a rejected refresh, which
  // stays visible there.
  EXPECT_EQ(service.snapshot(), (DesktopSessionSnapshot{State::SignedOut, std::nullopt, {}}));
  EXPECT_TRUE(token_client->refreshes.empty());
  EXPECT_EQ(service.access_token().error().code, "application.desktop_session_not_signed_in");
}

TEST_F(Lifecycle, RejectedRefreshSignsOutEvenWhenTheDeleteFails) {
  for (const bool delete_fails : {false, true}) {
    SCOPED_TRACE(delete_fails ? "delete fails" : "delete works");
    const auto service = signed_in();
    if (delete_fails) store->remove_error = errors::secret_store_failed();
    token_client->refresh_results.push_back(std::unexpected(rejected()));
    const auto result = service.refresh();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), rejected());
    EXPECT_EQ(service.snapshot(), (DesktopSessionSnapshot{State::SignedOut, std::nullopt, rejected()}));
    // An entry is left only where the delete failed. Memory is signed out in both passes, so the
    // refresh below finds no session even while the keyring still holds one.
    EXPECT_EQ(store->entry.has_value(), delete_fails);
    EXPECT_EQ(service.refresh().error().code, "application.desktop_session_not_signed_in");
    store->remove_error.reset();
  }
}

TEST_F(Lifecycle, OtherRefreshFailuresChangeNothing) {
  const auto service = signed_in();
  // 3600 s less the 30 s margin leaves 3570 s of caching, so moving the clock by one hour forces
  // the next `access_token` call to refresh.
  token_client->refresh_results.push_back(tokens("at-1", "rt-1", "n@vellumry.example", 3600));
  ASSERT_TRUE(service.refresh());
  const auto before = service.snapshot();
  now += 1h;  // the cached token has expired

  // The token endpoint is down: same session, same snapshot, the error only returned.
  token_client->refresh_results.push_back(std::unexpected(errors::unreachable()));
  EXPECT_EQ(service.access_token().error().code, "network.desktop_session_unreachable");
  EXPECT_EQ(service.snapshot(), before);
  // The endpoint answers but the keyring write fails: memory keeps the earlier tokens.
  store->save_error = errors::secret_store_failed();
  // The answer is dropped as a whole when it cannot be stored: neither "rt-2" nor the new e-mail
  // becomes active, and the next refresh sends "rt-1" again.
  token_client->refresh_results.push_back(tokens("at-2", "rt-2", "m@vellumry.example"));
  EXPECT_EQ(service.refresh().error().code, "application.desktop_session_secret_store_failed");
  EXPECT_EQ(service.snapshot(), before);
  EXPECT_EQ(store->entry->refresh_token, "rt-1");
  store->save_error.reset();
  token_client->refresh_results.push_back(tokens("at-3", "rt-3", std::nullopt));
  EXPECT_EQ(service.access_token(), "at-3");
  EXPECT_EQ(token_client->refreshes, (std::vector<std::string>{"rt-0", "rt-1", "rt-1", "rt-1"}));
}

TEST_F(Lifecycle, CachedAccessTokenLivesUntilThirtySecondsBeforeItsExpiry) {
  struct Case {
    std::uint64_t expires_in;
    std::chrono::seconds still_cached;  // handed out from memory strictly before this
  };
  // The limit is the lifetime less 30 s, but not below zero: 31 gives 1 s, 3600 gives 3570 s, and
  // both 30 and 0 give 0 s.
  for (const Case c : {Case{31, 1s}, Case{3600, 3570s}, Case{30, 0s}, Case{0, 0s}}) {
    SCOPED_TRACE(c.expires_in);
    const auto service = signed_in();
    // After start-up the session has no access token: the first call refreshes.
    token_client->refreshes.clear();
    token_client->refresh_results.push_back(tokens("cached", "rt-1", std::nullopt, c.expires_in));
    const auto start = now;
    ASSERT_EQ(service.access_token(), "cached");
    EXPECT_EQ(token_client->refreshes.size(), 1u);
    // With a limit of 0 there is no earlier instant to test, since `start - 1ms` lies before the
    // token was fetched.
    if (c.still_cached > 0s) {
      now = start + c.still_cached - 1ms;
      EXPECT_EQ(service.access_token(), "cached");
      EXPECT_EQ(token_client->refreshes.size(), 1u);
    }
    now = start + c.still_cached;  // at the expiry instant itself: refresh
    token_client->refresh_results.push_back(tokens("next", "rt-2", std::nullopt, 3600));
    EXPECT_EQ(service.access_token(), "next");
    EXPECT_EQ(token_client->refreshes.size(), 2u);
    now = start;
  }
}

TEST_F(Lifecycle, HugeLifetimeSaturatesAndEmptyTokenCountsAsNone) {
  const auto service = signed_in();
  // A lifetime of 2^64 - 1 seconds is too large to add to the clock, and a wrapped sum could land
  // in the past and force a refresh. The token is still cached 100000 hours later, so the expiry
  // is capped instead.
  token_client->refresh_results.push_back(
      tokens("forever", "rt-1", std::nullopt, std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(service.access_token(), "forever");
  now += 100000h;
  EXPECT_EQ(service.access_token(), "forever");
  EXPECT_EQ(token_client->refreshes.size(), 1u);

  const auto other = signed_in();
  token_client->refresh_results.push_back(tokens("", "rt-1", std::nullopt));
  token_client->refresh_results.push_back(tokens("", "rt-2", std::nullopt));
  // A refresh that still leaves no usable token is reported as not signed in.
  EXPECT_EQ(other.access_token().error().code, "application.desktop_session_not_signed_in");
}

// The blocks run in order on one store and one client, so a block starts from what the one before
// left. Errors set in a block are cleared at its end.
TEST_F(Lifecycle, SignOutOutcomes) {
  {
    SCOPED_TRACE("signed in");
    const auto service = signed_in();
    EXPECT_EQ(service.sign_out(), (DesktopSessionSnapshot{State::SignedOut, std::nullopt, {}}));
    EXPECT_EQ(token_client->revokes, std::vector<std::string>{"rt-0"});
    EXPECT_FALSE(store->entry.has_value());
  }
  {
    SCOPED_TRACE("no session: no revoke, the entry is still deleted");
    token_client->revokes.clear();
    const auto service = make();
    const int removes = store->removes;
    EXPECT_EQ(service.sign_out(), (DesktopSessionSnapshot{State::SignedOut, std::nullopt, {}}));
    EXPECT_TRUE(token_client->revokes.empty());
    EXPECT_EQ(store->removes, removes + 1);
  }
  {
    SCOPED_TRACE("revoke fails, delete works: signed out locally, the revoke error returned");
    const auto service = signed_in();
    token_client->revoke_result = std::unexpected(errors::revoke_failed());
    EXPECT_EQ(service.sign_out().error().code, "application.desktop_session_revoke_failed");
    // Deleting the entry decides the state. The revoke error goes to the caller and does not
    // appear in the snapshot.
    EXPECT_EQ(service.snapshot(), (DesktopSessionSnapshot{State::SignedOut, std::nullopt, {}}));
    token_client->revoke_result = {};
  }
  {
    SCOPED_TRACE("delete fails with a session: still signed in, the delete error wins");
    const auto service = signed_in("me@vellumry.example");
    token_client->revoke_result = std::unexpected(errors::revoke_failed());
    store->remove_error = errors::secret_store_failed();
    const auto result = service.sign_out();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "application.desktop_session_secret_store_failed");
    EXPECT_EQ(service.snapshot(),
              (DesktopSessionSnapshot{State::SignedIn, "me@vellumry.example", result.error()}));
    token_client->revoke_result = {};
    token_client->refresh_results.push_back(tokens("at", "rt-1", std::nullopt));
    EXPECT_EQ(service.access_token(), "at");  // the session is still usable
    store->remove_error.reset();
  }
  {
    SCOPED_TRACE("delete fails without a session: unavailable");
    // The failed delete above left an entry behind, by now holding "rt-1". Unless it is removed
    // here, the next service starts signed in.
    store->entry.reset();
    const auto service = make();
    store->remove_error = errors::secret_store_failed();
    EXPECT_FALSE(service.sign_out());
    EXPECT_EQ(service.snapshot().state, State::Unavailable);
    store->remove_error.reset();
  }
}

TEST_F(Lifecycle, SignOutWithoutAReachableKeyringReportsTheFailure) {
  // No keyring at start-up: an entry it holds cannot be deleted, so the sign-out fails.
  std::shared_ptr<SecretStore> recovered;
  // The recovery returns null until the test assigns `recovered`, which the lambda captures by
  // reference. The service thus starts on a store that does not work and can pick up a working one
  // later.
  auto service = DesktopSessionService::with_recovery(
      OidcConfig::from_issuer_setting(nullptr),
      std::make_shared<infrastructure::desktop_session::secret_store::UnavailableSecretStore>(),
      [&] { return recovered; }, token_client, std::make_shared<FakeBrowser>());
  EXPECT_EQ(service.snapshot().state, State::Unavailable);
  const auto result = service.sign_out();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "application.desktop_session_secret_store_unavailable");
  EXPECT_EQ(service.snapshot(), (DesktopSessionSnapshot{State::Unavailable, std::nullopt, result.error()}));
  EXPECT_TRUE(token_client->revokes.empty());

  // Once the keyring answers again, the sign-out reaches it and deletes the entry.
  store->entry = StoredSession{1, "rt-kept", std::nullopt};
  recovered = store;
  EXPECT_EQ(service.sign_out(), (DesktopSessionSnapshot{State::SignedOut, std::nullopt, {}}));
  EXPECT_FALSE(store->entry.has_value());
}

TEST_F(Lifecycle, CopiesShareStateAttemptsAndStore) {
  const auto service = signed_in();
  const DesktopSessionService copy = service;
  token_client->refresh_results.push_back(tokens("at", "rt-1", "c@vellumry.example"));
  ASSERT_TRUE(copy.refresh());
  EXPECT_EQ(service.snapshot().email, "c@vellumry.example");
  // No sign-in is running, only an attempt begun through one handle. A cancel sent through the
  // other handle still reaches it.
  const LoginAttempt attempt = service.begin_login_attempt();
  copy.cancel_login();
  EXPECT_TRUE(attempt.cancelled());
}

}  // namespace
}  // namespace vellumry::application::desktop_session
