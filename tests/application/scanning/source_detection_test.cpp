/*
 * Pins the built-in facts about the three local products: their numbers, ids, display names, rule
 * documents and detection candidates. The expected candidates are written out by hand and compared
 * whole with what detection_for() returns, so a change to a built-in candidate has to be matched
 * here.
 */
#include "application/scanning/source_detection.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vellumry::application {
namespace {

using domain::contracts::AdapterCapabilities;
using domain::contracts::CapabilitySupport;
using domain::contracts::DetectionCandidate;

// Short names keep each product's nine capabilities on one line below.
constexpr auto C = CapabilitySupport::Complete;
constexpr auto P = CapabilitySupport::Partial;
constexpr auto U = CapabilitySupport::Unsupported;
constexpr auto K = CapabilitySupport::Unknown;

struct Expected {
  LocalSource source;
  std::string product_id;
  std::string display_name;
  DetectionCandidate candidate;
};

std::vector<Expected> expected_candidates() {
  const auto make = [](std::string adapter_id, std::string rule_id, std::string format_version,
                       std::string fingerprint_id, AdapterCapabilities capabilities) {
    DetectionCandidate candidate;
    candidate.adapter_id = std::move(adapter_id);
    candidate.adapter_code_version = "1.0.0";
    candidate.rule_id = std::move(rule_id);
    candidate.rule_version = "1.0.0";
    candidate.format_version = std::move(format_version);
    candidate.fingerprint_ids = {std::move(fingerprint_id)};
    candidate.capabilities = capabilities;
    candidate.confidence = 100;
    return candidate;
  };
  // The nine capabilities fill AdapterCapabilities by position, so reordering its fields would
  // shift what these rows mean. Antigravity and Codex differ only in the eighth: Complete for the
  // first, Partial for the second.
  return {
      {LocalSource::Antigravity, "antigravity", "Antigravity",
       make("antigravity_cli", "antigravity-transcript-jsonl-v1", "transcript-jsonl-v1",
            "user-input-record", {C, C, U, K, C, P, P, C, U})},
      {LocalSource::ClaudeCode, "claude_code", "Claude Code",
       make("claude_code_jsonl", "claude-code-transcript-jsonl-v1", "transcript-jsonl-v1",
            "user-record", {C, C, U, U, C, U, U, P, U})},
      {LocalSource::Codex, "codex", "Codex",
       make("codex_cli", "codex-rollout-jsonl-v1", "rollout-jsonl-v1", "session-meta-record",
            {C, C, U, K, C, P, P, P, U})},
  };
}

// The numbers and the one-byte size are fixed here: reordering the enumerators fails this test,
// and a wider underlying type fails the build.
TEST(SourceDetectionTest, LocalSourceBytes) {
  EXPECT_EQ(static_cast<int>(LocalSource::Antigravity), 0);
  EXPECT_EQ(static_cast<int>(LocalSource::ClaudeCode), 1);
  EXPECT_EQ(static_cast<int>(LocalSource::Codex), 2);
  static_assert(sizeof(LocalSource) == 1);
}

TEST(SourceDetectionTest, EachProductGetsItsBuiltInCandidate) {
  for (const Expected& expected : expected_candidates()) {
    SCOPED_TRACE(expected.product_id);
    EXPECT_EQ(product_id(expected.source), expected.product_id);
    EXPECT_EQ(display_name(expected.source), expected.display_name);
    const auto candidate = detection_for(expected.source);
    // Fatal, because the lines below dereference the candidate.
    ASSERT_TRUE(candidate.has_value()) << candidate.error().debug_string();
    EXPECT_EQ(*candidate, expected.candidate);
    EXPECT_TRUE(candidate->errors.empty());
  }
}

TEST(SourceDetectionTest, TableHoldsEachProductsOwnDocument) {
  // The search includes the quotation marks, so a longer id that merely contains this one does not
  // match.
  EXPECT_NE(builtin_rule_package_text(LocalSource::Antigravity).find("\"builtin.antigravity-cli\""),
            std::string_view::npos);
  EXPECT_NE(builtin_rule_package_text(LocalSource::ClaudeCode).find("\"builtin.claude-code\""),
            std::string_view::npos);
  EXPECT_NE(builtin_rule_package_text(LocalSource::Codex).find("\"builtin.codex-cli\""),
            std::string_view::npos);
  for (LocalSource source : kLocalSources) {
    const std::string_view text = builtin_rule_package_text(source);
    // Calling back() on an empty view is undefined, so an empty document ends the test first.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
  }
}

TEST(SourceDetectionTest, RepeatedCallsAgree) {
  // Built afresh each time: two calls must give equal, independent candidates.
  auto first = detection_for(LocalSource::Codex);
  auto second = detection_for(LocalSource::Codex);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
}

}  // namespace
}  // namespace vellumry::application
