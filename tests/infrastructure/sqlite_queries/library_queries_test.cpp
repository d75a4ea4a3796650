/*
 * Checks the store's answers about runs, sessions, working directories and favourites. Each test
 * writes rows through the repository or the fixture, often corrects times or damages data with
 * direct SQL, then reads back through the repository. The idx schema holds the runs and sessions,
 * while favorites stands outside it, which is why a mark can outlive its session. Beyond plain
 * results the tests fix ordering, limits, JSON output and the error code of each failure. Several
 * tests depend on the order of their steps, as later checks read the state that earlier ones left
 * behind.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "application/session_library/library_json.hpp"
#include "domain/contracts/processing.hpp"
#include "store_fixture.hpp"

namespace vellumry::test {
namespace {

using application::session_library::RecentAgent;
using application::session_library::RecentDirectory;
using application::session_library::WorkingDirectoryCount;
using domain::contracts::ProcessingRun;
using domain::contracts::ProcessingRunId;
using domain::contracts::SessionId;

// Adds helpers for runs to the shared store fixture, whose repository_ and execute() act on the
// same data.
class LibraryQueriesTest : public StoreFixture {
 protected:
  // Saves an otherwise default run, then overwrites its update time, so that the order of runs
  // depends on the test's numbers and not on the clock. The id is pasted into the SQL, so it must
  // not contain a quote. A failed ASSERT leaves only this helper; the calling test goes on.
  void save_run_at(const std::string& id, std::int64_t updated_at_ms) {
    ProcessingRun run;
    run.processing_run_id = ProcessingRunId(id);
    auto saved = repository_->save_run(run);
    ASSERT_TRUE(saved.has_value()) << saved.error().to_string();
    execute("UPDATE idx.processing_runs SET updated_at_ms = " + std::to_string(updated_at_ms) +
            " WHERE processing_run_id = '" + id + "'");
  }

  // Reduces the listed runs to their ids, in list order. A failed query is recorded as a test
  // failure and gives an empty vector, so the caller's comparison still runs.
  std::vector<std::string> recent_run_ids(std::uint64_t limit) {
    auto runs = repository_->list_recent_runs(limit);
    EXPECT_TRUE(runs.has_value()) << runs.error().to_string();
    std::vector<std::string> ids;
    if (runs) {
      for (const auto& run : *runs) ids.push_back(run.processing_run_id.as_str());
    }
    return ids;
  }
};

// Nothing stored is a successful empty answer, not an error, and the JSON keeps both keys with
// empty arrays.
TEST_F(LibraryQueriesTest, EmptyIndexAnswersEmptyResults) {
  EXPECT_TRUE(repository_->count_sessions_by_product()->empty());
  EXPECT_TRUE(repository_->list_working_directories()->empty());
  EXPECT_EQ(*repository_->count_favorite_sessions(), 0U);
  EXPECT_TRUE(repository_->list_recent_runs(10)->empty());
  auto recents = repository_->list_sidebar_recent_filters(3);
  ASSERT_TRUE(recents.has_value());
  EXPECT_TRUE(recents->agents.empty());
  EXPECT_TRUE(recents->directories.empty());
  EXPECT_EQ(domain::contracts::to_json_text(*recents), R"({"agents":[],"directories":[]})");
}

TEST_F(LibraryQueriesTest, RecentRunsAreCappedAndNewestFirst) {
  // Gives run-100 to run-124 the times 1000 to 1024, so the highest number is the newest.
  for (int i = 0; i < 25; ++i) save_run_at("run-" + std::to_string(100 + i), 1000 + i);
  // A limit of 0 is raised to 1 and does not mean an empty list.
  EXPECT_EQ(recent_run_ids(0), std::vector<std::string>{"run-124"});
  // A limit above 20 is cut to 20, although 25 runs are stored.
  EXPECT_EQ(recent_run_ids(50).size(), 20U);
  const auto ten = recent_run_ids(10);
  ASSERT_EQ(ten.size(), 10U);
  EXPECT_EQ(ten.front(), "run-124");
  // Ten runs counted down from 124 end at 115.
  EXPECT_EQ(ten.back(), "run-115");
}

// The order of the calls matters: the limit of 1 has to be tried while the damaged row is still in
// the index, because the wider list that meets it also replaces the index.
TEST_F(LibraryQueriesTest, OneUndecodablePayloadFailsTheRecentRuns) {
  save_run_at("run-bad", 10);
  save_run_at("run-new", 20);
  // The text is well-formed JSON but has no run's shape, so it is the decoding that fails.
  execute("UPDATE idx.processing_runs SET payload_json = '{\"not\":\"a run\"}'"
          " WHERE processing_run_id = 'run-bad'");
  // A bad run beyond the limit is never read.
  EXPECT_EQ(recent_run_ids(1), std::vector<std::string>{"run-new"});
  // A stored payload that does not decode is the index's damage: it is set aside, and the runs
  // that decode are carried into the new one.
  auto runs = repository_->list_recent_runs(10);
  ASSERT_FALSE(runs.has_value());
  // The call that meets the damage still answers with the error; the next one reads the new index
  // and no longer finds run-bad.
  EXPECT_EQ(runs.error().code, "storage.index_database_damaged");
  EXPECT_EQ(recent_run_ids(10), std::vector<std::string>{"run-new"});
}

// A listed run carries its first 50 errors, read from the head of its payload; the run itself
// keeps them all. Cases: many errors (the head alone is read), a few (all listed), a first error
// longer than the head (the whole payload is read), and a payload broken beyond its head (not
// noticed by the list, which never reads there; opening the run still fails), each for an ended
// run and for active ones. A run read with
// its first errors, as a poll reads it, is cut the same way and keeps its counts.
TEST_F(LibraryQueriesTest, RecentRunsCarryTheFirstErrorsOfEachRun) {
  // Here listed is the expected length after the cut, the smaller of errors and 50.
  struct Case {
    std::string id;
    std::size_t errors;
    std::size_t message_bytes;
    std::size_t listed;
  };
  // The first case holds 600,000 bytes of messages in many small errors; the last holds 409,600
  // bytes in its first message alone.
  const std::vector<Case> cases = {
      {"run-many", 5000, 120, 50}, {"run-few", 7, 120, 7}, {"run-huge-first", 3, 400 * 1024, 3}};
  // Rises by one for each case, so the last case saved is the newest.
  std::int64_t time = 100;
  for (const Case& c : cases) {
    ProcessingRun run;
    run.processing_run_id = ProcessingRunId(c.id);
    // An ended run holds its errors in its payload; an active one (the others) keeps them as
    // rows beside it, which the list reads after the payload's.
    if (c.id == "run-many") run.status = domain::contracts::ProcessingRunStatus::PartiallySucceeded;
    // Set apart from the error list, so the checks below can tell that cutting the list leaves the
    // count whole.
    run.counts.failed = c.errors;
    for (std::size_t i = 0; i < c.errors; ++i) {
      // The index in the code shows which errors survive the cut, not just how many.
      run.errors.emplace_back("scan.file_unreadable_" + std::to_string(i), "scan",
                              domain::contracts::ErrorCategory::Io, std::string(c.message_bytes, 'm'), false);
    }
    ASSERT_TRUE(repository_->save_run(run).has_value());
    execute("UPDATE idx.processing_runs SET updated_at_ms = " + std::to_string(time++) +
            " WHERE processing_run_id = '" + c.id + "'");
  }
  auto runs = repository_->list_recent_runs(10);
  ASSERT_TRUE(runs.has_value()) << runs.error().to_string();
  ASSERT_EQ(runs->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The list is newest first while the cases were saved oldest first, so the index runs
    // backwards: entry 0 is run-huge-first, entry 2 is run-many.
    const Case& c = cases[cases.size() - 1 - i];
    const ProcessingRun& listed = (*runs)[i];
    EXPECT_EQ(listed.processing_run_id.as_str(), c.id);
    ASSERT_EQ(listed.errors.size(), c.listed) << c.id;
    // For run-many the last listed code ends in 49, which proves that the first 50 were kept and
    // in their order.
    EXPECT_EQ(listed.errors.back().code, "scan.file_unreadable_" + std::to_string(c.listed - 1));
    auto whole = repository_->get_run(ProcessingRunId(c.id));
    // Two layers are checked: the outer one says that the read worked, the inner one that the run
    // exists.
    ASSERT_TRUE(whole.has_value() && whole->has_value());
    EXPECT_EQ((**whole).errors.size(), c.errors) << c.id;
    auto polled = repository_->get_run_with_first_errors(ProcessingRunId(c.id), 50);
    ASSERT_TRUE(polled.has_value() && polled->has_value()) << c.id;
    ASSERT_EQ((**polled).errors.size(), c.listed) << c.id;
    EXPECT_EQ((**polled).errors.back().code, "scan.file_unreadable_" + std::to_string(c.listed - 1));
    EXPECT_EQ((**polled).counts.failed, c.errors);
  }
  auto missing = repository_->get_run_with_first_errors(ProcessingRunId("run-none"), 50);
  // An unknown id is a successful read without a run, not an error.
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  // Cutting ten characters off the end leaves the JSON unclosed while its head stays intact. The
  // run used is the ended one, whose errors lie in the payload itself.
  execute("UPDATE idx.processing_runs SET payload_json = substr(payload_json, 1, length(payload_json) - 10)"
          " WHERE processing_run_id = 'run-many'");
  EXPECT_EQ(repository_->list_recent_runs(10)->size(), cases.size());
  // Both reads of the head succeed on the broken payload; they come before the full read, which is
  // the one to run into the damage.
  EXPECT_EQ((*repository_->get_run_with_first_errors(ProcessingRunId("run-many"), 50))->errors.size(), 50u);
  EXPECT_FALSE(repository_->get_run(ProcessingRunId("run-many")).has_value());
}

// Session s4 has an empty directory and s5 has none. Both count for their product, but neither
// makes a directory entry, so six sessions give only four directory counts in total.
TEST_F(LibraryQueriesTest, CountsByProductAndDirectory) {
  add_session({.id = "s1", .product = "codex", .working_directory = "/b"});
  add_session({.id = "s2", .product = "codex", .working_directory = "/a"});
  add_session({.id = "s3", .product = "claude_code", .working_directory = "/b"});
  add_session({.id = "s4", .product = "claude_code", .working_directory = ""});
  add_session({.id = "s5", .product = "antigravity"});
  add_session({.id = "s6", .product = "codex", .working_directory = "/c"});

  // The map sorts its keys, which also fixes the key order of the JSON written below.
  const std::map<std::string, std::uint64_t> expected = {
      {"antigravity", 1}, {"claude_code", 2}, {"codex", 3}};
  auto counts = repository_->count_sessions_by_product();
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(*counts, expected);
  domain::contracts::JsonTextWriter writer;
  application::session_library::write_product_counts(writer, *counts);
  EXPECT_EQ(writer.text(), R"({"antigravity":1,"claude_code":2,"codex":3})");

  auto directories = repository_->list_working_directories();
  ASSERT_TRUE(directories.has_value());
  // Larger counts come first and equal counts go by path: /b with 2, then /a before /c with 1
  // each.
  const std::vector<WorkingDirectoryCount> expected_directories = {{"/b", 2}, {"/a", 1}, {"/c", 1}};
  EXPECT_EQ(*directories, expected_directories);
  EXPECT_EQ(domain::contracts::to_json_text(*directories),
            R"([{"working_directory":"/b","session_count":2},)"
            R"({"working_directory":"/a","session_count":1},)"
            R"({"working_directory":"/c","session_count":1}])");
}

// Walks one favourite that stays indexed and one whose session comes and goes. The steps build on
// each other, so moving one changes the counts that follow.
TEST_F(LibraryQueriesTest, FavouritesKeepTheirFirstTimeAndOutliveTheIndex) {
  add_session({.id = "indexed"});
  const SessionId indexed("indexed");
  const SessionId missing("not-in-index");

  ASSERT_TRUE(repository_->set_session_favorite(indexed, true).has_value());
  // Replaces the stored time with 5, a value the clock would not give, so a second marking that
  // rewrote the time would show.
  execute("UPDATE favorites SET favorited_at_ms = 5 WHERE conversation_id = 'indexed'");
  ASSERT_TRUE(repository_->set_session_favorite(indexed, true).has_value());
  EXPECT_EQ(scalar("SELECT favorited_at_ms FROM favorites WHERE conversation_id = 'indexed'"), 5);

  // A session the library does not hold cannot be marked: nothing is stored.
  auto refused = repository_->set_session_favorite(missing, true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "storage.session_not_found");
  EXPECT_FALSE(*repository_->is_session_favorite(missing));
  // The one row left is the mark of the indexed session; the refused call added none.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM favorites"), 1);

  // A favourite whose session leaves the index stays stored, is not counted, and counts again
  // when the session returns.
  add_session({.id = "not-in-index"});
  // The same call that was refused above now succeeds, because the session has been added.
  ASSERT_TRUE(repository_->set_session_favorite(missing, true).has_value());
  execute("DELETE FROM idx.sessions WHERE session_id = 'not-in-index'");
  EXPECT_TRUE(*repository_->is_session_favorite(missing));
  EXPECT_TRUE(*repository_->is_session_favorite(indexed));
  EXPECT_EQ(*repository_->count_favorite_sessions(), 1U);  // only indexed sessions count
  add_session({.id = "not-in-index"});
  EXPECT_EQ(*repository_->count_favorite_sessions(), 2U);
  // Unmarking needs no session in the index.
  execute("DELETE FROM idx.sessions WHERE session_id = 'not-in-index'");
  ASSERT_TRUE(repository_->set_session_favorite(missing, false).has_value());
  EXPECT_FALSE(*repository_->is_session_favorite(missing));
  add_session({.id = "not-in-index"});
  // Marked again so that one favourite remains after the other is removed; the final count of 1 is
  // this one.
  ASSERT_TRUE(repository_->set_session_favorite(missing, true).has_value());

  ASSERT_TRUE(repository_->set_session_favorite(indexed, false).has_value());
  ASSERT_TRUE(repository_->set_session_favorite(indexed, false).has_value());  // no error
  EXPECT_FALSE(*repository_->is_session_favorite(indexed));
  // A session that was never stored is simply not a favourite; asking about it is no error.
  EXPECT_FALSE(*repository_->is_session_favorite(SessionId("never")));
  EXPECT_EQ(*repository_->count_favorite_sessions(), 1U);
}

// The latest activity decides, then the number of sessions, then the name. Codex and Claude Code
// both reach 900, so three sessions beat two; an agent without a time comes last even with two
// sessions.
TEST_F(LibraryQueriesTest, SidebarRecentsOrderByActivityThenCountThenName) {
  // Only a creation time is given, and /x still ranks at 500: it stands in where there is no
  // update time.
  add_session({.id = "c1", .product = "codex", .working_directory = "/x", .created_at = 500});
  add_session({.id = "c2", .product = "codex", .working_directory = "/y", .updated_at = 900});
  add_session({.id = "c3", .product = "codex", .working_directory = "/y", .updated_at = 100});
  add_session({.id = "k1", .product = "claude_code", .working_directory = "/z", .updated_at = 900});
  add_session({.id = "k2", .product = "claude_code", .working_directory = "/w", .updated_at = 900});
  add_session({.id = "a1", .product = "antigravity", .working_directory = "/undated"});
  // The empty directory counts toward the agent's sessions but gives no directory entry.
  add_session({.id = "a2", .product = "antigravity", .working_directory = ""});

  // A limit of 6 is accepted as it is and leaves room for all five directories.
  auto recents = repository_->list_sidebar_recent_filters(6);
  ASSERT_TRUE(recents.has_value());
  const std::vector<RecentAgent> agents = {{"codex", "Codex", 3, 900},
                                           {"claude_code", "Claude Code", 2, 900},
                                           {"antigravity", "Antigravity", 2, std::nullopt}};
  EXPECT_EQ(recents->agents, agents);
  // /y has two sessions at 900; /w and /z one each at 900, in ascending order; undated last.
  const std::vector<RecentDirectory> directories = {{"/y", 2, 900},
                                                    {"/w", 1, 900},
                                                    {"/z", 1, 900},
                                                    {"/x", 1, 500},
                                                    {"/undated", 1, std::nullopt}};
  EXPECT_EQ(recents->directories, directories);
  EXPECT_EQ(domain::contracts::to_json_text(recents->agents.back()),
            R"({"product_id":"antigravity","product_name":"Antigravity","session_count":2,)"
            R"("last_active_at":null})");

  // Limits of 0, 7 and 1000 all answer three directories, just as 3 does. An unusable limit
  // therefore falls back to 3 and is not moved to the nearest bound, which for 7 would have shown
  // all five.
  for (const std::uint64_t limit : {0, 3, 7, 1000}) {
    auto limited = repository_->list_sidebar_recent_filters(limit);
    ASSERT_TRUE(limited.has_value());
    EXPECT_EQ(limited->agents.size(), 3U) << limit;
    EXPECT_EQ(limited->directories.size(), 3U) << limit;
  }
  EXPECT_EQ(repository_->list_sidebar_recent_filters(1)->directories.size(), 1U);
}

// Gives every session its own product name, so the agent's name reveals which session supplied it.
// The larger id is added first, so insertion order cannot pass for the tie rule.
TEST_F(LibraryQueriesTest, AgentNameComesFromItsMostRecentSession) {
  add_session({.id = "s-b", .product = "codex", .updated_at = 50});
  add_session({.id = "s-a", .product = "codex", .updated_at = 50});
  add_session({.id = "s-old", .product = "codex", .updated_at = 10});
  execute("UPDATE idx.sessions SET product_name = 'Name of ' || session_id");
  auto recents = repository_->list_sidebar_recent_filters(3);
  ASSERT_TRUE(recents.has_value());
  ASSERT_EQ(recents->agents.size(), 1U);
  EXPECT_EQ(recents->agents[0].product_name, "Name of s-a");  // equal recency: smallest id

  // A stored time of exactly 0 is no activity.
  execute("UPDATE idx.sessions SET source_updated_at_ms = 0, created_at_ms = NULL");
  // The creation time is NULL as well, so no other time can take over, and the answer must be
  // empty instead of 0.
  EXPECT_EQ(repository_->list_sidebar_recent_filters(3)->agents[0].last_active_at, std::nullopt);
}

// With the lock broken, reads and writes alike pass on the lock's own code in place of the codes
// they use for failed statements.
TEST_F(LibraryQueriesTest, ABrokenLockIsAnsweredUnchanged) {
  break_connection_lock();
  EXPECT_EQ(repository_->count_favorite_sessions().error().code, "storage.database_lock_failed");
  EXPECT_EQ(repository_->set_session_favorite(SessionId("s"), true).error().code,
            "storage.database_lock_failed");
  EXPECT_EQ(repository_->list_sidebar_recent_filters(3).error().code,
            "storage.database_lock_failed");
}

// Breaks the data in two ways and checks that each operation reports under its own code. The table
// is dropped only after a session exists, so marking cannot be refused for want of a session.
TEST_F(LibraryQueriesTest, StatementFailuresUseTheOperationsCodes) {
  add_session({.id = "s"});
  execute("DROP TABLE favorites");
  EXPECT_EQ(repository_->set_session_favorite(SessionId("s"), true).error().code,
            "storage.session_favorite_failed");
  EXPECT_EQ(repository_->is_session_favorite(SessionId("s")).error().code,
            "storage.session_favorite_failed");
  EXPECT_EQ(repository_->count_favorite_sessions().error().code, "storage.session_favorite_failed");
  add_session({.id = "s1", .working_directory = "/d"});
  execute("UPDATE idx.sessions SET working_directory = CAST('/d' AS BLOB)");
  // The directories are now blobs where text is expected. The same bad value gives a different
  // code in each of the two readers.
  EXPECT_EQ(repository_->list_working_directories().error().code, "storage.session_list_failed");
  EXPECT_EQ(repository_->list_sidebar_recent_filters(3).error().code,
            "storage.sidebar_recent_filters_failed");
}

}  // namespace
}  // namespace vellumry::test
