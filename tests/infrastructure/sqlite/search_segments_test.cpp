#include "store_fixture.hpp"

#include <cstdio>
#include <fstream>
#include <thread>

namespace vellumry::infrastructure::sqlite::testing {
namespace {

using domain::contracts::MessageRole;
using domain::contracts::Session;
using domain::contracts::SessionId;
using search_records::SearchSegment;

SearchSegment segment(const std::string& id, std::uint64_t sequence, MessageRole role, const std::string& body,
                      std::optional<std::uint64_t> created_at = std::nullopt) {
  return SearchSegment{id, sequence, role, body, std::nullopt, created_at};
}

Session session(const std::string& id) {
  Session s;
  s.session_id = SessionId(id);
  s.source_product = domain::contracts::SourceProduct::codex();
  return s;
}

class SearchSegmentsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    for (const char* id : {"s1", "s2"}) ASSERT_TRUE(repository->save_session(session(id)));
  }
  std::string bodies(const std::string& id) {
    auto rows = repository->session_segments(SessionId(id));
    EXPECT_TRUE(rows);
    std::string out;
    for (const auto& row : *rows) out += (out.empty() ? "" : "|") + row.body;
    return out;
  }
  void expect_fts_integrity() {
    EXPECT_TRUE(exec_store(*database, "INSERT INTO idx.search_messages_fts (search_messages_fts, rank) "
                                      "VALUES ('integrity-check', 1)"));
  }
  // The substring path's condition and the full-text match, counted over the stored rows.
  std::string substring_count(const std::string& term) {
    auto guard = database->connection();
    auto statement = (*guard)->prepare(
        "SELECT COUNT(*) FROM idx.search_messages s WHERE instr(lower(s.body), lower(?1)) > 0");
    EXPECT_TRUE(statement && statement->bind_text(1, term) && statement->step() == StepResult::Row);
    return std::to_string(*statement->int64_column(0));
  }
  std::string fts_count(const std::string& term) {
    auto guard = database->connection();
    auto statement = (*guard)->prepare(
        "SELECT COUNT(*) FROM idx.search_messages_fts WHERE search_messages_fts MATCH ?1");
    EXPECT_TRUE(statement && statement->bind_text(1, "\"" + term + "\"") &&
                statement->step() == StepResult::Row);
    return std::to_string(*statement->int64_column(0));
  }
};

TEST_F(SearchSegmentsTest, ReplaceRemoveAndRevisions) {
  EXPECT_FALSE(*repository->indexed_revision(SessionId("s1")));
  EXPECT_FALSE(*repository->indexed_revision(SessionId("unknown")));
  const std::vector<SearchSegment> first{segment("m1", 1, MessageRole::User, "how do I parse"),
                                         segment("m2", 2, MessageRole::Assistant, "like this")};
  ASSERT_TRUE(repository->replace_session_segments(session("s1"), "rev-1", first));
  EXPECT_EQ(*repository->indexed_revision(SessionId("s1")), "rev-1");

  const std::vector<SearchSegment> second{
      segment("m3", 1, MessageRole::User, "first question"),
      segment("m4", 5, MessageRole::Assistant, "answer one", 77),
      segment("m5", 5, MessageRole::User, "same sequence later"),
      segment("m6", 9223372036854775808ull, MessageRole::Assistant, "last")};
  ASSERT_TRUE(repository->replace_session_segments(session("s1"), "rev-2", second));
  auto rows = repository->session_segments(SessionId("s1"));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ(bodies("s1"), "first question|answer one|same sequence later|last");
  EXPECT_EQ((*rows)[1].question, "first question");
  EXPECT_EQ((*rows)[1].created_at, 77u);
  EXPECT_FALSE((*rows)[0].question);
  EXPECT_EQ((*rows)[3].sequence, 9223372036854775807ull);
  EXPECT_EQ((*rows)[3].question, "same sequence later");
  expect_fts_integrity();
  EXPECT_EQ(fts_count("parse"), "0");

  ASSERT_TRUE(repository->replace_session_segments(session("s2"), "rev-e", {}));
  EXPECT_EQ(*repository->indexed_revision(SessionId("s2")), "rev-e");
  EXPECT_NE(query_store(*database, "SELECT indexed_at_ms FROM idx.sessions WHERE session_id = 's2'"),
            std::nullopt);

  ASSERT_TRUE(repository->remove_session_segments(SessionId("s1")));
  EXPECT_FALSE(*repository->indexed_revision(SessionId("s1")));
  EXPECT_EQ(query_store(*database, "SELECT indexed_at_ms FROM idx.sessions WHERE session_id = 's1'"),
            std::nullopt);
  EXPECT_EQ(bodies("s1"), "");
  EXPECT_TRUE(repository->remove_session_segments(SessionId("never-stored")));
  EXPECT_TRUE(repository->session_segments(SessionId("never-stored"))->empty());
  expect_fts_integrity();
}

