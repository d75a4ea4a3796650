/*
 * Checks how a conversation becomes an export document, from the smallest formatting steps up to
 * the finished text. The first tests call the timestamp, body and JSON functions on their own.
 * Later ones pass hand-built entries to build_document, which writes a header followed by the
 * entries its scope admits, or turn messages into such entries under a list of fields. The last
 * two read an export query from JSON and write finished documents as JSON. Small builders at the
 * top supply the input, and the tests share no mutable state, so they can run in any order.
 */
#include "application/export/export_document.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vellumry::application {
namespace {

namespace contracts = domain::contracts;
using contracts::Message;
using contracts::MessageId;
using contracts::MessageRole;

// Only the id, the product and the title are set. The optional header fields stay empty, so a
// document built from this session has "- Platform: Claude Code" as its only header line until a
// test fills in more.
contracts::Session session_with(std::optional<std::string> title) {
  contracts::Session session;
  session.session_id = contracts::SessionId("session:s1");
  session.source_product = contracts::SourceProduct::claude_code();
  session.title = std::move(title);
  return session;
}

// Leaving out `at` makes the entry print "unknown time" in its heading, and leaving out `question`
// makes an answer print without a question block. Every entry gets sequence 0, so the expected
// order in these tests is the order of the vector, not of the sequence numbers.
ExportEntry entry(std::string id, MessageRole role, std::string body,
                  std::optional<std::string> question = std::nullopt,
                  std::optional<contracts::TimestampMillis> at = std::nullopt) {
  return ExportEntry{.created_at = at,
                     .message_id = MessageId(std::move(id)),
                     .body = std::move(body),
                     .question = std::move(question),
                     .sequence = 0,
                     .role = role};
}

contracts::ContentPart text(std::string value) { return {contracts::content::Text{std::move(value)}}; }

// Time and evidence are left at their defaults. A test that needs evidence assigns it to the
// returned message, because evidence belongs to the message and not to one of its content parts.
Message message(std::string id, MessageRole role, std::vector<contracts::ContentPart> content) {
  Message m;
  m.message_id = MessageId(std::move(id));
  m.role = role;
  m.content = std::move(content);
  return m;
}

contracts::EvidenceRef jsonl_evidence(std::uint64_t line, std::string hash) {
  contracts::EvidenceRef reference;
  reference.source_artifact_hash = std::move(hash);
  reference.locator.value = contracts::locator::JsonlLine{line};
  return reference;
}

// Milliseconds are cut to whole seconds, not rounded: 1999 gives second 1, not 2. The largest
// input also guards the arithmetic. UINT64_MAX does not fit a signed 64-bit integer, so converting
// it before dividing by 1000 would turn it into -1, while the quotient 18446744073709551 fits.
TEST(ExportTimestampTest, UtcSecondsWithFourDigitYears) {
  const std::vector<std::pair<contracts::TimestampMillis, std::string>> cases = {
      {0, "1970-01-01T00:00:00Z"},
      {999, "1970-01-01T00:00:00Z"},
      {1000, "1970-01-01T00:00:01Z"},
      {1999, "1970-01-01T00:00:01Z"},
      {1740819907000, "2025-03-01T09:05:07Z"},
      {951782400000, "2000-02-29T00:00:00Z"},     // leap day of a century leap year
      {4107542399000, "2100-02-28T23:59:59Z"},    // 2100 is not a leap year
      {253402300799999, "9999-12-31T23:59:59Z"},
      {253402300800000, "10000-01-01T00:00:00Z"},  // five digits, never cut
      {UINT64_MAX, "584556019-04-03T14:25:51Z"},
  };
  // The streamed value names the failing row, since one EXPECT serves the whole table.
  for (const auto& [millis, expected] : cases) EXPECT_EQ(format_timestamp(millis), expected) << millis;
}

// A fence has to be longer than any backtick run inside it, or the body would close it early. The
// length is therefore the longest run plus one: a run of 3 gets a fence of 4, and a run of 6 gets
// 7 even though a shorter run follows it. Runs of one or two leave the body unfenced.
TEST(ExportBodyTest, FencesOnlyTextHoldingThreeBackticks) {
  struct Case {
    std::string body;
    // One element can hold several lines of text. An unfenced body is a single element with its
    // line feeds kept, and a fenced one is exactly three: opening fence, body, closing fence.
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"plain `code` and ``two``", {"plain `code` and ``two``"}},
      {"line one\nline two", {"line one\nline two"}},
      {"```cpp\nint x;\n```", {"````text", "```cpp\nint x;\n```", "````"}},
      {"a `````` b ```", {"```````text", "a `````` b ```", "```````"}},
  };
  for (const auto& c : cases) {
    // A new vector for each case, so that the comparison sees the lines of this body alone.
    std::vector<std::string> lines;
    push_body(lines, c.body);
    EXPECT_EQ(lines, c.lines) << c.body;
  }
  // The runs here are 1, 2 and 4 long, and the longest wins wherever it stands. Empty text gives
  // 0, which is below the limit of three and so needs no fence.
  EXPECT_EQ(longest_backtick_run("a ` b `` c ````"), 4u);
  EXPECT_EQ(longest_backtick_run(""), 0u);
}

