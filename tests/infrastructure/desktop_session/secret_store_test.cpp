/*
 * Pins down how a saved session becomes JSON text and is read back, and how what a keyring returns
 * becomes a record, an empty result or an application error. Text passes through two gates: the
 * reader checks only its shape, and interpret_loaded_secret then also checks the format version.
 * Keyring errors are sorted by kind and by text into not found, unavailable or failed. The tests
 * feed literal values straight to these functions, so they need no running keyring and share no
 * state.
 */
#include <gtest/gtest.h>

#include <string>

#include "infrastructure/desktop_session/secret_store.hpp"

namespace vellumry::infrastructure::desktop_session::secret_store {
namespace {

using domain::contracts::ErrorCategory;

TEST(StoredSessionJson, WritesAllThreeKeysCompactly) {
  EXPECT_EQ(stored_session_to_json({1, "r\"t", "a@b.example"}),
            R"({"format_version":1,"refresh_token":"r\"t","email":"a@b.example"})");
  // An absent email is written as null, not left out, though the reader accepts both.
  EXPECT_EQ(stored_session_to_json({1, "rt", std::nullopt}),
            R"({"format_version":1,"refresh_token":"rt","email":null})");
  // Bytes that JSON cannot carry are refused, not silently replaced.
  EXPECT_FALSE(stored_session_to_json({1, "r\xff", std::nullopt}).has_value());
}

TEST(StoredSessionJson, ReadsTheAcceptedForms) {
  struct Case {
    const char* text;
    StoredSession expected;
  };
  // The version is only range-checked here, so 0, 2 and 255 all read, even though 0 and 2 are
  // refused later on loading. The array form goes by position: version, token, then an email that
  // may be missing. An empty email stays an empty string and does not turn into nullopt.
  const Case cases[] = {
      {R"({"format_version":1,"refresh_token":"rt","email":"e"})", {1, "rt", "e"}},
      {R"( { "email" : null , "refresh_token":"", "format_version":2 } )", {2, "", std::nullopt}},
      {R"({"format_version":0,"refresh_token":"rt"})", {0, "rt", std::nullopt}},
      {R"({"format_version":1,"refresh_token":"rt","email":""})", {1, "rt", ""}},
      {R"([1,"rt"])", {1, "rt", std::nullopt}},
      {R"([1,"rt",null])", {1, "rt", std::nullopt}},
      {R"([255,"rt","e"])", {255, "rt", "e"}},
  };
  for (const auto& c : cases) {
    const auto read = read_stored_session(c.text);
    // Stops the test on a failed read, because the next line dereferences the result.
    ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error();
    EXPECT_EQ(*read, c.expected) << c.text;
  }
}

TEST(StoredSessionJson, RefusesEverythingElse) {
  for (const char* bad : {
           R"({"format_version":256,"refresh_token":"rt"})",
           R"({"format_version":-1,"refresh_token":"rt"})",
           R"({"format_version":1.5,"refresh_token":"rt"})",
           R"({"format_version":1.0,"refresh_token":"rt"})",
           R"({"format_version":1e0,"refresh_token":"rt"})",
           R"({"format_version":"1","refresh_token":"rt"})",
           R"({"format_version":1,"refresh_token":"rt","extra":1})",
           R"({"format_version":1,"refresh_token":"a","refresh_token":"b"})",
           R"({"format_version":1})",
           R"({"refresh_token":"rt"})",
           R"({"format_version":1,"refresh_token":null})",
           R"({"format_version":1,"refresh_token":"rt","email":5})",
           R"({"format_version":1,"refresh_token":"rt"} x)",
           R"([1])",
           R"([1,"rt","e",4])",
           R"("text")",
           "",
       }) {
    EXPECT_FALSE(read_stored_session(bad).has_value()) << bad;
  }
}

TEST(LoadedSecret, MapsToRecordOrError) {
  using Secret = std::expected<std::string, KeyringError>;
  const auto ok = interpret_loaded_secret(Secret(R"({"format_version":1,"refresh_token":"rt"})"));
  // Two layers are checked: the outer one says that loading did not fail, the inner one that a
  // record was found.
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ((*ok)->refresh_token, "rt");

  for (const char* text : {R"({"format_version":2,"refresh_token":"rt"})",
                           R"({"format_version":0,"refresh_token":"rt"})"}) {
    const auto unsupported = interpret_loaded_secret(Secret(text));
    ASSERT_FALSE(unsupported);
    // An unsupported version shares its code with unreadable text; only the message tells them
    // apart.
    EXPECT_EQ(unsupported.error().code, "application.desktop_session_secret_store_corrupt");
    EXPECT_EQ(unsupported.error().message, "The saved desktop session uses an unsupported format");
  }
  const auto corrupt = interpret_loaded_secret(Secret("{broken"));
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().code, "application.desktop_session_secret_store_corrupt");
  EXPECT_EQ(corrupt.error().category, ErrorCategory::CorruptData);
  EXPECT_EQ(corrupt.error().message, "The saved desktop session could not be read");