TEST_F(SearchSegmentsTest, FailedReplaceLeavesTheSessionAsBefore) {
  ASSERT_TRUE(repository->replace_session_segments(
      session("s1"), "rev-1", std::vector{segment("m1", 1, MessageRole::User, "original words")}));
  struct Case {
    std::string name;
    Session target;
    std::vector<SearchSegment> segments;
    std::string code;
  };
  // A bad segment after more than one insert statement's worth of rows: the rows already written
  // for it go back with the transaction.
  std::vector<SearchSegment> long_then_bad;
  for (int i = 0; i < 600; ++i) {
    long_then_bad.push_back(segment("l" + std::to_string(i), i, MessageRole::User, "long words"));
  }
  long_then_bad.push_back(segment("bad", 600, MessageRole::Tool, "z"));
  const std::vector<Case> cases{
      {"system_role_after_two_statements", session("s1"), long_then_bad, "storage.search_role_not_allowed"},
      {"system_role_third",
       session("s1"),
       {segment("a", 1, MessageRole::User, "x"), segment("b", 2, MessageRole::Assistant, "y"),
        segment("c", 3, MessageRole::System, "z")},
       "storage.search_role_not_allowed"},
      {"time_out_of_range",
       session("s1"),
       {segment("a", 1, MessageRole::User, "x", 9223372036854775808ull)},
       "storage.timestamp_out_of_range"},
      {"unknown_session", session("nobody"), {segment("a", 1, MessageRole::User, "x")},
       "storage.search_index_write_failed"},
  };
  // Inside a write group each replace is a savepoint of the group's transaction: a failing one
  // rolls back alone, with the same error, and the sessions written around it stay.
  for (const bool grouped : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (grouped ? " in a group" : ""));
      if (grouped) {
        ASSERT_TRUE(repository->begin_write_group());
      }
      ASSERT_TRUE(repository->replace_session_segments(
          session("s2"), "before-" + c.name, std::vector{segment("p", 1, MessageRole::User, c.name)}));
      auto replaced = repository->replace_session_segments(c.target, "rev-new", c.segments);
      ASSERT_FALSE(replaced);
      EXPECT_EQ(replaced.error().code, c.code);
      ASSERT_TRUE(repository->replace_session_segments(
          session("s2"), "after-" + c.name, std::vector{segment("q", 1, MessageRole::User, "then " + c.name)}));
      if (grouped) {
        ASSERT_TRUE(repository->end_write_group());
      }
      EXPECT_EQ(bodies("s1"), "original words");
      EXPECT_EQ(*repository->indexed_revision(SessionId("s1")), "rev-1");
      EXPECT_EQ(bodies("s2"), "then " + c.name);
      EXPECT_EQ(*repository->indexed_revision(SessionId("s2")), "after-" + c.name);
      EXPECT_EQ(query_file(index_path(), "SELECT source_revision FROM sessions WHERE session_id = 's2'"),
                "after-" + c.name)
          << "committed, as another connection sees it";
    }
  }
  EXPECT_TRUE(repository->replace_session_segments(session("nobody"), "rev", {}));
  expect_fts_integrity();
}

