/*
 * Runs the browser sign-in from the first call to the stored session, the ways it can stop early,
 * and how the service learns its state from the keyring. On the normal path the fake browser gets
 * the authorize URL and answers the local callback, the code goes to the fake token client, and
 * the tokens are stored and become the active session. Other tests break one step or hold it with
 * a silent browser or a latch, then check that an earlier session survives and a new attempt can
 * start. The last ones count probes to fix when the keyring is asked.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <latch>

#include "application/desktop_session/desktop_session_fakes.hpp"
#include "infrastructure/desktop_session/pkce.hpp"

namespace vellumry::application::desktop_session {
namespace {

using namespace std::chrono_literals;
using testing::FakeBrowser;
using testing::FakeStore;
using testing::FakeTokenClient;
using testing::query_value;
using testing::test_error;
using testing::tokens;
using State = DesktopSessionState;

// The service's parts, each test's own.
struct Parts {
  // `config` and the stored entry have to be set before this call, because the start-up state is
  // read from the store while the service is built.
  DesktopSessionService make(std::optional<StoreRecovery> recovery = std::nullopt) {
    return DesktopSessionService::with_recovery(config, store, std::move(recovery), token_client,
                                                browser);
  }

  OidcConfig config = [] {
    auto c = OidcConfig::from_issuer_setting(nullptr);
    c.issuer = "https://id.vellumry.example";
    c.timeout = 20s;
    return c;
  }();
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<FakeTokenClient> token_client = std::make_shared<FakeTokenClient>();
  std::shared_ptr<FakeBrowser> browser = std::make_shared<FakeBrowser>();

  // What a service over these parts shows: every snapshot also says how long a sign-in waits.
  DesktopSessionSnapshot shown(State state, std::optional<std::string> email,
                               std::optional<StructuredError> error) const {
    // The wait comes from `config`, so the expected snapshot follows a test that changes the
    // timeout: 20 s appears as 20000 and 0 ms as 0.
    return {state, std::move(email), std::move(error), static_cast<std::uint64_t>(config.timeout.count())};
  }
};

// Inheriting from `Parts` lets most tests use the members directly, while the table of failures
// creates separate `Parts` for each of its runs.
class SignIn : public ::testing::Test, public Parts {};

TEST_F(SignIn, StartUpStateComesFromTheStoreAlone) {
  store->entry = StoredSession{1, "rt", "kept@vellumry.example"};
  // Each `make` builds a new service that reads the store afresh, so the test goes through the
  // start-up states by changing the entry in between.
  EXPECT_EQ(make().snapshot(), shown(State::SignedIn, "kept@vellumry.example", {}));
  store->entry = StoredSession{1, "rt", std::nullopt};
  EXPECT_EQ(make().snapshot(), shown(State::SignedIn, std::nullopt, {}));
  store->entry.reset();
  const auto signed_out = make().snapshot();
  EXPECT_EQ(signed_out, shown(State::SignedOut, std::nullopt, {}));
  EXPECT_EQ(domain::contracts::to_json_text(signed_out),
            R"({"state":"signed_out","email":null,"error":null,"login_timeout_ms":20000})");
  store->load_error = infrastructure::desktop_session::errors::secret_store_corrupt();
  const auto unavailable = make().snapshot();
  EXPECT_EQ(unavailable.state, State::Unavailable);
  EXPECT_EQ(domain::contracts::to_json_text(unavailable),
            R"({"state":"unavailable","email":null,"error":{"code":)"
            R"("application.desktop_session_secret_store_corrupt","component":"application",)"
            R"("category":"corrupt_data","severity":"error","message":)"
            R"("The saved desktop session could not be read","retryable":false,"details":{},)"
            R"("evidence":null},"login_timeout_ms":20000})");
  // Starting signed in sends no token request. The state says that a session is stored, not that
  // the server still accepts it.
  EXPECT_TRUE(token_client->refreshes.empty() && token_client->exchanges.empty());
}

TEST_F(SignIn, BrowserExchangeStoresTheSessionAndMakesItActive) {
  token_client->exchange_results.push_back(tokens("at", "rt", "new@vellumry.example", 3600));
  const auto service = make();
  const auto result = service.start_login("zh-CN", std::nullopt);
  ASSERT_TRUE(result.has_value()) << result.error().debug_string();
  const DesktopSessionSnapshot expected = shown(State::SignedIn, "new@vellumry.example", {});
  EXPECT_EQ(*result, expected);
  EXPECT_EQ(service.snapshot(), expected);
  EXPECT_EQ(store->entry, (StoredSession{1, "rt", "new@vellumry.example"}));

  ASSERT_EQ(browser->opened.size(), 1u);
  const std::string& url = browser->opened[0];
  EXPECT_TRUE(url.starts_with("https://id.vellumry.example/zh-cn/oauth/authorize/?"));
  EXPECT_EQ(query_value(url, "device_name"), infrastructure::desktop_session::default_device_name());
  ASSERT_EQ(token_client->exchanges.size(), 1u);
  const auto& exchange = token_client->exchanges[0];
  EXPECT_EQ(exchange.code, "the-code");
  // The exchange has to repeat the redirect address that was in the browser's URL, local port
  // included, so it is compared with that URL and not with a fixed text.
  EXPECT_EQ(exchange.redirect_uri, query_value(url, "redirect_uri"));
  EXPECT_TRUE(exchange.redirect_uri.starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(exchange.redirect_uri.ends_with("/oauth/callback"));
  // Ties the two halves of PKCE together: the URL carries the S256 challenge, and the exchange
  // sends the verifier that hashes to it.
  EXPECT_EQ(infrastructure::desktop_session::pkce::s256_challenge(exchange.verifier),
            query_value(url, "code_challenge"));
  const auto answers = browser->wait_for_answers(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].starts_with("HTTP/1.1 200 OK"));

  // The fresh access token is handed out from memory.
  EXPECT_EQ(service.access_token(), "at");
  EXPECT_TRUE(token_client->refreshes.empty());
}

TEST_F(SignIn, DeviceNameIsTheCallersUnlessBlank) {
  const std::string fallback = infrastructure::desktop_session::default_device_name();
  // Null, empty and whitespace-only names fall back to the default. Any other name is sent as
  // given, so " My Box " keeps its outer spaces.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, fallback}, {"", fallback}, {" \t ", fallback}, {" My Box ", " My Box "}};
  for (const auto& [given, sent] : cases) {
    token_client->exchange_results.push_back(tokens("at", "rt", std::nullopt));
    ASSERT_TRUE(make().start_login("en", given).has_value());
    EXPECT_EQ(query_value(browser->opened.back(), "device_name"), sent);
  }
  // The loop compares decoded names. This looks at the raw URL of the last case, where the three
  // spaces are written as plus signs.
  EXPECT_NE(browser->opened.back().find("&device_name=+My+Box+"), std::string::npos);
}

TEST_F(SignIn, FailuresAreReturnedAndKeptInTheSnapshot) {
  namespace errors = infrastructure::desktop_session::errors;
  // `arrange` sets up one failure before the service is built. `state_without_session` applies
  // when nothing was stored before; with an earlier session the state stays signed in whatever the
  // failure.
  struct Case {
    const char* name;
    std::function<void(Parts&)> arrange;
    std::string code;
    State state_without_session;
  };
  // The declined case carries both an error and a code, and the error has to win. In the last case
  // the exchange succeeds but the result cannot be stored, and without an earlier session that
  // shows as unavailable, not as signed out.
  const Case cases[] = {
      {"declined", [](Parts& t) { t.browser->redirect_query = "error=access_denied&code=c"; },
       "application.desktop_session_access_denied", State::SignedOut},
      {"provider error", [](Parts& t) { t.browser->redirect_query = "error=server_error"; },
       "application.desktop_session_callback_invalid", State::SignedOut},
      {"no browser", [](Parts& t) { t.browser->mode = FakeBrowser::Mode::Fail; },
       "application.desktop_session_browser_open_failed", State::SignedOut},
      {"bad issuer", [](Parts& t) { t.config.issuer = ""; },
       "application.desktop_session_issuer_invalid", State::SignedOut},
      {"clear-text issuer", [](Parts& t) { t.config.issuer = "http://accounts.attacker.example"; },
       "application.desktop_session_issuer_invalid", State::SignedOut},
      {"exchange fails",
       [](Parts& t) { t.token_client->exchange_results.push_back(std::unexpected(errors::unreachable())); },
       "network.desktop_session_unreachable", State::SignedOut},
      {"keyring write fails",
       [](Parts& t) {
         t.token_client->exchange_results.push_back(tokens("at", "rt2", "n@vellumry.example"));
         t.store->save_error = errors::secret_store_failed();
       },
       "application.desktop_session_secret_store_failed", State::Unavailable},
  };
  for (const bool signed_in_before : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (signed_in_before ? " (signed in before)" : ""));
      // New parts for each run keep queued results, recorded URLs and changed settings from
      // leaking into the next case.
      Parts t;
      if (signed_in_before) t.store->entry = StoredSession{1, "old-rt", "old@vellumry.example"};
      c.arrange(t);
      const auto service = t.make();
      const auto result = service.start_login("en", std::nullopt);
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().code, c.code);
      const auto snapshot = service.snapshot();
      EXPECT_EQ(snapshot.error, result.error());
      if (signed_in_before) {
        EXPECT_EQ(snapshot.state, State::SignedIn);
        EXPECT_EQ(snapshot.email, "old@vellumry.example");
        EXPECT_EQ(t.store->entry->refresh_token, "old-rt");
      } else {
        EXPECT_EQ(snapshot.state, c.state_without_session);
        EXPECT_EQ(snapshot.email, std::nullopt);
      }
      // The attempt is over: a new one may start.
      t.browser->mode = FakeBrowser::Mode::Redirect;
      t.browser->redirect_query = "code=again";
      t.store->save_error.reset();
      t.token_client->exchange_results.clear();
      t.token_client->exchange_results.push_back(tokens("at", "rt3", std::nullopt));
      // The issuer in `config` is still the refused one, so a retry would fail again and is
      // skipped. The causes of the other failures have been undone above.
      if (c.code == "application.desktop_session_issuer_invalid") {
        // Refused before anything of the attempt left the machine.
        EXPECT_TRUE(t.browser->opened.empty());
        continue;
      }
      EXPECT_TRUE(service.start_login("en", std::nullopt).has_value());
    }
  }
}

TEST_F(SignIn, CancelEndsTheWaitAndAnEarlierCancelIsForgotten) {
  // A silent browser sends no redirect, so the sign-in waits until it is cancelled or its 20 s run
  // out.
  browser->mode = FakeBrowser::Mode::Silent;
  store->entry = StoredSession{1, "old-rt", "old@vellumry.example"};
  const auto service = make();
  service.cancel_login();  // no sign-in runs: cleared by the next start
  auto running = std::async(std::launch::async, [copy = service] {
    return copy.start_login("en", std::nullopt);
  });
  while (service.snapshot().state != State::SigningIn) std::this_thread::sleep_for(5ms);
  // The old e-mail is hidden while the sign-in runs, although the old session still exists and is
  // shown again after the cancel.
  EXPECT_EQ(service.snapshot(), shown(State::SigningIn, std::nullopt, {}));
  EXPECT_EQ(running.wait_for(150ms), std::future_status::timeout);

  // A second sign-in is refused at once and leaves the running one alone.
  const auto second = service.start_login("en", std::nullopt);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code, "application.desktop_session_already_signing_in");
  EXPECT_EQ(service.snapshot().state, State::SigningIn);

  service.cancel_login();
  // Two seconds are far below the 20 s timeout, so an end within them comes from the cancel. The
  // error code below confirms it.
  ASSERT_EQ(running.wait_for(2s), std::future_status::ready);
  const auto result = running.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "application.desktop_session_cancelled");
  EXPECT_EQ(service.snapshot(),
            shown(State::SignedIn, "old@vellumry.example", result.error()));
  EXPECT_TRUE(token_client->exchanges.empty());
}

TEST_F(SignIn, ACancelSentWhileTheKeyringIsCheckedEndsThatAttempt) {
  // The keyring check holds until the test has sent the cancel.
  std::latch checking(1);
  std::latch cancel_sent(1);
  // `std::exchange` returns the old value: false on the first check, which then holds, and true on
  // later ones, which return at once. Without it the second sign-in would count `checking` down
  // below zero, which a latch does not allow.
  bool held = false;
  store->during_check = [&] {
    if (std::exchange(held, true)) return;
    checking.count_down();
    cancel_sent.wait();
  };
  // Had the cancel been lost, this sign-in would go through.
  token_client->exchange_results.push_back(tokens("at", "rt", "lost@vellumry.example"));
  const auto service = make();
  // Begun before the thread starts, so that a cancel has an attempt to hit while `start_login` is
  // still at the keyring check. Passing it to `start_login` makes the sign-in run as this attempt.
  const LoginAttempt attempt = service.begin_login_attempt();
  auto running = std::async(std::launch::async, [&service, &attempt] {
    return service.start_login("en", std::nullopt, attempt);
  });
  // The order fixes the race: the sign-in is inside the check, the cancel is sent, and only then
  // may the check go on.
  checking.wait();
  service.cancel_login();
  cancel_sent.count_down();

  const auto result = running.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "application.desktop_session_cancelled");
  EXPECT_TRUE(browser->opened.empty());
  EXPECT_TRUE(token_client->exchanges.empty());
  EXPECT_EQ(service.snapshot(), shown(State::SignedOut, std::nullopt, result.error()));

  // It ended that attempt only: neither a later attempt nor a cancel with none pending is hit.
  service.cancel_login();
  const auto next = service.start_login("en", std::nullopt);
  ASSERT_TRUE(next.has_value()) << next.error().debug_string();
  // The cancelled attempt did not take the token set queued for it, so this sign-in receives it,
  // "lost" address included.
  EXPECT_EQ(next->email, "lost@vellumry.example");
}

TEST_F(SignIn, AnAttemptThatDiesIsOverAllTheSame) {
  store->entry = StoredSession{1, "old-rt", "old@vellumry.example"};
  // The hook throws during the code exchange, and the exception reaches the caller. The service
  // has to leave the signing-in state on that way out too, or later sign-ins would be refused as
  // already running.
  token_client->during_request = [] { throw std::runtime_error("token client broke"); };
  const auto service = make();
  EXPECT_THROW((void)service.start_login("en", std::nullopt), std::runtime_error);
  // No longer "signing_in", and not stuck: the next sign-in runs.
  EXPECT_EQ(service.snapshot(), shown(State::SignedIn, "old@vellumry.example", {}));
  token_client->during_request = nullptr;
  token_client->exchange_results.push_back(tokens("at", "rt", "new@vellumry.example"));
  const auto next = service.start_login("en", std::nullopt);
  ASSERT_TRUE(next.has_value()) << next.error().debug_string();
  EXPECT_EQ(next->email, "new@vellumry.example");
}

TEST_F(SignIn, TimeOutEndsTheWait) {
  browser->mode = FakeBrowser::Mode::Silent;
  // With no time to wait, the limit is reached at once and the test needs no sleep. It is set
  // before `make`, and `shown` then expects a wait of 0.
  config.timeout = 0ms;
  const auto service = make();
  const auto result = service.start_login("en", std::nullopt);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "application.desktop_session_login_timeout");
  EXPECT_EQ(service.snapshot(), shown(State::SignedOut, std::nullopt, result.error()));
}

TEST_F(SignIn, UnavailableStoreIsReprobedOnEveryAttempt) {
  store->available = false;
  store->load_error = infrastructure::desktop_session::errors::secret_store_unavailable();
  int probes = 0;
  std::shared_ptr<SecretStore> recovered;
  // Returns null until `recovered` is set further down. The capture by reference lets the service
  // see that change.
  const auto service = make([&] {
    ++probes;
    return recovered;
  });
  const auto before = service.snapshot();
  EXPECT_EQ(before.state, State::Unavailable);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    const auto result = service.start_login("en", std::nullopt);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, "application.desktop_session_secret_store_unavailable");
    EXPECT_EQ(service.snapshot(), before);  // nothing began
    // Building the service did not probe and each refused sign-in probed once, so the count is 1
    // after the first attempt and 2 after the second.
    EXPECT_EQ(probes, attempt);
  }
  EXPECT_TRUE(browser->opened.empty());

  // The keyring comes up: the next operation takes it into the slot and keeps it.
  auto keyring = std::make_shared<FakeStore>();
  keyring->entry = StoredSession{1, "rt", "back@vellumry.example"};
  recovered = keyring;
  const auto reloaded = service.reload();
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_EQ(*reloaded, shown(State::SignedIn, "back@vellumry.example", {}));
  token_client->exchange_results.push_back(tokens("at", "rt2", std::nullopt));
  ASSERT_TRUE(service.start_login("en", std::nullopt).has_value());
  // Two refused sign-ins and the reload make three. The last sign-in added none, because the
  // recovered keyring stayed in the slot.
  EXPECT_EQ(probes, 3);
  EXPECT_EQ(keyring->entry->refresh_token, "rt2");
}

// The window does not wait for the keyring: the service says that it is being asked, and takes
// its answer when `connect_keyring` runs (on a thread of its own in the program).
TEST_F(SignIn, TheKeyringIsAskedAfterStartUpAndItsAnswerShown) {
  namespace errors = infrastructure::desktop_session::errors;
  // `answers` says whether the probe returns a keyring at all. `entry` and `load_error` say what
  // that keyring gives when it is read, so they have no effect when `answers` is false.
  struct Case {
    const char* name;
    bool answers;
    std::optional<StoredSession> entry;
    std::optional<StructuredError> load_error;
    DesktopSessionSnapshot expected;
  };
  const Case cases[] = {
      {"a stored session", true, StoredSession{1, "rt", "kept@vellumry.example"}, std::nullopt,
       shown(State::SignedIn, "kept@vellumry.example", {})},
      {"nothing stored", true, std::nullopt, std::nullopt, shown(State::SignedOut, std::nullopt, {})},
      {"a damaged entry", true, std::nullopt, errors::secret_store_corrupt(),
       shown(State::Unavailable, std::nullopt, errors::secret_store_corrupt())},
      {"no answer", false, std::nullopt, std::nullopt,
       shown(State::Unavailable, std::nullopt, errors::secret_store_unavailable())},
  };
  for (const auto& c : cases) {
    auto keyring = std::make_shared<FakeStore>();
    keyring->entry = c.entry;
    keyring->load_error = c.load_error;
    int probes = 0;
    const auto service = DesktopSessionService::awaiting_keyring(
        config, [&]() -> std::shared_ptr<SecretStore> {
          ++probes;
          return c.answers ? keyring : nullptr;
        },
        token_client, browser);
    // Until `connect_keyring` runs, the state is unavailable with an error of its own, distinct
    // from the one shown after a probe that returned nothing.
    EXPECT_EQ(service.snapshot(), shown(State::Unavailable, std::nullopt, errors::secret_store_not_answering()))
        << c.name;
    EXPECT_EQ(probes, 0) << c.name;
    service.connect_keyring();
    EXPECT_EQ(service.snapshot(), c.expected) << c.name;
    EXPECT_EQ(probes, 1) << c.name;
    // This holds after a probe without an answer too: the second call does not retry it.
    service.connect_keyring();  // only the first call connects
    EXPECT_EQ(probes, 1) << c.name;
  }
  EXPECT_TRUE(token_client->refreshes.empty() && token_client->exchanges.empty());

  // A service built from its parts has its state already: connecting changes nothing.
  store->entry = StoredSession{1, "rt", std::nullopt};
  int probes = 0;
  const auto built = make([&]() -> std::shared_ptr<SecretStore> {
    ++probes;
    return nullptr;
  });
  built.connect_keyring();
  EXPECT_EQ(built.snapshot(), shown(State::SignedIn, std::nullopt, {}));
  EXPECT_EQ(probes, 0);
}

TEST_F(SignIn, AnOperationThatEndsBeforeTheKeyringAnswersKeepsItsOutcome) {
  auto keyring = std::make_shared<FakeStore>();
  keyring->entry = StoredSession{1, "rt", "first@vellumry.example"};
  int probes = 0;
  const auto service = DesktopSessionService::awaiting_keyring(
      config, [&]() -> std::shared_ptr<SecretStore> {
        ++probes;
        return keyring;
      },
      token_client, browser);
  // Retry while the start-up connection waits: its own probe answers first.
  ASSERT_EQ(service.reload(), shown(State::SignedIn, "first@vellumry.example", {}));
  // Emptied so that a second read would show: had `connect_keyring` loaded the entry again, the
  // snapshot would turn to signed out.
  keyring->entry.reset();
  service.connect_keyring();
  EXPECT_EQ(service.snapshot(), shown(State::SignedIn, "first@vellumry.example", {}));
  EXPECT_EQ(probes, 1);  // the slot holds the keyring already: no second probe
  EXPECT_EQ(keyring->loads, 1);
}

}  // namespace
}  // namespace vellumry::application::desktop_session
