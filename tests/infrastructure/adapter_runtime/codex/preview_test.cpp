/*
 * Checks the quick read of a rollout that gives a session's id, title, working directory and time
 * without parsing the whole file. Small helpers build JSONL text record by record, a temporary
 * directory holds it, and the resulting preview is compared field by field or as a whole. Several
 * tests run the full parse on the same file as well, since the preview must name the same session
 * as the parse and, where it names none, must lead to the same error.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "infrastructure/adapter_runtime/antigravity/test_support.hpp"
#include "infrastructure/adapter_runtime/codex/preview.hpp"
#include "infrastructure/adapter_runtime/codex/rollout.hpp"
#include "infrastructure/adapter_runtime/identity.hpp"

namespace vellumry::infrastructure::adapter_runtime::codex {
namespace {

namespace contracts = domain::contracts;
using testing::TempDir;

constexpr contracts::TimestampMillis k0900 = 1740819600000;  // 2025-03-01T09:00:00Z

// The payload is spliced in as raw JSON, so a caller can pass an object or null, while the time is
// put in quotes and need not be a valid one. The closing newline makes each call one record, so
// calls can be joined with +.
std::string meta(std::string_view payload, std::string_view time = "2025-03-01T09:00:00Z") {
  return R"({"timestamp":")" + std::string(time) + R"(","type":"session_meta","payload":)" +
         std::string(payload) + "}\n";
}
// The content is raw JSON too, which lets a test pass a plain string in place of the usual array.
std::string message(std::string_view role, std::string_view content) {
  return R"({"type":"response_item","payload":{"type":"message","role":")" + std::string(role) +
         R"(","content":)" + std::string(content) + "}}\n";
}
const std::string kRequest = message("user", R"([{"type":"input_text","text":"Fix the reader"}])");

contracts::Result<CodexSessionPreview> preview_of(const TempDir& dir, const std::string& rollout,
                                                  const parsing::ParsingLimits& limits = {}) {
  return read_rollout_preview(dir.write("rollout.jsonl", rollout), limits);
}

TEST(CodexPreview, StopsAtTheFirstQualifyingUserMessage) {
  TempDir dir;
  // Whatever follows the request is never read, not even a broken line.
  auto preview = preview_of(dir, meta(R"({"id":"A","cwd":"/w","timestamp":"2025-03-01T09:00:00.250Z"})") +
                                     kRequest + "{broken\n" + meta(R"({"id":"Z"})"));
  ASSERT_TRUE(preview) << preview.error().debug_string();
  // The 250 ms come from the payload's own timestamp, as the record's time has no fraction. Had
  // the last metadata record been read, the id would be Z.
  EXPECT_EQ(*preview, (CodexSessionPreview{k0900 + 250, "A", "Fix the reader", "/w", true}));
}

TEST(CodexPreview, KeepsTheLastMetadataReadBeforeTheTitle) {
  struct Case {
    std::string name;
    std::string rollout;
    CodexSessionPreview expected;
  };
  // Expected values are time, id, title, working directory, whether a metadata payload was read,
  // and whether a message came before any metadata. Each payload replaces the first, second and
  // fourth as a set, so a value it lacks becomes empty instead of surviving from the record
  // before. A payload of null still counts as a payload and clears them, but a missing payload key
  // leaves them alone. In the last row 08:00 is one hour, 3600000 ms, before the record's 09:00.
  const Case cases[] = {
      {"metadata after the request is never read", kRequest + meta(R"({"id":"A","cwd":"/w"})"),
       {std::nullopt, std::nullopt, "Fix the reader", std::nullopt, false, true}},
      {"the second record wins", meta(R"({"id":"A","cwd":"/a"})") + meta(R"({"id":"B","cwd":"/b"})") + kRequest,
       {k0900, "B", "Fix the reader", "/b", true}},
      {"a second record without cwd or time resets them",
       meta(R"({"id":"A","cwd":"/a"})") + meta(R"({"session_id":"A"})", "bad") + kRequest,
       {std::nullopt, "A", "Fix the reader", std::nullopt, true}},
      {"a null payload resets all three", meta(R"({"id":"A","cwd":"/a"})") + R"({"type":"session_meta","payload":null})" "\n" + kRequest,
       {std::nullopt, std::nullopt, "Fix the reader", std::nullopt, true}},
      {"a record without payload changes nothing",
       meta(R"({"id":"A","cwd":"/a"})") + R"({"type":"session_meta","timestamp":"2025-03-01T10:00:00Z"})" "\n" + kRequest,
       {k0900, "A", "Fix the reader", "/a", true}},
      {"the payload's time comes first", meta(R"({"id":"A","timestamp":"2025-03-01T08:00:00Z"})") + kRequest,
       {k0900 - 3600000, "A", "Fix the reader", std::nullopt, true}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto preview = preview_of(dir, c.rollout);
    ASSERT_TRUE(preview) << c.name;
    EXPECT_EQ(*preview, c.expected) << c.name;
  }
}

// A preview that names no session is of a file no parse can give a session from; the error is the
// one such a parse fails with. A rollout whose response item comes before its metadata names no
// session either, but its parse fails on that order, so the preview leaves the fault to the parse.
TEST(CodexPreview, APreviewThatNamesNoSessionGivesTheParsersError) {
  const std::string reasoning = R"({"type":"response_item","payload":{"type":"reasoning","summary":[]}})" "\n";
  const std::string answer = message("assistant", R"([{"type":"output_text","text":"Done"}])");
  struct Case {
    std::string name;
    std::string rollout;
    std::optional<std::string> code;        // of session_missing_error
    std::optional<std::string> parse_code;  // the full parse's error; none: it succeeds
  };
  // The first five rows name no session, and both codes agree. The cut at 30 characters ends
  // inside the timestamp with no newline, and such an unfinished last line counts as no record
  // instead of as bad JSON. In the two out-of-order rows only the parse fails. Reasoning is not
  // held to that order, so the last row parses.
  const Case cases[] = {
      {"empty", "", "codex.session_metadata_missing", "codex.session_metadata_missing"},
      {"cut inside its first record", meta(R"({"id":"A"})").substr(0, 30), "codex.session_metadata_missing",
       "codex.session_metadata_missing"},
      {"a record of another tool", R"({"note":"not a rollout"})" "\n", "codex.session_metadata_missing",
       "codex.session_metadata_missing"},
      {"only reasoning", reasoning, "codex.session_metadata_missing", "codex.session_metadata_missing"},
      {"metadata without an id", meta(R"({"cwd":"/w"})") + kRequest, "codex.session_id_missing",
       "codex.session_id_missing"},
      {"a named session", meta(R"({"id":"A"})") + kRequest, std::nullopt, std::nullopt},
      {"a request before its metadata", kRequest + meta(R"({"id":"A"})"), std::nullopt,
       "codex.session_metadata_out_of_order"},
      {"an answer before its metadata", answer + meta(R"({"id":"A"})") + kRequest, std::nullopt,
       "codex.session_metadata_out_of_order"},
      {"reasoning before its metadata", reasoning + meta(R"({"id":"A"})") + kRequest, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto path = dir.write("rollout.jsonl", c.rollout);
    auto preview = read_rollout_preview(path, {});
    // The read itself succeeds even for an empty file; that no session was found is worked out
    // afterwards from the preview by session_missing_error.
    ASSERT_TRUE(preview) << c.name;
    const auto missing = session_missing_error(*preview);
    EXPECT_EQ(missing ? std::optional<std::string>(missing->code) : std::nullopt, c.code) << c.name;
    auto parsed = parse_rollout(path, "rollout.jsonl", contracts::SourceLocationId("source:codex-default"), 1,
                                testing::codex_candidate(), parsing::ParsingLimits{});
    EXPECT_EQ(parsed ? std::nullopt : std::optional<std::string>(parsed.error().code), c.parse_code) << c.name;
  }
}

// Each message before the last is passed over for its own reason: injected texts, a developer
// role, an assistant role, and content that is not an array. In the last one the first item has no
// text, and the second gives the title although its type is input_image. Its runs of spaces are
// cut to one.
TEST(CodexPreview, OnlyUserTextsThatAreNotInjectedGiveTheTitle) {
  TempDir dir;
  auto preview = preview_of(
      dir, meta(R"({"id":"A"})") +
               message("user", R"([{"type":"input_text","text":"<environment_context>x"},{"type":"input_text","text":"# AGENTS.md instructions for /w"}])") +
               message("developer", R"([{"type":"input_text","text":"Developer text"}])") +
               message("assistant", R"([{"type":"output_text","text":"Assistant text"}])") +
               message("user", R"("a string content")") +
               message("user", R"([{"type":"input_image","image_url":"x"},{"type":"input_image","text":"  Caption   of the image"}])"));
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->title, "Caption of the image");
}

TEST(CodexPreview, ARolloutWithoutARequestIsReadToTheEnd) {
  TempDir dir;
  auto untitled = preview_of(dir, meta(R"({"id":"A"})") + message("assistant", R"([{"type":"output_text","text":"hi"}])"));
  ASSERT_TRUE(untitled);
  EXPECT_EQ(untitled->title, std::nullopt);
  EXPECT_EQ(untitled->native_session_id, "A");
  // No request comes before the broken line, so reading reaches it and fails, unlike in the first
  // test where the title ends the read.
  auto broken = preview_of(dir, meta(R"({"id":"A"})") + "{broken\n");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, "json_invalid");
  parsing::ParsingLimits small;
  // Sixteen bytes is less than the metadata line alone, so the limit is hit before a title could
  // be found.
  small.max_source_bytes = 16;
  auto large = preview_of(dir, meta(R"({"id":"A"})") + kRequest, small);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().code, "source_size_limit");
}

// The preview holds the bare native id. Scoped with the same product and kind as in the parse, it
// must give the same session id, or a listed session could not be matched to its parsed one.
TEST(CodexPreview, CatalogueAndPassAgreeOnTheSessionId) {
  for (std::string_view name : {"conversation.jsonl", "partial.jsonl"}) {
    auto preview = read_rollout_preview(testing::fixture(name), parsing::ParsingLimits{});
    ASSERT_TRUE(preview) << name;
    ASSERT_TRUE(preview->native_session_id) << name;
    auto parsed = parse_rollout(testing::fixture(name), "rollout.jsonl",
                                contracts::SourceLocationId("source:codex-default"), 1,
                                testing::codex_candidate(), parsing::ParsingLimits{});
    ASSERT_TRUE(parsed) << name;
    EXPECT_EQ(scoped_session_id("codex_cli", "product_native_id", {*preview->native_session_id}),
              parsed->output.session.session_id)
        << name;
  }
}

}  // namespace
}  // namespace vellumry::infrastructure::adapter_runtime::codex