// The group's staging is made by its first staged write: a group that stages nothing commits
// its reads alone, and a first write that fails takes the staging it made with it, so the next
// write makes it again and reaches the index at the commit.
TEST_F(SearchSegmentsTest, AGroupStagesFromItsFirstWriteEvenAfterThatWriteFailed) {
  ASSERT_TRUE(repository->begin_write_group());
  EXPECT_FALSE(*repository->indexed_revision(SessionId("s1")));
  ASSERT_TRUE(repository->commit_write_group()) << "a group that staged nothing";
  auto failed = repository->replace_session_segments(session("nobody"), "rev",
                                                     std::vector{segment("a", 1, MessageRole::User, "x")});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "storage.search_index_write_failed");
  ASSERT_TRUE(repository->replace_session_segments(session("s1"), "rev-1",
                                                   std::vector{segment("m1", 1, MessageRole::User, "staged words")}));
  ASSERT_TRUE(repository->remove_session_segments(SessionId("s2")));
  ASSERT_TRUE(repository->end_write_group());
  EXPECT_EQ(query_file(index_path(), "SELECT source_revision FROM sessions WHERE session_id = 's1'"), "rev-1");
  EXPECT_EQ(bodies("s1"), "staged words");
  expect_fts_integrity();
}

// What a write group has not committed is invisible to other connections and gone after a crash
// (here: the connection closes with the group open, which SQLite treats alike); what it
// committed stays. Revisions go with their rows, so the next scan indexes the lost sessions again.
TEST_F(SearchSegmentsTest, ACrashLosesOnlyTheOpenWriteGroup) {
  const auto revision_on_disk = [&](const std::string& id) {
    return query_file(index_path(), "SELECT source_revision FROM sessions WHERE session_id = '" + id + "'");
  };
  ASSERT_TRUE(repository->begin_write_group());
  ASSERT_TRUE(repository->replace_session_segments(session("s1"), "rev-1",
                                                   std::vector{segment("m1", 1, MessageRole::User, "kept words")}));
  EXPECT_EQ(revision_on_disk("s1"), std::nullopt) << "not committed yet";
  ASSERT_TRUE(repository->commit_write_group());
  EXPECT_EQ(revision_on_disk("s1"), "rev-1");
  ASSERT_TRUE(repository->replace_session_segments(session("s2"), "rev-2",
                                                   std::vector{segment("m2", 1, MessageRole::User, "lost words")}));
  ASSERT_TRUE(repository->remove_session_segments(SessionId("s1")));

  repository.reset();
  database.reset();
  auto reopened = SqliteDatabase::open(state_path(), index_path());
  ASSERT_TRUE(reopened);
  database = *reopened;
  repository = std::make_shared<SqliteRepository>(database);
  EXPECT_EQ(*repository->indexed_revision(SessionId("s1")), "rev-1");
  EXPECT_EQ(bodies("s1"), "kept words");
  EXPECT_FALSE(*repository->indexed_revision(SessionId("s2")));
  EXPECT_EQ(bodies("s2"), "");
  expect_fts_integrity();
}

// A restart closes the store while a scan's group may still be open: closing commits what the
// group wrote, ends the connection cleanly (each log folded back and removed, as after a normal
// exit) and refuses every operation after it.
TEST_F(SearchSegmentsTest, ClosingCommitsTheOpenWriteGroupAndRefusesWhatFollows) {
  std::thread scan([&] {
    ASSERT_TRUE(repository->begin_write_group());
    ASSERT_TRUE(repository->replace_session_segments(session("s1"), "rev-1",
                                                     std::vector{segment("m1", 1, MessageRole::User, "kept words")}));
  });
  scan.join();
  EXPECT_EQ(query_file(index_path(), "SELECT source_revision FROM sessions WHERE session_id = 's1'"), std::nullopt);

  database->close();
  EXPECT_FALSE(fs::exists(index_path().string() + "-wal"));
  EXPECT_FALSE(fs::exists(state_path().string() + "-wal"));
  EXPECT_EQ(query_file(index_path(), "SELECT source_revision FROM sessions WHERE session_id = 's1'"), "rev-1");
  const auto later = repository->indexed_revision(SessionId("s1"));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().code, "storage.database_lock_failed");
  database->close();
}

