// The indexing pass's write groups seen from outside: what a crash leaves behind, and what the
// next scan makes of it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "application/agent_store_fixture.hpp"
#include "application/scanning/file_settling.hpp"
#include "application/scanning/source_scanning.hpp"
#include "infrastructure/adapter_runtime/identity.hpp"

namespace vellumry::application {
namespace {

using contracts::ProcessingRun;
using contracts::ProcessingRunStatus;
using contracts::SessionId;
using testing::AgentStore;

using testing::kAllSources;

std::vector<SessionId> populated_session_ids() {
  namespace runtime = infrastructure::adapter_runtime;
  return {runtime::scoped_session_id("antigravity_cli", "product_native_id", {"g-one"}),
          runtime::scoped_session_id("claude_code_jsonl", "product_native_id", {"c-one"}),
          runtime::scoped_session_id("claude_code_jsonl", "product_native_id", {"c-two"}),
          runtime::scoped_session_id("codex_cli", "product_native_id", {"x-one"}),
          runtime::scoped_session_id("codex_cli", "product_native_id", {"x-two"})};
}

std::shared_ptr<infrastructure::sqlite::SqliteRepository> open_store(const std::filesystem::path& dir) {
  auto database = infrastructure::sqlite::SqliteDatabase::open(dir / "state.sqlite3", dir / "index.sqlite3");
  if (!database) return nullptr;
  return std::make_shared<infrastructure::sqlite::SqliteRepository>(std::move(*database));
}

// Runs one scan of all sources to its end and answers the finished run.
ProcessingRun scan_all(const std::shared_ptr<infrastructure::sqlite::SqliteRepository>& repository,
                       const AgentStore& store, ScanHooks hooks) {
  auto manager = TaskManager::create(repository);
  auto run = spawn_source_scan(*manager, "scan-all-sources-task", repository, repository, store.roots,
                               {kAllSources.begin(), kAllSources.end()}, true, std::move(hooks));
  EXPECT_TRUE(run.has_value());
  manager->wait_for_idle();
  auto stored = repository->get_run(run->processing_run_id);
  EXPECT_TRUE(stored && stored->has_value());
  return **stored;
}

ScanHooks groups_of_two() {
  ScanHooks hooks;
  hooks.indexing.group_sessions = 2;
  hooks.indexing.group_age = std::chrono::hours(1);
  return hooks;
}

// A scan process that dies with a write group open loses that group alone: the groups committed
// before it stay indexed, the open group's revisions were never recorded, and the next scan
// parses exactly the sessions that are not indexed.
TEST(ScanWriteGroupTest, ACrashMidGroupLosesOnlyTheOpenGroupAndTheNextScanIndexesIt) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this test's folders
  AgentStore store;
  store.populate();
  testing::TempDir data;
  EXPECT_EXIT(
      {
        auto repository = open_store(data.path());
        if (!repository) _exit(1);
        ScanHooks hooks = groups_of_two();
        int seen = 0;
        // Sessions one and two are a committed group; the third is stored in the open group
        // when the fourth begins.
        hooks.before_session = [&seen](const contracts::Session&) {
          if (++seen == 4) _exit(7);
        };
        (void)scan_all(repository, store, hooks);
        _exit(0);
      },
      ::testing::ExitedWithCode(7), "");

  auto repository = open_store(data.path());
  ASSERT_TRUE(repository);
  std::size_t indexed = 0;
  for (const SessionId& id : populated_session_ids()) {
    auto session = repository->get_session(id);
    ASSERT_TRUE(session && session->has_value()) << "the catalogue was committed before the pass";
    auto revision = repository->indexed_revision(id);
    ASSERT_TRUE(revision);
    auto rows = repository->session_segments(id);
    ASSERT_TRUE(rows);
    EXPECT_EQ(revision->has_value(), !rows->empty()) << "rows and revision go together";
    if (revision->has_value()) ++indexed;
  }
  EXPECT_EQ(indexed, 2u);

