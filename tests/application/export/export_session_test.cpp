/*
 * Runs whole exports against a repository and source files on disk, to check which of two paths
 * serves a query. Stored segments answer it when they exist and the query needs only user and
 * assistant texts; otherwise the source file is parsed again. The tests tell the paths apart by
 * the reported data source and by deleting the source file, after which only the stored path can
 * succeed. The fixture saves the session without segments, so a test that wants the stored path
 * calls index_session first, and does so before using remove_source.
 */
#include "application/export/export.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "application/agent_store_fixture.hpp"
#include "application/search/search_segment.hpp"
#include "application/scanning/session_view_parsing.hpp"

namespace vellumry::application {
namespace {

namespace contracts = domain::contracts;
using contracts::MessageId;
using contracts::MessageRole;
using contracts::SessionId;
using testing::AgentStore;
using testing::OpenedStore;

// Serves both as the session's native id in the repository and as the key of the file that
// remove_source deletes. The two must name the same file, or deleting it would not affect the
// parse.
constexpr const char* kSourceKey = "-home-dev-p1/c-one.jsonl";

class ExportSessionTest : public ::testing::Test {
 protected:
  AgentStore store;
  OpenedStore opened;
  SessionId id{"session:export-test"};
  // The result of parsing the source once in SetUp. It supplies the messages that index_session
  // stores and the message ids that tests put in their queries, so it stays usable after the
  // source is gone.
  session_library::SessionView parsed;

  // The order matters: the source files must exist and the session must be saved before the parse,
  // which finds the session by its id. No segments are stored here.
  void SetUp() override {
    ASSERT_TRUE(opened.repository);
    store.populate();
    contracts::Session session;
    session.session_id = id;
    session.source_product = contracts::SourceProduct::claude_code();
    session.source_native_id = kSourceKey;
    // The title and the update time appear in documents built from the stored segments, where they
    // show that the header came from the repository.
    session.title = "Stored title";
    session.updated_at = 1740819907000;
    ASSERT_TRUE(opened.repository->save_session(session).has_value());
    auto view = parse_session_view_on_demand(*opened.repository, store.roots, id);
    // Two levels are checked: the call must succeed and must also have found a view. The double
    // dereference on the next line needs both.
    ASSERT_TRUE(view && *view);
    parsed = **view;
    ASSERT_GE(parsed.observation.messages.size(), 2u);
  }

  // Stores the parse's user and assistant texts as a scan would.
  void index_session() {
    const auto segments = search::searchable_segments(parsed.observation.messages);
    ASSERT_EQ(segments.size(), 2u);
    contracts::Session session;
    session.session_id = id;
    ASSERT_TRUE(opened.repository->replace_session_segments(session, "rev", segments).has_value());
  }

  // Without its source, only the indexed path can still export the session.
  void remove_source() { std::filesystem::remove(store.claude(kSourceKey)); }

  // Returns the first message with the role. If there is none, the result is the id "none" instead
  // of a read past the end of the list.
  MessageId message_of(MessageRole role) const {
    for (const auto& message : parsed.observation.messages) {
      if (message.role == role) return message.message_id;
    }
    return MessageId("none");
  }