// Another thread's operation commits the open group before it runs: it never joins the group,
// so its own writes are durable when it returns and readers see only whole sessions.
TEST_F(SearchSegmentsTest, OtherThreadsCommitTheOpenGroupBeforeTheyRun) {
  ASSERT_TRUE(repository->begin_write_group());
  ASSERT_TRUE(repository->replace_session_segments(
      session("s1"), "rev-1",
      std::vector{segment("m1", 1, MessageRole::User, "one"), segment("m2", 2, MessageRole::Assistant, "two")}));
  std::string seen;
  std::thread reader([&] {
    EXPECT_FALSE(repository->begin_write_group()) << "one group at a time";
    auto rows = repository->session_segments(SessionId("s1"));
    ASSERT_TRUE(rows);
    for (const auto& row : *rows) seen += row.body;
    EXPECT_TRUE(repository->set_session_favorite(SessionId("s1"), true));
  });
  reader.join();
  EXPECT_EQ(seen, "onetwo");
  EXPECT_EQ(query_file(index_path(), "SELECT source_revision FROM sessions WHERE session_id = 's1'"), "rev-1");
  EXPECT_EQ(query_file(state_path(), "SELECT COUNT(*) FROM favorites"), "1");

  // The group goes on after the interruption, in a transaction of its own.
  ASSERT_TRUE(repository->replace_session_segments(session("s2"), "rev-2",
                                                   std::vector{segment("m3", 1, MessageRole::User, "three")}));
  EXPECT_EQ(query_file(index_path(), "SELECT source_revision FROM sessions WHERE session_id = 's2'"), std::nullopt);
  ASSERT_TRUE(repository->end_write_group());
  EXPECT_EQ(query_file(index_path(), "SELECT source_revision FROM sessions WHERE session_id = 's2'"), "rev-2");
  EXPECT_TRUE(repository->commit_write_group()) << "no group: nothing to do";
  EXPECT_TRUE(repository->end_write_group());
  expect_fts_integrity();
}

