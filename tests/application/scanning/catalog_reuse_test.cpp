// The catalogue takes the kept preview of a file that was not written since it was read, and
// reads every other file again: after each change below, the catalogue built with the kept
// previews must be the one a read of every file gives, and exactly the changed files are opened.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <set>


#include "application/agent_store_fixture.hpp"
#include "application/scanning/catalog_memo.hpp"
#include "application/scanning/source_parsing.hpp"
#include "application/scanning/source_scanning.hpp"
#include "application/scanning/task_manager.hpp"
#include "infrastructure/parsing/folder_faults.hpp"

namespace vellumry::application {
namespace {

namespace fs = std::filesystem;
using testing::AgentStore;
using testing::OpenedStore;

// The stored sessions as they are, without any kept preview: the catalogue it gives is a read of
// every file over the same store.
class WithoutPreviews final : public repository::SessionRepository {
 public:
  explicit WithoutPreviews(repository::SessionRepository& inner) : inner_(inner) {}
  Result<void> replace_source_catalog(const repository::SourceLocation& location,
                                      std::span<const contracts::SourceArtifact> artifacts,
                                      std::span<const contracts::Session> sessions,
                                      std::span<const std::string> unread_paths) override {
    return inner_.replace_source_catalog(location, artifacts, sessions, unread_paths);
  }
  Result<void> save_source_location(const repository::SourceLocation& location) override {
    return inner_.save_source_location(location);
  }
  Result<void> save_source_artifact(const contracts::SourceArtifact& artifact) override {
    return inner_.save_source_artifact(artifact);
  }
  Result<void> save_session(const contracts::Session& session) override { return inner_.save_session(session); }
  Result<std::optional<contracts::Session>> get_session(const contracts::SessionId& id) override {
    return inner_.get_session(id);
  }
  Result<repository::StoredLocation> get_stored_location(const contracts::SourceLocationId& location) override {
    return inner_.get_stored_location(location);
  }
  Result<std::vector<repository::CatalogPreview>> get_catalog_previews(const contracts::SourceLocationId&) override {
    return std::vector<repository::CatalogPreview>{};
  }
  Result<void> save_catalog_previews(const contracts::SourceLocationId&, std::span<const repository::CatalogPreview>,
                                     std::span<const std::string>) override {
    return {};
  }
  Result<std::optional<repository::SourceLocation>> get_source_location(const contracts::SourceLocationId& id) override {
    return inner_.get_source_location(id);
  }
  Result<std::optional<contracts::SourceArtifact>> get_source_artifact(const contracts::SourceArtifactId& id) override {
    return inner_.get_source_artifact(id);
  }

