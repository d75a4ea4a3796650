#include <nlohmann/json.hpp>

#include "batch_export_fixture.hpp"

namespace vellumry::application::testing {
namespace {

using contracts::MessageRole;

// The real exporters over the store: indexed sessions become files, a session whose source is
// gone fails with its id while the others are written.
TEST_F(BatchExportTest, TheStandardExportersWriteMarkdownAndWordFiles) {
  add_session(make_session("s-indexed", "Plan: v2", "codex", 1, 300),
              {segment("m1", 1, MessageRole::User, "What next?"),
               segment("m2", 2, MessageRole::Assistant, "Ship it.")});
  add_session(make_session("s-gone", "Gone", "codex", 1, 200));  // no segments, no source file

  auto manager = BatchExportManager::create();
  auto started = start(*manager, request());
  ASSERT_TRUE(started) << started.error().code;
  auto task = wait_final(*manager, started->task_id);
  EXPECT_EQ(task.status, BatchExportStatus::PartiallySucceeded);
  EXPECT_EQ(task.succeeded, 1u);
  EXPECT_EQ(task.indexed_sessions, 1u);
  ASSERT_EQ(task.failed, 1u);
  ASSERT_EQ(task.errors.size(), 1u);
  EXPECT_EQ(task.errors[0].details.get().value("session_id", ""), "s-gone");
  const std::string markdown = read_file(output / "Plan- v2.md");
  EXPECT_EQ(markdown.rfind("# Plan: v2\n", 0), 0u) << markdown;
  EXPECT_NE(markdown.find("Ship it."), std::string::npos);
  EXPECT_EQ(task.written_bytes, markdown.size());

  auto word = start(*manager, request(ExportConflictPolicy::Skip, BatchExportFormat::Word));
  ASSERT_TRUE(word) << word.error().code;
  wait_final(*manager, word->task_id);
  EXPECT_EQ(read_file(output / "Plan- v2.docx").substr(0, 2), "PK");
  EXPECT_TRUE(manager->wait_for_idle_for(std::chrono::seconds(5)));
}

// What a hostile transcript carries reaches neither the batch file's name nor its text raw: the
// bidirectional controls of the title leave the name, the controls of the body become U+FFFD.
TEST_F(BatchExportTest, ControlsReachNeitherTheNameNorTheTextOfABatchFile) {
  add_session(make_session("s-hostile", "\u202Eevil\u202C notes", "codex", 1, 300),
              {segment("m1", 1, MessageRole::User, std::string("nul ") + '\0' + " and \x1b[31mred\a")});
  auto manager = BatchExportManager::create();
  auto started = start(*manager, request());
  ASSERT_TRUE(started) << started.error().code;
  EXPECT_EQ(wait_final(*manager, started->task_id).succeeded, 1u);
  const std::string markdown = read_file(output / "evil notes.md");
  EXPECT_NE(markdown.find("nul \uFFFD and \uFFFD[31mred\uFFFD"), std::string::npos) << markdown;
  EXPECT_TRUE(manager->wait_for_idle_for(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace vellumry::application::testing