// The revisions read together answer as one lookup per session would, over several slices of
// the stored rows: ids asked in any order, repeated, unknown, stored without a revision, and a
// session stored again (under a later row) after the others.
TEST_F(SearchSegmentsTest, RevisionsReadTogetherAnswerAsLookupsOneByOne) {
  constexpr int kStored = 5000;  // more than two slices of the read
  ASSERT_TRUE(exec_store(*database,
                         "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                             std::to_string(kStored - 1) +
                             ") INSERT INTO idx.sessions (session_id, product_id, product_name, "
                             "source_revision, stored_at_ms) SELECT printf('b%05d', i), 'codex_cli', "
                             "'Codex', CASE WHEN i % 7 = 0 THEN NULL ELSE 'rev-' || i END, 1 FROM n"));
  // Stored again: its row id now comes after every other.
  ASSERT_TRUE(exec_store(*database, "DELETE FROM idx.sessions WHERE session_id = 'b00003'"));
  ASSERT_TRUE(exec_store(*database, "INSERT INTO idx.sessions (session_id, product_id, product_name, "
                                    "source_revision, stored_at_ms) VALUES ('b00003', 'codex_cli', "
                                    "'Codex', 'rev-again', 1)"));
  std::vector<SessionId> asked;
  for (int i = kStored - 1; i >= 0; i -= 3) {
    char id[16];
    std::snprintf(id, sizeof id, "b%05d", i);
    asked.emplace_back(id);
  }
  for (const char* id : {"b00003", "unknown", "s1", "b00001", "b00000", "b00001", "unknown"}) asked.emplace_back(id);

  auto together = repository->indexed_revisions(asked);
  ASSERT_TRUE(together);
  ASSERT_EQ(together->size(), asked.size());
  std::size_t with_revision = 0;
  for (std::size_t i = 0; i < asked.size(); ++i) {
    auto alone = repository->indexed_revision(asked[i]);
    ASSERT_TRUE(alone);
    EXPECT_EQ((*together)[i], *alone) << asked[i].as_str() << " at " << i;
    if (alone->has_value()) ++with_revision;
  }
  EXPECT_GT(with_revision, asked.size() / 2) << "the case must hold stored revisions";
  EXPECT_EQ((*together)[asked.size() - 7], std::optional<std::string>("rev-again"));
  auto none = repository->indexed_revisions({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// An empty text handed over as a view without storage is still a text, never SQL NULL.
TEST_F(SearchSegmentsTest, EmptyRevisionIsStoredAsText) {
  ASSERT_TRUE(repository->replace_session_segments(session("s1"), std::string_view(), {}));
  auto revision = repository->indexed_revision(SessionId("s1"));
  ASSERT_TRUE(revision);
  EXPECT_EQ(*revision, std::optional<std::string>(""));
}

TEST_F(SearchSegmentsTest, RepeatedMessageIdKeepsTheFirstSegment) {
  ASSERT_TRUE(repository->replace_session_segments(
      session("s1"), "rev",
      std::vector{segment("m", 1, MessageRole::User, "first"), segment("m", 2, MessageRole::Assistant, "second"),
                  segment("n", 3, MessageRole::Assistant, "third")}));
  EXPECT_EQ(bodies("s1"), "first|third");
  expect_fts_integrity();
}

TEST_F(SearchSegmentsTest, LongSessionsKeepListOrderAcrossInsertBatches) {
  std::vector<SearchSegment> many;
  for (int i = 0; i < 300; ++i) {
    many.push_back(segment("m" + std::to_string(i), 7, i % 2 ? MessageRole::Assistant : MessageRole::User,
                           "body " + std::to_string(i)));
  }
  many[280].message_id = "m0";  // a repeat in a later batch: the first one stays
  ASSERT_TRUE(repository->replace_session_segments(session("s1"), "rev", many));
  auto rows = repository->session_segments(SessionId("s1"));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 299u);
  EXPECT_EQ((*rows)[0].body, "body 0");
  EXPECT_EQ((*rows)[279].body, "body 279");
  EXPECT_EQ((*rows)[280].body, "body 281");  // equal sequences come back in insertion order
  expect_fts_integrity();
}

TEST_F(SearchSegmentsTest, ChineseTermsAreFoundThroughBothPaths) {
  ASSERT_TRUE(repository->replace_session_segments(
      session("s1"), "rev",
      std::vector{segment("m1", 1, MessageRole::User, "请帮我整理数据库索引"),
                  segment("m2", 2, MessageRole::Assistant, "Trigram Index works")}));
  ASSERT_TRUE(repository->replace_session_segments(
      session("s2"), "rev", std::vector{segment("m1", 1, MessageRole::User, "数据在这里")}));
  EXPECT_EQ(substring_count("数据"), "2");   // two characters: too short for the trigram index
  EXPECT_EQ(fts_count("数据库"), "1");       // three characters: the full-text table
  EXPECT_EQ(substring_count("INDEX"), "1");  // ASCII case is folded by lower()
  EXPECT_EQ(fts_count("trigram index"), "1");

  ASSERT_TRUE(exec_store(*database, "UPDATE idx.search_messages SET body = '换成别的文字' "
                                    "WHERE session_id = 's2'"));
  EXPECT_EQ(fts_count("数据在"), "0");
  EXPECT_EQ(fts_count("别的文"), "1");
  ASSERT_TRUE(exec_store(*database, "DELETE FROM idx.sessions WHERE session_id = 's1'"));
  EXPECT_EQ(fts_count("数据库"), "0");
  expect_fts_integrity();
}

// Counts the temporary files SQLite opens (statement journals, temporary databases and their
// journals) through the default VFS, which it wraps while it lives.
class TemporaryFileCounter {
 public:
  TemporaryFileCounter() {
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    vfs_.zName = "temporary-file-counter";
    vfs_.pNext = nullptr;
    vfs_.xOpen = &TemporaryFileCounter::open;
    active() = this;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~TemporaryFileCounter() {
    sqlite3_vfs_unregister(&vfs_);
    active() = nullptr;
  }
  TemporaryFileCounter(const TemporaryFileCounter&) = delete;
  TemporaryFileCounter& operator=(const TemporaryFileCounter&) = delete;
  int opened() const { return opened_; }

 private:
  static TemporaryFileCounter*& active() {
    static TemporaryFileCounter* instance = nullptr;
    return instance;
  }
  static int open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    TemporaryFileCounter& self = *active();
    constexpr int kTemporary = SQLITE_OPEN_SUBJOURNAL | SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TEMP_JOURNAL |
                               SQLITE_OPEN_TRANSIENT_DB;
    if ((flags & kTemporary) != 0) ++self.opened_;
    return self.real_->xOpen(self.real_, name, file, flags, out_flags);
  }

  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
  int opened_ = 0;
};

// A scan's write groups replace sessions whose rows fill pages already in the index: each replace
// is a savepoint, its statements fire the full-text triggers and the cascades, and each needs a
// statement journal of the pages it changes. None of it may go to a temporary file.
TEST(WriteGroupJournals, AScansWriteGroupsWriteNoTemporaryFile) {
  TemporaryFileCounter counter;
  TempDir dir;
  auto opened = SqliteDatabase::open(dir.path() / "state.sqlite3", dir.path() / "index.sqlite3");
  ASSERT_TRUE(opened.has_value()) << opened.error().code;
  auto repository = std::make_shared<SqliteRepository>(*opened);
  constexpr int kSessions = 40;
  constexpr int kMessages = 30;
  const std::string words(2000, 'w');
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(repository->begin_write_group());
    for (int s = 0; s < kSessions; ++s) {
      const std::string id = "s" + std::to_string(s);
      if (round == 0) ASSERT_TRUE(repository->save_session(session(id)));
      std::vector<SearchSegment> segments;
      for (int m = 0; m < kMessages; ++m) {
        segments.push_back(segment("m" + std::to_string(m), static_cast<std::uint64_t>(m),
                                   m % 2 == 0 ? MessageRole::User : MessageRole::Assistant,
                                   words + " round " + std::to_string(round) + " message " + std::to_string(m)));
      }
      ASSERT_TRUE(repository->replace_session_segments(session(id), "rev-" + std::to_string(round), segments));
    }
    ASSERT_TRUE(repository->end_write_group());
  }
  // And removals, which cascade.
  ASSERT_TRUE(repository->begin_write_group());
  for (int s = 0; s < kSessions; s += 2) ASSERT_TRUE(repository->remove_session_segments(SessionId("s" + std::to_string(s))));
  ASSERT_TRUE(repository->end_write_group());
  EXPECT_EQ(counter.opened(), 0) << "temporary files opened by the writes";
}

// What this process has written so far, as the kernel counts it (`wchar`).
std::optional<std::uint64_t> bytes_written_by_process() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return std::nullopt;
}