 private:
  repository::SessionRepository& inner_;
};

// Everything a catalogue tells, but the time its listing began, as text.
std::string describe(const SourceCatalog& catalog) {
  std::string text;
  for (const contracts::SourceArtifact& artifact : catalog.artifacts) {
    text += "artifact " + artifact.source_artifact_id.as_str() + " " + artifact.relative_path + " " +
            std::to_string(artifact.byte_length) + "\n";
  }
  auto optional = [](const auto& value) {
    if (!value) return std::string("<none>");
    if constexpr (std::is_same_v<std::decay_t<decltype(*value)>, std::string>) return *value;
    else return std::to_string(*value);
  };
  for (const contracts::Session& session : catalog.sessions) {
    text += "session " + session.session_id.as_str() + " " + optional(session.source_native_id) + " title " +
            optional(session.title) + " folder " + optional(session.working_directory) + " created " +
            optional(session.created_at) + " updated " + optional(session.updated_at) + "\n";
  }
  for (const auto& error : catalog.unreadable_files) text += "unreadable " + error.debug_string() + "\n";
  for (const auto& error : catalog.warnings) text += "warning " + error.debug_string() + "\n";
  for (const auto& path : catalog.unread_paths) text += "unread " + path + "\n";
  for (const auto& id : catalog.held_sessions) text += "held " + id.as_str() + "\n";
  text += "duplicates " + std::to_string(catalog.duplicates) + ", failed " + std::to_string(catalog.failed_sessions);
  return text;
}

// The file times are stamped from the kernel's coarse clock; a preview is kept only for a file
// changed before the tick its listing began in. Waits, on the clock's own state, until that
// clock has passed the change time of every file below `home`.
void wait_until_files_settle(const fs::path& home) {
  std::int64_t newest = 0;
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    struct stat metadata {};
    if (::lstat(entry.path().c_str(), &metadata) != 0) continue;
    newest = std::max<std::int64_t>(newest, metadata.st_ctim.tv_sec * 1000000000LL + metadata.st_ctim.tv_nsec);
  }
  constexpr long kMostReadings = 2000000000L;
  std::int64_t now = 0;
  for (long reading = 0; reading < kMostReadings; ++reading) {
    now = file_clock_now_ns();
    if (now > newest) return;
  }
  FAIL() << "the file clock stayed at " << now << " ns, not past the newest change " << newest << " ns";
}

// A file's content replaced in place, its times then set to `times` (modification, access).
void rewrite_with_times(const fs::path& path, const std::string& text, const struct timespec& modified) {
  testing::write_file(path, text);
  const struct timespec times[2] = {modified, modified};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct timespec modified_time(const fs::path& path) {
  struct stat metadata {};
  EXPECT_EQ(::stat(path.c_str(), &metadata), 0);
  return metadata.st_mtim;
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// One product's file that the cases change, and how.
struct ProductFile {
  LocalSource source;
  std::string name;
  fs::path (*file)(const AgentStore&);
  std::string relative;     // below the product's root
  std::string from, to;     // a text of the file and one of the same length that changes its preview
  std::string appended;     // a line that follows the file's last
  // Adds another file of the same session (for AntiGravity, whose files are its conversations,
  // another conversation) and answers its path below the root.
  std::string (*add_twin)(AgentStore&);
};

const ProductFile kClaude{
    LocalSource::ClaudeCode, "claude",
    [](const AgentStore& store) { return store.claude("-home-dev-p1/c-one.jsonl"); },
    "-home-dev-p1/c-one.jsonl", "bound the reader", "bound the writer",
    R"({"type":"custom-title","customTitle":"Appended title","sessionId":"c-one"})",
    [](AgentStore& store) {
      testing::write_file(store.claude("-home-dev-twin/c-one.jsonl"),
                          testing::claude_transcript("c-one", "A twin of the first", "It carries its id."));
      return std::string("-home-dev-twin/c-one.jsonl");
    }};
const ProductFile kCodex{
    LocalSource::Codex, "codex",
    [](const AgentStore& store) { return store.codex("2025/03/02/rollout-a.jsonl"); },
    "2025/03/02/rollout-a.jsonl", "Fix the failing test", "Fix the passing test",
    R"({"timestamp":"2025-03-02T09:00:03Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"later"}]}})",
    [](AgentStore& store) {
      testing::write_file(store.codex("2025/03/04/rollout-a-twin.jsonl"),
                          testing::codex_rollout("x-one", "A twin of the first", "It carries its id."));
      return std::string("2025/03/04/rollout-a-twin.jsonl");
    }};
const ProductFile kAntigravity{
    LocalSource::Antigravity, "antigravity",
    [](const AgentStore& store) { return store.antigravity_transcript_file("g-one"); },
    "brain/g-one/.system_generated/logs/transcript.jsonl", "the catalogue pass", "the catalogue step",
    R"({"step_index":2,"type":"PLANNER_RESPONSE","created_at":"2025-03-03T08:00:09Z","content":"later"})",
    [](AgentStore& store) {
      store.add_antigravity("g-two", "Another conversation", "It lists too.");
      return std::string("brain/g-two/.system_generated/logs/transcript.jsonl");
    }};

