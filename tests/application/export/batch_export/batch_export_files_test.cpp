/*
 * Checks the path an export takes to disk: a title becomes a file name, a taken name gets a
 * number, and the bytes go through a hidden temporary file that is renamed onto the target. The
 * name tests are plain calls with expected strings, while the write tests run in real temporary
 * folders. Failures and name clashes are forced by replacing single members of BatchFileCalls and
 * leaving the others standard. Listing the folder afterwards with folder_names shows whether a
 * temporary file was left behind.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "application/export/batch_export_files.hpp"
#include "batch_export_fixture.hpp"

namespace vellumry::application::testing {
namespace {

using infrastructure::sqlite::testing::TempDir;
using infrastructure::sqlite::testing::write_file;

// The expected names pin how the rules combine. In "../../etc/passwd" each slash becomes a dash
// and only the dots at the front go, which leaves "-..-etc-passwd"; the inner dots stay because
// they no longer form a path component. A title with nothing left falls back to "conversation",
// and the scope's suffix and the extension are added after the title is cleaned.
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
  // Explicit lengths carry NULs into the titles, since a string built from a bare literal stops at
  // the first one. The 8 in only_controls_space_dots counts seven written characters plus the
  // literal's closing NUL. The literal "a\xff" "b" is split because b is a hex digit and would be
  // read as part of the escape.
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
      // Bidirectional controls would show the name reversed or reordered in a file manager.
      {"override_dropped", "\u202E evil \u202C", full, md, "evil.md"},
      {"every_bidi_control_dropped",
       "a\u202Ab\u202Bc\u202Cd\u202De\u202Ef\u2066g\u2067h\u2068i\u2069j\u200Ek\u200Fl\u061Cm", full, md,
       "abcdefghijklm.md"},
      {"reordered_extension", "invoice\u202Excod.exe", full, md, "invoicexcod.exe.md"},
      {"only_bidi_controls", "\u2067\u2069", full, md, "conversation.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(export_file_name(c.title, c.scope, c.format), c.expected);
  }
}

// Two limits apply, 80 characters and then 200 bytes, both to the title before suffix and
// extension. With 79 x and " yz" the 80th character is the space, and it stays in the name.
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
  // Each character takes 3 bytes, so 80 of them are 240 bytes; 66 whole characters make 198, and a
  // 67th would pass 200.
  for (int i = 0; i < 100; ++i) cjk += "\u4e2d";
  const std::string name = export_file_name(cjk, ExportScope::PersonalOnly, BatchExportFormat::Word);
  EXPECT_EQ(name.size(), 198u + std::string("-personal.docx").size());
  const std::string random = BatchFileCalls::standard().random_name_part();
  // The longest name adds up to 251 bytes: a dot, 212 for the name, 8 for " (10000)", 6 for
  // ".part-", 7 digits, a dash and 16 random characters. Raising the title limit by more than 4
  // bytes would break the 255 limit.
  EXPECT_LE(temporary_path_for(name + " (10000)", 4194304, random).filename().string().size(), 255u);
}

TEST(BatchExportFilesTest, TemporaryNameIsHiddenBesideTheTargetWithAFreshRandomPart) {
  // The temporary file lies in the target's own folder, so the final rename stays within one file
  // system.
  EXPECT_EQ(temporary_path_for("/out/x.md", 4242, "0123456789abcdef"),
            fs::path("/out/.x.md.part-4242-0123456789abcdef"));
  const auto calls = BatchFileCalls::standard();
  std::set<std::string> parts;
  // The set drops duplicates, so 16 entries after 16 draws mean that no part was repeated.
  for (int i = 0; i < 16; ++i) {
    const std::string part = calls.random_name_part();
    EXPECT_EQ(part.size(), 16u);
    EXPECT_EQ(part.find_first_not_of("0123456789abcdef"), std::string::npos) << part;
    parts.insert(part);
  }
  EXPECT_EQ(parts.size(), 16u);
}

// Numbering starts at 2 and the plain name is never offered: "noext" does not exist here, yet the
// answer is "noext (2)". Whether the plain name is free has to be settled before this call.
TEST(BatchExportFilesTest, KeepBothTakesTheFirstFreeNumber) {
  TempDir dir;
  write_file(dir.path() / "x.md", "1");
  write_file(dir.path() / "x (2).md", "2");
  EXPECT_EQ(first_free_numbered_name(dir.path() / "x.md"), dir.path() / "x (3).md");
  // A dangling link occupies its name too.
  fs::create_symlink(dir.path() / "missing", dir.path() / "x (3).md");
  // A check that follows links would find nothing behind "x (3).md" and call the name free, so the
  // lookup has to see the link itself.
  EXPECT_EQ(first_free_numbered_name(dir.path() / "x.md"), dir.path() / "x (4).md");
  EXPECT_EQ(first_free_numbered_name(dir.path() / "noext"), dir.path() / "noext (2)");
  // The search ends at 10000. With 2 to 10000 taken it gives up with nullopt, although "y.md"
  // itself was never created.
  for (int n = 2; n <= 10000; ++n) write_file(dir.path() / ("y (" + std::to_string(n) + ").md"), "");
  EXPECT_EQ(first_free_numbered_name(dir.path() / "y.md"), std::nullopt);
}

TEST(BatchExportFilesTest, ANameGivenInTheBatchGoesToTheNextNumberedOne) {
  BatchNames names;
  const fs::path named = "/out/conversation.md";
  // Asking does not reserve: unique only answers, and a name counts as taken once give has
  // recorded it.
  EXPECT_EQ(names.unique(named), named);  // the folder itself plays no part
  names.give(named);
  EXPECT_EQ(names.unique(named), fs::path("/out/conversation (2).md"));
  names.give("/out/conversation (2).md");
  // Leaving out 3 shows that the first gap is filled, rather than counting on from the highest
  // number given.
  names.give("/out/conversation (4).md");
  EXPECT_EQ(names.unique(named), fs::path("/out/conversation (3).md"));
  EXPECT_EQ(names.unique("/out/other.md"), fs::path("/out/other.md"));
  // Names 2 and 4 are given a second time here, which changes nothing; 3 and the rest close the
  // last gaps up to 10000.
  for (int n = 2; n <= 10000; ++n) names.give("/out/conversation (" + std::to_string(n) + ").md");
  EXPECT_EQ(names.unique(named), std::nullopt);
}

// File calls whose temporary names take the given random parts in turn (the last one repeats).
BatchFileCalls calls_naming(std::vector<std::string> parts) {
  BatchFileCalls calls = BatchFileCalls::standard();
  // The counter is shared so that copies of the returned calls continue one sequence, and because
  // a lambda cannot change what it captured by value unless it is mutable.
  auto next = std::make_shared<std::size_t>(0);
  calls.random_name_part = [parts = std::move(parts), next] {
    // With {"a"} the index is 0 on each call, so the same name comes back for ever. The list needs
    // at least one part; with an empty one, at() throws.
    const std::string part = parts.at(std::min(*next, parts.size() - 1));
    ++*next;
    return part;
  };
  return calls;
}

// Builds the name a write from this process will try for a given random part, so a test can occupy
// it beforehand.
fs::path temporary_named(const fs::path& target, std::string_view part) {
  return temporary_path_for(target, static_cast<std::uint64_t>(::getpid()), part);
}

TEST(BatchExportFilesTest, WritesReplaceOnlyWhenAsked) {
  TempDir dir;
  const std::vector<std::uint8_t> content{'n', 'e', 'w'};
  const fs::path target = dir.path() / "x.md";

  ASSERT_EQ(write_through_temporary(target, content, false), CommitResult::Written);
  EXPECT_EQ(read_file(target), "new");

  write_file(target, "old");
  // A target that turns up without leave to replace it is an ordinary result, not an error, so a
  // caller can choose another name.
  EXPECT_EQ(write_through_temporary(target, content, false), CommitResult::TargetAppeared);
  EXPECT_EQ(read_file(target), "old");
  ASSERT_EQ(write_through_temporary(target, content, true), CommitResult::Written);
  EXPECT_EQ(read_file(target), "new");
  // The refused write must have removed its temporary file too, or its hidden name would be listed
  // here.
  EXPECT_EQ(folder_names(dir.path()), (std::set<std::string>{"x.md"}));
}

// While it is written the file is the user's alone; finished, it takes the mode the user's umask
// gives new files, as a file saved by any other program into that folder would.
TEST(BatchExportFilesTest, TheTemporaryIsPrivateAndTheFinishedFileFollowsTheUmask) {
  TempDir dir;
  const std::vector<std::uint8_t> content{'n', 'e', 'w'};
  const fs::path target = dir.path() / "x.md";
  BatchFileCalls calls = BatchFileCalls::standard();
  std::vector<mode_t> modes_while_written;
  // The mode is read from the open descriptor at the moment of writing, before the finished file
  // gets its final mode.
  calls.write = [&](int fd, const void* data, std::size_t size) {
    struct stat status;
    if (::fstat(fd, &status) == 0) modes_while_written.push_back(status.st_mode & 07777);
    return ::write(fd, data, size);
  };

  // The umask belongs to the whole process. It is put back before the first ASSERT, which could
  // leave the test early and pass 027 on to later tests.
  const mode_t previous = ::umask(027);
  const auto result = write_through_temporary(target, content, false, calls);
  ::umask(previous);

  ASSERT_EQ(result, CommitResult::Written);
  EXPECT_EQ(modes_while_written, (std::vector<mode_t>{0600}));
  struct stat status;
  ASSERT_EQ(::stat(target.c_str(), &status), 0);
  // New files start from 0666, and 0666 without the bits of 027 is 0640. The mask 07777 strips the
  // file type from st_mode.
  EXPECT_EQ(status.st_mode & 07777, 0640u);
}

// Whatever already has a temporary file's name (a link out of the folder, a hard link to a file
// elsewhere, a folder) is never opened, truncated or removed: the write takes a fresh name.
TEST(BatchExportFilesTest, TheTemporaryFileIsAlwaysANewFile) {
  TempDir dir;
  const fs::path outside = dir.path() / "outside.txt";
  write_file(outside, "keep");
  fs::create_directory(dir.path() / "out");
  const fs::path target = dir.path() / "out" / "x.md";
  fs::create_symlink(outside, temporary_named(target, "a"));
  fs::create_hard_link(outside, temporary_named(target, "b"));
  fs::create_directory(temporary_named(target, "c"));

  // The parts a, b and c meet the link, the hard link and the folder, so the fourth attempt, d, is
  // the first that can create its file.
  const auto calls = calls_naming({"a", "b", "c", "d"});
  ASSERT_EQ(write_through_temporary(target, std::vector<std::uint8_t>{'x'}, false, calls), CommitResult::Written);
  EXPECT_EQ(read_file(target), "x");
  EXPECT_EQ(read_file(outside), "keep");
  // The count is still 2, outside.txt and the name ending in -b, so the planted hard link was
  // neither removed nor replaced.
  EXPECT_EQ(fs::hard_link_count(outside), 2u);
  const std::set<std::string> planted{".x.md.part-" + std::to_string(::getpid()) + "-a",
                                      ".x.md.part-" + std::to_string(::getpid()) + "-b",
                                      ".x.md.part-" + std::to_string(::getpid()) + "-c"};
  std::set<std::string> expected = planted;
  expected.insert("x.md");
  EXPECT_EQ(folder_names(dir.path() / "out"), expected);

  // Every name taken: the write fails and leaves what it found.
  fs::create_symlink(outside, temporary_named(dir.path() / "out" / "y.md", "a"));
  // The part "a" repeats on each attempt, so this also shows that the retries come to an end.
  auto refused = write_through_temporary(dir.path() / "out" / "y.md", std::vector<std::uint8_t>{'y'}, false,
                                    calls_naming({"a"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "application.batch_export_write_failed");
  // The raw string needs the delimiter j because the text itself holds a bracket followed by a
  // quote, which would end a plain one.
  EXPECT_EQ(refused.error().details.dump(), R"j({"io_reason":"File exists (os error 17)"})j");
  EXPECT_TRUE(fs::is_symlink(temporary_named(dir.path() / "out" / "y.md", "a")));
  EXPECT_EQ(read_file(outside), "keep");
}

TEST(BatchExportFilesTest, EveryFailureRemovesTheTemporaryFile) {
  struct Case {
    std::string name;
    BatchFileCalls calls;
    bool folder_at_target;
    std::string code;
    std::string reason;
  };
  BatchFileCalls disk_full = BatchFileCalls::standard();
  disk_full.write = [](int, const void*, std::size_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  };
  // The first write takes one byte; the next fails.
  BatchFileCalls partly_written = BatchFileCalls::standard();
  // The cases copy their BatchFileCalls, so the count of writes is shared among the copies.
  auto writes = std::make_shared<int>(0);
  partly_written.write = [writes](int fd, const void* data, std::size_t) -> ssize_t {
    // A short write of one byte out of three makes the writer come back for the rest, and that
    // second call fails with part of the content already on disk.
    if ((*writes)++ == 0) return ::write(fd, data, 1);
    errno = EIO;
    return -1;
  };
  BatchFileCalls close_fails = BatchFileCalls::standard();
  close_fails.close = [](int fd) {
    ::close(fd);
    // The descriptor is really closed first so that it does not leak; errno is set afterwards
    // because the real close may change it.
    errno = EIO;
    return -1;
  };
  const std::vector<Case> cases{
      {"write_fails", disk_full, false, "application.batch_export_write_failed",
       "No space left on device (os error 28)"},
      {"second_write_fails", partly_written, false, "application.batch_export_write_failed",
       "Input/output error (os error 5)"},
      {"close_fails", close_fails, false, "application.batch_export_write_failed",
       "Input/output error (os error 5)"},
      // A folder at the target cannot be replaced by a file: the rename fails.
      {"rename_fails", BatchFileCalls::standard(), true, "application.batch_export_commit_failed",
       "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path target = dir.path() / "x.md";
    if (c.folder_at_target) fs::create_directory(target);
    // Replacing is allowed in each case, so a folder at the target is tested as a failing rename
    // and not as a name already in use.
    auto failed = write_through_temporary(target, std::vector<std::uint8_t>{'a', 'b', 'c'}, true, c.calls);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, c.code);
    EXPECT_EQ(failed.error().category, contracts::ErrorCategory::Io);
    EXPECT_TRUE(failed.error().retryable);
    EXPECT_EQ(failed.error().message, "The batch export file could not be written");
    EXPECT_EQ(failed.error().details.dump(), R"({"io_reason":")" + c.reason + R"("})");
    // Only the folder made for rename_fails may remain; in the other cases the directory must be
    // empty.
    EXPECT_EQ(folder_names(dir.path()), c.folder_at_target ? std::set<std::string>{"x.md"} : std::set<std::string>{});
  }
}

TEST(BatchExportFilesTest, OverwritingALinkReplacesTheLinkNotItsFile) {
  TempDir dir;
  const fs::path outside = dir.path() / "outside.txt";
  write_file(outside, "keep");
  const fs::path target = dir.path() / "x.md";
  fs::create_symlink(outside, target);
  // The rename acts on the name x.md itself. Opening the target and writing to it would follow the
  // link and change outside.txt.
  ASSERT_EQ(write_through_temporary(target, std::vector<std::uint8_t>{'x'}, true), CommitResult::Written);
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(read_file(target), "x");
  EXPECT_EQ(read_file(outside), "keep");
}

}  // namespace
}  // namespace vellumry::application::testing
