/*
 * Checks how a catalogue of conversations is put together from three places below one root: the
 * .db files under conversations, the rows of conversation_summaries.db and the transcripts under
 * brain. A test usually builds such a root in a TempDir, runs discover_catalog on it through
 * catalog(), and compares the entries or the error. Conversation files decide which entries exist;
 * summary rows and transcripts add a title, a directory or a time to them. The folder must be
 * complete before catalog() is called, because the result is a snapshot of what was there. Other
 * tests call the helpers for workspace URIs, times, transcript paths and previews directly.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "infrastructure/adapter_runtime/antigravity/catalog.hpp"
#include "infrastructure/adapter_runtime/antigravity/test_support.hpp"
#include "infrastructure/adapter_runtime/antigravity/transcript.hpp"
#include "infrastructure/adapter_runtime/identity.hpp"

namespace vellumry::infrastructure::adapter_runtime::antigravity {
namespace {

namespace contracts = domain::contracts;
using testing::TempDir;

// conversation_id is the primary key here, so a test that needs two rows with one id has to bring
// its own schema. The order of the four columns is the order in which row() lists its values.
constexpr std::string_view kTable =
    "CREATE TABLE conversation_summaries (conversation_id TEXT PRIMARY KEY, preview TEXT, "
    "workspace_uris TEXT, last_modified_time TEXT)";

// Creates the summary database at `path` with `schema` and runs `statements` in it.
void make_database(const std::filesystem::path& path, std::string_view schema,
                   const std::vector<std::string>& statements = {}) {
  sqlite3* db = nullptr;
  // A failed ASSERT returns from this helper and not from the test that called it, which then goes
  // on without the database.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  std::string script(schema);
  script += ";";
  // The semicolons join schema and statements into one script, which sqlite3_exec runs from left
  // to right and leaves at the first statement that fails.
  for (const std::string& statement : statements) script += statement + ";";
  char* message = nullptr;
  const int rc = sqlite3_exec(db, script.c_str(), nullptr, nullptr, &message);
  EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
  // SQLite allocates the message, so it goes back through sqlite3_free, and after the check above
  // has printed it. Without an error it is still null, and freeing null does nothing.
  sqlite3_free(message);
  sqlite3_close(db);
}

// The arguments are pasted in as SQL expressions, so a text value must bring its own single
// quotes: 'abc' with the quotes is a string, while NULL and 7 without them are a null and a number
// literal. The insert names no columns, so the table must have exactly four.
std::string row(std::string_view id, std::string_view preview, std::string_view uris,
                std::string_view time) {
  return "INSERT INTO conversation_summaries VALUES (" + std::string(id) + ", " +
         std::string(preview) + ", " + std::string(uris) + ", " + std::string(time) + ")";
}

// Gives the time the catalogue is expected to fall back to when no summary row dates a
// conversation. Nanoseconds are cut down to whole milliseconds, not rounded: 5 s and 1999999 ns
// give 5001.
std::optional<contracts::TimestampMillis> mtime_millis(const std::filesystem::path& path) {
  struct stat metadata {};
  if (::stat(path.c_str(), &metadata) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(metadata.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(metadata.st_mtim.tv_nsec) / 1000000;
}

contracts::Result<std::vector<AntigravityCatalogEntry>> catalog(const TempDir& dir) {
  return discover_catalog(dir.path(), parsing::ParsingLimits{});
}

// The content is no SQLite database, yet the entry comes out: id, path, time and size are taken
// from the file's name and metadata. With neither summary nor transcript, title and directory stay
// empty.
TEST(AntigravityCatalog, AConversationFileAloneGivesAnEntry) {
  TempDir dir;
  const auto file = dir.write("conversations/abc.db", "opaque bytes");
  auto entries = catalog(dir);
  ASSERT_TRUE(entries) << entries.error().debug_string();
  ASSERT_EQ(entries->size(), 1u);
  const AntigravityCatalogEntry& entry = entries->front();
  EXPECT_EQ(entry.conversation_id, "abc");
  EXPECT_EQ(entry.relative_path, "conversations/abc.db");
  EXPECT_EQ(entry.title, std::nullopt);
  EXPECT_EQ(entry.working_directory, std::nullopt);
  EXPECT_EQ(entry.updated_at, mtime_millis(file));
  EXPECT_EQ(entry.byte_length, 12u);
}

TEST(AntigravityCatalog, SummaryRowsGiveTitleWorkspaceAndTime) {
  TempDir dir;
  dir.write("conversations/abc.db", "x");
  dir.write("conversations/def.db", "x");
  dir.write("conversations/ghi.db", "x");
  // The escapes E2 9C 93 are the UTF-8 bytes of U+2713, so the first URI decodes to a path with a
  // space and a check mark. FF cannot occur in UTF-8, which makes the second one undecodable. The
  // row for 'gone' matches no conversation file and must not add a fourth entry.
  make_database(dir.path() / "conversation_summaries.db", kTable,
                {row("'abc'", "'   '", "'[\"file:///home/u/my%20proj%E2%9C%93\", \"file:///other\"]'",
                     "'2025-03-01 09:00:00Z'"),
                 row("'def'", "'  Keep  as it stands '", "'[\"file:///bad%FFbyte\"]'",
                     "'2025-03-01T10:00:00+01:00'"),
                 row("'ghi'", "NULL", "'[\"/plain/path\", 3]'", "'yesterday'"),
                 row("'gone'", "'no file for this row'", "NULL", "NULL")});
  auto entries = catalog(dir);
  ASSERT_TRUE(entries) << entries.error().debug_string();
  ASSERT_EQ(entries->size(), 3u);
  const auto& abc = (*entries)[0];
  EXPECT_EQ(abc.title, std::nullopt);  // a blank preview is no title
  EXPECT_EQ(abc.working_directory, "/home/u/my proj\u2713");
  // 09:00 UTC and 10:00 at +01:00 are one instant, so abc and def share this value although one
  // time has a space and the other a T between date and hour.
  EXPECT_EQ(abc.updated_at, 1740819600000u);
  const auto& def = (*entries)[1];
  EXPECT_EQ(def.title, "  Keep  as it stands ");  // not passed through the title rule
  EXPECT_EQ(def.working_directory, "/bad%FFbyte");  // does not decode to UTF-8: kept
  EXPECT_EQ(def.updated_at, 1740819600000u);
  const auto& ghi = (*entries)[2];
  EXPECT_EQ(ghi.title, std::nullopt);
  EXPECT_EQ(ghi.working_directory, std::nullopt);  // not an array of strings only
  // 'yesterday' is no time that can be read, so the file's own modification time takes its place
  // instead of an error.
  EXPECT_EQ(ghi.updated_at, mtime_millis(dir.path() / "conversations/ghi.db"));
}

TEST(AntigravityCatalog, WorkspaceUrisRules) {
  EXPECT_EQ(workspace_from_uris(R"(["file:///a%20b", "x"])"), "/a b");
  EXPECT_EQ(workspace_from_uris(R"(["relative/dir"])"), "relative/dir");
  EXPECT_EQ(workspace_from_uris(R"(["file:///50%", "x"])"), "/50%");
  EXPECT_EQ(workspace_from_uris(R"([])"), std::nullopt);
  EXPECT_EQ(workspace_from_uris(R"({"a":"file:///x"})"), std::nullopt);
  EXPECT_EQ(workspace_from_uris("not json"), std::nullopt);
  // The fraction counts as milliseconds: .5 adds 500 to 1740819600000. One second before 1970
  // would be negative, which an unsigned timestamp cannot hold, so it gives no value.
  EXPECT_EQ(summary_time_millis("2025-03-01 09:00:00.5Z"), 1740819600500u);
  EXPECT_EQ(summary_time_millis("1969-12-31 23:59:59Z"), std::nullopt);
}

TEST(AntigravityCatalog, TheLaterOfTwoRowsWithOneIdWins) {
  TempDir dir;
  dir.write("conversations/abc.db", "x");
  // This schema has no primary key, because the one in kTable would reject the second 'abc' row.
  // The rows for '../escape' and 7 belong to no file under conversations: they must neither add an
  // entry nor make the catalogue fail.
  make_database(dir.path() / "conversation_summaries.db",
                "CREATE TABLE conversation_summaries (conversation_id TEXT, preview TEXT, "
                "workspace_uris TEXT, last_modified_time TEXT)",
                {row("'abc'", "'first'", "NULL", "NULL"), row("'abc'", "'second'", "NULL", "NULL"),
                 row("'../escape'", "'unsafe'", "NULL", "NULL"), row("7", "'not text'", "NULL", "NULL")});
  auto entries = catalog(dir);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(entries->front().title, "second");
}

// The row limit bounds the summaries and not the entries. With five files and a limit of 3, the
// five entries are still there, but d and e have no title because their rows lie past the limit.
// Reaching the limit is not an error.
TEST(AntigravityCatalog, OnlyTheFirstPageOfSummariesIsRead) {
  TempDir dir;
  std::vector<std::string> rows;
  for (char id : std::string("abcde")) {
    dir.write(std::string("conversations/") + id + ".db", "x");
    rows.push_back(row(std::string("'") + id + "'", std::string("'title ") + id + "'", "NULL", "NULL"));
  }
  make_database(dir.path() / "conversation_summaries.db", kTable, rows);
  parsing::ParsingLimits limits;
  limits.max_sqlite_rows = 3;
  auto entries = discover_catalog(dir.path(), limits);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 5u);
  EXPECT_EQ((*entries)[2].title, "title c");
  EXPECT_EQ((*entries)[3].title, std::nullopt);
  EXPECT_EQ((*entries)[4].title, std::nullopt);
}

TEST(AntigravityCatalog, SummaryDatabaseFailuresEndTheCatalogue) {
  // The make callback builds the faulty summary in the directory it is given, and code is the
  // error that must come back. The name is printed with a failed check to tell the cases apart.
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> make;
    std::string code;
  };
  const Case cases[] = {
      {"not sqlite", [](const TempDir& dir) { dir.write("conversation_summaries.db", "plain text, no database"); },
       "sqlite_invalid"},
      {"missing column",
       [](const TempDir& dir) {
         // The table lacks last_modified_time and holds no rows, so the failure comes from the
         // columns alone and not from a value in them.
         make_database(dir.path() / "conversation_summaries.db",
                       "CREATE TABLE conversation_summaries (conversation_id TEXT, preview TEXT, "
                       "workspace_uris TEXT)");
       },
       "sqlite_unknown_column"},
      {"symbolic link",
       [](const TempDir& dir) {
         // The link points to a valid database with the expected table, so the link itself is what
         // gets refused.
         make_database(dir.path() / "real.db", kTable);
         std::filesystem::create_symlink(dir.path() / "real.db", dir.path() / "conversation_summaries.db");
       },
       "source_not_regular_file"},
  };
  for (const Case& c : cases) {
    // A new directory for each case keeps one case's summary file out of the next. The
    // conversation file is there so that a missing conversations folder cannot be the reason for
    // the error.
    TempDir dir;
    dir.write("conversations/abc.db", "x");
    c.make(dir);
    auto entries = catalog(dir);
    ASSERT_FALSE(entries) << c.name;
    EXPECT_EQ(entries.error().code, c.code) << c.name;
  }
}

// A missing table means there are no summaries, which differs from a table with a missing column:
// that one ends the catalogue with an error.
TEST(AntigravityCatalog, ADatabaseWithoutTheTableIsEmpty) {
  TempDir dir;
  dir.write("conversations/abc.db", "x");
  make_database(dir.path() / "conversation_summaries.db", "CREATE TABLE other (x TEXT)");
  auto entries = catalog(dir);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(entries->front().title, std::nullopt);
}

// Subfolders are searched, while other extensions and symbolic links are passed over. The entries
// follow the id and not the path: a comes before b c although conversations/sub/a.db sorts after
// conversations/b c.db.
TEST(AntigravityCatalog, ConversationFileNames) {
  TempDir dir;
  dir.write("conversations/b c.db", "x");
  dir.write("conversations/notes.txt", "x");
  dir.write("conversations/sub/a.db", "x");
  dir.write("elsewhere/z.db", "x");
  std::filesystem::create_symlink(dir.path() / "elsewhere/z.db", dir.path() / "conversations/link.db");
  auto entries = catalog(dir);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].conversation_id, "a");
  EXPECT_EQ((*entries)[0].relative_path, "conversations/sub/a.db");
  EXPECT_EQ((*entries)[1].conversation_id, "b c");

  // Without its .db extension this name leaves the id ".", which would mean the folder itself in a
  // path. One such file fails the whole catalogue, including the two good entries found before.
  dir.write("conversations/..db", "x");
  auto unsafe = catalog(dir);
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().code, "antigravity.invalid_conversation_id");
  EXPECT_EQ(unsafe.error().message, "An AntiGravity conversation database has an unsafe file name");
  EXPECT_EQ(unsafe.error().details.get().value("relative_path", ""), "conversations/..db");
}

// A summary database alone is not enough. The second half reuses the directory and needs
// conversations to be still absent, since the link is created under that name; its target holds a
// usable file, yet the linked folder is refused.
TEST(AntigravityCatalog, TheConversationsFolderMustBeThere) {
  TempDir dir;
  make_database(dir.path() / "conversation_summaries.db", kTable);
  auto missing = catalog(dir);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "source_open");
  dir.write("elsewhere/abc.db", "x");
  std::filesystem::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "conversations");
  auto linked = catalog(dir);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().code, "source_symlink_rejected");
}

TEST(AntigravityCatalog, TranscriptPreviewsFillWhatTheSummaryLacks) {
  TempDir dir;
  dir.write("conversations/abc.db", "x");
  dir.write("conversations/bad.db", "x");
  dir.copy_fixture("titles.jsonl", "brain/abc/.system_generated/logs/transcript.jsonl");
  dir.write("brain/bad/.system_generated/logs/transcript.jsonl", "{broken\n");
  // The summary leaves the title open but names a directory, so the checks below show both cases:
  // a gap that the transcript fills and a value that the transcript overrides.
  make_database(dir.path() / "conversation_summaries.db", kTable,
                {row("'abc'", "NULL", "'[\"file:///from/summary\"]'", "NULL")});
  auto entries = catalog(dir);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].title, "Rename the module");
  EXPECT_EQ((*entries)[0].working_directory, "/home/u/first");  // the transcript's comes first
  EXPECT_EQ((*entries)[1].title, std::nullopt);  // an unreadable transcript loses its preview
  EXPECT_FALSE((*entries)[0].preview_error);
  EXPECT_FALSE((*entries)[0].session_missing);
  // The two fields are separate outcomes: a transcript that cannot be read sets preview_error, and
  // one without steps sets session_missing. Neither removes the entry or fails the catalogue.
  EXPECT_FALSE((*entries)[1].session_missing);
  ASSERT_TRUE((*entries)[1].preview_error);  // and says why, naming the transcript
  EXPECT_EQ((*entries)[1].preview_error->code, "json_invalid");
  EXPECT_EQ((*entries)[1].preview_error->details.get().value("relative_path", ""),
            "brain/bad/.system_generated/logs/transcript.jsonl");

  auto preview = read_transcript_preview(dir.path() / "brain/abc/.system_generated/logs/transcript.jsonl",
                                         parsing::ParsingLimits{});
  ASSERT_TRUE(preview);
  EXPECT_EQ(*preview, (AntigravitySessionPreview{"Rename the module", "/home/u/first", true}));
}

// A transcript that is there and readable but holds no step (emptied, cut inside its first
// line, or something else entirely) names nothing of its conversation; a parse of it fails with
// the error the entry carries. One with any step is a transcript, titled or not.
TEST(AntigravityCatalog, ATranscriptWithoutStepsCarriesTheParsersError) {
  struct Case {
    const char* name;
    std::string transcript;
    bool missing;
  };
  // The cut line has no newline at its end and counts as a transcript without steps, whereas the
  // broken line of the test before, which ends in a newline, is a JSON error. The newlines stand
  // in separate literals because a raw string does not interpret escapes.
  const Case cases[] = {
      {"empty", "", true},
      {"cut inside its first line", R"({"step_index":0,"type":"USER_IN)", true},
      {"records without a type", R"({"note":"not a step"})" "\n", true},
      {"a step that gives no title", R"({"type":"PLANNER_RESPONSE","content":"hi"})" "\n", false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.write("conversations/abc.db", "x");
    const auto transcript = dir.write("brain/abc/.system_generated/logs/transcript.jsonl", c.transcript);
    auto entries = catalog(dir);
    ASSERT_TRUE(entries && entries->size() == 1u) << c.name;
    const AntigravityCatalogEntry& entry = (*entries)[0];
    EXPECT_FALSE(entry.preview_error) << c.name;
    // ASSERT is needed here because the code below dereferences session_missing, which would be
    // undefined if it were empty.
    ASSERT_EQ(entry.session_missing.has_value(), c.missing) << c.name;
    if (!c.missing) continue;
    EXPECT_EQ(entry.session_missing->code, "antigravity.messages_missing") << c.name;
    EXPECT_EQ(entry.session_missing->details.get().value("relative_path", ""),
              "brain/abc/.system_generated/logs/transcript.jsonl");
    // Parsing the same file in full must end in the code that the catalogue reported, so the two
    // readers cannot drift apart.
    auto parsed = parse_transcript(transcript, "transcript.jsonl",
                                   contracts::SourceLocationId("source:antigravity-default"), 1,
                                   testing::antigravity_candidate(), parsing::ParsingLimits{});
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error().code, entry.session_missing->code) << c.name;
  }
}

// The first line already gives the title "go", so reading ends there. That is why the workspace on
// the second line is not found and why the third line, which is not JSON, causes no error.
TEST(AntigravityCatalog, PreviewStopsAtTheFirstUsableRequest) {
  TempDir dir;
  const auto path = dir.write("t.jsonl",
                              "{\"type\":\"USER_INPUT\",\"content\":\"<USER_REQUEST>go</USER_REQUEST>\"}\n"
                              "{\"type\":\"USER_INPUT\",\"content\":\"/late/ws -> file:///late/ws\"}\n"
                              "not json: never read\n");
  auto preview = read_transcript_preview(path, parsing::ParsingLimits{});
  ASSERT_TRUE(preview) << preview.error().debug_string();
  EXPECT_EQ(*preview, (AntigravitySessionPreview{"go", std::nullopt, true}));
}

TEST(AntigravityCatalog, TranscriptPathRefusesUnsafeIds) {
  // The last id needs its explicit length 3, because as a plain C string it would end at the null
  // byte and become the harmless "a".
  for (std::string_view id : std::initializer_list<std::string_view>{
           "", ".", "..", "a/b", "a\\b", std::string_view("a\0b", 3)}) {
    auto path = transcript_path("/root", id);
    ASSERT_FALSE(path) << id;
    EXPECT_EQ(path.error().code, "antigravity.invalid_conversation_id");
    EXPECT_EQ(path.error().message, "The AntiGravity conversation id is unsafe");
  }
  // Just the names "." and ".." are special in a path, so three dots are an ordinary folder name
  // and pass.
  EXPECT_EQ(transcript_path("/root", "...").value(),
            "/root/brain/.../.system_generated/logs/transcript.jsonl");
}

// The catalogue takes the id from the name of the .db file and the pass takes it from the
// transcript's folder, and both must lead to the same session id. conv.v2 shows that the last
// extension alone is removed from conv.v2.db.
TEST(AntigravityCatalog, CatalogueAndPassAgreeOnTheSessionId) {
  TempDir dir;
  for (std::string_view id : {"00248902-563a-3fe9-6d03-f73bf1745e13", "b c", "conv.v2"}) {
    dir.write("conversations/" + std::string(id) + ".db", "x");
    // transcript_path returns a path that starts with the root, while copy_fixture wants one below
    // it, hence the step back to a relative path.
    dir.copy_fixture("conversation.jsonl", transcript_path(dir.path(), id).value().lexically_relative(dir.path()));
  }
  auto entries = catalog(dir);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  for (const AntigravityCatalogEntry& entry : *entries) {
    auto pass = scan_source(transcript_path(dir.path(), entry.conversation_id).value(),
                            contracts::SourceLocationId("source:antigravity-default"), 1,
                            testing::antigravity_candidate(), parsing::ParsingLimits{});
    ASSERT_TRUE(pass);
    ASSERT_EQ(pass->outputs.size(), 1u);
    EXPECT_EQ(pass->outputs[0].session.session_id,
              scoped_session_id("antigravity_cli", "product_native_id", {entry.conversation_id}))
        << entry.conversation_id;
    // The entry's title comes from a preview that may stop early and this one from a full parse,
    // so the two must apply the same title rule.
    EXPECT_EQ(pass->outputs[0].session.title, entry.title);
  }
}

}  // namespace
}  // namespace vellumry::infrastructure::adapter_runtime::antigravity