// What a case does to the home (or the store) after the first scan, and which files it leaves
// to be read again: none, the changed one, the added one, or every file of the product.
enum class Reads { Nothing, Changed, Added, Every };
struct Case {
  std::string name;
  std::function<std::string(AgentStore&, OpenedStore&, const ProductFile&)> change;  // answers an added path
  Reads reads;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"unchanged", [](AgentStore&, OpenedStore&, const ProductFile&) { return std::string(); }, Reads::Nothing},
      {"appended",
       [](AgentStore& store, OpenedStore&, const ProductFile& product) {
         testing::append_file(product.file(store), product.appended + "\n");
         return std::string();
       },
       Reads::Changed},
      {"rewritten with the same size in the same time",
       [](AgentStore& store, OpenedStore&, const ProductFile& product) {
         const fs::path path = product.file(store);
         rewrite_with_times(path, replaced(testing::read_file(path), product.from, product.to), modified_time(path));
         return std::string();
       },
       Reads::Changed},
      {"touched back to the old second",
       [](AgentStore& store, OpenedStore&, const ProductFile& product) {
         const fs::path path = product.file(store);
         struct timespec second = modified_time(path);
         second.tv_nsec = 0;  // as `touch -d @seconds` sets it
         rewrite_with_times(path, replaced(testing::read_file(path), product.from, product.to), second);
         return std::string();
       },
       Reads::Changed},
      {"replaced by rename",
       [](AgentStore& store, OpenedStore&, const ProductFile& product) {
         const fs::path path = product.file(store);
         const fs::path beside = path.parent_path() / "replacement.tmp";
         rewrite_with_times(beside, replaced(testing::read_file(path), product.from, product.to), modified_time(path));
         fs::rename(beside, path);
         return std::string();
       },
       Reads::Changed},
      {"a twin added", [](AgentStore& store, OpenedStore&, const ProductFile& product) { return product.add_twin(store); },
       Reads::Added},
      {"read by an older program",
       [](AgentStore&, OpenedStore& opened, const ProductFile&) {
         // What an older program kept: another reading and another title for every file.
         sqlite3* index = nullptr;
         EXPECT_EQ(sqlite3_open((opened.data.path() / "index.sqlite3").c_str(), &index), SQLITE_OK);
         EXPECT_EQ(sqlite3_exec(index,
                                "UPDATE catalog_previews SET reader_version = 'an older reading', "
                                "title = 'kept by an older program'",
                                nullptr, nullptr, nullptr),
                   SQLITE_OK);
         sqlite3_close(index);
         return std::string();
       },
       Reads::Every},
  };
  return table;
}

void scan_all(const AgentStore& store, const OpenedStore& opened) {
  auto manager = TaskManager::create(opened.repository);
  auto run = spawn_source_scan(*manager, "scan-all-sources-task", opened.repository, opened.repository,
                               store.roots, {testing::kAllSources.begin(), testing::kAllSources.end()}, true);
  ASSERT_TRUE(run.has_value());
  manager->wait_for_idle();
}

// Every transcript below the product's root, by its path below it.
std::set<std::string> product_files(const AgentStore& store, LocalSource source) {
  std::set<std::string> files;
  const fs::path& root = root_of(store.roots, source);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && entry.path().extension() == ".jsonl") {
      files.insert(fs::relative(entry.path(), root).string());
    }
  }
  return files;
}

class CatalogReuse : public ::testing::TestWithParam<ProductFile> {};

TEST_P(CatalogReuse, TakesOnlyAnUnchangedFilesPreviewAndEqualsAReadOfEveryFile) {
  const ProductFile& product = GetParam();
  for (const Case& change : cases()) {
    SCOPED_TRACE(product.name + ": " + change.name);
    AgentStore store;
    store.populate();
    OpenedStore opened;
    ASSERT_TRUE(opened.repository);
    wait_until_files_settle(store.home.path());
    scan_all(store, opened);
    const std::string added = change.change(store, opened, product);
    auto catalogue = [&](repository::SessionRepository& stored) {
      return build_source_catalog(product.source, store.roots, scan_parsing_limits(), true, &stored);
    };

    // Which files the catalogue opens, by their path below the product's root.
    std::set<std::string> opened_files;
    {
      infrastructure::parsing::ScopedOpenRecorder recorder;
      auto listed = catalogue(*opened.repository);
      ASSERT_TRUE(listed) << listed.error().debug_string();
      const fs::path& root = root_of(store.roots, product.source);
      for (const fs::path& path : recorder.opened()) {
        if (path.extension() == ".jsonl") opened_files.insert(fs::relative(path, root).string());
      }
    }
    std::set<std::string> expected;
    if (change.reads == Reads::Changed) expected = {product.relative};
    if (change.reads == Reads::Added) expected = {added};
    if (change.reads == Reads::Every) expected = product_files(store, product.source);
    EXPECT_EQ(opened_files, expected);

    auto reused = catalogue(*opened.repository);
    WithoutPreviews full_read_store(*opened.repository);
    auto full_read = catalogue(full_read_store);
    ASSERT_TRUE(reused) << reused.error().debug_string();
    ASSERT_TRUE(full_read) << full_read.error().debug_string();
    EXPECT_EQ(describe(*reused), describe(*full_read));
  }
}

INSTANTIATE_TEST_SUITE_P(EachProduct, CatalogReuse, ::testing::Values(kClaude, kCodex, kAntigravity),
                         [](const auto& info) { return info.param.name; });

