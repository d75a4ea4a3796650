// The account commands over a sign-in service built from stand-ins (an in-memory keyring, a
// token client that answers from memory, a browser that only records the address): the snapshot,
// a waiting sign-in that a second one cannot join and that the cancel command ends, refresh and
// sign-out of a stored session, and the login task-failure error.
#include "commands/signin_commands.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <map>

#include "commands/command_fixture.hpp"

namespace vellumry::commands {
namespace {

using testing::Answer;
using testing::CommandHarness;
using testing::json;
namespace ds = infrastructure::desktop_session;

struct MemoryKeyring final : ds::secret_store::SecretStore {
  std::mutex mutex;
  std::optional<ds::secret_store::StoredSession> entry;
  std::shared_ptr<testing::Tripwire> wire;
  // Runs inside the availability check on the pool thread; a test holds the check there.
  std::function<void()> during_check;
  bool is_available() const override {
    if (during_check) during_check();
    return true;
  }
  contracts::Result<std::optional<ds::secret_store::StoredSession>> load() override {
    wire->check();
    std::lock_guard lock(mutex);
    return entry;
  }
  contracts::Result<void> save(const ds::secret_store::StoredSession& session) override {
    std::lock_guard lock(mutex);
    entry = session;
    return {};
  }
  contracts::Result<void> remove() override {
    std::lock_guard lock(mutex);
    entry.reset();
    return {};
  }
};

struct MemoryTokens final : ds::oidc::TokenClient {
  std::atomic<int> revoked{0};
  contracts::Result<ds::oidc::TokenSet> exchange_code(std::string_view, std::string_view,
                                                      std::string_view) override {
    return ds::oidc::TokenSet{"access", "refresh-2", "dev@vellumry.example", 3600};
  }
  contracts::Result<ds::oidc::TokenSet> refresh(std::string_view) override {
    return ds::oidc::TokenSet{"access", "refresh-3", "dev@vellumry.example", 3600};
  }
  contracts::Result<void> revoke(std::string_view) override {
    ++revoked;
    return {};
  }
};

class SigninCommandsTest : public ::testing::Test {
 protected:
  CommandHarness harness;
  std::shared_ptr<MemoryKeyring> keyring = std::make_shared<MemoryKeyring>();
  std::shared_ptr<MemoryTokens> tokens = std::make_shared<MemoryTokens>();
  std::shared_ptr<testing::RecordingBrowser> browser = std::make_shared<testing::RecordingBrowser>();

  void register_service(std::chrono::milliseconds login_timeout = std::chrono::seconds(30)) {
    keyring->wire = harness.tripwire;
    ds::OidcConfig config = ds::OidcConfig::from_issuer_setting("https://accounts.vellumry.example");
    config.timeout = login_timeout;
    ASSERT_TRUE(harness.state->manage(
        DesktopSessionService::with_recovery(config, keyring, std::nullopt, tokens, browser)));
  }

