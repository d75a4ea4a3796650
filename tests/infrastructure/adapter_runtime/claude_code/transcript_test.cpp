/*
 * Checks how one transcript file becomes a session, an artifact and an observation with its
 * messages. Most tests parse a fixture through one helper and compare the result field by field.
 * Expected ids and hashes are recomputed with the shared identity and hashing functions, so the
 * tests pin down which inputs go into an id and not its literal text. The remaining tests cover
 * titles, a file that changes between hashing and parsing, and the choice of files below a root.
 */
#include "infrastructure/adapter_runtime/claude_code/transcript.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "infrastructure/adapter_runtime/claude_code/test_support.hpp"
#include "infrastructure/adapter_runtime/identity.hpp"
#include "infrastructure/parsing/file.hpp"

namespace vellumry::infrastructure::adapter_runtime::claude_code {
namespace {

namespace contracts = domain::contracts;
using contracts::MessageRole;
using testing::claude_candidate;
using testing::fixture;
using testing::kLocation;

// This lies after the 2024 times checked in the conversation fixture, so a mix-up of observation
// time and record time would show.
constexpr contracts::TimestampMillis kObservedAt = 1717000000000;

// The name serves both as the file to open and as the relative path stored in the artifact. The
// result is returned unchecked because some tests expect a failure.
contracts::Result<ClaudeCodeParsedTranscript> parse_fixture(std::string_view name) {
  return parse_transcript(fixture(name), name, kLocation, kObservedAt, claude_candidate(),
                          parsing::ParsingLimits{});
}

// std::get throws if the part is not text, so a wrong kind of part fails the test. The reference
// points into the part, which has to outlive it.
const std::string& text_of(const contracts::ContentPart& part) {
  return std::get<contracts::content::Text>(part.value).text;
}

// Lines count from 1. A message without evidence makes the at call throw.
std::uint64_t line_of(const contracts::Message& message) {
  return std::get<contracts::locator::JsonlLine>(message.evidence.at(0).locator.value).line;
}

TEST(ClaudeCodeTranscript, MapsAConversation) {
  auto parsed = parse_fixture("conversation.jsonl");
  ASSERT_TRUE(parsed) << parsed.error().debug_string();
  // The names bind by position, so they depend on the order in which the output type declares its
  // members.
  const auto& [session, artifact, observation] = parsed->output;

  // The id is built from the adapter, the kind of id and the native id. No path or hash goes in,
  // so moving or extending the file keeps the session id.
  const contracts::SessionId session_id =
      scoped_session_id("claude_code_jsonl", "product_native_id", {"s-conversation"});
  EXPECT_EQ(session.session_id, session_id);
  EXPECT_EQ(session.source_product, contracts::SourceProduct::claude_code());
  EXPECT_EQ(session.source_native_id, "s-conversation");
  EXPECT_EQ(session.title, "Fix the login bug");
  EXPECT_EQ(session.working_directory, "/home/dev/shop");  // the first cwd; later ones ignored
  EXPECT_EQ(session.created_at, 1714557600250u);
  EXPECT_EQ(session.updated_at, 1714557720999u);  // the last time, from a skipped record

  // 1 << 20 allows 1048576 bytes. Hashing the fixture separately gives a value to compare that
  // does not come from the parser.
  const auto hashed = parsing::hash_bounded_file(fixture("conversation.jsonl"), 1 << 20);
  ASSERT_TRUE(hashed);
  EXPECT_EQ(artifact.content_hash, hashed->content_hash);
  EXPECT_EQ(artifact.byte_length, hashed->snapshot.len);
  EXPECT_EQ(artifact.relative_path, "conversation.jsonl");
  EXPECT_EQ(artifact.observed_at, kObservedAt);
  EXPECT_EQ(artifact.source_artifact_id,
            parsed_artifact_id(kLocation.as_str(), "conversation.jsonl", hashed->content_hash));

  const std::string hashes[] = {hashed->content_hash};
  // Unlike the session id, this one takes the content hash and the versions of adapter and rule,
  // which repeat those of the test candidate. The same session read from other bytes is therefore
  // a different observation.
  const auto observation_id = stable_observation_id(
      session_id, hashes, "1.0.0", "claude-code-transcript-jsonl-v1", "1.0.0", 1, 0);
  EXPECT_EQ(observation.session_observation_id, observation_id);
  EXPECT_EQ(session.observation_ids, std::vector{observation_id});
  EXPECT_EQ(observation.session_id, session_id);
  EXPECT_EQ(observation.observed_at, kObservedAt);
  EXPECT_EQ(observation.source_artifact_ids, std::vector{artifact.source_artifact_id});
  EXPECT_EQ(observation.adapter_id, "claude_code_jsonl");
  EXPECT_EQ(observation.rule_id, "claude-code-transcript-jsonl-v1");
  EXPECT_EQ(observation.parse_status, contracts::SessionParseStatus::Complete);
  EXPECT_FALSE(observation.main_branch_id);
  EXPECT_TRUE(observation.attachments.empty());

  const std::vector<contracts::Message> messages(observation.messages.begin(), observation.messages.end());
  ASSERT_EQ(messages.size(), 5u);
  // The line is the position in the file, not the index of the message. Gaps between lines come
  // from records that gave no message.
  struct Expected {
    MessageRole role;
    std::uint64_t line;
    std::optional<std::string> uuid;
  };
  const Expected expected[] = {{MessageRole::User, 2, "u1"},
                               {MessageRole::Assistant, 4, "a1"},
                               {MessageRole::Tool, 5, "u2"},
                               {MessageRole::User, 9, "u4"},
                               {MessageRole::Assistant, 11, std::nullopt}};
  for (std::size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(messages[i].sequence, i);
    EXPECT_EQ(messages[i].role, expected[i].role);
    EXPECT_EQ(messages[i].source_native_id, expected[i].uuid);
    EXPECT_FALSE(messages[i].parent_message_id);
    ASSERT_EQ(messages[i].evidence.size(), 1u);
    EXPECT_EQ(line_of(messages[i]), expected[i].line);
    EXPECT_EQ(messages[i].evidence[0].session_observation_id, observation_id);
    EXPECT_EQ(messages[i].evidence[0].source_artifact_hash, hashed->content_hash);
    // The id uses the type of the record, not the role. A tool result arrives in a "user" record,
    // so the message with role Tool has "user" in its id as well.
    const std::string_view type = expected[i].role == MessageRole::Assistant ? "assistant" : "user";
    // A record without a uuid is keyed by its line number, which makes the last key here "11".
    // Inserting a line above such a record would change its id.
    const std::string key = expected[i].uuid.value_or(std::to_string(expected[i].line));
    EXPECT_EQ(messages[i].message_id, message_id_from_parts({"s-conversation", type, key}));
  }

  // The text is kept as typed; only the title collapses white space.
  EXPECT_EQ(text_of(messages[0].content.at(0)), "  Fix   the\n login   bug  ");
  EXPECT_EQ(messages[0].created_at, 1714557600250u);

  ASSERT_EQ(messages[1].content.size(), 2u);  // the thinking element gives no part
  EXPECT_EQ(text_of(messages[1].content[0]), "Looking at it.");
  const auto& call = std::get<contracts::content::ToolCall>(messages[1].content[1].value);
  EXPECT_EQ(call.tool_call_id, "toolu_1");
  EXPECT_EQ(call.name, "Read");
  // Keys are printed in sorted order, as the JSON library does by default, so the text compared
  // here need not match the order in the fixture.
  EXPECT_EQ(call.arguments.dump(), R"({"a":2,"b":1})");

  ASSERT_EQ(messages[2].content.size(), 1u);
  const auto& result = std::get<contracts::content::ToolResult>(messages[2].content[0].value);
  // The same id as in the call above is what links a result to its call.
  EXPECT_EQ(result.tool_call_id, "toolu_1");
  EXPECT_EQ(result.result.dump(), R"([{"text":"file body","type":"text"}])");

  EXPECT_EQ(text_of(messages[3].content.at(0)), "typed, though marked meta");
  // A record without a time leaves the field empty; nothing is borrowed from its neighbours.
  EXPECT_FALSE(messages[3].created_at);

  const auto& defaults = std::get<contracts::content::ToolCall>(messages[4].content.at(1).value);
  EXPECT_EQ(defaults.tool_call_id, "unknown-tool-call");
  EXPECT_EQ(defaults.name, "unknown-tool");
  EXPECT_EQ(defaults.arguments.dump(), "{}");

  // User and assistant records that give no message are counted with the suffix ".non_message",
  // other types under their own name. These six and the five messages account for 11 records.
  const SkippedCounts skipped = {{"record:assistant.non_message", 1},
                                 {"record:file-history-snapshot", 1},
                                 {"record:last-prompt", 1},
                                 {"record:system", 1},
                                 {"record:user.non_message", 2}};
  EXPECT_EQ(parsed->skipped, skipped);
  // With nothing unknown the status is Complete. Skipped records alone do not make it Partial.
  EXPECT_EQ(parsed->unknown, 0u);
}

TEST(ClaudeCodeTranscript, UnknownContentKeepsTheElementAndMakesThePartial) {
  auto parsed = parse_fixture("unknown_content.jsonl");
  ASSERT_TRUE(parsed) << parsed.error().debug_string();
  const auto& observation = parsed->output.observation;
  EXPECT_EQ(observation.parse_status, contracts::SessionParseStatus::Partial);
  EXPECT_EQ(parsed->output.session.source_native_id, "s-unknown");  // read from session_id

  ASSERT_EQ(observation.messages.size(), 2u);
  const auto& user = observation.messages[0];
  EXPECT_EQ(user.role, MessageRole::User);
  ASSERT_EQ(user.content.size(), 2u);
  // An element of an unsupported type is kept whole as JSON under its type name, so its data is
  // still there for a later reader.
  const auto& image = std::get<contracts::content::Unknown>(user.content[1].value);
  EXPECT_EQ(image.source_type, "image");
  EXPECT_EQ(image.value.dump(), R"({"source":{"data":"AAAA","type":"base64"},"type":"image"})");

  const auto& assistant = observation.messages[1];
  ASSERT_EQ(assistant.content.size(), 3u);
  EXPECT_EQ(std::get<contracts::content::Unknown>(assistant.content[0].value).source_type,
            "server_tool_use");
  EXPECT_EQ(std::get<contracts::content::Unknown>(assistant.content[1].value).source_type,
            "missing_type");
  // Unknown elements keep their place, so the text that follows them is still the third part.
  EXPECT_EQ(text_of(assistant.content[2]), "reply");

  // Two unknown records and two messages with unknown parts (counted once each).
  EXPECT_EQ(parsed->unknown, 4u);
  const SkippedCounts skipped = {{"record:brand-new-record", 1},
                                 {"record:missing_type", 1},
                                 {"record:user.non_message", 2}};
  EXPECT_EQ(parsed->skipped, skipped);
}

TEST(ClaudeCodeTranscript, MetaAndOriginRulesDependOnTheContentShape) {
  auto parsed = parse_fixture("origin_rules.jsonl");
  ASSERT_TRUE(parsed) << parsed.error().debug_string();
  const std::vector<contracts::Message> messages(parsed->output.observation.messages.begin(), parsed->output.observation.messages.end());
  std::vector<std::pair<std::string, MessageRole>> kept;
  // The uuid is read without a check, so each kept record in this fixture must have one.
  for (const auto& message : messages) kept.emplace_back(*message.source_native_id, message.role);
  // u1: array from a tool origin; u5: only thinking; u6: no content; u8: no text string; u9: no
  // message object. A tool result wins over both `isMeta` and `origin`.
  EXPECT_EQ(kept, (std::vector<std::pair<std::string, MessageRole>>{
                      {"u2", MessageRole::Tool}, {"u3", MessageRole::User},
                      {"u4", MessageRole::User}, {"u7", MessageRole::User}}));
  // Text beside a tool result stays in the message, which gives two parts, but the role of the
  // whole message becomes Tool.
  ASSERT_EQ(messages[0].content.size(), 2u);
  EXPECT_EQ(text_of(messages[0].content[0]), "output follows");
  EXPECT_EQ(text_of(messages[3].content.at(0)), "");  // an empty string is still a message
  // The five are u1, u5, u6, u8 and u9.
  EXPECT_EQ(parsed->skipped, (SkippedCounts{{"record:user.non_message", 5}}));
  EXPECT_EQ(parsed->output.session.title, "typed");  // the tool message's text is no title
}

TEST(ClaudeCodeTranscript, TitlesFollowTitleRecordsThenTheFirstHumanText) {
  struct Case {
    const char* fixture;
    std::optional<std::string> title;
  };
  const Case cases[] = {
      {"titles.jsonl", "My custom title"},  // the last non-blank title record, trimmed
      {"long_title.jsonl", std::string(60, 'a') + "\u2026"},  // meta string and blank part passed over
      {"mixed_id_keys.jsonl", "hello"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_fixture(c.fixture);
    // The error is only read when the assertion fails, because the streamed message is not
    // evaluated on success.
    ASSERT_TRUE(parsed) << c.fixture << parsed.error().debug_string();
    EXPECT_EQ(parsed->output.session.title, c.title) << c.fixture;
  }
}

// Length is counted in Unicode scalars after white space is collapsed, not in bytes. The ellipsis
// comes on top of the sixty and appears only when something was cut.
TEST(ClaudeCodeTranscript, MakeTitleCollapsesWhiteSpaceAndCutsAtSixtyScalars) {
  const std::string sixty(60, 'x');
  struct Case {
    std::string text;
    std::string title;
  };
  // Two Chinese characters and 59 letters make 61 scalars, so 2 + 58 are kept; counting their 3
  // bytes each would cut too early. With 59 letters and " tail" the sixtieth scalar is the space,
  // which stays before the ellipsis. U+3000 counts as white space, so a text made of it and blanks
  // gives an empty title.
  const Case cases[] = {
      {"  Fix   the\n login\tbug  ", "Fix the login bug"},
      {sixty, sixty},
      {sixty + "y", sixty + "\u2026"},
      {" \u3000\n ", ""},
      {"Stop. Here? No", "Stop. Here? No"},
      {std::string(59, 'x') + " tail", std::string(59, 'x') + " \u2026"},
      {"\u4F60\u597D" + std::string(59, 'z'), "\u4F60\u597D" + std::string(58, 'z') + "\u2026"},
  };
  for (const Case& c : cases) EXPECT_EQ(make_title(c.text), c.title) << c.text;
}

TEST(ClaudeCodeTranscript, RefusesTranscriptsWithoutOneSessionIdOrMessages) {
  struct Case {
    const char* fixture;
    const char* code;
    contracts::ErrorCategory category;
    const char* message;
  };
  // The first three are well-formed JSON that breaks a rule of this adapter. The last fails
  // earlier, in the JSON layer, and its error is passed on unchanged.
  const Case cases[] = {
      {"no_session_id.jsonl", "claude_code.session_id_missing", contracts::ErrorCategory::CorruptData,
       "The Claude Code transcript has no stable session id"},
      {"conflicting_ids.jsonl", "claude_code.conflicting_session_ids",
       contracts::ErrorCategory::CorruptData,
       "The Claude Code transcript declares more than one session id"},
      {"only_unknown.jsonl", "claude_code.messages_missing", contracts::ErrorCategory::CorruptData,
       "The Claude Code transcript contains no supported messages"},
      {"invalid_json.jsonl", "json_invalid", contracts::ErrorCategory::CorruptData,
       "The source contains invalid JSON"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_fixture(c.fixture);
    ASSERT_FALSE(parsed) << c.fixture;
    EXPECT_EQ(parsed.error().code, c.code);
    EXPECT_EQ(parsed.error().category, c.category) << c.fixture;
    EXPECT_EQ(parsed.error().message, c.message) << c.fixture;
    // Reading the same bytes again would give the same error, so a retry is no help.
    EXPECT_FALSE(parsed.error().retryable);
    EXPECT_EQ(parsed.error().details.dump(), "{}");
    // The prefix of the code tells which layer raised the error, and the component has to agree
    // with it.
    EXPECT_EQ(parsed.error().component,
              std::string_view(c.code).starts_with("claude_code.") ? "claude_code_jsonl" : "parsing");
  }
}

// Claude Code cuts long strings between the two halves of a surrogate pair, leaving a lone
// escape at the end; the half is read as U+FFFD and the transcript stays readable.
TEST(ClaudeCodeTranscript, AStringEndingInHalfAnEmojiReadsAsAReplacementCharacter) {
  auto parsed = parse_fixture("half_emoji.jsonl");
  ASSERT_TRUE(parsed) << parsed.error().debug_string();
  const std::vector<contracts::Message> messages(parsed->output.observation.messages.begin(), parsed->output.observation.messages.end());
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(text_of(messages[0].content.at(0)), "Ship it \uFFFD");
  EXPECT_EQ(parsed->output.session.title, "Ship it \uFFFD");
  ASSERT_EQ(messages[1].content.size(), 2u);
  // A complete surrogate pair in the same string is still decoded to its emoji; only the lone half
  // is replaced.
  EXPECT_EQ(text_of(messages[1].content[0]), "Done \U0001F680 and cut \uFFFD");
  const auto& call = std::get<contracts::content::ToolCall>(messages[1].content[1].value);
  // The replacement also reaches strings nested in tool arguments, not just message text.
  EXPECT_EQ(call.arguments.dump(), "{\"command\":\"echo \uFFFD\"}");
}

TEST(ClaudeCodeTranscript, MessageIdsAreStableAndRepeatedUuidsAreKept) {
  auto first = parse_fixture("repeated_uuid.jsonl");
  auto second = parse_fixture("repeated_uuid.jsonl");
  ASSERT_TRUE(first && second);
  const std::vector<contracts::Message> messages(first->output.observation.messages.begin(), first->output.observation.messages.end());
  ASSERT_EQ(messages.size(), 3u);
  // A repeated uuid gives the same id twice and both messages stay. A message id is therefore not
  // unique within an observation, while the sequence is.
  EXPECT_EQ(messages[0].message_id, messages[1].message_id);
  // This record has no uuid, so its line number 3 is the key.
  EXPECT_EQ(messages[2].message_id, message_id_from_parts({"s-repeat", "user", "3"}));
  // Two parses can be equal as a whole because the observation time is passed in and not taken
  // from a clock.
  EXPECT_EQ(first->output.observation, second->output.observation);
}

// Messages read before the first record that names the session wait for it: they get ids and
// evidence from it all the same, and keep their place before the messages after it.
TEST(ClaudeCodeTranscript, MessagesBeforeTheSessionIdTakeItAndKeepFileOrder) {
  auto parsed = parse_fixture("late_session_id.jsonl");
  ASSERT_TRUE(parsed) << parsed.error().debug_string();
  const auto& observation = parsed->output.observation;
  const std::vector<contracts::Message> messages(observation.messages.begin(), observation.messages.end());
  ASSERT_EQ(messages.size(), 4u);
  const std::vector<std::string> texts = {"asked before any id", "first answer", "asked with the id",
                                          "second answer"};
  // Records 2 and 4 have no uuid and use their line numbers. The first two messages come before
  // the id is known, yet "s-late" is part of their ids too.
  const std::vector<contracts::MessageId> ids = {
      message_id_from_parts({"s-late", "user", "u1"}), message_id_from_parts({"s-late", "assistant", "2"}),
      message_id_from_parts({"s-late", "user", "u2"}), message_id_from_parts({"s-late", "assistant", "4"})};
  for (std::size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(messages[i].sequence, i);
    EXPECT_EQ(text_of(messages[i].content.at(0)), texts[i]);
    EXPECT_EQ(messages[i].message_id, ids[i]);
    // Each of the four lines gives a message, so here the line is the index plus 1.
    EXPECT_EQ(line_of(messages[i]), i + 1);
    EXPECT_EQ(messages[i].evidence.at(0).session_observation_id, observation.session_observation_id);
  }
}

TEST(ClaudeCodeTranscript, AFileChangedAfterHashingFails) {
  testing::TempDir dir;
  const auto transcript = dir.copy_fixture("titles.jsonl", "p/t.jsonl");
  const parsing::ParsingLimits limits;
  // The order matters: hash first, then change the file, then parse with the old hash. Hashing
  // after the change would find nothing to complain about.
  const auto hashed = parsing::hash_bounded_file(transcript, limits.max_source_bytes);
  ASSERT_TRUE(hashed);
  // The added record is valid JSON, so the failure comes from the change and not from the syntax.
  // The unnamed stream closes here, which puts the bytes on disk before parsing starts.
  std::ofstream(transcript, std::ios::app) << R"({"type":"system","sessionId":"s-titles"})" << '\n';

  auto parsed = parse_hashed_transcript(transcript, *hashed, "t.jsonl", kLocation, kObservedAt,
                                        claude_candidate(), limits);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().code, "claude_code.source_changed_during_scan");
  // The category is Io and not CorruptData, since the content itself may be fine.
  EXPECT_EQ(parsed.error().category, contracts::ErrorCategory::Io);
  EXPECT_EQ(parsed.error().message, "The Claude Code transcript changed while it was being parsed");
}

TEST(ClaudeCodeTranscript, SelectsTranscriptsExactlyTwoLevelsDown) {
  testing::TempDir dir;
  // The ending has to match exactly and something must stand before it: "..jsonl" passes because a
  // dot precedes the ending, while ".jsonl" has nothing there.
  for (const char* name : {"proj-b/one.jsonl", "proj-a/two.jsonl", "proj-a/three.jsonl",
                           "top.jsonl", "proj-a/deep/four.jsonl", "proj-a/five.JSONL",
                           "proj-a/six.jsonl.bak", "proj-a/.jsonl", "proj-a/..jsonl"}) {
    dir.write(name, "{}\n");
  }
  // The target is a valid transcript, so only the check for links keeps this entry out of the
  // list.
  std::filesystem::create_symlink(dir.path() / "proj-a/two.jsonl", dir.path() / "proj-a/link.jsonl");

  auto transcripts = main_transcripts(dir.path(), parsing::ParsingLimits{});
  ASSERT_TRUE(transcripts) << transcripts.error().debug_string();
  std::vector<std::string> relative;
  for (const auto& path : *transcripts) relative.push_back(relative_path(dir.path(), path));
  // The result is sorted by path and not by creation order. A dot sorts before letters, and
  // "three" before "two".
  EXPECT_EQ(relative, (std::vector<std::string>{"proj-a/..jsonl", "proj-a/three.jsonl",
                                                "proj-a/two.jsonl", "proj-b/one.jsonl"}));

  // A file root is its own transcript when it ends in ".jsonl", named by its file name.
  const auto file_root = dir.path() / "proj-a/two.jsonl";
  auto single = main_transcripts(file_root, parsing::ParsingLimits{});
  ASSERT_TRUE(single);
  EXPECT_EQ(*single, std::vector{file_root});
  EXPECT_EQ(relative_path(file_root, file_root), "two.jsonl");
  // A file root with another ending gives an empty list and no error.
  auto other = main_transcripts(dir.path() / "proj-a/six.jsonl.bak", parsing::ParsingLimits{});
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());

  // A root given with a trailing separator names paths the same way.
  EXPECT_EQ(relative_path(dir.path().string() + "/", dir.path() / "proj-b/one.jsonl"),
            "proj-b/one.jsonl");
  // A path outside the root is returned whole, not rewritten with ".." steps.
  EXPECT_EQ(relative_path(dir.path(), "/elsewhere/x.jsonl"), "/elsewhere/x.jsonl");
}

}  // namespace
}  // namespace vellumry::infrastructure::adapter_runtime::claude_code
