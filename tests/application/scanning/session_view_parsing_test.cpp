/*
 * Checks how one stored session is read back from its agent's own files. The key check is tested
 * first on plain strings, with no store. The fixture tests then follow one path: stored_session()
 * writes a row into the repository, and view() passes that repository, the agent folders and the
 * id to the parse. The result is an error, an empty optional for an id the repository does not
 * know, or a view with the session and its messages.
 */
#include "application/scanning/session_view_parsing.hpp"

#include <gtest/gtest.h>

#include "application/agent_store_fixture.hpp"
#include "infrastructure/adapter_runtime/identity.hpp"

namespace vellumry::application {
namespace {

using contracts::Session;
using contracts::SessionId;
using testing::AgentStore;
using testing::OpenedStore;

TEST(SourceKeyTest, OnlyPlainNamesBelowTheRootPass) {
  struct Case {
    std::string key;
    bool safe;
  };
  // The last key gives its length, 17, so the NUL stays inside: 8 characters for project/, then a,
  // the NUL, b and the 6 of .jsonl. Without the length the string would end at project/a, which
  // has the shape of a key that passes.
  const std::vector<Case> cases = {
      {"project/session.jsonl", true},
      {"2025/03/02/rollout-a.jsonl", true},
      {"project//session.jsonl", true},   // repeated separators collapse
      {"project/./session.jsonl", true},  // a current-directory segment between two names
      {"project/session.jsonl/", true},   // a trailing separator is ignored
      {"conversation-id", true},
      {"name with spaces", true},
      {"", false},  // would name the product's whole folder
      {"/", false},
      {"//", false},
      {"/etc/passwd", false},
      {"..", false},
      {"../outside.jsonl", false},
      {"project/../../outside.jsonl", false},
      {"project/..", false},
      {".", false},
      {"./project/session.jsonl", false},
      {std::string("project/a\0b.jsonl", 17), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_safe_source_key(c.key), c.safe) << '"' << c.key << '"';
}

class SessionViewTest : public ::testing::Test {
 protected:
  AgentStore store;
  OpenedStore opened;

  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, so no test dereferences a null
    // repository.
    ASSERT_TRUE(opened.repository);
    store.populate();
  }

  // A catalogued session as a scan would store it.
  SessionId stored_session(contracts::SourceProduct product, std::optional<std::string> key,
                           std::string native = "n") {
    Session session;
    // The id is built from `native`, not from the key, so a row can be stored with no key or an
    // empty one and still have an id.
    session.session_id = infrastructure::adapter_runtime::scoped_session_id("test", "product_native_id",
                                                                            {native});
    session.source_product = std::move(product);
    session.source_native_id = std::move(key);
    session.title = "Stored title";
    // EXPECT, as ASSERT returns without a value and cannot stand in a function that returns an id.
    EXPECT_TRUE(opened.repository->save_session(session).has_value());
    return session.session_id;
  }

  contracts::Result<std::optional<session_library::SessionView>> view(const SessionId& id) {
    return parse_session_view_on_demand(*opened.repository, store.roots, id);
  }
};

TEST_F(SessionViewTest, EachProductIsParsedAfreshFromItsSource) {
  struct Case {
    contracts::SourceProduct product;
    std::string key;
    std::string first_text;
  };
  // The first two keys are paths below the product's root; the third is a bare conversation id,
  // from which the transcript's place has to be worked out.
  for (const Case& c : std::vector<Case>{
           {contracts::SourceProduct::claude_code(), "-home-dev-p1/c-two.jsonl", "搜索两个汉字"},
           {contracts::SourceProduct::codex(), "2025/03/02/rollout-a.jsonl", "Fix the failing test"},
           {contracts::SourceProduct::antigravity(), "g-one", "Summarise the catalogue pass"}}) {
    auto shown = view(stored_session(c.product, c.key, c.key));
    ASSERT_TRUE(shown.has_value()) << shown.error().debug_string();
    ASSERT_TRUE(shown->has_value());
    const session_library::SessionView& v = **shown;
    EXPECT_EQ(v.session.source_product, c.product);
    EXPECT_NE(v.session.title, "Stored title") << "the view carries the parsed session";
    ASSERT_GE(v.observation.messages.size(), 2u);
    const auto part = v.observation.messages[0].content.at(0);
    ASSERT_TRUE(std::holds_alternative<contracts::content::Text>(part.value));
    EXPECT_NE(std::get<contracts::content::Text>(part.value).text.find(c.first_text), std::string::npos);
  }
}

TEST_F(SessionViewTest, UnsafeKeysAreRefusedBeforeAnythingIsOpened) {
  // Each key names a readable transcript, so only the key check can refuse it.
  const std::string absolute = store.claude("-home-dev-p1/c-one.jsonl").string();
  // The file sits one level above the projects folder, where both relative keys lead:
  // -home-dev-p1/../../escaped.jsonl goes back to the root with the first .. and out of it with
  // the second.
  testing::write_file(store.home.path() / ".claude" / "escaped.jsonl",
                      testing::claude_transcript("esc", "outside", "root"));
  for (const std::string& key : {absolute, std::string("../escaped.jsonl"),
                                 std::string("-home-dev-p1/../../escaped.jsonl"), std::string("")}) {
    auto shown = view(stored_session(contracts::SourceProduct::claude_code(), key, "k" + key));
    ASSERT_FALSE(shown.has_value()) << key;
    EXPECT_EQ(shown.error().code, "application.session_source_path_invalid") << key;
    EXPECT_EQ(shown.error().message, "The indexed Session source path is invalid");
    EXPECT_EQ(shown.error().category, contracts::ErrorCategory::Io);
    EXPECT_TRUE(shown.error().retryable);
  }
  auto antigravity_empty = view(stored_session(contracts::SourceProduct::antigravity(), "", "ag-empty"));
  ASSERT_FALSE(antigravity_empty.has_value());
  EXPECT_EQ(antigravity_empty.error().code, "application.session_source_path_invalid");
}

TEST_F(SessionViewTest, TheOtherOutcomes) {
  // An id with no row is no error: the outer result succeeds and the optional inside is empty.
  auto unknown = view(SessionId("session:unknown"));
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(unknown->has_value());

  struct Case {
    contracts::SourceProduct product;
    std::optional<std::string> key;
    std::string code;
  };
  // The conversation file exists but no transcript does, so the failure is about the transcript
  // and not an unknown conversation.
  testing::write_file(store.roots.antigravity_root / "conversations" / "g-none.db", "x");
  testing::write_file(store.claude("-home-dev-p1/empty.jsonl"), "\n");
  std::filesystem::remove(store.codex("2025/03/02/rollout-b.jsonl"));
  // A missing key and an empty one are told apart: nullopt gives session_source_missing, while the
  // empty key in the test above gives session_source_path_invalid. The product id is matched with
  // its case, so Codex is unsupported where codex is parsed.
  for (const Case& c : std::vector<Case>{
           {contracts::SourceProduct::claude_code(), std::nullopt, "application.session_source_missing"},
           {{"cursor", "Cursor"}, "a.jsonl", "application.session_source_unsupported"},
           {{"Codex", "Codex"}, "a.jsonl", "application.session_source_unsupported"},
           {contracts::SourceProduct::antigravity(), "g-none", "application.antigravity_transcript_unavailable"},
           {contracts::SourceProduct::antigravity(), "a\\b", "antigravity.invalid_conversation_id"},
           {contracts::SourceProduct::claude_code(), "-home-dev-p1/empty.jsonl", "claude_code.session_id_missing"},
           {contracts::SourceProduct::codex(), "2025/03/02/rollout-b.jsonl", "source_open"},
       }) {
    auto shown = view(stored_session(c.product, c.key, c.code + c.key.value_or("-")));
    ASSERT_FALSE(shown.has_value()) << c.code;
    EXPECT_EQ(shown.error().code, c.code);
  }
}

}  // namespace
}  // namespace vellumry::application