  std::atomic<int> parses = 0;
  ScanHooks counting = groups_of_two();
  counting.after_parse = [&parses](const contracts::Session&, const std::filesystem::path&) { ++parses; };
  ProcessingRun run = scan_all(repository, store, counting);
  EXPECT_EQ(run.status, ProcessingRunStatus::Succeeded);
  EXPECT_EQ(parses.load(), 3);
  for (const SessionId& id : populated_session_ids()) {
    EXPECT_TRUE(repository->indexed_revision(id)->has_value());
  }
}

// A group is also committed once the text it stages reaches its bound, whatever its count: with a
// bound of one byte each session is a group of its own, and a crash as the fourth begins leaves
// the three before it indexed.
TEST(ScanWriteGroupTest, AGroupIsCommittedOnceItsStagedTextReachesItsBound) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this test's folders
  AgentStore store;
  store.populate();
  testing::TempDir data;
  EXPECT_EXIT(
      {
        auto repository = open_store(data.path());
        if (!repository) _exit(1);
        ScanHooks hooks;
        hooks.indexing.group_sessions = 1000;
        hooks.indexing.group_age = std::chrono::hours(1);
        hooks.indexing.group_bytes = 1;
        int seen = 0;
        hooks.before_session = [&seen](const contracts::Session&) {
          if (++seen == 4) _exit(7);
        };
        (void)scan_all(repository, store, hooks);
        _exit(0);
      },
      ::testing::ExitedWithCode(7), "");
  auto repository = open_store(data.path());
  ASSERT_TRUE(repository);
  std::size_t indexed = 0;
  for (const SessionId& id : populated_session_ids()) {
    auto revision = repository->indexed_revision(id);
    ASSERT_TRUE(revision);
    if (revision->has_value()) ++indexed;
  }
  EXPECT_EQ(indexed, 3u);
}

constexpr std::int64_t kSecond = 1000000000;

// The settled rule on made-up identities: a change before the clock's tick is settled, one in it
// is not; whole-second times need two seconds more.
TEST(FileSettlingTest, AFileIsSettledOnlyWhenChangedBeforeTheTickOrTwoSecondsBeforeOnWholeSeconds) {
  const std::int64_t tick = 1700000000 * kSecond + 500000000;
  struct Case {
    const char* name;
    std::int64_t modified_ns, changed_ns;
    bool settled;
  } const cases[] = {
      {"changed a nanosecond before the tick", tick - 5 * kSecond, tick - 1, true},
      {"changed in the tick", tick - 5 * kSecond, tick, false},
      {"changed after the tick", tick - 5 * kSecond, tick + 1, false},
      {"whole seconds, the second before the tick", 1699999990 * kSecond, 1700000000 * kSecond, false},
      {"whole seconds, a second and a half before", 1699999990 * kSecond, 1699999999 * kSecond, false},
      {"whole seconds, two and a half before", 1699999990 * kSecond, 1699999998 * kSecond, true},
      {"a whole-second change time beside a finer modification time", tick - 7, 1700000000 * kSecond, true},
  };
  for (const Case& c : cases) {
    contracts::FileIdentity identity;
    identity.modified_ns = c.modified_ns;
    identity.changed_ns = c.changed_ns;
    EXPECT_EQ(settled_at(identity, tick), c.settled) << c.name;
  }
}

std::int64_t change_time_ns(const std::filesystem::path& path) {
  struct stat metadata {};
  EXPECT_EQ(::stat(path.c_str(), &metadata), 0);
  return metadata.st_ctim.tv_sec * kSecond + metadata.st_ctim.tv_nsec;
}

std::size_t hits(infrastructure::sqlite::SqliteRepository& repository, const std::string& text) {
  auto page = repository.search(search::SearchQuery{text, 0, 10});
  EXPECT_TRUE(page) << text;
  return page ? page->items.size() : 0;
}

