/*
 * Feeds literal JSON text to the request and filter readers and compares the structs or refusals
 * that come back, then writes a task and a preview to text and compares that exactly. The readers
 * accept two shapes, an object with named keys and an array read by position, and both fill the
 * same structs. Paths such as /o are plain text at this stage; whether the folder exists is
 * decided later, when a batch is started.
 */
#include "batch_export_fixture.hpp"

namespace vellumry::application::testing {
namespace {

TEST(BatchExportJsonTest, RequestReaderTakesObjectsArraysAndVariantObjects) {
  // Unknown keys are passed over at both levels ("extra" in the filter, "ignored" beside it), and
  // a null updated_before reads as not set. An enum value may be a plain word or an object whose
  // single key is the word and whose value is null, as with {"word":null}.
  auto object = batch_export_request_from_json_text(
      R"({"filter":{"source_product_id":"codex","updated_after":5,"updated_before":null,)"
      R"("scope":"question_answer_pairs","format":{"word":null},"display_fields":["user","tool_call"],)"
      R"("extra":[1]},"output_directory":"/tmp/x","conflict_policy":"keep_both","ignored":true})");
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(object->filter.source_product_id, "codex");
  EXPECT_EQ(object->filter.updated_after, 5u);
  EXPECT_EQ(object->filter.updated_before, std::nullopt);
  EXPECT_EQ(object->filter.scope, ExportScope::QuestionAnswerPairs);
  EXPECT_EQ(object->filter.format, BatchExportFormat::Word);
  EXPECT_EQ(object->filter.display_fields,
            (std::vector<ExportField>{ExportField::User, ExportField::ToolCall}));
  EXPECT_EQ(object->output_directory, "/tmp/x");
  EXPECT_EQ(object->conflict_policy, ExportConflictPolicy::KeepBoth);

  // Position alone gives the meaning here: the 7 stands third in the filter, so it becomes
  // updated_before. The filter has five entries instead of six, which is allowed because only the
  // trailing display_fields is left off, and that reads as nullopt.
  auto array = batch_export_request_from_json_text(
      R"([[null,null,7,"personal_only","markdown"],"/o",{"overwrite":null}])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->filter.updated_before, 7u);
  EXPECT_EQ(array->filter.scope, ExportScope::PersonalOnly);
  EXPECT_EQ(array->filter.display_fields, std::nullopt);
  EXPECT_EQ(array->conflict_policy, ExportConflictPolicy::Overwrite);

  // A sixth entry of [] gives a list that is present but empty. It must stay distinct from
  // nullopt, since an empty list selects no fields while nullopt leaves the choice to the scope.
  auto filter = batch_export_filter_from_json_text(
      R"([null,null,null,"full_conversation","word",[]])");
  ASSERT_TRUE(filter) << filter.error();
  EXPECT_EQ(filter->display_fields, std::vector<ExportField>{});
}

TEST(BatchExportJsonTest, RequestReaderRefusesMalformedInput) {
  const std::string filter = R"({"scope":"full_conversation","format":"markdown"})";
  // Each case but the last departs from an acceptable request in one respect, so a wrong
  // acceptance points at one rule. The shared filter carries only scope and format, the two keys
  // an object filter can't omit. For arrays the request needs exactly three entries and the filter
  // five or six: four and seven are both refused.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"missing_policy", R"({"filter":)" + filter + R"(,"output_directory":"/o"})"},
      {"missing_filter", R"({"output_directory":"/o","conflict_policy":"skip"})"},
      {"repeated_key", R"({"filter":)" + filter + R"(,"output_directory":"/o","output_directory":"/p","conflict_policy":"skip"})"},
      {"unknown_policy", R"({"filter":)" + filter + R"(,"output_directory":"/o","conflict_policy":"replace"})"},
      {"variant_object_with_value", R"({"filter":)" + filter + R"(,"output_directory":"/o","conflict_policy":{"skip":1}})"},
      {"missing_scope", R"({"filter":{"format":"word"},"output_directory":"/o","conflict_policy":"skip"})"},
      {"negative_time", R"({"filter":{"scope":"full_conversation","format":"word","updated_after":-1},"output_directory":"/o","conflict_policy":"skip"})"},
      {"fractional_time", R"({"filter":{"scope":"full_conversation","format":"word","updated_before":1.5},"output_directory":"/o","conflict_policy":"skip"})"},
      {"unknown_field_word", R"({"filter":{"scope":"full_conversation","format":"word","display_fields":["tools"]},"output_directory":"/o","conflict_policy":"skip"})"},
      {"array_too_short", R"([)" + filter + R"(,"/o"])"},
      {"array_too_long", R"([)" + filter + R"(,"/o","skip",1])"},
      {"filter_array_too_short", R"([[null,null,null,"full_conversation"],"/o","skip"])"},
      {"filter_array_too_long", R"([[null,null,null,"full_conversation","word",[],1],"/o","skip"])"},
      {"directory_not_text", R"({"filter":)" + filter + R"(,"output_directory":3,"conflict_policy":"skip"})"},
      {"not_json", "{"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(batch_export_request_from_json_text(text));
  }
}

// The expected text is compared as one string, so key order, spacing and the spelling of enum
// words are all fixed by this test. Moving a member in the writer breaks it even if the JSON means
// the same.
TEST(BatchExportJsonTest, TaskAndPreviewWriteEveryFieldInOrder) {
  BatchExportTask task;
  task.task_id = "export-12-3";
  task.status = BatchExportStatus::PartiallySucceeded;
  task.filter.source_product_id = "codex";
  task.filter.display_fields = std::vector<ExportField>{ExportField::Evidence};
  task.output_directory = "/o";
  // Only some members are set. The others show their defaults in the output: skipped and
  // on_demand_sessions as 0, and finished_at as an explicit null, not a missing key.
  task.completed_files = 2;
  task.total_files = 3;
  task.succeeded = 1;
  task.failed = 1;
  task.indexed_sessions = 1;
  task.written_bytes = 40;
  task.started_at = 10;
  task.errors.push_back(export_error("application.batch_export_name_exhausted",
                                     "A unique export file name could not be created")
                            .with_detail("session_id", "s1"));
  EXPECT_EQ(contracts::to_json_text(task),
            R"({"task_id":"export-12-3","status":"partially_succeeded","filter":{"source_product_id":"codex",)"
            R"("updated_after":null,"updated_before":null,"scope":"full_conversation","format":"markdown",)"
            R"("display_fields":["evidence"]},"output_directory":"/o","completed_files":2,"total_files":3,)"
            R"("succeeded":1,"failed":1,"skipped":0,"indexed_sessions":1,"on_demand_sessions":0,)"
            R"("written_bytes":40,"started_at":10,"finished_at":null,"errors":[{"code":)"
            R"("application.batch_export_name_exhausted","component":"application","category":"invalid_input",)"
            R"("severity":"error","message":"A unique export file name could not be created","retryable":false,)"
            R"("details":{"session_id":"s1"},"evidence":null}]})");
  // Aggregate initialisation goes by declaration order, so swapping two members of the struct
  // would change which key gets the 600.
  EXPECT_EQ(contracts::to_json_text(BatchExportPreview{1, 1, 600, 1, 0}),
            R"({"session_count":1,"file_count":1,"estimated_bytes":600,"indexed_sessions":1,"on_demand_sessions":0})");
}

}  // namespace
}  // namespace vellumry::application::testing