TEST(ExportPrettyJsonTest, SortedKeysTwoSpacesAndNullForNothing) {
  // The keys arrive as "b" before "a", and "z" before "a" inside the array, so the expected text
  // can only match if objects are sorted at both levels. The empty object also shows that an empty
  // container stays on one line as {}.
  contracts::JsonValue value(nlohmann::json::parse(R"({"b":[1,{"z":null,"a":"x\"y"}],"a":{}})"));
  EXPECT_EQ(pretty_json(value),
            "{\n  \"a\": {},\n  \"b\": [\n    1,\n    {\n      \"a\": \"x\\\"y\",\n      \"z\": null\n"
            "    }\n  ]\n}");
  // A default-constructed JsonValue prints as null, not as empty text. The "thinking" part further
  // down relies on this for its block.
  EXPECT_EQ(pretty_json(contracts::JsonValue()), "null");
  // Invalid UTF-8 in a kept value is replaced, never thrown.
  EXPECT_EQ(pretty_json(contracts::JsonValue(nlohmann::json(std::string("a\xff")))), "\"a\xEF\xBF\xBD\"");
}

TEST(ExportDocumentTest, HeaderLinesAndTheirFallbacks) {
  // A missing title and an empty one must give the same heading. With no entries the document ends
  // right after the header's last line feed, without the blank line that would otherwise separate
  // the first entry.
  for (std::optional<std::string> untitled : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto bare = session_with(untitled);
    EXPECT_EQ(build_document(bare, {}, ExportScope::FullConversation, ExportDataSource::Indexed).markdown,
              "# Untitled conversation\n\n- Platform: Claude Code\n");
  }

  // The title holds both kinds of line break. "\r\n" counts as one break and becomes one space, so
  // the result is "Two lines here" with no double space.
  auto full = session_with("Two\nlines\r\nhere");
  full.updated_at = 1740819907000;
  // Zero is a real time, not a sign for "absent": the header must show a Created line with
  // 1970-01-01T00:00:00Z. A plain truth test on the number instead of on the optional would lose
  // it.
  full.created_at = 0;
  full.working_directory = "/home/dev/p1";
  const auto document = build_document(full, {}, ExportScope::PersonalOnly, ExportDataSource::OnDemand);
  EXPECT_EQ(document.markdown,
            "# Two lines here\n\n- Platform: Claude Code\n- Updated: 2025-03-01T09:05:07Z\n"
            "- Created: 1970-01-01T00:00:00Z\n- Working directory: `/home/dev/p1`\n");
  // The id, scope and data source come back as they were passed in, and the segment count is 0
  // because no entries were given. Header lines are not counted.
  EXPECT_EQ(document.session_id.as_str(), "session:s1");
  EXPECT_EQ(document.scope, ExportScope::PersonalOnly);
  EXPECT_EQ(document.data_source, ExportDataSource::OnDemand);
  EXPECT_EQ(document.segment_count, 0u);
}

