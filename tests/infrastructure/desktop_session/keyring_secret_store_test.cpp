// Runs only inside run_in_keyring_session.sh (a private bus with an unlocked gnome-keyring), and
// once more with no session bus at all (VELLUMRY_NO_SESSION_BUS=1, see CMakeLists.txt).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "application/desktop_session/desktop_session_service.hpp"
#include "infrastructure/desktop_session/secret_store.hpp"

namespace vellumry::infrastructure::desktop_session::secret_store {
namespace {

class KeyringSecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* session = std::getenv("VELLUMRY_KEYRING_SESSION");
    if (session == nullptr || std::string(session) != "1") {
      GTEST_SKIP() << "needs the private keyring session of run_in_keyring_session.sh";
    }
    ASSERT_TRUE(store_.remove().has_value());
  }

  // Puts a raw secret into the production entry, as another program could.
  static void store_raw(const std::string& text) {
    const std::string command =
        "printf '%s' '" + text +
        "' | secret-tool store --label=raw xdg:schema com.vellumry.desktop.Session service "
        "'Vellumry Safe Storage' account oidc-session";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  KeyringSecretStore store_ = KeyringSecretStore::production();
};

TEST_F(KeyringSecretStoreTest, ProbeLoadAndDeleteOnAnEmptyKeyring) {
  EXPECT_TRUE(store_.probe().has_value());
  EXPECT_TRUE(store_.is_available());
  const auto loaded = store_.load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().debug_string();
  EXPECT_FALSE(loaded->has_value());
  EXPECT_TRUE(store_.remove().has_value());
  EXPECT_TRUE(store_.remove().has_value());
  // The probe wrote nothing.
  EXPECT_FALSE(store_.load()->has_value());
}

TEST_F(KeyringSecretStoreTest, SaveReplacesAndLoadReadsBack) {
  ASSERT_TRUE(store_.save({1, "first-token", "a@vellumry.example"}).has_value());
  EXPECT_EQ(store_.load()->value(), (StoredSession{1, "first-token", "a@vellumry.example"}));
  ASSERT_TRUE(store_.save({1, "second-token", std::nullopt}).has_value());
  EXPECT_EQ(store_.load()->value(), (StoredSession{1, "second-token", std::nullopt}));
  // Another store object on the same names sees the same entry; other names do not.
  EXPECT_TRUE(KeyringSecretStore::production().load()->has_value());
  EXPECT_FALSE(KeyringSecretStore("Vellumry Safe Storage", "other").load()->has_value());
  ASSERT_TRUE(store_.remove().has_value());
  EXPECT_FALSE(store_.load()->has_value());
}

TEST_F(KeyringSecretStoreTest, UnreadableEntryIsReportedAndLeftInPlace) {
  store_raw(R"({"format_version":1,"refresh_token":"rt","extra":true})");
  for (int i = 0; i < 2; ++i) {
    const auto loaded = store_.load();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().code, "application.desktop_session_secret_store_corrupt");
  }
  store_raw(R"({"format_version":2,"refresh_token":"rt"})");
  EXPECT_EQ(store_.load().error().message, "The saved desktop session uses an unsupported format");
  store_raw(R"([1,"array-token"])");
  EXPECT_EQ(store_.load()->value(), (StoredSession{1, "array-token", std::nullopt}));
  ASSERT_TRUE(store_.save({1, "fresh", "e"}).has_value());
  EXPECT_EQ(store_.load()->value().refresh_token, "fresh");
}

TEST_F(KeyringSecretStoreTest, ServiceStartUpTakesOverTheStoredSessionWithoutNetwork) {
  // An issuer nobody listens on: any request would fail, and none may be made.
  ::setenv("VELLUMRY_OIDC_ISSUER", "http://127.0.0.1:9", 1);
  ASSERT_TRUE(store_.save({1, "kept-token", "user@vellumry.example"}).has_value());
  const auto service = application::desktop_session::DesktopSessionService::system();
  // Built without asking the keyring; connecting to it takes the stored session over.
  EXPECT_EQ(service.snapshot().error->code, "application.desktop_session_secret_store_not_answering");
  service.connect_keyring();
  const auto snapshot = service.snapshot();
  EXPECT_EQ(snapshot.state, application::desktop_session::DesktopSessionState::SignedIn);
  EXPECT_EQ(snapshot.email, "user@vellumry.example");
  EXPECT_FALSE(snapshot.error.has_value());

  ASSERT_TRUE(service.sign_out().error().code == "network.desktop_session_unreachable");
  EXPECT_EQ(service.snapshot().state, application::desktop_session::DesktopSessionState::SignedOut);
  EXPECT_FALSE(store_.load()->has_value());
  const auto reloaded = service.reload();
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_EQ(reloaded->state, application::desktop_session::DesktopSessionState::SignedOut);
}

// No bus address, no runtime-directory bus and no X display: GLib cannot reach or autolaunch a
// session bus ("Cannot autolaunch D-Bus without X11 $DISPLAY"), so there is no keyring.
TEST(KeyringWithoutSessionBus, IsUnavailableNotFailed) {
  const char* mode = std::getenv("VELLUMRY_NO_SESSION_BUS");
  if (mode == nullptr || std::string(mode) != "1") {
    GTEST_SKIP() << "needs an environment without a session bus";
  }
  KeyringSecretStore store = KeyringSecretStore::production();
  const std::string unavailable = "application.desktop_session_secret_store_unavailable";
  const auto probed = store.probe();
  const auto loaded = store.load();
  const auto saved = store.save({1, "rt", std::nullopt});
  const auto removed = store.remove();
  ASSERT_FALSE(probed || loaded || saved || removed);
  EXPECT_EQ(probed.error().code, unavailable);
  EXPECT_FALSE(probed.error().retryable);
  EXPECT_EQ(loaded.error().code, unavailable);
  EXPECT_EQ(saved.error().code, unavailable);
  EXPECT_EQ(removed.error().code, unavailable);

  const auto service = application::desktop_session::DesktopSessionService::system();
  EXPECT_EQ(service.snapshot().state, application::desktop_session::DesktopSessionState::Unavailable);
  const auto signed_out = service.sign_out();
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().code, unavailable);
}

}  // namespace
}  // namespace vellumry::infrastructure::desktop_session::secret_store