  std::string state_now() { return harness.call("get_desktop_session").value["state"]; }
};

TEST_F(SigninCommandsTest, ASignedOutServiceAnswersItsSnapshotAndRefusesRefresh) {
  register_service();
  Answer snapshot = harness.call("get_desktop_session");
  ASSERT_TRUE(snapshot.resolved);
  EXPECT_EQ(snapshot.text, R"({"state":"signed_out","email":null,"error":null,"login_timeout_ms":30000})");

  Answer reload = harness.call("reload_desktop_session");
  EXPECT_TRUE(reload.resolved) << reload.text;
  EXPECT_EQ(reload.value["state"], "signed_out");

  Answer refresh = harness.call("refresh_desktop_session");
  EXPECT_FALSE(refresh.resolved);
  EXPECT_EQ(refresh.value["code"], "application.desktop_session_not_signed_in");

  // Nothing waits: the cancel reaches no sign-in, not even a later one.
  EXPECT_EQ(harness.call("cancel_desktop_login").text, "null");
}

TEST_F(SigninCommandsTest, ACancelSentWhileTheSignInChecksTheKeyringEndsIt) {
  register_service();
  std::latch checking(1);
  std::latch cancel_sent(1);
  keyring->during_check = [&] {
    checking.count_down();
    cancel_sent.wait();
  };
  auto first = std::make_shared<std::promise<CommandAnswer>>();
  auto first_answer = first->get_future();
  ASSERT_TRUE(harness.dispatcher->dispatch_command(
      "start_desktop_login", CommandArguments::json_text(R"({"locale":"en"})"),
      [first](CommandAnswer answer) { first->set_value(std::move(answer)); }));
  checking.wait();
  EXPECT_EQ(harness.call("cancel_desktop_login").text, "null");
  cancel_sent.count_down();

  ASSERT_EQ(first_answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  CommandAnswer cancelled = first_answer.get();
  EXPECT_FALSE(cancelled.resolved);
  EXPECT_EQ(json::parse(cancelled.json)["code"], "application.desktop_session_cancelled");
  EXPECT_EQ(browser->opened_count.load(), 0u);
  EXPECT_EQ(state_now(), "signed_out");
}

// Keeps every worker of the runtime busy until released, so that a blocking command dispatched
// meanwhile waits in the queue before any of its task has run. The latches are shared with the
// holding tasks: a task may still be leaving its wait when this object is gone.
class HeldWorkers {
 public:
  explicit HeldWorkers(AsyncRuntime& runtime) {
    for (std::size_t i = 0; i < CommandHarness::kWorkerThreads; ++i) {
      EXPECT_TRUE(runtime.spawn([gate = gate_] {
        gate->busy.count_down();
        gate->released.wait();
      }));
    }
    gate_->busy.wait();
  }
  HeldWorkers(const HeldWorkers&) = delete;
  HeldWorkers& operator=(const HeldWorkers&) = delete;
  ~HeldWorkers() { gate_->released.count_down(); }

 private:
  struct Gate {
    std::latch busy{static_cast<std::ptrdiff_t>(CommandHarness::kWorkerThreads)};
    std::latch released{1};
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

// The page sends the cancel as soon as the user presses it, often before a worker has taken up
// the start. Every such cancel must end its own sign-in before the browser is asked. The sign-ins
// get no time at all to wait: one that missed its cancel would open the browser and end at once
// in the time-out instead of hanging the test.
TEST_F(SigninCommandsTest, ACancelSentRightAfterTheStartEndsThatSignInEveryTime) {
  register_service(std::chrono::milliseconds(0));
  constexpr int kRounds = 200;
  std::map<std::string, int> outcomes;
  for (int round = 0; round < kRounds; ++round) {
    auto started = std::make_shared<std::promise<CommandAnswer>>();
    auto answer = started->get_future();
    {
      const HeldWorkers held(*harness.runtime);
      ASSERT_TRUE(harness.dispatcher->dispatch_command(
          "start_desktop_login", CommandArguments::json_text(R"({"locale":"en"})"),
          [started](CommandAnswer reply) { started->set_value(std::move(reply)); }));
      ASSERT_EQ(harness.call("cancel_desktop_login").text, "null");
    }
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const CommandAnswer ended = answer.get();
    EXPECT_FALSE(ended.resolved);
    ++outcomes[json::parse(ended.json)["code"].get<std::string>()];
  }
  EXPECT_EQ(outcomes, (std::map<std::string, int>{{"application.desktop_session_cancelled", kRounds}}));
  EXPECT_EQ(browser->opened_count.load(), 0u);
  EXPECT_EQ(state_now(), "signed_out");

  // The cancels ended only their own sign-ins: the next one opens the browser and waits (here
  // for no time at all).
  Answer next = harness.call("start_desktop_login", R"({"locale":"en"})");
  EXPECT_FALSE(next.resolved);
  EXPECT_EQ(next.value["code"], "application.desktop_session_login_timeout");
  EXPECT_EQ(browser->opened_count.load(), 1u);
}

TEST_F(SigninCommandsTest, AStoredSessionRefreshesAndSignsOut) {
  keyring->entry = ds::secret_store::StoredSession{1, "refresh-1", "dev@vellumry.example"};
  register_service();
  EXPECT_EQ(state_now(), "signed_in");

  Answer refreshed = harness.call("refresh_desktop_session");
  ASSERT_TRUE(refreshed.resolved) << refreshed.text;
  EXPECT_EQ(refreshed.value["email"], "dev@vellumry.example");
  EXPECT_EQ(keyring->entry->refresh_token, "refresh-3");

  Answer signed_out = harness.call("sign_out_desktop_session");
  ASSERT_TRUE(signed_out.resolved) << signed_out.text;
  EXPECT_EQ(signed_out.value["state"], "signed_out");
  EXPECT_EQ(tokens->revoked.load(), 1);
  EXPECT_FALSE(keyring->entry.has_value());
}

TEST_F(SigninCommandsTest, AWaitingSignInIsExclusiveAndEndsWhenCancelled) {
  register_service();
  auto first = std::make_shared<std::promise<CommandAnswer>>();
  auto first_answer = first->get_future();
  ASSERT_TRUE(harness.dispatcher->dispatch_command(
      "start_desktop_login", CommandArguments::json_text(R"({"locale":"zh-CN","deviceName":null})"),
      [first](CommandAnswer answer) { first->set_value(std::move(answer)); }));

  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       (state_now() != "signing_in" || browser->opened_count.load() == 0) &&
       std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(state_now(), "signing_in");
  ASSERT_EQ(browser->opened_count.load(), 1u);

  Answer second = harness.call("start_desktop_login", R"({"locale":"en"})");
  EXPECT_FALSE(second.resolved);
  EXPECT_EQ(second.value["code"], "application.desktop_session_already_signing_in");
  EXPECT_EQ(first_answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  EXPECT_EQ(harness.call("cancel_desktop_login").text, "null");
  ASSERT_EQ(first_answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  CommandAnswer cancelled = first_answer.get();
  EXPECT_FALSE(cancelled.resolved);
  EXPECT_EQ(json::parse(cancelled.json)["code"], "application.desktop_session_cancelled");
}

TEST_F(SigninCommandsTest, ADyingAccountTaskAnswersTheLoginTaskFailure) {
  register_service();
  harness.tripwire->armed = true;
  Answer died = harness.call("reload_desktop_session");
  harness.tripwire->armed = false;
  EXPECT_FALSE(died.resolved);
  EXPECT_EQ(died.text, contracts::to_json_text(login_task_error()));
  EXPECT_TRUE(harness.call("reload_desktop_session").resolved);
}

}  // namespace
}  // namespace vellumry::commands