// Raw bytes that are not text in a Markdown file make grep and editors take it for binary, and an
// escape sequence runs when the file is printed in a terminal. Every door into the document
// (title, folder, product, body, question, tool JSON) writes such a control as U+FFFD; tab and
// line breaks stay.
TEST(ExportDocumentTest, ControlCharactersNeverReachTheFileRaw) {
  using namespace std::string_literals;
  const std::string mark = "\uFFFD";
  const struct {
    std::string name;
    std::string text;
    std::string written;
  } cases[] = {
      {"nul", "a\0b"s, "a" + mark + "b"},
      {"ansi_colour", "\x1b[31mred\x1b[0m", mark + "[31mred" + mark + "[0m"},
      {"bell_backspace_form_feed", "\a\b\f\v", mark + mark + mark + mark},
      {"delete_and_c1_csi", "x\x7f\u009b31m\u0085", "x" + mark + mark + "31m" + mark},
      {"tab_and_line_breaks_stay", "a\tb\r\nc", "a\tb\r\nc"},
      {"ill_formed_bytes", "bad \xff\xfe", "bad " + mark + mark},
      {"noncharacter", "\xEF\xBF\xBF", mark},
      {"plain_text_unchanged", "数据库 `code` \u202E", "数据库 `code` \u202E"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same text goes in through five places with a different prefix in each, so a failed
    // search shows which place let it through changed.
    auto session = session_with("T " + c.text);
    session.working_directory = "/w/" + c.text;
    const std::vector<ExportEntry> entries = {entry("m1", MessageRole::User, "U " + c.text),
                                              entry("m2", MessageRole::Assistant, "A " + c.text, "Q " + c.text)};
    const std::string full =
        build_document(session, entries, ExportScope::FullConversation, ExportDataSource::Indexed).markdown;
    // A title stays on one line: its line breaks become spaces before anything else.
    if (c.text.find('\n') == std::string::npos) {
      EXPECT_NE(full.find("# T " + c.written + "\n"), std::string::npos) << full;
    }
    EXPECT_NE(full.find("- Working directory: `/w/" + c.written + "`"), std::string::npos) << full;
    EXPECT_NE(full.find("\nU " + c.written + "\n"), std::string::npos) << full;
    EXPECT_NE(full.find("\nA " + c.written + "\n"), std::string::npos) << full;
    // The full conversation does not print an entry's question, so the "Q " text can only be
    // checked in a second document built with the question-and-answer scope.
    const std::string pairs =
        build_document(session, entries, ExportScope::QuestionAnswerPairs, ExportDataSource::Indexed).markdown;
    EXPECT_NE(pairs.find("\nQ " + c.written + "\n"), std::string::npos) << pairs;
  }

  // Tool output reaches the document through its JSON, whose strings escape controls already;
  // an escape in a tool name does not.
  Message call = message("m3", MessageRole::Assistant,
                         {{contracts::content::ToolCall{"call-1", "sh\x1b[2J", contracts::JsonValue(nlohmann::json{
                                                                                  {"out", "\x1b[31m\x07"}})}}});
  const auto entries = export_entries_from_messages_with_fields({call}, std::vector{ExportField::ToolCall});
  const std::string markdown =
      build_document(session_with("T"), entries, ExportScope::FullConversation, ExportDataSource::OnDemand).markdown;
  EXPECT_NE(markdown.find("Tool call: sh" + mark + "[2J"), std::string::npos) << markdown;
  EXPECT_NE(markdown.find("\"\\u001b[31m\\u0007\""), std::string::npos) << markdown;
  for (const char c : markdown) {
    // Plain char may be signed. The first byte of U+FFFD, 0xEF, would then be -17, count as less
    // than 0x20 and fail the check, although the document is right to contain it.
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_FALSE((byte < 0x20 && c != '\t' && c != '\n' && c != '\r') || byte == 0x7F) << markdown;
  }
}

// The same six entries are laid out three times, so the differences come from the scope alone.
// They cover each role the headings distinguish, and one answer has no question.
TEST(ExportDocumentTest, EachScopeLaysOutItsEntries) {
  const std::vector<ExportEntry> entries = {
      entry("m1", MessageRole::User, "Question one", std::nullopt, 1000),
      entry("m2", MessageRole::Assistant, "Answer one", "Question one", 2000),
      entry("m3", MessageRole::Assistant, "Answer without question"),
      entry("m4", MessageRole::System, "Be brief"),
      entry("m5", MessageRole::Tool, "Tool result\nnull"),
      entry("m6", MessageRole::Unknown, "odd"),
  };
  const auto session = session_with("T");
  // Ends with the blank line that separates the header from the first entry. A document without
  // entries does not have it.
  const std::string header = "# T\n\n- Platform: Claude Code\n\n";

  auto full = build_document(session, entries, ExportScope::FullConversation, ExportDataSource::Indexed);
  EXPECT_EQ(full.markdown, header +
                               "## My message \u2014 1970-01-01T00:00:01Z\n\nQuestion one\n\n"
                               "## AI answer \u2014 1970-01-01T00:00:02Z\n\nAnswer one\n\n"
                               "## AI answer \u2014 unknown time\n\nAnswer without question\n\n"
                               "## System prompt \u2014 unknown time\n\nBe brief\n\n"
                               "## Tool \u2014 unknown time\n\nTool result\nnull\n\n"
                               "## Unrecognized content \u2014 unknown time\n\nodd\n");
  EXPECT_EQ(full.segment_count, 6u);

  auto pairs = build_document(session, entries, ExportScope::QuestionAnswerPairs, ExportDataSource::Indexed);
  // This scope starts from the answers: user, system, tool and unknown entries are skipped, and
  // the question is taken from the answer's own `question` field. The answer m3 has none, so its
  // question heading is left out, but it still counts. That makes three headings but two segments.
  EXPECT_EQ(pairs.markdown, header +
                                "### My question\n\nQuestion one\n\n### AI answer\n\nAnswer one\n\n"
                                "### AI answer\n\nAnswer without question\n");
  EXPECT_EQ(pairs.segment_count, 2u);

  auto personal = build_document(session, entries, ExportScope::PersonalOnly, ExportDataSource::Indexed);
  EXPECT_EQ(personal.markdown, header + "## My message \u2014 1970-01-01T00:00:01Z\n\nQuestion one\n");
  EXPECT_EQ(personal.segment_count, 1u);
}

// The body is not trimmed. Its own line feed stays and the document adds its closing one, so code
// that strips or merges trailing line feeds would fail here.
TEST(ExportDocumentTest, ABodyEndingInALineFeedEndsTheDocumentWithTwo) {
  const std::vector<ExportEntry> entries = {entry("m1", MessageRole::User, "ends here\n")};
  EXPECT_EQ(build_document(session_with("T"), entries, ExportScope::PersonalOnly, ExportDataSource::Indexed)
                .markdown,
            "# T\n\n- Platform: Claude Code\n\n## My message \u2014 unknown time\n\nends here\n\n");
}

TEST(ExportSelectionTest, TheScopeDecidesWhichRolesAMessageIdMayName) {
  const std::vector<ExportEntry> entries = {entry("u", MessageRole::User, "q"),
                                            entry("a", MessageRole::Assistant, "r", "q"),
                                            entry("s", MessageRole::System, "p")};
  struct Case {
    ExportScope scope;
    std::string id;
    bool found;
  };
  // In the question-and-answer scope a pair is named by its answer, so "a" is found and the user
  // message "u" is not, even though its text would appear as the question.
  const std::vector<Case> cases = {
      {ExportScope::FullConversation, "s", true},     {ExportScope::FullConversation, "x", false},
      {ExportScope::QuestionAnswerPairs, "a", true},  {ExportScope::QuestionAnswerPairs, "u", false},
      {ExportScope::PersonalOnly, "u", true},         {ExportScope::PersonalOnly, "a", false},
  };
  for (const auto& c : cases) {
    auto selected = select_entries(entries, c.scope, MessageId(c.id));
    // ASSERT stops the test on a mismatch, because the lines below read either the value or the
    // error, and each exists only in its own outcome.
    ASSERT_EQ(selected.has_value(), c.found) << c.id;
    if (c.found) {
      ASSERT_EQ(selected->size(), 1u);
      EXPECT_EQ((*selected)[0].message_id.as_str(), c.id);
    } else {
      // An id that does not exist ("x") and an id whose role the scope excludes ("u") give the
      // same error, so a caller cannot tell the two apart by code or message.
      EXPECT_EQ(selected.error().code, "application.export_message_not_found");
      EXPECT_EQ(selected.error().category, contracts::ErrorCategory::InvalidInput);
      EXPECT_EQ(selected.error().message, "The selected message is unavailable for this export scope");
    }
  }
  // Without an id nothing is filtered: three entries come back under PersonalOnly although only
  // one is a user message. Leaving out the other roles is the work of build_document.
  EXPECT_EQ(select_entries(entries, ExportScope::PersonalOnly, std::nullopt)->size(), 3u);
}

TEST(ExportEntriesTest, EachPartIsAdmittedByItsOwnField) {
  contracts::content::ToolCall call{"t1", "Bash", contracts::JsonValue(nlohmann::json::parse(R"({"command":"ls"})"))};
  contracts::content::ToolResult result{"t1", contracts::JsonValue(nlohmann::json("out"))};
  // An unknown part may lack a type name and then prints "(unknown)" in its heading. The next one
  // has a name but no value, and prints the name with null as its JSON.
  contracts::content::Unknown unknown{std::nullopt, contracts::JsonValue(nlohmann::json(7))};
  contracts::content::Unknown typed{std::string("thinking"), contracts::JsonValue()};
  auto assistant = message("a", MessageRole::Assistant,
                           {text("Answer"), {call}, {contracts::content::FileReference{contracts::AttachmentId("f1")}},
                            {result}, {unknown}, {typed}});
  assistant.evidence = {jsonl_evidence(4, "sha256:ab")};

  struct Case {
    std::vector<ExportField> fields;
    std::string body;
  };
  // Each case lists one field, so its expected body is exactly what that field admits. An
  // attachment goes with the message's own text and not with a field of its own. Blocks that are
  // admitted together keep the order of the parts, with a blank line between them.
  const std::vector<Case> cases = {
      {{ExportField::User}, ""},
      {{ExportField::Assistant}, "Answer\n\nAttachment: f1"},
      {{ExportField::ToolCall}, "Tool call: Bash\n~~~json\n{\n  \"command\": \"ls\"\n}\n~~~"},
      {{ExportField::ToolResult}, "Tool result\n~~~json\n\"out\"\n~~~"},
      {{ExportField::Unknown},
       "Unrecognized content (unknown)\n~~~json\n7\n~~~\n\nUnrecognized content (thinking)\n~~~json\nnull\n~~~"},
      {{ExportField::Evidence},
       "Evidence: {\"type\":\"jsonl_line\",\"line\":4} \u00B7 sha256:ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(export_message_body(assistant, c.fields), c.body);

  // A tool message's own text is admitted by "tool_result", a system message's by "system".
  auto tool = message("t", MessageRole::Tool, {text("exit 0")});
  EXPECT_EQ(export_message_body(tool, std::vector{ExportField::ToolResult}), "exit 0");
  EXPECT_EQ(export_message_body(tool, std::vector{ExportField::Assistant}), "");
  auto system = message("s", MessageRole::System, {text("rules")});
  EXPECT_EQ(export_message_body(system, std::vector{ExportField::System}), "rules");
}

// While walking the messages, the code remembers the latest user text and attaches it to the
// answers that follow. The message u2 has no text of its own, so it must not clear "First", and
// both answers carry the same question.
TEST(ExportEntriesTest, QuestionsFollowTheLastNonEmptyUserText) {
  contracts::content::ToolResult result{"t1", contracts::JsonValue(nlohmann::json("ok"))};
  contracts::content::QuotedContent quoted{"quoted", {}};
  contracts::Message answer = message("a1", MessageRole::Assistant, {text("Answer")});
  answer.evidence = {jsonl_evidence(9, "h")};
  const contracts::MessageList messages = {
      message("u1", MessageRole::User, {text("First"), {quoted}}),
      message("u2", MessageRole::User, {{result}}),  // only a tool result: no question
      message("s1", MessageRole::System, {text("sys")}),
      message("t1", MessageRole::Tool, {text("tool")}),
      answer,
      message("a2", MessageRole::Assistant, {text("More")}),
  };
  // User is not listed, yet the questions below must be filled in. The fields decide which entries
  // are produced, not which messages are read for the question.
  const std::vector<ExportField> fields = {ExportField::Assistant};
  const auto entries = export_entries_from_messages_with_fields(messages, fields);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message_id.as_str(), "a1");
  EXPECT_EQ(entries[0].question, "First\n\nquoted");
  EXPECT_EQ(entries[1].question, "First\n\nquoted");

  // User texts give entries with their evidence; an assistant message gives only evidence lines.
  const std::vector<ExportField> with_evidence = {ExportField::User, ExportField::Evidence};
  const auto evidence_entries = export_entries_from_messages_with_fields(messages, with_evidence);
  // A message whose admitted body is empty gives no entry. With these fields u2 has no text and no
  // evidence, and a2 has only an answer text that is not admitted, so u1 and a1 remain.
  ASSERT_EQ(evidence_entries.size(), 2u);
  EXPECT_EQ(evidence_entries[0].body, "First\n\nquoted");
  EXPECT_EQ(evidence_entries[1].message_id.as_str(), "a1");
  EXPECT_EQ(evidence_entries[1].body, "Evidence: {\"type\":\"jsonl_line\",\"line\":9} \u00B7 h");
  EXPECT_EQ(evidence_entries[1].question, "First\n\nquoted");
}

TEST(SessionExportQueryReaderTest, ObjectAndArrayForms) {
  // Keys may come in any order, an unknown key is skipped together with its nested value, and an
  // enum value may be a plain string or an object with that name as its single key and null as its
  // value.
  auto full = session_export_query_from_json_text(
      R"({"scope":{"question_answer_pairs":null},"session_id":"session:a","message_id":"m",)"
      R"("display_fields":["user",{"evidence":null}],"other":[[{}]]})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->session_id.as_str(), "session:a");
  EXPECT_EQ(full->scope, ExportScope::QuestionAnswerPairs);
  EXPECT_EQ(full->message_id, MessageId("m"));
  EXPECT_EQ(full->display_fields, (std::vector{ExportField::User, ExportField::Evidence}));

  auto nulls = session_export_query_from_json_text(
      R"({"session_id":"s","scope":"personal_only","message_id":null,"display_fields":null})");
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_FALSE(nulls->message_id);
  EXPECT_FALSE(nulls->display_fields);

  // The array form goes by position: session id, scope, message id, display fields. The last two
  // may be left out.
  auto two = session_export_query_from_json_text(R"(["s","full_conversation"])");
  ASSERT_TRUE(two) << two.error();
  auto four = session_export_query_from_json_text(R"(["s","full_conversation",null,[]])");
  ASSERT_TRUE(four) << four.error();
  // An empty list is kept as an empty list and not read as "not given". The two differ for the
  // export: no list means the default fields, an empty one means no entries.
  EXPECT_EQ(four->display_fields, std::vector<ExportField>{});

  auto round_trip = session_export_query_from_json_text(contracts::to_json_text(*full));
  ASSERT_TRUE(round_trip) << round_trip.error();
  EXPECT_EQ(*round_trip, *full);

  // Each text breaks one rule, so an accepted one points at a single check: a repeated key, an
  // unknown name, an enum object with a value or with two keys, a wrong type, an array that is too
  // short or too long, or text after the end.
  for (const char* refused : {
           R"({"session_id":"s"})",                                        // scope missing
           R"({"session_id":"s","scope":"full_conversation","scope":"personal_only"})",
           R"({"session_id":"s","scope":"everything"})",
           R"({"session_id":"s","scope":{"full_conversation":1}})",
           R"({"session_id":"s","scope":{"full_conversation":null,"personal_only":null}})",
           R"({"session_id":"s","scope":"full_conversation","display_fields":["tool"]})",
           R"({"session_id":1,"scope":"full_conversation"})",
           R"(["s"])",
           R"(["s","full_conversation",null,[],5])",
           R"("s")",
           R"({"session_id":"s","scope":"full_conversation"} x)",
       }) {
    EXPECT_FALSE(session_export_query_from_json_text(refused)) << refused;
  }
}

TEST(ExportJsonTest, DocumentsKeepTheirKeyOrder) {
  ExportDocument document{.session_id = contracts::SessionId("session:a"),
                          .scope = ExportScope::QuestionAnswerPairs,
                          .data_source = ExportDataSource::OnDemand,
                          .markdown = "# T\n",
                          .segment_count = 2};
  // The comparison is on the exact text, so it fixes both the key order and the absence of spaces.
  // The order is not alphabetical: sorted keys would put data_source first.
  EXPECT_EQ(contracts::to_json_text(document),
            R"({"session_id":"session:a","scope":"question_answer_pairs","data_source":"on_demand",)"
            R"("markdown":"# T\n","segment_count":2})");
  WordExportDocument word{.session_id = contracts::SessionId("session:a"),
                          .scope = ExportScope::PersonalOnly,
                          .data_source = ExportDataSource::Indexed,
                          .bytes = {0x50, 0x4B, 0, 255},
                          .segment_count = 0};
  EXPECT_EQ(contracts::to_json_text(word),
            R"({"session_id":"session:a","scope":"personal_only","data_source":"indexed",)"
            R"("bytes":[80,75,0,255],"segment_count":0})");
}

}  // namespace
}  // namespace vellumry::application