// A group changes more pages than the page cache holds (it keeps 2 MB, 32 of the index's 64 KiB
// pages), and its rows are spread over them: session rows, messages, their indexes by session and
// by time, the full-text data. Each page it changed goes into the log once, at its commit: a page
// spilled early and changed again would be written twice, and the log would hold it once.
TEST(WriteGroupJournals, AGroupWritesEachPageItChangedOnce) {
  TempDir dir;
  auto opened = SqliteDatabase::open(dir.path() / "state.sqlite3", dir.path() / "index.sqlite3");
  ASSERT_TRUE(opened.has_value()) << opened.error().code;
  auto repository = std::make_shared<SqliteRepository>(*opened);
  ASSERT_TRUE(exec_store(**opened, "PRAGMA idx.wal_checkpoint(TRUNCATE)"));
  const std::filesystem::path log = dir.path() / "index.sqlite3-wal";
  constexpr int kSessions = 1500;
  constexpr int kMessages = 4;
  const auto before = bytes_written_by_process();
  ASSERT_TRUE(before);
  ASSERT_TRUE(repository->begin_write_group());
  for (int s = 0; s < kSessions; ++s) {
    const std::string id = "s" + std::to_string(s);
    ASSERT_TRUE(repository->save_session(session(id)));
    std::vector<SearchSegment> segments;
    for (int m = 0; m < kMessages; ++m) {
      const auto created = static_cast<std::uint64_t>((s * 7919 + m * 104729) % 100003);
      segments.push_back(segment("m" + std::to_string(m), static_cast<std::uint64_t>(m), MessageRole::User,
                                 "session " + id + " message " + std::to_string(m) + " " +
                                     std::string(400, static_cast<char>('a' + (s + m) % 26)) + std::to_string(created),
                                 created));
    }
    ASSERT_TRUE(repository->replace_session_segments(session(id), "rev", segments));
  }
  ASSERT_TRUE(repository->end_write_group());
  const auto after = bytes_written_by_process();
  ASSERT_TRUE(after);
  std::error_code error;
  const std::uintmax_t logged = std::filesystem::file_size(log, error);
  ASSERT_FALSE(error);
  constexpr std::uintmax_t kFrame = 65536 + 24;
  // The fixture's reach: more pages than the cache holds, fewer than a checkpoint copies back.
  ASSERT_GT(logged, 48 * kFrame);
  ASSERT_LT(logged, 256 * kFrame);
  // The log's own bytes and the shared index's growth (a byte at a time), no page twice.
  EXPECT_LT(*after - *before, logged + kFrame / 2) << "log of " << logged / kFrame << " pages";
}

}  // namespace
}  // namespace vellumry::infrastructure::sqlite::testing
