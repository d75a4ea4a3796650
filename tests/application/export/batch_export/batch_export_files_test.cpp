#include <sys/stat.h>
#include <unistd.h>

#include "application/export/batch_export_files.hpp"
#include "batch_export_fixture.hpp"

namespace vellumry::application::testing {
namespace {

using infrastructure::sqlite::testing::TempDir;
using infrastructure::sqlite::testing::write_file;

TEST(ExportFileNameTest, TitlesBecomeOneSafeNameInsideTheFolder) {
  struct Case {
    std::string name;
    std::optional<std::string> title;
    ExportScope scope;
    BatchExportFormat format;
    std::string expected;
  };
  const auto md = BatchExportFormat::Markdown;
  const auto full = ExportScope::FullConversation;
  const std::vector<Case> cases{
      {"no_title", std::nullopt, full, md, "conversation.md"},
      {"no_title_qa_word", std::nullopt, ExportScope::QuestionAnswerPairs, BatchExportFormat::Word,
       "conversation-qa.docx"},
      {"personal_suffix", "Notes", ExportScope::PersonalOnly, md, "Notes-personal.md"},
      {"empty", "", full, md, "conversation.md"},
      {"only_controls_space_dots", std::string("\t\x01 . .\x7f", 8), full, md, "conversation.md"},
      {"reserved_characters", "a/b: c?", full, md, "a-b- c-.md"},
      {"all_nine_reserved", "\\/:*?\"<>|", full, md, "---------.md"},
      {"trailing_dots_and_spaces", "Report. . ", full, md, "Report.md"},
      {"line_breaks_are_dropped", "line one\nline two", full, md, "line oneline two.md"},
      {"no_break_space_collapses", "a\u00a0\u3000 b", full, md, "a b.md"},
      {"white_space_runs", "  a   b  ", full, md, "a b.md"},
      {"dot_dot", "..", full, md, "conversation.md"},
      {"leading_dots_would_hide_the_file", "..hidden", full, md, "hidden.md"},
      {"traversal_stays_one_component", "../../etc/passwd", full, md, "-..-etc-passwd.md"},
      {"nul_dropped", std::string("a\0b", 3), full, md, "ab.md"},
      {"c1_control_dropped", "a\u0085b", full, md, "ab.md"},
      {"invalid_utf8_replaced", "a\xff" "b", full, md, "a\ufffd" "b.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(export_file_name(c.title, c.scope, c.format), c.expected);
  }
}

TEST(ExportFileNameTest, LongTitlesAreCutByCharactersAndStayWithinTheNameLimit) {
  EXPECT_EQ(export_file_name(std::string(100, 'x'), ExportScope::FullConversation, BatchExportFormat::Markdown),
            std::string(80, 'x') + ".md");
  // The cut is not trimmed again.
  EXPECT_EQ(export_file_name(std::string(79, 'x') + " yz", ExportScope::FullConversation,
                             BatchExportFormat::Markdown),
            std::string(79, 'x') + " .md");
  // 80 CJK characters are 240 bytes: the name is cut at 200 bytes on a character boundary, so
  // the temporary file's longer name still fits in 255 bytes.
  std::string cjk;
  for (int i = 0; i < 100; ++i) cjk += "\u4e2d";
  const std::string name = export_file_name(cjk, ExportScope::PersonalOnly, BatchExportFormat::Word);
  EXPECT_EQ(name.size(), 198u + std::string("-personal.docx").size());
  EXPECT_LE(temporary_path_for(name + " (10000)", 4194304).filename().string().size(), 255u);
}

TEST(BatchExportFilesTest, TemporaryNameIsHiddenBesideTheTarget) {
  EXPECT_EQ(temporary_path_for("/out/x.md", 4242), fs::path("/out/.x.md.part-4242"));
}

TEST(BatchExportFilesTest, KeepBothTakesTheFirstFreeNumber) {
  TempDir dir;
  write_file(dir.path() / "x.md", "1");
  write_file(dir.path() / "x (2).md", "2");
  EXPECT_EQ(first_free_numbered_name(dir.path() / "x.md"), dir.path() / "x (3).md");
  // A dangling link occupies its name too.
  fs::create_symlink(dir.path() / "missing", dir.path() / "x (3).md");
  EXPECT_EQ(first_free_numbered_name(dir.path() / "x.md"), dir.path() / "x (4).md");
  EXPECT_EQ(first_free_numbered_name(dir.path() / "noext"), dir.path() / "noext (2)");
  for (int n = 2; n <= 10000; ++n) write_file(dir.path() / ("y (" + std::to_string(n) + ").md"), "");
  EXPECT_EQ(first_free_numbered_name(dir.path() / "y.md"), std::nullopt);
}

TEST(BatchExportFilesTest, WritesReplaceOnlyWhenAskedAndFailuresLeaveNoTemporaryFile) {
  TempDir dir;
  const std::vector<std::uint8_t> content{'n', 'e', 'w'};
  const fs::path target = dir.path() / "x.md";

  ASSERT_EQ(write_through_temporary(target, content, false), CommitResult::Written);
  EXPECT_EQ(read_file(target), "new");

  write_file(target, "old");
  EXPECT_EQ(write_through_temporary(target, content, false), CommitResult::TargetAppeared);
  EXPECT_EQ(read_file(target), "old");
  ASSERT_EQ(write_through_temporary(target, content, true), CommitResult::Written);
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(folder_names(dir.path()), (std::set<std::string>{"x.md"}));

  // A folder where the temporary file goes: the write fails.
  const fs::path blocked = dir.path() / "w.md";
  fs::create_directory(temporary_path_for(blocked, static_cast<std::uint64_t>(::getpid())));
  auto write_failed = write_through_temporary(blocked, content, false);
  ASSERT_FALSE(write_failed);
  EXPECT_EQ(write_failed.error().code, "application.batch_export_write_failed");
  EXPECT_EQ(write_failed.error().category, contracts::ErrorCategory::Io);
  EXPECT_TRUE(write_failed.error().retryable);
  EXPECT_EQ(write_failed.error().details.dump(), R"j({"io_reason":"Is a directory (os error 21)"})j");

  // A folder at the target cannot be replaced by a file: the rename fails, the temporary goes.
  const fs::path folder_target = dir.path() / "d.md";
  fs::create_directory(folder_target);
  auto commit_failed = write_through_temporary(folder_target, content, true);
  ASSERT_FALSE(commit_failed);
  EXPECT_EQ(commit_failed.error().code, "application.batch_export_commit_failed");
  EXPECT_EQ(commit_failed.error().message, "The batch export file could not be written");
  EXPECT_FALSE(path_entry_exists(temporary_path_for(folder_target, static_cast<std::uint64_t>(::getpid()))));
}

TEST(BatchExportFilesTest, ALinkAtTheTemporaryNameIsNotFollowed) {
  TempDir dir;
  const fs::path outside = dir.path() / "outside.txt";
  write_file(outside, "keep");
  fs::create_directory(dir.path() / "out");
  const fs::path target = dir.path() / "out" / "x.md";
  fs::create_symlink(outside, temporary_path_for(target, static_cast<std::uint64_t>(::getpid())));
  auto written = write_through_temporary(target, std::vector<std::uint8_t>{'x'}, false);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, "application.batch_export_write_failed");
  EXPECT_EQ(read_file(outside), "keep");
}

TEST(BatchExportFilesTest, OverwritingALinkReplacesTheLinkNotItsFile) {
  TempDir dir;
  const fs::path outside = dir.path() / "outside.txt";
  write_file(outside, "keep");
  const fs::path target = dir.path() / "x.md";
  fs::create_symlink(outside, target);
  ASSERT_EQ(write_through_temporary(target, std::vector<std::uint8_t>{'x'}, true), CommitResult::Written);
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(read_file(target), "x");
  EXPECT_EQ(read_file(outside), "keep");
}

}  // namespace
}  // namespace vellumry::application::testing
