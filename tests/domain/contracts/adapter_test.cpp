/*
 * Exercises the helpers behind adapter processing: sorted insertion, saturating counters, the
 * receipt built from a detection candidate, and the reader for adapter capabilities. The receipt
 * tests start from one shared candidate and check first what the constructor copies, then how
 * later record calls build up identities and skipped-content counts. The capability tests feed
 * JSON through a small parse helper and compare the object and array forms with each other.
 */
#include "domain/contracts/adapter.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

namespace vellumry::domain::contracts {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(InsertSortedUniqueTest, KeepsByteOrderWithoutRepeats) {
  std::vector<std::string> list{"a", "c"};
  insert_sorted_unique(list, "b");
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b", "c"}));
  insert_sorted_unique(list, "b");
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b", "c"}));
  // The order is by unsigned byte, not by alphabet: the empty string sorts first, "B" (0x42) comes
  // before "a" (0x61), "ab" follows its own prefix "a", and the two-byte text starting with 0xC3
  // lands after "c" (0x63).
  insert_sorted_unique(list, "");
  EXPECT_EQ(list.front(), "");
  insert_sorted_unique(list, "B");
  insert_sorted_unique(list, "ab");
  insert_sorted_unique(list, "\xC3\xA9");
  EXPECT_EQ(list, (std::vector<std::string>{"", "B", "a", "ab", "b", "c", "\xC3\xA9"}));
}

TEST(SaturatingTest, StopsAtTheLargestValue) {
  // The first sum reaches the maximum exactly. The second would wrap to 0 in plain unsigned
  // arithmetic, so it shows that the result is held at the limit instead.
  EXPECT_EQ(saturating_add(kMax - 1, 1), kMax);
  EXPECT_EQ(saturating_add(kMax - 1, 2), kMax);
  EXPECT_EQ(saturating_add(kMax, kMax), kMax);
  std::uint64_t counter = 5;
  add_saturating(counter, 2);
  EXPECT_EQ(counter, 7u);
}

// Builds a fresh candidate on each call, so a test can compare a receipt's errors with a second,
// equal candidate after the first was handed over.
DetectionCandidate candidate() {
  DetectionCandidate c;
  c.adapter_id = "codex_cli";
  c.adapter_code_version = "1.0.0";
  c.rule_id = "codex-rollout-jsonl-v1";
  c.rule_version = "1.0.0";
  c.errors.push_back(StructuredError("codex.x", "codex_cli", ErrorCategory::CorruptData, "m", false));
  return c;
}

TEST(AdapterProcessingReceiptTest, StartsFromTheCandidate) {
  const AdapterProcessingReceipt receipt("codex", "source:codex-default", candidate());
  EXPECT_EQ(receipt.product_id, "codex");
  EXPECT_EQ(receipt.source_location_id, "source:codex-default");
  EXPECT_EQ(receipt.adapter_id, "codex_cli");
  EXPECT_EQ(receipt.adapter_code_version, "1.0.0");
  EXPECT_EQ(receipt.rule_id, "codex-rollout-jsonl-v1");
  EXPECT_EQ(receipt.rule_version, "1.0.0");
  EXPECT_EQ(receipt.errors, candidate().errors);
  // The counters are summed so that one check covers all four; a counter that starts above zero
  // makes the sum differ from 0.
  EXPECT_EQ(receipt.discovered_files + receipt.succeeded + receipt.failed + receipt.unknown, 0u);
  EXPECT_TRUE(receipt.skipped_content.empty());
  EXPECT_EQ(receipt.schema_version, (SchemaVersion{1, 0}));
}

TEST(AdapterProcessingReceiptTest, RecordsIdentitiesAndSkippedContent) {
  AdapterProcessingReceipt receipt("codex", "source:codex-default", candidate());
  // The calls arrive out of order and repeat "n1" and "sha256:b". Ids and hashes are kept as two
  // separate sorted lists without repeats, so three calls leave two entries in each and the
  // pairing of an id with its hash is not kept.
  receipt.record_source_identity("n2", "sha256:b");
  receipt.record_source_identity("n1", "sha256:b");
  receipt.record_source_identity("n1", "sha256:a");
  EXPECT_EQ(receipt.source_native_ids, (std::vector<std::string>{"n1", "n2"}));
  EXPECT_EQ(receipt.content_hashes, (std::vector<std::string>{"sha256:a", "sha256:b"}));

  // Counts for one key add up: 3, then 3 + 2 = 5, then 5 plus the maximum stays at the maximum. A
  // count of 0 still creates an entry, so the key's presence is recorded too.
  receipt.record_skipped_content("record:x", 3);
  EXPECT_EQ(receipt.skipped_content.at("record:x"), 3u);
  receipt.record_skipped_content("record:x", 2);
  EXPECT_EQ(receipt.skipped_content.at("record:x"), 5u);
  receipt.record_skipped_content("record:x", kMax);
  EXPECT_EQ(receipt.skipped_content.at("record:x"), kMax);
  receipt.record_skipped_content("unknown_content", 0);
  EXPECT_EQ(receipt.skipped_content.at("unknown_content"), 0u);
}

JsonValue parsed(std::string_view text) { return JsonValue(nlohmann::json::parse(text)); }

TEST(AdapterCapabilitiesTest, ReadsObjectAndArrayForms) {
  // The closing brace is left off so that the text can be finished either with "}" or with an
  // extra tenth member, which the reader must ignore.
  const std::string object =
      R"({"message_roles":"complete","accurate_timestamps":"complete","edit_history":"unsupported",)"
      R"("conversation_branches":"unknown","tool_calls":"complete","attachments":"partial",)"
      R"("generated_files":"partial","system_and_reasoning_content":{"complete":null},)"
      R"("restorable_session_structure":"unsupported")";
  const auto read = read_adapter_capabilities(parsed(object + "}"));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->conversation_branches, CapabilitySupport::Unknown);
  EXPECT_EQ(read->attachments, CapabilitySupport::Partial);
  EXPECT_EQ(read->system_and_reasoning_content, CapabilitySupport::Complete);
  EXPECT_EQ(read_adapter_capabilities(parsed(object + R"(,"tenth":1})")), read);
  // The array form is positional and follows the key order of the object above, so the fourth item
  // fills conversation_branches.
  const auto array = read_adapter_capabilities(parsed(
      R"(["complete","complete","unsupported","unknown","complete","partial","partial","complete","unsupported"])"));
  EXPECT_EQ(array, read);

