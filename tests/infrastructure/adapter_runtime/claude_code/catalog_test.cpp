/*
 * Checks the listing of transcripts below a root folder and the short preview taken from each. All
 * tests but the modification time one build a small tree in a temporary directory of their own, so
 * they share no files. Discovery finds the paths, the preview fills in id, title, folder and start
 * time, and trouble with one file is stored in its entry instead of failing the whole list. One
 * test runs the listing and the full pass over the same tree, since both have to give a file the
 * same session id.
 */
#include "infrastructure/adapter_runtime/claude_code/catalog.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "infrastructure/adapter_runtime/claude_code/test_support.hpp"
#include "infrastructure/adapter_runtime/claude_code/transcript.hpp"
#include "infrastructure/adapter_runtime/identity.hpp"

namespace vellumry::infrastructure::adapter_runtime::claude_code {
namespace {

namespace contracts = domain::contracts;
using testing::claude_candidate;
using testing::fixture;
using testing::kLocation;
using testing::TempDir;

// The list mixes fixtures the pass accepts with ones it refuses. Adding a name here also means
// adjusting the output count of 7 in the test that compares catalogue and pass.
const char* const kFixtures[] = {"conversation.jsonl", "titles.jsonl",      "long_title.jsonl",
                                 "unknown_content.jsonl", "no_session_id.jsonl",
                                 "conflicting_ids.jsonl", "mixed_id_keys.jsonl",
                                 "only_unknown.jsonl",    "invalid_json.jsonl", "repeated_uuid.jsonl",
                                 "origin_rules.jsonl"};

TEST(ClaudeCodeCatalog, ListsOnlyProjectTranscriptsWithTheirPreview) {
  TempDir dir;
  dir.copy_fixture("conversation.jsonl", "shop/conversation.jsonl");
  dir.write("demo/abc.jsonl", R"({"type":"user","message":{"content":"no id here"}})" "\n");
  // None of the entries from here to the two symlinks may be listed: one file lies too high, one
  // too deep, and the others have an upper-case ending, no name before the ending, or another
  // ending.
  dir.write("top.jsonl", "{}\n");
  dir.write("demo/deep/nested.jsonl", "{}\n");
  dir.write("demo/upper.JSONL", "{}\n");
  dir.write("demo/.jsonl", "{}\n");
  dir.write("demo/notes.txt", "{}\n");
  // Both links lead to a transcript that is already listed under its real path. Following either
  // would list it again and raise the count above 2.
  std::filesystem::create_symlink(dir.path() / "shop/conversation.jsonl", dir.path() / "demo/link.jsonl");
  std::filesystem::create_directory_symlink(dir.path() / "shop", dir.path() / "linked-project");

  auto entries = discover_catalog(dir.path(), parsing::ParsingLimits{});
  ASSERT_TRUE(entries) << entries.error().debug_string();
  // The lookups by index below rely on entries sorted by relative path: "demo" comes before "shop"
  // although "shop" was created first.
  ASSERT_EQ(entries->size(), 2u);

  const ClaudeCodeCatalogEntry& abc = (*entries)[0];
  EXPECT_EQ(abc.relative_path, "demo/abc.jsonl");
  EXPECT_EQ(abc.native_session_id, "abc");  // no id in the records: the file name's stem
  EXPECT_EQ(abc.title, "no id here");
  // This flag separates an id read from the records from the file name used in its place. The id
  // string alone does not tell the two apart.
  EXPECT_FALSE(abc.native_session_id_read);
  EXPECT_FALSE(abc.preview_error);
  ASSERT_TRUE(abc.session_missing);  // read, it names no session: what a parse of it says
  EXPECT_EQ(abc.session_missing->code, "claude_code.session_id_missing");
  EXPECT_EQ(abc.session_missing->details.get().value("relative_path", ""), "demo/abc.jsonl");

  const ClaudeCodeCatalogEntry& shop = (*entries)[1];
  EXPECT_EQ(shop.relative_path, "shop/conversation.jsonl");
  EXPECT_EQ(shop.native_session_id, "s-conversation");
  EXPECT_TRUE(shop.native_session_id_read);
  EXPECT_FALSE(shop.session_missing);
  EXPECT_EQ(shop.title, "Fix the login bug");
  EXPECT_EQ(shop.working_directory, "/home/dev/shop");
  EXPECT_EQ(shop.created_at, 1714557600250u);
  EXPECT_EQ(shop.byte_length, std::filesystem::file_size(fixture("conversation.jsonl")));
  // The expected time comes from stat because the epoch of the filesystem library's file clock is
  // not fixed by C++17. The word struct is needed, as a function has the same name. Nanoseconds
  // divided by 1000000 are cut, not rounded.
  struct stat metadata {};
  ASSERT_EQ(::stat((dir.path() / "shop/conversation.jsonl").c_str(), &metadata), 0);
  EXPECT_EQ(shop.updated_at, static_cast<std::uint64_t>(metadata.st_mtim.tv_sec) * 1000 +
                                 static_cast<std::uint64_t>(metadata.st_mtim.tv_nsec) / 1000000);
}

TEST(ClaudeCodeCatalog, AnUnreadablePreviewStillListsTheTranscript) {
  TempDir dir;
  dir.copy_fixture("conversation.jsonl", "shop/s1.jsonl");
  parsing::ParsingLimits limits;
  // The limit stops the preview from being read but must not hide the file. Path, size and
  // modification time are still expected, while everything taken from the records stays empty.
  limits.max_source_bytes = 100;  // smaller than the transcript
  auto entries = discover_catalog(dir.path(), limits);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  const auto& entry = (*entries)[0];
  // The records of this fixture name "s-conversation", but they were not read, so the stem of
  // "s1.jsonl" is used.
  EXPECT_EQ(entry.native_session_id, "s1");
  EXPECT_FALSE(entry.native_session_id_read);
  EXPECT_FALSE(entry.title || entry.working_directory || entry.created_at);
  ASSERT_TRUE(entry.preview_error);
  EXPECT_FALSE(entry.session_missing) << "it may name one in what could not be read";
  EXPECT_EQ(entry.preview_error->code, "source_size_limit");
  EXPECT_EQ(entry.preview_error->details.get().value("relative_path", ""), "shop/s1.jsonl");
  EXPECT_TRUE(entry.updated_at);
  EXPECT_EQ(entry.byte_length, std::filesystem::file_size(fixture("conversation.jsonl")));
}

TEST(ClaudeCodeCatalog, PreviewTitlesComeFromHumanRecordsAndTitleRecords) {
  // A title of nullopt means that no title may be found, which differs from an empty one. The name
  // only labels failures.
  struct Case {
    const char* name;
    std::string lines;
    std::optional<std::string> title;
  };
  // Inside a raw literal, \n is a JSON escape within the text; the ordinary "\n" after it ends the
  // record's line. The cases show that a title record wins even when it follows the first message,
  // that blank text is passed over, and that meta records, task origins and text beside a tool
  // result give no title.
  const Case cases[] = {
      {"meta first",
       R"({"type":"user","isMeta":true,"message":{"content":"caveat"}})" "\n"
       R"({"type":"user","message":{"content":"  the   real\nquestion "}})" "\n",
       "the real question"},
      {"tool result with text",
       R"({"type":"user","message":{"content":[{"type":"text","text":"x"},{"type":"tool_result","tool_use_id":"t"}]}})" "\n",
       std::nullopt},
      {"title record after the first message",
       R"({"type":"user","message":{"content":"first words"}})" "\n"
       R"({"type":"ai-title","aiTitle":"  Named by the tool "})" "\n",
       "Named by the tool"},
      {"blank text then text element",
       R"({"type":"user","message":{"content":[{"type":"text","text":"  "}]}})" "\n"
       R"({"type":"user","origin":{"kind":"human"},"message":{"content":[{"type":"text","text":" "},{"type":"text","text":"second"}]}})" "\n",
       "second"},
      {"non-human origin",
       R"({"type":"user","origin":{"kind":"task"},"message":{"content":"from a task"}})" "\n",
       std::nullopt},
  };
  for (const Case& c : cases) {
    // A new directory for each case keeps the records of the case before out of the shared path
    // p/t.jsonl.
    TempDir dir;
    const auto path = dir.write("p/t.jsonl", c.lines);
    auto preview = read_transcript_preview(path, parsing::ParsingLimits{});
    ASSERT_TRUE(preview) << c.name;
    EXPECT_EQ(preview->title, c.title) << c.name;
  }
}

TEST(ClaudeCodeCatalog, CatalogueAndPassComputeTheSameSessionId) {
  TempDir dir;
  // File stems differ from the ids inside, as with "conversation" and "s-conversation", so a wrong
  // fallback to the stem would show up as a differing session id.
  for (const char* name : kFixtures) dir.copy_fixture(name, std::string("project/") + name);
  auto entries = discover_catalog(dir.path(), parsing::ParsingLimits{});
  ASSERT_TRUE(entries);
  // The catalogue also lists the files that the pass refuses, so the count here is the full
  // eleven.
  ASSERT_EQ(entries->size(), std::size(kFixtures));
  auto pass = scan_source(dir.path(), kLocation, 1, claude_candidate(), parsing::ParsingLimits{});
  ASSERT_TRUE(pass);

  std::map<std::string, contracts::SessionId> catalogued;
  for (const auto& entry : *entries) {
    catalogued.emplace(entry.relative_path,
                       scoped_session_id("claude_code_jsonl", "product_native_id",
                                         {std::string_view(entry.native_session_id)}));
  }
  ASSERT_EQ(pass->outputs.size(), 7u);  // the other four fixtures are refused by the pass
  for (const auto& output : pass->outputs) {
    // The at call throws when the pass reports a path the catalogue does not have, so a difference
    // in naming fails the test too.
    EXPECT_EQ(catalogued.at(output.source_artifact.relative_path), output.session.session_id)
        << output.source_artifact.relative_path;
    // The application core parses one transcript at a time: the same id comes out.
    auto single = scan_source(dir.path() / output.source_artifact.relative_path, kLocation, 1,
                              claude_candidate(), parsing::ParsingLimits{});
    ASSERT_TRUE(single && single->outputs.size() == 1);
    EXPECT_EQ(single->outputs[0].session.session_id, output.session.session_id);
  }
}

TEST(ClaudeCodeCatalog, ModificationTimesOutsideTheRangeAreAbsent) {
  // 250999999 ns is cut to 250 ms and added to 1714557600 * 1000.
  EXPECT_EQ(modified_millis(1714557600, 250999999), 1714557600250u);
  // The epoch itself is a valid time and must not be taken for an absent one.
  EXPECT_EQ(modified_millis(0, 0), 0u);
  // This is one nanosecond before the epoch, which an unsigned count of milliseconds cannot hold.
  EXPECT_EQ(modified_millis(-1, 999999999), std::nullopt);
  // Seconds this large overflow 64 bits when multiplied by 1000, so no value is given instead of a
  // wrapped one.
  EXPECT_EQ(modified_millis(std::numeric_limits<std::int64_t>::max(), 0), std::nullopt);
}

}  // namespace
}  // namespace vellumry::infrastructure::adapter_runtime::claude_code
