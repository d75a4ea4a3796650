/*
 * Checks the full parse of a rollout into a session, its messages and its counts, and the pass
 * that runs this parse over a source directory or a single file. Two fixtures cover a complete and
 * a partial rollout in detail, while tables of short rollouts written to temporary directories
 * cover the rules for ids, times, titles and errors. The tests of the pass use the same fixtures
 * again, so the totals in its receipt are the sums of the counts checked for each file; a change
 * to a fixture must be carried into both places.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <variant>

#include "infrastructure/adapter_runtime/antigravity/test_support.hpp"
#include "infrastructure/adapter_runtime/codex/records.hpp"
#include "infrastructure/adapter_runtime/codex/rollout.hpp"
#include "infrastructure/adapter_runtime/identity.hpp"

namespace vellumry::infrastructure::adapter_runtime::codex {
namespace {

namespace contracts = domain::contracts;
using contracts::MessageRole;
using testing::codex_candidate;
using testing::TempDir;

const contracts::SourceLocationId kLocation{"source:codex-default"};
constexpr contracts::TimestampMillis kObservedAt = 99;
constexpr contracts::TimestampMillis k0900 = 1740819600000;  // 2025-03-01T09:00:00Z

// The relative path is the same whatever the file is called on disk, so only the content differs
// between calls.
contracts::Result<CodexParsedRollout> parse(const std::filesystem::path& rollout) {
  return parse_rollout(rollout, "rollout.jsonl", kLocation, kObservedAt, codex_candidate(),
                       parsing::ParsingLimits{});
}

// Both at and std::get throw on a wrong index or type, so a part mapped to another kind fails the
// test instead of being misread. The reference points into the message, which must outlive it.
template <typename Part>
const Part& part_of(const contracts::Message& message, std::size_t index = 0) {
  return std::get<Part>(message.content.at(index).value);
}

TEST(CodexRollout, MapsMessagesToolCallsAndOutputs) {
  auto parsed = parse(testing::fixture("conversation.jsonl"));
  ASSERT_TRUE(parsed) << parsed.error().debug_string();
  const contracts::Session& session = parsed->output.session;
  const contracts::SessionObservation& observation = parsed->output.observation;
  EXPECT_EQ(session.source_native_id, "sess-A");
  EXPECT_EQ(session.session_id, scoped_session_id("codex_cli", "product_native_id", {"sess-A"}));
  EXPECT_EQ(session.source_product, contracts::SourceProduct::codex());
  EXPECT_EQ(session.title, "Fix the reader!");  // the environment block is passed over
  EXPECT_EQ(session.working_directory, "/home/u/proj");  // a repeated record changes nothing
  EXPECT_EQ(session.created_at, k0900 - 500);
  // This lies before created_at, 08:00 against 08:59:59.500, which shows that the times are not
  // sorted and no maximum is taken.
  EXPECT_EQ(session.updated_at, k0900 - 3600000);  // the last record in file order
  // Content parts of unknown type, such as the image below, do not make an observation partial;
  // here the count of unknown records is 0.
  EXPECT_EQ(observation.parse_status, contracts::SessionParseStatus::Complete);
  EXPECT_EQ(parsed->skipped, (SkippedCounts{{"reasoning", 1}}));
  EXPECT_EQ(parsed->unknown, 0u);

  const std::vector<contracts::Message> messages(observation.messages.begin(), observation.messages.end());
  // The checks below index up to 9, so the test has to stop here if the size is wrong.
  ASSERT_EQ(messages.size(), 10u);
  // Numbers follow the messages kept, not the lines read, so the skipped reasoning item and the
  // blank line leave no gap.
  for (std::size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(messages[i].sequence, i);

  // An item with an id uses it; one without uses its line.
  EXPECT_EQ(messages[0].message_id, message_id_from_parts({"sess-A", "message", "jsonl_line", "2"}));
  EXPECT_EQ(messages[0].source_native_id, std::nullopt);
  EXPECT_EQ(messages[1].message_id,
            message_id_from_parts({"sess-A", "message", "source_native_id", "msg-1"}));
  EXPECT_EQ(messages[1].source_native_id, "msg-1");
  EXPECT_EQ(messages[1].role, MessageRole::User);
  // The message keeps its text unchanged, indent and heading mark included. Only the title is
  // cleaned and cut to the first line.
  EXPECT_EQ(part_of<contracts::content::Text>(messages[1]).text, "  ## Fix the reader!\nIt drops lines.");
  const auto& image = part_of<contracts::content::Unknown>(messages[1], 1);
  EXPECT_EQ(image.source_type, "input_image");
  EXPECT_EQ(image.value.dump(), R"({"image_url":"data:image/png;base64,AAAA","type":"input_image"})");

  const auto& call = part_of<contracts::content::ToolCall>(messages[2]);
  EXPECT_EQ(messages[2].role, MessageRole::Tool);
  EXPECT_EQ(call.tool_call_id, "call_1");
  EXPECT_EQ(call.name, "shell");
  // Keys come out sorted, so the expected text does not depend on their order in the rollout.
  EXPECT_EQ(call.arguments.dump(), R"({"a":2,"b":1,"command":["ls"]})");
  // A tool call is identified by its call id, and the type in the id keeps it apart from other
  // items that carry the same one.
  EXPECT_EQ(messages[2].message_id,
            message_id_from_parts({"sess-A", "function_call", "source_native_id", "call_1"}));
  const auto& output = part_of<contracts::content::ToolResult>(messages[3]);
  EXPECT_EQ(output.tool_call_id, "call_1");
  EXPECT_EQ(output.result.dump(), R"({"exit":0,"stdout":"a.txt"})");
  EXPECT_EQ(messages[3].evidence.at(0).locator,
            contracts::EvidenceLocator{contracts::locator::JsonlLine{8}});  // after a blank line

  const auto& not_json = part_of<contracts::content::ToolCall>(messages[4]);
  EXPECT_EQ(not_json.tool_call_id, "unknown-call");
  EXPECT_EQ(messages[4].source_native_id, "unknown-call");
  // Arguments that are not valid JSON are kept whole as a JSON string, hence the added quotes.
  EXPECT_EQ(not_json.arguments.dump(), R"("ls -la {")");
  const auto& custom = part_of<contracts::content::ToolCall>(messages[5]);
  EXPECT_EQ(custom.name, "apply_patch");
  EXPECT_EQ(custom.arguments.dump(), R"("*** Begin Patch")");
  const auto& object_arguments = part_of<contracts::content::ToolCall>(messages[6]);
  EXPECT_EQ(object_arguments.name, "unknown-tool");
  EXPECT_EQ(object_arguments.arguments.dump(), R"("")");
  EXPECT_TRUE(part_of<contracts::content::ToolResult>(messages[7]).result.is_null());

  EXPECT_EQ(messages[8].role, MessageRole::System);
  EXPECT_EQ(messages[9].role, MessageRole::Assistant);
  EXPECT_EQ(messages[9].created_at, k0900 + 12000);  // +08:00 is the same instant
  EXPECT_EQ(part_of<contracts::content::Unknown>(messages[9], 1).source_type, "text");
}

TEST(CodexRollout, CountsUnknownRecordsAndMarksThePartialObservation) {
  auto parsed = parse(testing::fixture("partial.jsonl"));
  ASSERT_TRUE(parsed) << parsed.error().debug_string();
  EXPECT_EQ(parsed->output.session.source_native_id, "B");
  EXPECT_EQ(parsed->output.session.created_at, k0900);  // the record's own time
  EXPECT_EQ(parsed->output.session.title, std::nullopt);
  EXPECT_EQ(parsed->output.observation.parse_status, contracts::SessionParseStatus::Partial);
  // These are the compacted record, the record without a type and the response item without a
  // payload, 1 + 1 + 1. Reasoning is counted as skipped but is a known type, so it adds nothing
  // here and would not make the observation partial.
  EXPECT_EQ(parsed->unknown, 3u);
  EXPECT_EQ(parsed->skipped, (SkippedCounts{{"reasoning", 1},
                                            {"record:compacted", 1},
                                            {"record:missing_type", 1},
                                            {"response_item.missing_payload", 1}}));
  const std::vector<contracts::Message> messages(parsed->output.observation.messages.begin(), parsed->output.observation.messages.end());
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0].role, MessageRole::Unknown);
  EXPECT_EQ(messages[0].created_at, std::nullopt);
  EXPECT_EQ(part_of<contracts::content::Unknown>(messages[0]).source_type, "message");
  EXPECT_EQ(part_of<contracts::content::Unknown>(messages[1]).source_type, "web_search_call");
  EXPECT_EQ(messages[1].source_native_id, "ws_1");
  EXPECT_EQ(part_of<contracts::content::Unknown>(messages[2]).source_type, "missing_type");
  // With neither type nor id in the item, the placeholder type and the line number still give a
  // repeatable id.
  EXPECT_EQ(messages[2].message_id, message_id_from_parts({"B", "missing_type", "jsonl_line", "8"}));
  // A message without content is kept, so it still takes a place in the sequence.
  EXPECT_TRUE(messages[3].content.empty());
}

std::string meta(std::string_view payload, std::string_view time = "2025-03-01T09:00:00Z") {
  return R"({"timestamp":")" + std::string(time) + R"(","type":"session_meta","payload":)" +
         std::string(payload) + "}\n";
}
// Rollouts meant to parse need at least one such item, since metadata alone fails with
// codex.messages_missing.
const std::string kUserMessage =
    R"({"timestamp":"2025-03-01T09:00:05Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"hello"}]}})"
    "\n";

TEST(CodexRollout, NativeIdOfTheSessionMetadata) {
  struct Case {
    std::string payload;
    std::optional<std::string> native_id;
  };
  // When both ids are present, session_id wins, unless a parent_thread_id is there too, in which
  // case id does. If only one is usable it is taken whatever else the payload holds: in the fifth
  // row session_id is a number and is ignored, so the empty id stands. Empty is not the same as
  // missing, and only a payload with neither id fails. A null payload fails in the same way, not
  // as missing metadata.
  const Case cases[] = {
      {R"({"id":"A","session_id":"B"})", "B"},
      {R"({"id":"A","session_id":"B","parent_thread_id":"P"})", "A"},
      {R"({"session_id":"B","parent_thread_id":"P"})", "B"},
      {R"({"id":"A"})", "A"},
      {R"({"id":"","session_id":7})", ""},
      {R"({"parent_thread_id":"P"})", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto parsed = parse(dir.write("r.jsonl", meta(c.payload) + kUserMessage));
    if (c.native_id) {
      ASSERT_TRUE(parsed) << c.payload;
      EXPECT_EQ(parsed->output.session.source_native_id, c.native_id) << c.payload;
    } else {
      ASSERT_FALSE(parsed) << c.payload;
      EXPECT_EQ(parsed.error().code, "codex.session_id_missing");
      EXPECT_EQ(parsed.error().message, "The Codex rollout metadata has no stable session id");
    }
  }
}

TEST(CodexRollout, SessionMetadataRules) {
  struct Case {
    std::string name;
    std::string rollout;
    std::string code;
    std::string message;
  };
  const std::string reasoning = R"({"type":"response_item","payload":{"type":"reasoning"}})" "\n";
  // The order error is raised by a message but not by reasoning or by other record types, so the
  // fourth row runs to the end of the file and fails there for want of metadata. A metadata record
  // without a payload fails the parse even after a good one, where the preview would pass over it.
  // Two rows share the code codex.session_metadata_missing, so the message has to be compared as
  // well to tell them apart.
  const Case cases[] = {
      {"conflicting", meta(R"({"id":"A"})") + meta(R"({"id":"B"})") + kUserMessage,
       "codex.conflicting_session_metadata", "The Codex rollout declares more than one session id"},
      {"no payload after a good record", meta(R"({"id":"A"})") + R"({"type":"session_meta"})" "\n" + kUserMessage,
       "codex.session_metadata_missing", "The Codex session metadata record has no payload"},
      {"message first", kUserMessage + meta(R"({"id":"A"})"), "codex.session_metadata_out_of_order",
       "A Codex response item appears before its session metadata"},
      {"no metadata", reasoning + R"({"type":"event_msg"})" "\n" + R"({"type":"other"})" "\n",
       "codex.session_metadata_missing", "The Codex rollout has no session metadata record"},
      {"only reasoning", meta(R"({"id":"A"})") + reasoning, "codex.messages_missing",
       "The Codex rollout contains no supported response items"},
      // The error is raised at its record: the broken line after it is never read.
      {"stops at the record", meta(R"({"id":"A"})") + meta(R"({"id":"B"})") + "{not json\n",
       "codex.conflicting_session_metadata", "The Codex rollout declares more than one session id"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto parsed = parse(dir.write("r.jsonl", c.rollout));
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error().code, c.code) << c.name;
    EXPECT_EQ(parsed.error().message, c.message) << c.name;
    EXPECT_EQ(parsed.error().component, "codex_cli");
    EXPECT_EQ(parsed.error().category, contracts::ErrorCategory::CorruptData);
    EXPECT_FALSE(parsed.error().retryable);
  }
}

TEST(CodexRollout, CreatedTimeFallsBackToTheRecordTime) {
  struct Case {
    std::string rollout;
    std::optional<contracts::TimestampMillis> created_at;
  };
  // The payload's timestamp is tried first, then the record's. A time before 1970 is not accepted:
  // 23:59:59 on the last day of 1969 would be -1000 ms, and the result is empty. The user
  // message's 09:00:05 is not used in its place. In the last row 17:00 at +08:00 is 09:00 UTC.
  const Case cases[] = {
      {meta(R"({"id":"A","timestamp":"2025-03-01T09:00:00.123Z"})"), k0900 + 123},
      {meta(R"({"id":"A","timestamp":"nonsense"})"), k0900},
      {meta(R"({"id":"A"})", "1969-12-31T23:59:59Z"), std::nullopt},
      {meta(R"({"id":"A"})", "2025-03-01T17:00:00+08:00"), k0900},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto parsed = parse(dir.write("r.jsonl", c.rollout + kUserMessage));
    ASSERT_TRUE(parsed) << c.rollout;
    EXPECT_EQ(parsed->output.session.created_at, c.created_at) << c.rollout;
  }
}

TEST(CodexRollout, TitleSkipsInjectedTexts) {
  // The text goes through dump so that its newlines are escaped. A raw newline would split the
  // record over two lines.
  auto user = [](std::string_view role, std::string_view text) {
    return R"({"timestamp":"2025-03-01T09:00:05Z","type":"response_item","payload":{"type":"message","role":")" +
           std::string(role) + R"(","content":[{"type":"input_text","text":)" +
           nlohmann::json(std::string(text)).dump() + "}]}}\n";
  };
  struct Case {
    std::string rollout;
    std::optional<std::string> title;
  };
  // The first row passes over instructions, a blank text and a permissions block before it finds a
  // request. The second only resembles the instructions heading, so it is used, without its
  // heading mark. In the last row the text counts as a request, but nothing is left of it after
  // cleaning, so the title is an empty string and not absent.
  const Case cases[] = {
      {user("user", "# AGENTS.md instructions for /x\nrules") + user("user", " \n ") +
           user("user", "<permissions instructions>x") + user("user", "Real request"),
       "Real request"},
      {user("user", "# AGENTS.md is outdated"), "AGENTS.md is outdated"},
      {user("developer", "Not a title") + user("assistant", "Nor this"), std::nullopt},
      {user("user", "  #  "), ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto parsed = parse(dir.write("r.jsonl", meta(R"({"id":"A"})") + c.rollout));
    ASSERT_TRUE(parsed) << c.rollout;
    EXPECT_EQ(parsed->output.session.title, c.title) << c.rollout;
  }
}

// The text becomes a JSON value only if the whole of it is one valid document. Two objects in a
// row or an empty text stay strings, while a bare 42 becomes a number.
TEST(CodexToolArguments, HostileTextStaysAString) {
  EXPECT_EQ(tool_arguments(R"( {"b":[1,2],"a":null} )").dump(), R"({"a":null,"b":[1,2]})");
  EXPECT_EQ(tool_arguments("42").dump(), "42");
  EXPECT_EQ(tool_arguments("{} {}").dump(), R"("{} {}")");
  EXPECT_EQ(tool_arguments("").dump(), R"("")");
  // The brackets are balanced and would be valid JSON, so it is the depth of 100000 that keeps
  // this text a string. At 100 levels the same shape is parsed into an array.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(tool_arguments(deep).get(), nlohmann::json(deep));
  const std::string shallow = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(tool_arguments(shallow).get().is_array());  // not held to the record depth limit
}

// True means that the text may serve as a title. Leading whitespace is dropped before the prefixes
// are compared, and a text of whitespace alone fails, the wide space U+3000 included. The match is
// exact: the AGENTS.md heading has to go on past the word "instructions", and a capital E is
// enough to miss the environment prefix.
TEST(CodexInjectedText, Prefixes) {
  EXPECT_TRUE(passes_injected_text_test("do it"));
  EXPECT_FALSE(passes_injected_text_test("\u3000\n"));
  EXPECT_FALSE(passes_injected_text_test("  # AGENTS.md instructions for /home"));
  EXPECT_TRUE(passes_injected_text_test("# AGENTS.md instructions"));
  EXPECT_FALSE(passes_injected_text_test("\t<environment_context>"));
  EXPECT_FALSE(passes_injected_text_test("<permissions instructions>"));
  EXPECT_TRUE(passes_injected_text_test("<Environment_context>"));
}

TEST(CodexPass, SelectsRolloutsAndAccountsForEachFile) {
  TempDir dir;
  dir.copy_fixture("conversation.jsonl", "2025/03/01/rollout-a.jsonl");
  dir.copy_fixture("partial.jsonl", "2025/03/01/rollout-b.jsonl");
  dir.copy_fixture("conversation.jsonl", "2025/03/01/rollout-c.JSONL");  // not taken
  dir.write("2025/03/02/rollout-d.jsonl", meta(R"({"parent_thread_id":"P"})"));
  // Four files are written but three are discovered, because the extension is matched by case. The
  // file without a session id fails alone, and the pass still returns the other two.
  auto result = scan_source(dir.path(), kLocation, kObservedAt, codex_candidate(), parsing::ParsingLimits{});
  ASSERT_TRUE(result) << result.error().debug_string();
  const contracts::AdapterProcessingReceipt& receipt = result->receipt;
  EXPECT_EQ(receipt.product_id, "codex");
  EXPECT_EQ(receipt.discovered_files, 3u);
  EXPECT_EQ(receipt.succeeded, 2u);
  EXPECT_EQ(receipt.failed, 1u);  // session_id_missing is corrupt data
  ASSERT_EQ(receipt.errors.size(), 1u);
  EXPECT_EQ(receipt.errors[0].details.dump(), R"({"relative_path":"2025/03/02/rollout-d.jsonl"})");
  // The ids are sorted, not listed in file order: rollout-a gives sess-A and rollout-b gives B,
  // but B sorts first.
  EXPECT_EQ(receipt.source_native_ids, (std::vector<std::string>{"B", "sess-A"}));
  // Unknown records of the partial rollout, then one per unknown part under its type.
  EXPECT_EQ(receipt.unknown, 3u + 2u + 3u);
  // Skipped records and unknown parts share this one map. Its values add up to 10; without the 2
  // reasoning items, one from each fixture, that leaves the 8 counted as unknown above.
  EXPECT_EQ(receipt.skipped_content,
            (std::map<std::string, std::uint64_t, std::less<>>{{"input_image", 1},
                                                               {"message", 1},
                                                               {"missing_type", 1},
                                                               {"reasoning", 2},
                                                               {"record:compacted", 1},
                                                               {"record:missing_type", 1},
                                                               {"response_item.missing_payload", 1},
                                                               {"text", 1},
                                                               {"web_search_call", 1}}));
  ASSERT_EQ(result->outputs.size(), 2u);
  EXPECT_EQ(result->outputs[0].source_artifact.relative_path, "2025/03/01/rollout-a.jsonl");
}

TEST(CodexPass, AFileRootIsNamedByItsFileName) {
  TempDir dir;
  const auto file = dir.copy_fixture("conversation.jsonl", "deep/rollout-x.jsonl");
  auto result = scan_source(file, kLocation, kObservedAt, codex_candidate(), parsing::ParsingLimits{});
  ASSERT_TRUE(result);
  ASSERT_EQ(result->outputs.size(), 1u);
  const contracts::SourceArtifact& artifact = result->outputs[0].source_artifact;
  // With a file as the root there is no directory to be relative to, and the name alone is used,
  // without the "deep" folder.
  EXPECT_EQ(artifact.relative_path, "rollout-x.jsonl");
  // The id is built from the location, this relative path and the content hash, so a change in how
  // the path is named would also change the id.
  EXPECT_EQ(artifact.source_artifact_id,
            parsed_artifact_id("source:codex-default", "rollout-x.jsonl", *artifact.content_hash));

  // A candidate of another adapter makes the whole call fail; it is not recorded as an error in a
  // receipt.
  auto wrong = scan_source(file, kLocation, kObservedAt, testing::antigravity_candidate(),
                           parsing::ParsingLimits{});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, "codex.invalid_detection");
  EXPECT_EQ(wrong.error().message, "The selected detection candidate is not the Codex CLI adapter");
}

}  // namespace
}  // namespace vellumry::infrastructure::adapter_runtime::codex
