/*
 * Runs the whole scan of a source root and checks the parsed outputs together with the receipt
 * that sums up the run. Control goes from the candidate check to finding transcripts and then to
 * parsing them one by one. A wrong candidate or a root that cannot be opened fails the call, while
 * a bad file only leaves an error in the receipt and the scan moves on.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "infrastructure/adapter_runtime/claude_code/test_support.hpp"
#include "infrastructure/adapter_runtime/claude_code/transcript.hpp"

namespace vellumry::infrastructure::adapter_runtime::claude_code {
namespace {

namespace contracts = domain::contracts;
using testing::claude_candidate;
using testing::kLocation;
using testing::TempDir;

// The time is passed in by the caller, so a small fixed value can be checked exactly in the
// output.
constexpr contracts::TimestampMillis kObservedAt = 42;

TEST(ClaudeCodePass, AWrongCandidateFailsBeforeAnythingIsRead) {
  contracts::DetectionCandidate codex = claude_candidate();
  codex.adapter_id = "codex_cli";
  // The root does not exist either. Getting the detection error and not "source_open" proves that
  // the candidate is checked before the disk is touched.
  auto result = scan_source("/no/such/root", kLocation, kObservedAt, codex, parsing::ParsingLimits{});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "claude_code.invalid_detection");
  EXPECT_EQ(result.error().component, "claude_code_jsonl");
  EXPECT_EQ(result.error().category, contracts::ErrorCategory::InvalidInput);
  EXPECT_EQ(result.error().message, "The selected detection candidate is not the Claude Code adapter");
}

TEST(ClaudeCodePass, AMissingRootFailsTheWholePass) {
  // With a valid candidate the same root gets as far as being opened, and the error keeps the
  // "parsing" component where it arose.
  auto result = scan_source("/no/such/root", kLocation, kObservedAt, claude_candidate(),
                            parsing::ParsingLimits{});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "source_open");
  EXPECT_EQ(result.error().component, "parsing");
}

TEST(ClaudeCodePass, AnEmptyRootGivesAnEmptyReceipt) {
  TempDir dir;
  contracts::DetectionCandidate candidate = claude_candidate();
  // An error already on the candidate must reach the receipt even when there is no file to scan.
  candidate.errors.push_back(contracts::StructuredError("x.carried", "rules",
                                                        contracts::ErrorCategory::Internal, "carried", false));
  auto result = scan_source(dir.path(), kLocation, kObservedAt, candidate, parsing::ParsingLimits{});
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->outputs.empty());
  const auto& receipt = result->receipt;
  EXPECT_EQ(receipt.product_id, "claude_code");
  EXPECT_EQ(receipt.source_location_id, "source:claude-code-default");
  EXPECT_EQ(receipt.adapter_id, "claude_code_jsonl");
  EXPECT_EQ(receipt.rule_id, "claude-code-transcript-jsonl-v1");
  EXPECT_EQ(receipt.discovered_files, 0u);
  EXPECT_EQ(receipt.errors, candidate.errors);  // the receipt starts with the candidate's errors
}

TEST(ClaudeCodePass, AFailedFileIsRecordedAndThePassGoesOn) {
  TempDir dir;
  // The prefixes a to e fix the order of the files, on which the indexes into outputs and errors
  // below depend.
  dir.copy_fixture("conversation.jsonl", "proj/a-good.jsonl");
  dir.copy_fixture("invalid_json.jsonl", "proj/b-bad.jsonl");
  dir.copy_fixture("unknown_content.jsonl", "proj/c-partial.jsonl");
  dir.copy_fixture("no_session_id.jsonl", "proj/d-no-id.jsonl");
  parsing::ParsingLimits limits;
  limits.max_source_bytes = 4096;  // above every fixture, below the large file
  // 5000 spaces and a line end make 5001 bytes, above the limit of 4096.
  dir.write("proj/e-large.jsonl", std::string(5000, ' ') + "\n");

  auto result = scan_source(dir.path(), kLocation, kObservedAt, claude_candidate(), limits);
  ASSERT_TRUE(result) << result.error().debug_string();
  ASSERT_EQ(result->outputs.size(), 2u);
  EXPECT_EQ(result->outputs[0].source_artifact.relative_path, "proj/a-good.jsonl");
  EXPECT_EQ(result->outputs[1].source_artifact.relative_path, "proj/c-partial.jsonl");

  const auto& receipt = result->receipt;
  // The five files split into 2 parsed, 2 failed and 1 over the size limit. That last one appears
  // among the errors but in neither count, so succeeded and failed need not add up to the files
  // discovered.
  EXPECT_EQ(receipt.discovered_files, 5u);
  EXPECT_EQ(receipt.succeeded, 2u);
  EXPECT_EQ(receipt.failed, 2u);  // json_invalid and the missing session id; not the size limit
  ASSERT_EQ(receipt.errors.size(), 3u);
  const char* codes[] = {"json_invalid", "claude_code.session_id_missing", "source_size_limit"};
  const char* paths[] = {"proj/b-bad.jsonl", "proj/d-no-id.jsonl", "proj/e-large.jsonl"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(receipt.errors[i].code, codes[i]);
    // The pass adds the path to each error. Parsing a single transcript directly leaves the
    // details empty.
    EXPECT_EQ(receipt.errors[i].details.dump(), std::string(R"({"relative_path":")") + paths[i] + "\"}");
  }
  EXPECT_EQ(receipt.unknown, 4u);  // the partial transcript's unknown records and messages
  // Skipped counts are summed over the accepted transcripts.
  EXPECT_EQ(receipt.skipped_content.at("record:user.non_message"), 4u);  // 2 + 2
  EXPECT_EQ(receipt.skipped_content.at("record:brand-new-record"), 1u);
  // Ids follow the order of the outputs, and refused files add none.
  EXPECT_EQ(receipt.source_native_ids, (std::vector<std::string>{"s-conversation", "s-unknown"}));
  ASSERT_EQ(receipt.content_hashes.size(), 2u);
  EXPECT_TRUE(receipt.changed_sources.empty());
}

TEST(ClaudeCodePass, OneTranscriptAsRootIsNamedByItsFileName) {
  TempDir dir;
  const auto transcript = dir.copy_fixture("titles.jsonl", "proj/s-titles.jsonl");
  auto result = scan_source(transcript, kLocation, kObservedAt, claude_candidate(),
                            parsing::ParsingLimits{});
  ASSERT_TRUE(result);
  ASSERT_EQ(result->outputs.size(), 1u);
  // A path relative to itself would name nothing, so a root that is a file goes by its file name,
  // without the "proj" folder.
  EXPECT_EQ(result->outputs[0].source_artifact.relative_path, "s-titles.jsonl");
  EXPECT_EQ(result->outputs[0].source_artifact.observed_at, kObservedAt);
  EXPECT_EQ(result->receipt.discovered_files, 1u);
  EXPECT_EQ(result->receipt.succeeded, 1u);
}

}  // namespace
}  // namespace vellumry::infrastructure::adapter_runtime::claude_code