// On a file system of whole seconds a transcript rewritten at the same size, its modification
// time put back, in the second it was indexed keeps the identity it was indexed at: the index
// then holds words the file no longer has, under the revision of the file as it is. That state is
// made here by storing the earlier words under the revision the scan recorded. Indexed while not
// settled (its listing began in the tick of the rewrite), the file is read again by the next scan,
// which finds the new words; indexed settled, its identity stands for its content.
TEST(ScanSettledRevisionTest, AFileIndexedBeforeItSettledIsReadAgainByTheNextScan) {
  struct Case {
    const char* name;
    std::int64_t listing_after_change_ns;
    bool read_again;
  } const cases[] = {
      {"listing in the tick of the rewrite", 0, true},
      {"listing three seconds after the rewrite", 3 * kSecond, false},
  };
  const SessionId id =
      infrastructure::adapter_runtime::scoped_session_id("claude_code_jsonl", "product_native_id", {"c-one"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentStore store;
    store.populate();
    const std::filesystem::path file = store.claude("-home-dev-p1/c-one.jsonl");
    const std::string before = testing::read_file(file);
    const std::string earlier_words = "bound the reader", later_words = "bound the writer";
    std::string after = before;
    after.replace(after.find(earlier_words), earlier_words.size(), later_words);
    struct stat metadata {};
    ASSERT_EQ(::stat(file.c_str(), &metadata), 0);
    testing::write_file(file, after);
    const struct timespec times[2] = {metadata.st_mtim, metadata.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

    testing::TempDir data;
    auto repository = open_store(data.path());
    ASSERT_TRUE(repository);
    ScanHooks hooks;
    const std::int64_t listing = change_time_ns(file) + c.listing_after_change_ns;
    hooks.file_clock = [listing] { return listing; };
    EXPECT_EQ(scan_all(repository, store, hooks).status, ProcessingRunStatus::Succeeded);
    EXPECT_EQ(hits(*repository, later_words), 1u);

    // What a read before the rewrite would have left, under the revision recorded now.
    auto revision = repository->indexed_revision(id);
    ASSERT_TRUE(revision && revision->has_value());
    auto segments = repository->session_segments(id);
    ASSERT_TRUE(segments && !segments->empty());
    for (search::SearchSegment& segment : *segments) {
      if (const std::size_t at = segment.body.find(later_words); at != std::string::npos) {
        segment.body.replace(at, later_words.size(), earlier_words);
      }
    }
    auto session = repository->get_session(id);
    ASSERT_TRUE(session && session->has_value());
    ASSERT_TRUE(repository->replace_session_segments(**session, **revision, *segments));
    ASSERT_EQ(hits(*repository, earlier_words), 1u);

    std::atomic<int> reads = 0;
    ScanHooks later;
    later.file_clock = [listing] { return listing + 10 * kSecond; };
    later.after_parse = [&](const contracts::Session& parsed, const std::filesystem::path&) {
      if (parsed.session_id == id) ++reads;
    };
    EXPECT_EQ(scan_all(repository, store, later).status, ProcessingRunStatus::Succeeded);
    EXPECT_EQ(reads.load(), c.read_again ? 1 : 0);
    EXPECT_EQ(hits(*repository, later_words), c.read_again ? 1u : 0u);
    EXPECT_EQ(hits(*repository, earlier_words), c.read_again ? 0u : 1u);
    // Read settled, the file is not read again.
    reads = 0;
    EXPECT_EQ(scan_all(repository, store, later).status, ProcessingRunStatus::Succeeded);
    EXPECT_EQ(reads.load(), 0);
  }
}

// A scan whose listing takes every file as settled: one that reads a file records a revision the
// next scan takes as current.
ScanHooks settled_scan() {
  ScanHooks hooks;
  hooks.file_clock = testing::clock_past_every_write;
  return hooks;
}

// The row ids of the session's search rows in the index file of `dir`: rows written again get
// new ones.
std::string row_ids(const std::filesystem::path& dir, const SessionId& id) {
  sqlite3* db = nullptr;
  std::string ids = "<unread>";
  if (sqlite3_open_v2((dir / "index.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT group_concat(message_rowid) FROM (SELECT message_rowid FROM search_messages "
                           "WHERE session_id = ?1 ORDER BY message_rowid)",
                           -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_bind_text(statement, 1, id.as_str().c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr) {
      ids = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return ids;
}

// A change of a transcript's metadata alone gives it a new identity, and the scan reads it again;
// its content digest is the one its rows were indexed from, so the rows stay and only the new
// revision is recorded. A rewrite of the same size whose time was put back has another digest
// and is indexed again.
TEST(ScanIndexedDigestTest, ATranscriptWhoseMetadataAloneChangedKeepsItsRows) {
  namespace fs = std::filesystem;
  struct Change {
    const char* name;
    void (*apply)(const fs::path& file);
  } const changes[] = {
      {"its mode changed", [](const fs::path& file) { ASSERT_EQ(::chmod(file.c_str(), 0600), 0); }},
      {"a hard link made to it",
       [](const fs::path& file) { ASSERT_EQ(::link(file.c_str(), (file.string() + ".link").c_str()), 0); }},
      {"replaced by a copy that keeps its times",
       [](const fs::path& file) {
         struct stat metadata {};
         ASSERT_EQ(::stat(file.c_str(), &metadata), 0);
         const fs::path copy = file.parent_path() / ".copy";
         testing::write_file(copy, testing::read_file(file));
         const struct timespec times[2] = {metadata.st_atim, metadata.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
         fs::rename(copy, file);
       }},
  };
  const SessionId id =
      infrastructure::adapter_runtime::scoped_session_id("claude_code_jsonl", "product_native_id", {"c-one"});
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    AgentStore store;
    store.populate();
    testing::TempDir data;
    auto repository = open_store(data.path());
    ASSERT_TRUE(repository);
    EXPECT_EQ(scan_all(repository, store, settled_scan()).status, ProcessingRunStatus::Succeeded);
    const auto indexed = repository->indexed_revision(id);
    ASSERT_TRUE(indexed && indexed->has_value());
    const std::string rows = row_ids(data.path(), id);
    ASSERT_NE(rows, "<unread>");

    const fs::path file = store.claude("-home-dev-p1/c-one.jsonl");
    change.apply(file);
    std::atomic<int> reads = 0;
    ScanHooks hooks = settled_scan();
    hooks.after_parse = [&](const contracts::Session&, const fs::path&) { ++reads; };
    EXPECT_EQ(scan_all(repository, store, hooks).status, ProcessingRunStatus::Succeeded);
    EXPECT_EQ(reads.load(), 1) << "the file with a new identity is read";
    EXPECT_EQ(row_ids(data.path(), id), rows) << "and its rows are not written again";
    const auto retaken = repository->indexed_revision(id);
    ASSERT_TRUE(retaken && retaken->has_value());
    EXPECT_NE(**retaken, **indexed);
    EXPECT_EQ(hits(*repository, "bound the reader"), 1u);
    reads = 0;
    EXPECT_EQ(scan_all(repository, store, hooks).status, ProcessingRunStatus::Succeeded);
    EXPECT_EQ(reads.load(), 0) << "the new revision is current";

    struct stat metadata {};
    ASSERT_EQ(::stat(file.c_str(), &metadata), 0);
    std::string text = testing::read_file(file);
    text.replace(text.find("bound the reader"), 16, "bound the writer");
    testing::write_file(file, text);
    const struct timespec times[2] = {metadata.st_atim, metadata.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_EQ(scan_all(repository, store, hooks).status, ProcessingRunStatus::Succeeded);
    EXPECT_EQ(reads.load(), 1);
    EXPECT_NE(row_ids(data.path(), id), rows) << "the rewritten file is indexed again";
    EXPECT_EQ(hits(*repository, "bound the writer"), 1u);
    EXPECT_EQ(hits(*repository, "bound the reader"), 0u);
  }
}

// Bytes of the full-text index's data in the index file of `dir`.
std::int64_t full_text_bytes(const std::filesystem::path& dir) {
  sqlite3* db = nullptr;
  std::int64_t bytes = -1;
  if (sqlite3_open_v2((dir / "index.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT sum(length(block)) FROM search_messages_fts_data", -1, &statement,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      bytes = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return bytes;
}

// Rounds of ordinary use (a message appended to half the sessions, a rescan) and a round of
// whole re-indexing: after each, the full-text data stays within 1.3 times that of a fresh scan
// of the same home.
TEST(ScanIndexedDigestTest, TheFullTextIndexStaysNearAFreshOnesSizeOverRoundsOfReindexing) {
  namespace fs = std::filesystem;
  constexpr int kSessions = 40;
  constexpr int kMessages = 12;
  constexpr int kRounds = 6;
  constexpr double kMostGrowth = 1.3;
  AgentStore store;
  auto words = [](int session, int message) {
    std::string text;
    for (int word = 0; word < 24; ++word) {
      text += "w" + std::to_string((session * 7919 + message * 104729 + word * 15485863) % 100003) + " ";
    }
    return text;
  };
  std::vector<int> messages(kSessions, kMessages);
  auto write_session = [&](int session) {
    const std::string native = "s-" + std::to_string(session);
    std::string text;
    for (int message = 0; message < messages[session]; ++message) {
      text += testing::claude_transcript(native, words(session, message), words(session, message + 1000));
    }
    // Each pair of records repeats the uuids u1 and a1; give every record its own.
    for (std::size_t at = 0, n = 0; (at = text.find("\"uuid\":\"", at)) != std::string::npos; ++n) {
      at += 8;
      text.insert(at, std::to_string(n) + "-");
    }
    testing::write_file(store.claude("-home-dev-p/" + native + ".jsonl"), text);
  };
  for (int session = 0; session < kSessions; ++session) write_session(session);
  testing::TempDir data;
  auto repository = open_store(data.path());
  ASSERT_TRUE(repository);
  ASSERT_EQ(scan_all(repository, store, settled_scan()).status, ProcessingRunStatus::Succeeded);
  for (int round = 0; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The last round changes every session.
    for (int session = round % 2; session < kSessions; session += round == kRounds ? 1 : 2) {
      ++messages[session];
      write_session(session);
    }
    ASSERT_EQ(scan_all(repository, store, settled_scan()).status, ProcessingRunStatus::Succeeded);
    testing::TempDir fresh_data;
    {
      auto fresh = open_store(fresh_data.path());
      ASSERT_TRUE(fresh);
      ASSERT_EQ(scan_all(fresh, store, settled_scan()).status, ProcessingRunStatus::Succeeded);
    }
    const std::int64_t grown = full_text_bytes(data.path());
    const std::int64_t fresh = full_text_bytes(fresh_data.path());
    ASSERT_GT(fresh, 0);
    EXPECT_LE(static_cast<double>(grown), kMostGrowth * static_cast<double>(fresh))
        << grown << " bytes of full-text data against " << fresh << " in a fresh index";
  }
}

}  // namespace
}  // namespace vellumry::application
