/*
 * Checks how a transcript of JSON lines becomes a session, an observation with messages, and a
 * source artifact. Most tests copy a fixture to brain/id/.system_generated/logs with place(),
 * parse it with parse() and compare the result; the folder name matters, because the native id is
 * derived from it. The pass tests call scan_source, which finds the transcripts below a root,
 * parses them and adds up a receipt of successes, failures and unknown content. Ids are recomputed
 * with the identity functions, so a change to the parts that go into an id shows up here.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <variant>

#include "infrastructure/adapter_runtime/antigravity/test_support.hpp"
#include "infrastructure/adapter_runtime/antigravity/transcript.hpp"
#include "infrastructure/adapter_runtime/identity.hpp"

namespace vellumry::infrastructure::adapter_runtime::antigravity {
namespace {

namespace contracts = domain::contracts;
using contracts::MessageRole;
using testing::antigravity_candidate;
using testing::TempDir;

const contracts::SourceLocationId kLocation{"source:antigravity-default"};
// Lies far from the step times of 2025 in the checks below, so an observation time that was mixed
// up with a step time would show.
constexpr contracts::TimestampMillis kObservedAt = 77;
constexpr std::string_view kTranscriptBelowConversation = ".system_generated/logs/transcript.jsonl";

// The id becomes the native id of the parsed session. It must be new within one TempDir, because
// copying onto an existing file fails.
std::filesystem::path place(const TempDir& dir, std::string_view fixture, std::string_view id) {
  return dir.copy_fixture(fixture, std::filesystem::path("brain") / id / kTranscriptBelowConversation);
}

contracts::Result<AntigravityParsedTranscript> parse(const std::filesystem::path& transcript) {
  return parse_transcript(transcript, "transcript.jsonl", kLocation, kObservedAt,
                          antigravity_candidate(), parsing::ParsingLimits{});
}

// Returns a reference into the message, which must therefore outlive it. A missing part or a part
// of another kind throws, which GoogleTest reports as a failure of the test.
const contracts::content::Text& text_of(const contracts::Message& message, std::size_t part = 0) {
  return std::get<contracts::content::Text>(message.content.at(part).value);
}
const contracts::content::ToolResult& result_of(const contracts::Message& message) {
  return std::get<contracts::content::ToolResult>(message.content.at(0).value);
}

TEST(AntigravityTranscript, MapsEveryKindOfStep) {
  TempDir dir;
  auto parsed = parse(place(dir, "conversation.jsonl", "conv-123"));
  ASSERT_TRUE(parsed) << parsed.error().debug_string();
  const contracts::Session& session = parsed->output.session;
  const contracts::SessionObservation& observation = parsed->output.observation;

  EXPECT_EQ(session.source_native_id, "conv-123");
  EXPECT_EQ(session.session_id, scoped_session_id("antigravity_cli", "product_native_id", {"conv-123"}));
  EXPECT_EQ(session.source_product, contracts::SourceProduct::antigravity());
  EXPECT_EQ(session.title, "Can you fix the parser?");
  EXPECT_EQ(session.working_directory, "/home/u/proj");
  EXPECT_EQ(session.created_at, 1740819600000u);
  // The last step time in file order, although an earlier untyped line holds a later one.
  EXPECT_EQ(session.updated_at, 1740821400123u);
  EXPECT_EQ(session.observation_ids, std::vector{observation.session_observation_id});
  EXPECT_EQ(observation.parse_status, contracts::SessionParseStatus::Complete);
  EXPECT_EQ(observation.adapter_id, "antigravity_cli");
  EXPECT_EQ(observation.observed_at, kObservedAt);
  EXPECT_EQ(parsed->unknown, 0u);
  // A line without a type yields no message and is counted under skipped. It is not an unknown
  // step, so the count above stays 0 and the observation stays Complete.
  EXPECT_EQ(parsed->skipped, (SkippedCounts{{"step:missing_type", 1}}));

  const std::vector<contracts::Message> messages(observation.messages.begin(), observation.messages.end());
  ASSERT_EQ(messages.size(), 10u);
  // The sequence runs without gaps over the messages, although blank and untyped lines in the file
  // give none.
  for (std::size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(messages[i].sequence, i);

  EXPECT_EQ(messages[0].role, MessageRole::User);
  EXPECT_EQ(text_of(messages[0]).text, "Can you fix the parser? It crashes on long lines.");
  // The id is built from the conversation, the step's type and its number, and not from the
  // message's position in the list.
  EXPECT_EQ(messages[0].message_id,
            message_id_from_parts({"conv-123", "USER_INPUT", "step_index", "0", "step_0_user"}));
  EXPECT_EQ(messages[0].source_native_id, "conv-123:0");

  // A tool step before any tool call answers no call.
  EXPECT_EQ(messages[1].role, MessageRole::Tool);
  EXPECT_EQ(result_of(messages[1]).tool_call_id, "step_1");
  // dump() gives JSON text, so the string appears with its quotes and with the line break as an
  // escape.
  EXPECT_EQ(result_of(messages[1]).result.dump(), "\"src/\\ntests/\"");

  // Text first, then the calls; the thinking text is not used when there is content.
  const contracts::Message& planner = messages[2];
  EXPECT_EQ(planner.role, MessageRole::Assistant);
  ASSERT_EQ(planner.content.size(), 3u);
  EXPECT_EQ(text_of(planner).text, "Looking at the reader.");
  const auto& first_call = std::get<contracts::content::ToolCall>(planner.content[1].value);
  // A call id joins the step number and the call's place within that step: step 2 gives step_2_0
  // and step_2_1. The tool results further down refer to these ids.
  EXPECT_EQ(first_call.tool_call_id, "step_2_0");
  EXPECT_EQ(first_call.name, "view_file");
  EXPECT_EQ(first_call.arguments.dump(), R"({"a":2,"b":1})");
  const auto& second_call = std::get<contracts::content::ToolCall>(planner.content[2].value);
  EXPECT_EQ(second_call.tool_call_id, "step_2_1");
  EXPECT_EQ(second_call.name, "unknown_tool");
  EXPECT_TRUE(second_call.arguments.is_null());
  EXPECT_EQ(planner.created_at, 1740819605000u);  // +08:00 is the same instant

  // The queued calls are answered in order; then the queue is empty again.
  EXPECT_EQ(result_of(messages[3]).tool_call_id, "step_2_0");
  EXPECT_EQ(result_of(messages[4]).tool_call_id, "step_2_1");
  EXPECT_EQ(messages[4].evidence.at(0).locator,
            contracts::EvidenceLocator{contracts::locator::JsonlLine{6}});  // blank line counted
  // With no call left to answer, the result takes an id from its own step number, as step_1 did
  // above. Empty output is kept as an empty string and not as null.
  EXPECT_EQ(result_of(messages[5]).tool_call_id, "step_5");
  EXPECT_EQ(result_of(messages[5]).result.dump(), "\"\"");

  // A planner step with thinking but no content shows the thinking under a heading. One that gives
  // neither is kept as an unknown part that holds the step's JSON, so nothing of it is lost.
  EXPECT_EQ(text_of(messages[6]).text, "Thinking:\nWhere is the line limit?");
  const auto& fallback = std::get<contracts::content::Unknown>(messages[7].content.at(0).value);
  EXPECT_EQ(fallback.source_type, "PLANNER_RESPONSE");
  EXPECT_EQ(fallback.value.get()["step_index"], 7);

  EXPECT_EQ(messages[8].role, MessageRole::System);
  EXPECT_EQ(messages[8].created_at, std::nullopt);  // not a date-time
  EXPECT_EQ(text_of(messages[9]).text, "Earlier turns.");
  EXPECT_EQ(messages[9].source_native_id, "conv-123:12");  // negative step_index: the line number

  // The evidence ties a message to its observation, to the artifact and to the hash of the content
  // it was read from.
  const contracts::EvidenceRef& evidence = messages[0].evidence.at(0);
  EXPECT_EQ(evidence.session_observation_id, observation.session_observation_id);
  EXPECT_EQ(evidence.source_artifact_id, parsed->output.source_artifact.source_artifact_id);
  EXPECT_EQ(evidence.source_artifact_hash, parsed->output.source_artifact.content_hash);
}

TEST(AntigravityTranscript, BuildsTheArtifactAndObservationIdsFromTheContent) {
  TempDir dir;
  const auto path = place(dir, "conversation.jsonl", "conv-123");
  auto parsed = parse(path);
  ASSERT_TRUE(parsed);
  const contracts::SourceArtifact& artifact = parsed->output.source_artifact;
  ASSERT_TRUE(artifact.content_hash);
  EXPECT_EQ(artifact.relative_path, "transcript.jsonl");
  EXPECT_EQ(artifact.byte_length, std::filesystem::file_size(path));
  // The content hash is part of the id, so the same path with changed content becomes a different
  // artifact.
  EXPECT_EQ(artifact.source_artifact_id,
            parsed_artifact_id(kLocation.as_str(), "transcript.jsonl", *artifact.content_hash));
  // stable_observation_id takes a list of hashes, here with one element. The versions and the rule
  // name passed below repeat what antigravity_candidate() sets, so they have to change together.
  const std::string hashes[] = {*artifact.content_hash};
  EXPECT_EQ(parsed->output.observation.session_observation_id,
            stable_observation_id(parsed->output.session.session_id, hashes, "1.0.0",
                                  "antigravity-transcript-jsonl-v1", "1.0.0", 1, 0));
}

// The catalogue's preview test expects the same title and directory from this fixture, so a change
// to it affects both.
TEST(AntigravityTranscript, TitleSkipsInjectedContextAndWorkspaceComesFromTheFirstMatch) {
  TempDir dir;
  auto parsed = parse(place(dir, "titles.jsonl", "c"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->output.session.title, "Rename the module");
  EXPECT_EQ(parsed->output.session.working_directory, "/home/u/first");
}

TEST(AntigravityTranscript, StepNumbersFallBackToTheLineNumber) {
  TempDir dir;
  auto parsed = parse(place(dir, "step_numbers.jsonl", "c"));
  ASSERT_TRUE(parsed);
  const std::vector<contracts::Message> messages(parsed->output.observation.messages.begin(), parsed->output.observation.messages.end());
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[0].source_native_id, "c:7");
  EXPECT_EQ(messages[0].message_id,
            message_id_from_parts({"c", "USER_INPUT", "step_index", "7", "step_7_user"}));
  EXPECT_EQ(messages[1].source_native_id, "c:2");  // 2.5 is not an integer
  EXPECT_EQ(messages[2].source_native_id, "c:3");  // "3" is a string; line 3
  // Message ids are therefore not unique within a session; the sequence still tells the two
  // messages apart.
  EXPECT_EQ(messages[3].message_id, messages[4].message_id);  // same type and number
  EXPECT_NE(messages[3].sequence, messages[4].sequence);
}

// A step with an unfamiliar type still becomes a message and keeps its JSON, but it turns the
// status to Partial. A line without a type gives no message, yet its time can still set
// updated_at.
TEST(AntigravityTranscript, UnknownStepsMakeThePartialObservation) {
  TempDir dir;
  auto parsed = parse(place(dir, "unknown_step.jsonl", "c"));
  ASSERT_TRUE(parsed);
  const auto& observation = parsed->output.observation;
  EXPECT_EQ(observation.parse_status, contracts::SessionParseStatus::Partial);
  EXPECT_EQ(parsed->unknown, 1u);
  EXPECT_EQ(parsed->skipped, (SkippedCounts{{"step:missing_type", 1}}));
  ASSERT_EQ(observation.messages.size(), 2u);
  EXPECT_EQ(observation.messages[1].role, MessageRole::Unknown);
  const auto part = std::get<contracts::content::Unknown>(observation.messages[1].content.at(0).value);
  EXPECT_EQ(part.source_type, "BROWSER_ACTION");
  EXPECT_EQ(part.value.get()["url"], "https://example.com");
  EXPECT_EQ(observation.messages[1].message_id,
            message_id_from_parts({"c", "BROWSER_ACTION", "step_index", "1", "step_1_unknown"}));
  EXPECT_EQ(parsed->output.session.updated_at, 1740819602000u);  // from the untyped line
}

// A step of unknown type is enough for a session, whereas lines without a type are not. Without
// any typed step the parse fails instead of returning an empty session.
TEST(AntigravityTranscript, NeedsAtLeastOneTypedStep) {
  TempDir dir;
  EXPECT_TRUE(parse(place(dir, "only_unknown.jsonl", "a")));
  auto untyped = parse(place(dir, "only_untyped.jsonl", "b"));
  ASSERT_FALSE(untyped);
  EXPECT_EQ(untyped.error().code, "antigravity.messages_missing");
  EXPECT_EQ(untyped.error().component, "antigravity_cli");
  EXPECT_EQ(untyped.error().category, contracts::ErrorCategory::CorruptData);
  EXPECT_EQ(untyped.error().message, "The AntiGravity transcript contains no supported steps");
}

// The code stays that of the reader, without the antigravity prefix of this adapter's own errors.
// The limit of 10 bytes is below the size of the fixture, so the second parse fails on size.
TEST(AntigravityTranscript, ReaderErrorsPassThrough) {
  TempDir dir;
  auto invalid = parse(place(dir, "invalid_json.jsonl", "a"));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().code, "json_invalid");
  parsing::ParsingLimits small;
  small.max_source_bytes = 10;
  auto large = parse_transcript(place(dir, "conversation.jsonl", "b"), "transcript.jsonl",
                                kLocation, kObservedAt, antigravity_candidate(), small);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().code, "source_size_limit");
}

// The path is a plain string so that a case can hold bytes that are not valid UTF-8.
struct NativeIdCase {
  std::string path;
  std::string native_id;
};

// The search starts at the transcript's folder and goes up past logs, .system_generated,
// antigravity-cli, brain and "." to the first other name. A ".." or a name that is not UTF-8 ends
// it, so "/a/../logs" does not give "a". With no name found, the id is "transcript-" and the first
// 16 characters of the hash, where "sha256:" takes 7 and leaves 9 digits.
TEST(AntigravityNativeId, WalksUpPastTheToolsOwnDirectories) {
  const std::string hash = "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const NativeIdCase cases[] = {
      {"/home/u/.gemini/antigravity-cli/brain/abc/.system_generated/logs/transcript.jsonl", "abc"},
      {"/home/u/.gemini/antigravity-cli/transcript.jsonl", ".gemini"},
      {"root/logs/brain/x/logs/transcript.jsonl", "x"},
      {"/brain/logs/.system_generated/antigravity-cli/transcript.jsonl", "transcript-sha256:012345678"},
      {"transcript.jsonl", "transcript-sha256:012345678"},
      {"./logs/transcript.jsonl", "transcript-sha256:012345678"},
      {"/a/../logs/transcript.jsonl", "transcript-sha256:012345678"},
      {"/a/\xff\xfe/transcript.jsonl", "transcript-sha256:012345678"},
      {"/a/my conv/./transcript.jsonl", "my conv"},
  };
  for (const NativeIdCase& c : cases) {
    EXPECT_EQ(transcript_native_id(c.path, hash), c.native_id) << c.path;
  }
}

// One broken transcript is recorded in the receipt and does not stop the pass: a and c still give
// outputs. The file under d is not even counted as discovered, hence 3 files and not 4.
TEST(AntigravityPass, RecordsFailuresAndCountsUnknownContent) {
  TempDir dir;
  place(dir, "unknown_step.jsonl", "a");
  place(dir, "invalid_json.jsonl", "b");
  place(dir, "conversation.jsonl", "c");
  dir.copy_fixture("conversation.jsonl", "brain/d/other.jsonl");  // not a transcript name
  auto result = scan_source(dir.path(), kLocation, kObservedAt, antigravity_candidate(),
                            parsing::ParsingLimits{});
  ASSERT_TRUE(result) << result.error().debug_string();
  const contracts::AdapterProcessingReceipt& receipt = result->receipt;
  EXPECT_EQ(receipt.product_id, "antigravity");
  EXPECT_EQ(receipt.discovered_files, 3u);
  EXPECT_EQ(receipt.succeeded, 2u);
  EXPECT_EQ(receipt.failed, 1u);
  ASSERT_EQ(receipt.errors.size(), 1u);
  EXPECT_EQ(receipt.errors[0].code, "json_invalid");
  // The path is relative to the scanned root, which tells the maintainer of a large folder which
  // conversation failed.
  EXPECT_EQ(receipt.errors[0].details.dump(),
            R"({"relative_path":"brain/b/.system_generated/logs/transcript.jsonl"})");
  // The unknown step counts once as an unknown record and once as an unknown part; the planner
  // fallback part of the conversation counts as a part only.
  EXPECT_EQ(receipt.unknown, 3u);
  // The two untyped lines come from two files, one from the unknown_step fixture and one from the
  // conversation fixture, so the counts are summed over the pass.
  EXPECT_EQ(receipt.skipped_content,
            (std::map<std::string, std::uint64_t, std::less<>>{
                {"BROWSER_ACTION", 1}, {"PLANNER_RESPONSE", 1}, {"step:missing_type", 2}}));
  EXPECT_EQ(receipt.source_native_ids, (std::vector<std::string>{"a", "c"}));
  ASSERT_EQ(result->outputs.size(), 2u);
  EXPECT_EQ(result->outputs[0].source_artifact.relative_path,
            "brain/a/.system_generated/logs/transcript.jsonl");
}

// The name filter applies to the search below a folder and not to a file given as the root. The
// relative path is then just the file name, while the native id still comes from the parent folder
// k.
TEST(AntigravityPass, AFileRootIsTakenWhateverItsName) {
  TempDir dir;
  const auto file = dir.copy_fixture("titles.jsonl", "brain/k/notes.jsonl");
  auto result = scan_source(file, kLocation, kObservedAt, antigravity_candidate(), parsing::ParsingLimits{});
  ASSERT_TRUE(result);
  ASSERT_EQ(result->outputs.size(), 1u);
  EXPECT_EQ(result->outputs[0].source_artifact.relative_path, "notes.jsonl");
  EXPECT_EQ(result->outputs[0].session.source_native_id, "k");
}

// The root does not exist, so any attempt to read it first would end in a different error than the
// one expected here.
TEST(AntigravityPass, AWrongCandidateFailsBeforeAnythingIsRead) {
  auto result = scan_source("/no/such/root", kLocation, kObservedAt,
                            testing::codex_candidate(), parsing::ParsingLimits{});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "antigravity.invalid_detection");
  EXPECT_EQ(result.error().message,
            "The selected detection candidate is not the AntiGravity CLI adapter");
}

}  // namespace
}  // namespace vellumry::infrastructure::adapter_runtime::antigravity
