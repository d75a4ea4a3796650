/*
 * Checks the frame that adapters share for a pass: it takes a list of files, parses them one by
 * one and sums up the results in a receipt. Listing, naming and parsing are passed in as
 * callables, so fakes replace them here and no real rollout is needed. A file's name decides
 * whether the fake parser succeeds or which error it returns, and a test is then a list of names
 * and the receipt expected from it.
 */
#include "infrastructure/adapter_runtime/adapter_pass.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellumry::infrastructure::adapter_runtime {
namespace {

namespace fs = std::filesystem;

// The frame is a template over the output type and reads these members: native ids from the
// session, hashes from the artifact, and unknown parts from the observation's messages.
struct FakeOutput {
  contracts::Session session;
  contracts::SourceArtifact source_artifact;
  contracts::SessionObservation observation;
};

constexpr std::string_view kChangedCodes[] = {"source_changed_during_read",
                                              "fake.source_changed_during_scan"};
// The last two values turn on the tracking of changed files and the counting of unknown parts; a
// later test clears both.
const AdapterSettings kTracking{"fake_cli", "fake", "fake.invalid_detection",
                                "The selected detection candidate is not the fake adapter",
                                kChangedCodes, true};

contracts::DetectionCandidate candidate_for(std::string_view adapter_id) {
  contracts::DetectionCandidate candidate;
  candidate.adapter_id = std::string(adapter_id);
  candidate.adapter_code_version = "1.0.0";
  candidate.rule_id = "fake-rule";
  candidate.rule_version = "1.0.0";
  return candidate;
}

// The name goes into both the native id and the hash, so each entry in a receipt can be traced to
// its file.
FakeOutput output_for(std::string_view name, std::vector<contracts::ContentPart> parts) {
  FakeOutput output;
  output.session.source_native_id = std::string(name);
  output.source_artifact.content_hash = "sha256:" + std::string(name);
  contracts::Message message;
  message.content = std::move(parts);
  output.observation.messages.push_back(std::move(message));
  return output;
}

contracts::ContentPart unknown(std::optional<std::string> type) {
  return contracts::ContentPart{contracts::content::Unknown{std::move(type), {}}};
}

// Each file name chooses what the fake parser does with it.
contracts::Result<ParsedFile<FakeOutput>> fake_parse(const fs::path& file, std::string_view) {
  const std::string name = file.filename().string();
  auto fail = [](std::string code, contracts::ErrorCategory category) {
    contracts::StructuredError error(code, "fake_cli", category, "failed", false);
    error.with_detail("relative_path", "stale");  // replaced by the frame
    return std::unexpected(std::move(error));
  };
  if (name == "changed") return fail("source_changed_during_read", contracts::ErrorCategory::Io);
  if (name == "changed-scan") return fail("fake.source_changed_during_scan", contracts::ErrorCategory::Io);
  if (name == "corrupt") return fail("fake.messages_missing", contracts::ErrorCategory::CorruptData);
  if (name == "limit") return fail("source_size_limit", contracts::ErrorCategory::InvalidInput);
  ParsedFile<FakeOutput> parsed;
  // Two of the three parts are unknown, one of them without a type, and the text part must not be
  // counted. With the file's own count of 1 below, each good file adds 3 to the unknown total.
  parsed.output = output_for(name, {unknown("image"), unknown(std::nullopt),
                                    contracts::ContentPart{contracts::content::Text{"t"}}});
  parsed.skipped = {{"record:mode", 2}};
  parsed.unknown = 1;
  return parsed;
}

// Nothing is read from disk: the files are only names joined to "root", and the relative path is
// computed from the text of the paths.
contracts::Result<AdapterPassResult<FakeOutput>> run(const AdapterSettings& settings,
                                                     std::vector<std::string> names,
                                                     std::string_view adapter_id = "fake_cli") {
  return run_adapter_pass<FakeOutput>(
      settings, "root", contracts::SourceLocationId("source:fake"), candidate_for(adapter_id),
      parsing::ParsingLimits{},
      [&](const fs::path& root, const parsing::ParsingLimits&)
          -> contracts::Result<std::vector<fs::path>> {
        std::vector<fs::path> files;
        for (const auto& name : names) files.push_back(root / name);
        return files;
      },
      [](const fs::path& root, const fs::path& file) {
        return file.lexically_relative(root).string();
      },
      fake_parse);
}

// Of the seven files two succeed and five leave an error, but only the corrupt one counts as
// failed. Succeeded and failed therefore need not add up to the files discovered.
TEST(AdapterPass, TracksChangedFilesAndCountsOnlyCorruptOnesAsFailed) {
  auto result = run(kTracking, {"a", "changed", "corrupt", "changed-scan", "limit", "changed", "b"});
  ASSERT_TRUE(result);
  const auto& receipt = result->receipt;
  EXPECT_EQ(result->outputs.size(), 2u);
  EXPECT_EQ(receipt.discovered_files, 7u);
  EXPECT_EQ(receipt.succeeded, 2u);
  EXPECT_EQ(receipt.failed, 1u);
  // The name "changed" is passed twice and listed once here, while both of its errors stay among
  // the five.
  EXPECT_EQ(receipt.changed_sources, (std::vector<std::string>{"changed", "changed-scan"}));
  ASSERT_EQ(receipt.errors.size(), 5u);
  // Errors keep the order of the files, so the second one belongs to the third file, "corrupt".
  EXPECT_EQ(receipt.errors[1].details.dump(), R"({"relative_path":"corrupt"})");
  // Unknown parts: one per part, by source type or "unknown_content"; plus each file's own count.
  EXPECT_EQ(receipt.unknown, 2u * (2 + 1));
  EXPECT_EQ(receipt.skipped_content,
            (std::map<std::string, std::uint64_t, std::less<>>{
                {"image", 2}, {"record:mode", 4}, {"unknown_content", 2}}));
  EXPECT_EQ(receipt.source_native_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(receipt.content_hashes, (std::vector<std::string>{"sha256:a", "sha256:b"}));
}

// With no codes to match, a changed file still leaves its error but is neither listed as changed
// nor counted as failed. Unknown parts are ignored as well, so the total is just the 1 that file
// "a" reports itself.
TEST(AdapterPass, WithoutTrackingChangedFilesAreOnlyRecorded) {
  AdapterSettings plain = kTracking;
  plain.changed_file_codes = {};
  plain.count_unknown_parts = false;
  auto result = run(plain, {"changed", "corrupt", "a"});
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->receipt.changed_sources.empty());
  EXPECT_EQ(result->receipt.failed, 1u);
  EXPECT_EQ(result->receipt.errors.size(), 2u);
  EXPECT_EQ(result->receipt.unknown, 1u);
  EXPECT_FALSE(result->receipt.skipped_content.contains("image"));
}

// The candidate's adapter id has to equal the one in the settings. If not, the call returns an
// error built from the settings' code and no receipt, whereas an error in one file leaves the pass
// running.
TEST(AdapterPass, AWrongCandidateFailsThePass) {
  auto result = run(kTracking, {"a"}, "other_cli");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "fake.invalid_detection");
  EXPECT_EQ(result.error().component, "fake_cli");
  EXPECT_EQ(result.error().category, contracts::ErrorCategory::InvalidInput);
  EXPECT_FALSE(result.error().retryable);
}

}  // namespace
}  // namespace vellumry::infrastructure::adapter_runtime