// A scan keeps what it read: the next scan of an unchanged home opens no file to list it, and a
// file that is gone takes its kept preview with it.
TEST(CatalogReuseStore, KeepsThePreviewsOfTheFilesListedAndForgetsTheGoneOnes) {
  AgentStore store;
  store.populate();
  OpenedStore opened;
  ASSERT_TRUE(opened.repository);
  wait_until_files_settle(store.home.path());
  auto scan = [&] { scan_all(store, opened); };
  auto kept = [&](LocalSource source) {
    std::set<std::string> paths;
    auto previews = opened.repository->get_catalog_previews(contracts::SourceLocationId(source_location_id(source)));
    EXPECT_TRUE(previews);
    if (previews) {
      for (const auto& preview : *previews) paths.insert(preview.relative_path);
    }
    return paths;
  };
  scan();
  EXPECT_EQ(kept(LocalSource::ClaudeCode), (std::set<std::string>{"-home-dev-p1/c-one.jsonl", "-home-dev-p1/c-two.jsonl"}));
  EXPECT_EQ(kept(LocalSource::Codex), (std::set<std::string>{"2025/03/02/rollout-a.jsonl", "2025/03/02/rollout-b.jsonl"}));
  EXPECT_EQ(kept(LocalSource::Antigravity), (std::set<std::string>{"brain/g-one/.system_generated/logs/transcript.jsonl"}));

  fs::remove(store.claude("-home-dev-p1/c-two.jsonl"));
  scan();
  EXPECT_EQ(kept(LocalSource::ClaudeCode), (std::set<std::string>{"-home-dev-p1/c-one.jsonl"}));
}