  // Eight of the nine keys are present; the absent restorable_session_structure makes the whole
  // read fail rather than fall back to a default.
  EXPECT_FALSE(read_adapter_capabilities(
                   parsed(R"({"message_roles":"complete","accurate_timestamps":"complete","edit_history":"unsupported",)"
                          R"("conversation_branches":"unknown","tool_calls":"complete","attachments":"partial",)"
                          R"("generated_files":"partial","system_and_reasoning_content":"complete"})"))
                   .has_value());
  // "full" is not an accepted level. The message is expected to name an accepted spelling in
  // quotes, so changing that wording can break this check.
  const auto full = read_adapter_capabilities(parsed(
      R"(["complete","complete","unsupported","unknown","complete","partial","partial","full","unsupported"])"));
  ASSERT_FALSE(full.has_value());
  EXPECT_NE(full.error().find("\"unsupported\""), std::string::npos);
  EXPECT_FALSE(read_adapter_capabilities(parsed(R"(["complete"])")).has_value());
  // A level is an exact lower-case string or an object with that single key set to null. Wrong
  // case, a non-null payload, two keys, a number and a bare null are all refused.
  for (const char* value : {R"("Complete")", R"({"complete":1})", R"({"complete":null,"partial":null})", "1", "null"}) {
    EXPECT_FALSE(read_capability_support(parsed(value)).has_value()) << value;
  }
}

}  // namespace
}  // namespace vellumry::domain::contracts
