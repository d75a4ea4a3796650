/*
 * Checks the JSON form of a processing run and its parts: the exact text written, which texts are
 * read back or refused, how deep a text may nest, and that a clone is independent. Most tests take
 * `minimal_run` or `full_run`, write it with `to_json_text`, change one spot with `replaced` and
 * give the result to `read_processing_run`, which answers a run or an error text. A refused text
 * is thus one small step away from an accepted one.
 */
#include "domain/contracts/processing.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

namespace vellumry::domain::contracts {
namespace {

// The top of the counter range, 18446744073709551615. A counter that passed through a double or a
// signed integer on its way would not come back as this number.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Sets the id and nothing else, so that whatever a new run holds by default shows in the written
// text. `read_cases` searches that text for exact pieces such as `"status":"queued"`, so a changed
// default breaks those cases too.
ProcessingRun minimal_run() {
  ProcessingRun run;
  run.processing_run_id = ProcessingRunId("boundary-1-2-3");
  return run;
}

// Fills the optional fields and lists that `minimal_run` leaves empty, mixing present, empty and
// extreme values. It builds the same run at each call, which `CloneSharesNothing` relies on when
// it compares against a fresh one.
ProcessingRun full_run() {
  ProcessingRun run = minimal_run();
  run.kind = ProcessingRunKind::ExtractUserUtterances;
  run.status = ProcessingRunStatus::PartiallySucceeded;
  // The total of 0 is present, not absent, and must not turn into null. It is also below the 7
  // completed units: reading does not compare the two.
  run.progress = ProcessingProgress{7, 0, "indexing"};
  run.counts = ProcessingCounts{1, 2, 3, 4, 5, kMax};
  run.started_at = 0;
  run.finished_at = kMax;
  run.component_versions = {{"codex_cli", "1.0.0"}, {"claude_code_jsonl", "1.0.0"}};
  run.inputs = {{"source_location", "source:codex-default"}};
  run.outputs = {{"session", "session:x"}};
  // One transfer leaves its last member empty and the other has no categories, so both forms go
  // through the round trip.
  run.external_data_transfers = {{"provider", {"a", "b"}, 9, std::nullopt}, {"p2", {}, 0, 12}};
  StructuredError error("codex.invalid_detection", "codex_cli", ErrorCategory::CorruptData,
                        "Bad \"input\"", false);
  error.with_detail("relative_path", "a/b.jsonl");
  // The locator holds another locator inside it, so writing, reading and cloning must each follow
  // the nesting instead of stopping at the outer one.
  error.evidence = EvidenceRef{SessionObservationId("observation:o"), SourceArtifactId("artifact:a"),
                               "sha256:h",
                               EvidenceLocator{locator::ArchiveMember(
                                   "m", std::make_unique<EvidenceLocator>(
                                            EvidenceLocator{locator::ByteRange{0, kMax}}))}};
  run.errors = {error, StructuredError("x.y", "x", ErrorCategory::Io, "", true)};
  return run;
}

// Compares whole text, so key order counts as well as values: an absent optional is written as
// null and an empty list as [], and neither key is left out.
TEST(ProcessingRunTest, WritesMinimalRunWithEveryKey) {
  EXPECT_EQ(to_json_text(minimal_run()),
            R"({"processing_run_id":"boundary-1-2-3","schema_version":{"major":1,"minor":0},)"
            R"("kind":"scan_source","status":"queued","progress":{"completed_units":0,)"
            R"("total_units":null,"phase":null},"counts":{"succeeded":0,"failed":0,"skipped":0,)"
            R"("duplicates":0,"unknown":0,"missing_attachments":0},"started_at":null,)"
            R"("finished_at":null,"component_versions":[],"inputs":[],"outputs":[],)"
            R"("external_data_transfers":[],"errors":[]})");
  EXPECT_EQ(to_json_text(std::vector<ProcessingRun>{}), "[]");
  EXPECT_EQ(to_json_text(std::optional<ProcessingRun>{}), "null");
}

// Compares the value and then the text again. The second check would show a difference in a field
// that the equality operator passed over.
TEST(ProcessingRunTest, WrittenRunsReadBackEqual) {
  for (const ProcessingRun& run : {minimal_run(), full_run()}) {
    const std::string text = to_json_text(run);
    const auto read = read_processing_run(text);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, run);
    EXPECT_EQ(to_json_text(*read), text);
  }
  // These two are checked by name because they are the easiest to lose: a zero that becomes null,
  // and a counter at its maximum that gets rounded.
  const auto read = read_processing_run(to_json_text(full_run()));
  EXPECT_EQ(read->progress.total_units, std::optional<std::uint64_t>(0));
  EXPECT_EQ(read->counts.missing_attachments, kMax);
}

// A record may also be an array of its values in the order in which its keys are written. The run
// needs thirteen of them, and the records inside it may use the same form. Writing gives the
// object form whichever form was read.
TEST(ProcessingRunTest, ArrayFormReadsLikeObjectFormAndWritesAsObject) {
  const std::string array_text =
      R"(["r",[1,0],"boundary_probe","running",[3,null,null],[1,2,3,4,5,6],5,null,)"
      R"([["c","1"]],[["t","i"]],[],[["p",["x"],1,null]],[]])";
  const auto read = read_processing_run(array_text);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->kind, ProcessingRunKind::BoundaryProbe);
  EXPECT_EQ(read->status, ProcessingRunStatus::Running);
  EXPECT_EQ(read->counts, (ProcessingCounts{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(read->started_at, std::optional<TimestampMillis>(5));
  EXPECT_EQ(read->external_data_transfers.at(0).data_categories, std::vector<std::string>{"x"});
  EXPECT_EQ(to_json_text(*read).front(), '{');
  EXPECT_EQ(read_processing_run(to_json_text(*read)), read);
}

// Replaces the first occurrence of `from` in `text`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  // A piece that is not found fails the test. Otherwise the case would go on with unchanged text
  // and prove nothing. This is EXPECT because ASSERT can only be used in a function that returns
  // void.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// `ok` says only whether reading must succeed; the wording of an error is not compared here.
struct ReadCase {
  std::string name;
  std::string text;
  bool ok;
};

// The rules these cases fix: optional times may be left out but lists and counters may not;
// unknown keys are skipped, while a known key given twice is refused even with equal values; an
// enum may be its name or an object with that name as sole key and null as value; a schema version
// other than 1.0 is still read.
std::vector<ReadCase> read_cases() {
  const std::string base = to_json_text(minimal_run());
  // The minimal run has no evidence, so the case with a wrong locator tag needs the full one.
  const std::string with_error = to_json_text(full_run());
  // Counters take plain digits only: 18446744073709551615 is read, one more is refused, and so are
  // -1, 1.5, 01 and 1e3, although the last is a whole number. Array forms need their exact length,
  // so a run of 12 or 14 values fails. A transfer without its byte count is therefore read as an
  // object but refused as an array of three.
  return {
      {"whitespace_around", " \n\t" + base + "\r\n ", true},
      {"text_after_value", base + " x", false},
      {"second_value", base + base, false},
      {"no_times", replaced(replaced(base, R"("started_at":null,)", ""), R"("finished_at":null,)", ""),
       true},
      {"missing_errors", replaced(base, R"(,"errors":[])", ""), false},
      {"missing_transfers", replaced(base, R"("external_data_transfers":[],)", ""), false},
      {"missing_counts_key", replaced(base, R"("skipped":0,)", ""), false},
      {"null_errors", replaced(base, R"("errors":[])", R"("errors":null)"), false},
      {"null_required_id", replaced(base, R"("boundary-1-2-3")", "null"), false},
      {"unknown_keys_everywhere",
       replaced(replaced(base, R"("counts":{)", R"("counts":{"extra":[{"x":null}],)"), "{",
                R"({"zzz":{"a":[1,2,{"b":"c"}]},)"),
       true},
      {"repeated_key_equal_values", replaced(base, R"("inputs":[],)", R"("inputs":[],"inputs":[],)"),
       false},
      {"repeated_null_time", replaced(base, R"("started_at":null,)", R"("started_at":null,"started_at":null,)"),
       false},
      {"repeated_in_progress",
       replaced(base, R"("phase":null)", R"("phase":null,"phase":null)"), false},
      {"capital_status", replaced(base, R"("queued")", R"("Queued")"), false},
      {"unknown_status", replaced(base, R"("queued")", R"("waiting")"), false},
      {"status_object_form", replaced(base, R"("queued")", R"({"running":null})"), true},
      {"kind_object_form", replaced(base, R"("scan_source")", R"( { "compile_context" : null } )"),
       true},
      {"status_object_two_keys", replaced(base, R"("queued")", R"({"running":null,"queued":null})"),
       false},
      {"status_object_value", replaced(base, R"("queued")", R"({"running":1})"), false},
      {"status_number", replaced(base, R"("queued")", "1"), false},
      {"other_schema_version", replaced(base, R"({"major":1,"minor":0})", R"({"major":7,"minor":3})"),
       true},
      {"counter_max", replaced(base, R"("skipped":0)", R"("skipped":18446744073709551615)"), true},
      {"counter_overflow", replaced(base, R"("skipped":0)", R"("skipped":18446744073709551616)"),
       false},
      {"counter_negative", replaced(base, R"("skipped":0)", R"("skipped":-1)"), false},
      {"counter_fraction", replaced(base, R"("skipped":0)", R"("skipped":1.5)"), false},
      {"counter_exponent", replaced(base, R"("skipped":0)", R"("skipped":1e3)"), false},
      {"counter_leading_zero", replaced(base, R"("skipped":0)", R"("skipped":01)"), false},
      {"progress_array", replaced(base, R"({"completed_units":0,"total_units":null,"phase":null})",
                                  R"([0,0,"p"])"),
       true},
      {"progress_array_of_two", replaced(base, R"({"completed_units":0,"total_units":null,"phase":null})",
                                         "[0,0]"),
       false},
      {"counts_array_of_five", replaced(base, R"({"succeeded":0,"failed":0,"skipped":0,"duplicates":0,"unknown":0,"missing_attachments":0})",
                                        "[1,2,3,4,5]"),
       false},
      {"transfer_array_of_three", replaced(base, R"("external_data_transfers":[])",
                                           R"("external_data_transfers":[["p",[],1]])"),
       false},
      {"transfer_without_byte_count", replaced(base, R"("external_data_transfers":[])",
                                               R"("external_data_transfers":[{"provider":"p","data_categories":[],"item_count":1}])"),
       true},
      {"error_with_bad_locator_tag", replaced(with_error, R"("type":"archive_member")", R"("type":"Archive_member")"),
       false},
      {"unknown_value_malformed", replaced(base, "{", R"({"zzz":[1,,2],)"), false},
      {"not_json", "{", false},
      {"string_run", R"("run")", false},
      {"array_of_twelve",
       R"(["r",[1,0],"scan_source","queued",[0,null,null],[0,0,0,0,0,0],null,null,[],[],[],[]])", false},
      {"array_of_fourteen",
       R"(["r",[1,0],"scan_source","queued",[0,null,null],[0,0,0,0,0,0],null,null,[],[],[],[],[],1])",
       false},
  };
}

TEST(ProcessingRunReadTest, AppliesTheReadingRules) {
  for (const auto& c : read_cases()) {
    const auto result = read_processing_run(c.text);
    // EXPECT lets the remaining cases run after a failure, and the case name and text tell which
    // one it was.
    EXPECT_EQ(result.has_value(), c.ok) << c.name << ": " << c.text
                                        << (result ? "" : "\n  " + result.error());
  }
}

// Reading and writing again is not lossless for text with keys this code does not know: they are
// accepted, then gone.
TEST(ProcessingRunReadTest, UnknownKeysAreDroppedOnRewrite) {
  const std::string base = to_json_text(minimal_run());
  const auto read = read_processing_run(replaced(base, "{", R"({"future":{"x":1},)"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(to_json_text(*read), base);
}

// A run whose data reaches `levels` nesting levels, the run's own object being level 1: the run
// (1), its errors list (2), the error (3) and its details (4), then arrays.
std::string run_nested(int levels) {
  ProcessingRun run = minimal_run();
  run.errors.push_back(StructuredError("a", "b", ErrorCategory::Internal, "m", false));
  // Four levels are taken by the run itself, so 127 levels mean 123 arrays, the innermost one
  // empty. `levels` must be at least 5: with 4 the key would have no value, and with less the
  // negative count would turn into a huge string length.
  const int arrays = levels - 4;
  const std::string nest = std::string(arrays, '[') + std::string(arrays, ']');
  return replaced(to_json_text(run), R"("details":{})", R"("details":{"k":)" + nest + "}");
}

// Tests both sides of the limit. Looking for "nesting" in the error makes sure that 128 levels are
// refused for their depth and not for some other flaw in the text.
TEST(ProcessingRunReadTest, ReadsAtMost127Levels) {
  const auto at_limit = read_processing_run(run_nested(127));
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error();
  EXPECT_EQ(to_json_text(*at_limit), run_nested(127));
  const auto too_deep = read_processing_run(run_nested(128));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_NE(too_deep.error().find("nesting"), std::string::npos) << too_deep.error();
}

// The depth limit does not apply to a value that is thrown away, so 100000 levels under an unknown
// key must be read. Skipping with one call per level could exhaust the stack at this depth.
TEST(ProcessingRunReadTest, SkipsDeepUnknownValuesWithoutRecursion) {
  constexpr int kDepth = 100000;
  const std::string base = to_json_text(minimal_run());
  const std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
  EXPECT_TRUE(read_processing_run(replaced(base, "{", R"({"unknown":)" + deep + ",")).has_value());
  // Objects are tried as well as arrays, and under an unknown key of an inner record, as skipping
  // has to work for both kinds and at both places.
  std::string deep_objects;
  for (int i = 0; i < kDepth; ++i) deep_objects += R"({"a":)";
  deep_objects += "1" + std::string(kDepth, '}');
  EXPECT_TRUE(read_processing_run(replaced(base, R"("counts":{)", R"("counts":{"x":)" + deep_objects + ","))
                  .has_value());
  // Unclosed, and deep inside a value whose depth counts: both fail cleanly.
  EXPECT_FALSE(read_processing_run(replaced(base, "{", R"({"unknown":)" + std::string(kDepth, '[') + ","))
                   .has_value());
  // The very text accepted above under an unknown key is refused inside `details`, whose contents
  // are kept and so count towards the limit.
  EXPECT_FALSE(read_processing_run(replaced(
                   base, R"("errors":[])",
                   R"("errors":[{"code":"c","component":"p","category":"io","severity":"error","message":"m","retryable":false,"details":{"k":)" +
                       deep + "}}]"))
                   .has_value());
}

// Changes the copy at several depths: a detail, the nested locator, a whole list and a list within
// a list element. The original is then compared with a newly built run, since comparing it with
// the copy could not show which of them changed.
TEST(ProcessingRunTest, CloneSharesNothing) {
  const ProcessingRun original = full_run();
  ProcessingRun copy = original.clone();
  EXPECT_EQ(copy, original);
  copy.errors[0].details.set("relative_path", "changed");
  std::get<locator::ByteRange>(
      std::get<locator::ArchiveMember>(copy.errors[0].evidence->locator.value).nested->value)
      .offset = 1;
  copy.inputs.clear();
  copy.external_data_transfers[0].data_categories.push_back("z");
  EXPECT_EQ(original, full_run());
  // Shows that the edits did reach the copy; without it, the check above could pass because
  // nothing was changed.
  EXPECT_NE(copy, original);
}

// A run being cancelled still counts as active; it stops being so once it is cancelled.
TEST(ProcessingRunTest, ActiveStatuses) {
  EXPECT_TRUE(is_active(ProcessingRunStatus::Queued));
  EXPECT_TRUE(is_active(ProcessingRunStatus::Running));
  EXPECT_TRUE(is_active(ProcessingRunStatus::Cancelling));
  for (auto status : {ProcessingRunStatus::Succeeded, ProcessingRunStatus::PartiallySucceeded,
                      ProcessingRunStatus::Failed, ProcessingRunStatus::Cancelled}) {
    EXPECT_FALSE(is_active(status));
  }
}

// Each part can be read without a run around it. Object keys are matched by name, so `version` may
// come before `component`, while array values are matched by position. A failed read compares
// unequal to the expected value, so it fails the test without being dereferenced.
TEST(ProcessingCompanionReadTest, EachRecordHasItsOwnReader) {
  EXPECT_EQ(read_processing_progress("[1,null,null]"), (ProcessingProgress{1, std::nullopt, std::nullopt}));
  EXPECT_EQ(read_processing_counts("[1,2,3,4,5,6]"), (ProcessingCounts{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(read_component_version(R"({"version":"1","component":"c"})"), (ComponentVersion{"c", "1"}));
  EXPECT_EQ(read_processing_reference(R"(["t","i"])"), (ProcessingReference{"t", "i"}));
  EXPECT_EQ(read_external_data_transfer(R"(["p",["a"],2,3])"),
            (ExternalDataTransfer{"p", {"a"}, 2, 3}));
  EXPECT_FALSE(read_component_version(R"({"component":"c"})").has_value());
  EXPECT_FALSE(read_processing_reference(R"(["t"])").has_value());
}

}  // namespace
}  // namespace vellumry::domain::contracts