  // Fills in the fixture's session id when the query has none, so most queries below give only
  // what they test. An id that is given, such as an unknown one, is left as it is. The one
  // repository is passed for both of the export's first two parameters.
  contracts::Result<ExportDocument> run(SessionExportQuery query) {
    query.session_id = query.session_id.as_str().empty() ? id : query.session_id;
    return export_session(*opened.repository, *opened.repository, store.roots, query);
  }
};

TEST_F(ExportSessionTest, IndexedSegmentsServeUserAndAssistantFieldsWithoutTheSource) {
  index_session();
  remove_source();

  // No display fields are given, and the stored segments are still enough: the default is the user
  // and assistant texts.
  auto whole = run({.scope = ExportScope::FullConversation});
  ASSERT_TRUE(whole) << whole.error().debug_string();
  EXPECT_EQ(whole->data_source, ExportDataSource::Indexed);
  EXPECT_EQ(whole->session_id, id);
  EXPECT_EQ(whole->segment_count, 2u);
  EXPECT_EQ(whole->markdown,
            "# Stored title\n\n- Platform: Claude Code\n- Updated: 2025-03-01T09:05:07Z\n\n"
            "## My message \u2014 2025-03-01T10:00:00Z\n\nHow do I bound the reader?\n\n"
            "## AI answer \u2014 2025-03-01T10:00:05Z\n\nUse the parsing limits.\n");

  // Naming the same two fields explicitly must not cause a parse, which could not succeed now that
  // the source is gone.
  auto pairs = run({.scope = ExportScope::QuestionAnswerPairs,
                    .display_fields = std::vector{ExportField::User, ExportField::Assistant}});
  ASSERT_TRUE(pairs) << pairs.error().debug_string();
  EXPECT_EQ(pairs->data_source, ExportDataSource::Indexed);
  EXPECT_NE(pairs->markdown.find("### My question\n\nHow do I bound the reader?\n\n### AI answer"),
            std::string::npos);

  auto only_user = run({.scope = ExportScope::FullConversation,
                        .display_fields = std::vector{ExportField::User}});
  ASSERT_TRUE(only_user) << only_user.error().debug_string();
  EXPECT_EQ(only_user->segment_count, 1u);
  EXPECT_EQ(only_user->markdown.find("AI answer"), std::string::npos);

  // An empty field list is a valid request for the header alone. It has to stay on the stored
  // path: the absence of entries must not be taken for a session without segments.
  auto nothing = run({.scope = ExportScope::FullConversation, .display_fields = std::vector<ExportField>{}});
  ASSERT_TRUE(nothing) << nothing.error().debug_string();
  EXPECT_EQ(nothing->data_source, ExportDataSource::Indexed);
  EXPECT_EQ(nothing->segment_count, 0u);
  EXPECT_EQ(nothing->markdown,
            "# Stored title\n\n- Platform: Claude Code\n- Updated: 2025-03-01T09:05:07Z\n");

  auto one = run({.scope = ExportScope::QuestionAnswerPairs, .message_id = message_of(MessageRole::Assistant)});
  ASSERT_TRUE(one) << one.error().debug_string();
  EXPECT_EQ(one->segment_count, 1u);

  // An indexed user message in question-and-answer scope fails at once: no parse is attempted.
  auto refused = run({.scope = ExportScope::QuestionAnswerPairs, .message_id = message_of(MessageRole::User)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "application.export_message_not_found");
}

TEST_F(ExportSessionTest, AnyOtherFieldParsesTheSourceAndUsesTheParsedHeader) {
  index_session();
  // The segments are stored, but two of the four fields are not served from them. The parse then
  // supplies the whole document, including the user and assistant texts, and the two sources are
  // not mixed.
  auto document = run({.scope = ExportScope::FullConversation,
                       .display_fields = std::vector{ExportField::User, ExportField::Assistant,
                                                     ExportField::ToolCall, ExportField::Evidence}});
  ASSERT_TRUE(document) << document.error().debug_string();
  EXPECT_EQ(document->data_source, ExportDataSource::OnDemand);
  EXPECT_EQ(document->session_id, parsed.session.session_id);
  EXPECT_NE(document->markdown.find("Tool call: Bash\n~~~json\n{\n  \"command\": \"ls\"\n}\n~~~"), std::string::npos);
  EXPECT_NE(document->markdown.find("Evidence: {\"type\":\"jsonl_line\""), std::string::npos);
  // The check runs only if the parse found a title. A backward search limited to position 0 tests
  // whether the document starts with the heading.
  if (parsed.session.title) {
    EXPECT_EQ(document->markdown.rfind("# " + *parsed.session.title + "\n", 0), 0u);
  }

  // The parse's own error reaches the caller when the source has gone.
  remove_source();
  auto failed = run({.scope = ExportScope::FullConversation,
                     .display_fields = std::vector{ExportField::Evidence}});
  ASSERT_FALSE(failed);
  // The session is still in the repository and only its file is missing, so the error must not
  // claim that the session is unknown.
  EXPECT_NE(failed.error().code, "application.session_not_found");
}

// index_session is not called, so the lack of segments alone leads to the parse. The default
// fields still apply there: the source holds a Bash tool call, as the test above shows, but it
// must not appear here.
TEST_F(ExportSessionTest, ASessionWithoutSegmentsIsParsedForItsUserAndAssistantTexts) {
  auto document = run({.scope = ExportScope::FullConversation});
  ASSERT_TRUE(document) << document.error().debug_string();
  EXPECT_EQ(document->data_source, ExportDataSource::OnDemand);
  EXPECT_EQ(document->segment_count, 2u);
  EXPECT_NE(document->markdown.find("How do I bound the reader?"), std::string::npos);
  EXPECT_NE(document->markdown.find("Use the parsing limits."), std::string::npos);
  EXPECT_EQ(document->markdown.find("Tool call"), std::string::npos);
}

TEST_F(ExportSessionTest, AMessageOutsideTheKeptEntriesFallsBackToTheParse) {
  index_session();
  // Listed fields keep only user entries, so the assistant message is looked for in the parse,
  // where the same fields still do not admit it.
  auto refused = run({.scope = ExportScope::FullConversation,
                      .message_id = message_of(MessageRole::Assistant),
                      .display_fields = std::vector{ExportField::User}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "application.export_message_not_found");

  // Gone from the source as well: the parse's error shows that the fallback ran.
  remove_source();
  // The same query as before, with only the source removed. The changed error code can therefore
  // only come from the parse.
  auto failed = run({.scope = ExportScope::FullConversation,
                     .message_id = message_of(MessageRole::Assistant),
                     .display_fields = std::vector{ExportField::User}});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().code, "application.export_message_not_found");
}

TEST_F(ExportSessionTest, AnUnknownSessionIsNotFound) {
  // The helper keeps this id because it is not empty. The test fixes code, component, message and
  // the retry flag together, since callers can see each of them.
  auto missing = run({.session_id = SessionId("session:nope"), .scope = ExportScope::FullConversation});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "application.session_not_found");
  EXPECT_EQ(missing.error().component, "application");
  EXPECT_EQ(missing.error().message, "The requested Session is not in the local library");
  EXPECT_FALSE(missing.error().retryable);
}

TEST_F(ExportSessionTest, WordExportCarriesTheMarkdownExportsFacts) {
  index_session();
  // Calls the export directly because the helper returns the Markdown form. One segment is
  // expected: the personal scope keeps the user message and drops the answer.
  auto word = export_session_word(*opened.repository, *opened.repository, store.roots,
                                  {.session_id = id, .scope = ExportScope::PersonalOnly});
  ASSERT_TRUE(word) << word.error().debug_string();
  EXPECT_EQ(word->session_id, id);
  EXPECT_EQ(word->scope, ExportScope::PersonalOnly);
  EXPECT_EQ(word->data_source, ExportDataSource::Indexed);
  EXPECT_EQ(word->segment_count, 1u);
  // The size is asserted before the bytes are read. A Word document is a ZIP archive, and its
  // first two bytes are the letters P and K.
  ASSERT_GE(word->bytes.size(), 4u);
  EXPECT_EQ(word->bytes[0], 'P');
  EXPECT_EQ(word->bytes[1], 'K');

  auto missing = export_session_word(*opened.repository, *opened.repository, store.roots,
                                     {.session_id = SessionId("session:nope")});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "application.session_not_found");
}

}  // namespace
}  // namespace vellumry::application