// Previews that cannot be kept cost only reads: in a store whose table of previews is gone, a
// scan lists and indexes every file as before, and each listing reads every file.
TEST(CatalogReuseStore, AStoreThatCannotKeepPreviewsStillScansReadingEveryFile) {
  AgentStore store;
  store.populate();
  OpenedStore opened;
  ASSERT_TRUE(opened.repository);
  sqlite3* index = nullptr;
  ASSERT_EQ(sqlite3_open((opened.data.path() / "index.sqlite3").c_str(), &index), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(index, "DROP TABLE catalog_previews", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(index);
  wait_until_files_settle(store.home.path());
  for (int scan = 0; scan < 2; ++scan) {
    SCOPED_TRACE(scan);
    infrastructure::parsing::ScopedOpenRecorder recorder;
    auto manager = TaskManager::create(opened.repository);
    auto run = spawn_source_scan(*manager, "scan-all-sources-task", opened.repository, opened.repository,
                                 store.roots, {testing::kAllSources.begin(), testing::kAllSources.end()}, true);
    ASSERT_TRUE(run.has_value());
    manager->wait_for_idle();
    auto stored = opened.repository->get_run(run->processing_run_id);
    ASSERT_TRUE(stored && stored->has_value());
    EXPECT_EQ((*stored)->status, contracts::ProcessingRunStatus::Succeeded);
    EXPECT_EQ((*stored)->counts.succeeded, 5u);
    std::set<fs::path> opened_files;
    for (const fs::path& path : recorder.opened()) {
      if (path.extension() == ".jsonl") opened_files.insert(path);
    }
    // Listed, then parsed only on the first scan: five files read each time.
    EXPECT_EQ(opened_files.size(), 5u);
  }
}

// The previews of one reading share their reader version as they are read back; a preview kept
// by another reading among them keeps its own, and only it is read again.
TEST(CatalogReuseStore, EachKeptPreviewIsReadBackWithItsOwnReading) {
  OpenedStore opened;
  ASSERT_TRUE(opened.repository);
  const contracts::SourceLocationId location(source_location_id(LocalSource::ClaudeCode));
  const std::vector<std::pair<std::string, std::string>> readings{
      {"p/a.jsonl", "now"}, {"p/b.jsonl", "older"}, {"p/c.jsonl", "now"}, {"p/d.jsonl", "now"}, {"p/e.jsonl", "older"}};
  std::vector<repository::CatalogPreview> saved;
  for (const auto& [path, reading] : readings) {
    repository::CatalogPreview preview;
    preview.relative_path = path;
    preview.identity = {1, 2, 3, 4, 5};
    preview.reader_version = reading;
    saved.push_back(std::move(preview));
  }
  ASSERT_TRUE(opened.repository->save_catalog_previews(location, saved, {}));
  auto kept = opened.repository->get_catalog_previews(location);
  ASSERT_TRUE(kept);
  std::vector<std::pair<std::string, std::string>> read_back;
  for (const auto& preview : *kept) read_back.emplace_back(preview.relative_path, preview.reader_version.str());
  EXPECT_EQ(read_back, readings);

  CatalogMemo memo(std::move(*kept), "now", 0);
  for (const auto& [path, reading] : readings) {
    EXPECT_EQ(memo.recall(path, {1, 2, 3, 4, 5}) != nullptr, reading == "now") << path;
  }
}

// Only a preview of a file settled before the listing's clock tick is kept: a write later in that
// tick would leave the same identity behind, and the kept preview would then tell the file as it
// was. Where the file system keeps whole seconds (two on FAT), a write up to two seconds before
// the listing may carry the same times as one just after it. The listing's clock is given here,
// and the file times set to each side of its tick.
TEST(CatalogMemoRule, KeepsOnlyThePreviewsOfFilesSettledBeforeTheListingsTick) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  // Half a second into a second, as the kernel's coarse clock gives it.
  constexpr std::int64_t kListing = 1'700'000'000 * kSecond + kSecond / 2;
  constexpr std::int64_t kListingSecond = kListing - kSecond / 2;
  struct Case {
    const char* name;
    std::int64_t changed_ns;
    bool kept;
  };
  const std::vector<Case> cases{
      {"nanoseconds, just before the tick", kListing - 1, true},
      {"nanoseconds, in the listing's tick", kListing, false},
      {"nanoseconds, after the listing began", kListing + kSecond / 10, false},
      {"nanoseconds, 1.5 s before", kListing - kSecond - kSecond / 2 + 7, true},
      {"whole seconds, the listing's second", kListingSecond, false},
      {"whole seconds, the second before", kListingSecond - kSecond, false},
      {"whole seconds, two seconds before", kListingSecond - 2 * kSecond, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CatalogMemo memo({}, "reader", kListing);
    repository::CatalogPreview preview;
    preview.relative_path = "p/a.jsonl";
    preview.identity = contracts::FileIdentity{1, 2, 3, c.changed_ns, c.changed_ns};
    preview.title = "A title";
    memo.remember(preview);
    EXPECT_EQ(memo.changed.size(), c.kept ? 1u : 0u);
    if (c.kept && !memo.changed.empty()) EXPECT_EQ(memo.changed.front().reader_version, "reader");
  }
}

// A kept preview hands its texts to the first listing of its file that takes it; the memo then
// holds none of them, so a file listed again is read again rather than told by a preview
// emptied, and what the memo writes after the catalogue still names the preview as taken.
TEST(CatalogMemoRule, APreviewTakenTwiceIsNeverTakenEmptied) {
  const contracts::FileIdentity identity{1, 2, 3, 4, 5};
  repository::CatalogPreview kept;
  kept.relative_path = "p/a.jsonl";
  kept.identity = identity;
  kept.reader_version = "reader";
  kept.native_id = "a";
  kept.title = "A title";
  kept.working_directory = "/work";
  kept.created_at = 7;
  CatalogMemo memo({kept}, "reader", 0);
  CatalogMemoView<infrastructure::adapter_runtime::claude_code::ClaudeCodeSessionPreview> view(memo);
  const auto first = view.recall("p/a.jsonl", identity);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->native_session_id, "a");
  EXPECT_EQ(first->title, "A title");
  EXPECT_EQ(first->working_directory, "/work");
  EXPECT_EQ(first->created_at, 7u);
  const auto second = view.recall("p/a.jsonl", identity);
  if (second) EXPECT_EQ(*second, *first);
  EXPECT_TRUE(memo.forgotten().empty());
}

// Once the listing is done the memo lets its kept previews go: it still names those no file
// took, and recalls none of them afterwards.
TEST(CatalogMemoRule, ReleasedItNamesTheUntakenPreviewsAndRecallsNone) {
  const contracts::FileIdentity identity{1, 2, 3, 4, 5};
  std::vector<repository::CatalogPreview> kept;
  for (const char* path : {"p/a.jsonl", "p/b.jsonl", "p/c.jsonl"}) {
    repository::CatalogPreview preview;
    preview.relative_path = path;
    preview.identity = identity;
    preview.reader_version = "reader";
    preview.title = "A title";
    kept.push_back(std::move(preview));
  }
  CatalogMemo memo(std::move(kept), "reader", 0);
  ASSERT_NE(memo.recall("p/b.jsonl", identity), nullptr);
  EXPECT_EQ(memo.release_forgotten(), (std::vector<std::string>{"p/a.jsonl", "p/c.jsonl"}));
  for (const char* path : {"p/a.jsonl", "p/b.jsonl", "p/c.jsonl"}) {
    EXPECT_EQ(memo.recall(path, identity), nullptr) << path;
  }
  EXPECT_TRUE(memo.forgotten().empty());
}

}  // namespace
}  // namespace vellumry::application