  // A missing entry is a success holding an empty optional, not an error. It is recognised here by
  // its text alone, since the kind is Other.
  const auto missing = interpret_loaded_secret(
      Secret(std::unexpect, KeyringError{KeyringError::Kind::Other, "Item NOT FOUND"}));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST(KeyringErrors, Classification) {
  using Kind = KeyringError::Kind;
  // The NoEntry kind settles it by itself; the text matters only for the other cases.
  EXPECT_TRUE(is_not_found({Kind::NoEntry, "anything"}));
  EXPECT_TRUE(is_not_found({Kind::Other, "No Entry for this"}));
  EXPECT_TRUE(is_not_found({Kind::Other, "object NOT FOUND"}));
  // Letter case is ignored but spacing is not: two spaces break the phrase.
  EXPECT_FALSE(is_not_found({Kind::Other, "not  found"}));
  EXPECT_FALSE(is_not_found({Kind::Other, "Cannot autolaunch D-Bus"}));

  for (const char* unavailable :
       {"The name org.freedesktop.secrets was not provided: SECRET SERVICE", "no Storage backend",
        "Service UNAVAILABLE"}) {
    // With kind Other the text has to decide, in whatever letter case it comes.
    const auto error = map_keyring_error({Kind::Other, unavailable});
    EXPECT_EQ(error.code, "application.desktop_session_secret_store_unavailable") << unavailable;
    EXPECT_FALSE(error.retryable);
    EXPECT_EQ(error.category, ErrorCategory::Storage);
  }
  // No session bus: the keyring is not there, whatever the text says.
  for (const char* no_bus : {"Cannot autolaunch D-Bus without X11 $DISPLAY",
                             "Could not connect: No such file or directory"}) {
    const auto error = map_keyring_error({Kind::NoBus, no_bus});
    EXPECT_EQ(error.code, "application.desktop_session_secret_store_unavailable") << no_bus;
    EXPECT_FALSE(error.retryable);
  }
  // Text that matches no known phrase falls through to the general failure, which, unlike
  // unavailable, may be retried.
  const auto failed = map_keyring_error({Kind::Other, "Timeout was reached"});
  EXPECT_EQ(failed.code, "application.desktop_session_secret_store_failed");
  EXPECT_TRUE(failed.retryable);
  EXPECT_EQ(failed.message, "The system secret store could not complete the request");
  // The keyring's own text, here the timeout, appears in neither the message nor the details.
  EXPECT_EQ(failed.details.dump(), "{}");
}

TEST(UnavailableSecretStore, RefusesEveryOperation) {
  UnavailableSecretStore store;
  EXPECT_FALSE(store.is_available());
  // Loading has to fail here, because an empty success would mean that no session is saved.
  const auto load = store.load();
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().code, "application.desktop_session_secret_store_unavailable");
  EXPECT_EQ(load.error().message,
            "This device has no system secret store. Desktop login cannot continue.");
  EXPECT_EQ(store.save({1, "rt", std::nullopt}).error().code,
            "application.desktop_session_secret_store_unavailable");
  // An entry in the unreachable keyring stays: deleting is not confirmed either.
  const auto removed = store.remove();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().code, "application.desktop_session_secret_store_unavailable");
}

}  // namespace
}  // namespace vellumry::infrastructure::desktop_session::secret_store
