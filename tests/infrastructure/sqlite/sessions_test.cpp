/*
 * Checks how the repository stores, replaces and recalls the sessions, artifacts and locations of
 * a source. Tests write through the repository, often alter rows by direct SQL, then compare both
 * the raw tables and the records read back. Replacing a catalogue is tested for what it deletes,
 * which rows it rewrites, how its stored digest lets it skip comparing, and how it rolls back.
 * Recalling a large location is tested with several threads competing for the store: they queue in
 * a fixed order, set up by watching the number of lock waiters before the next one starts.
 */
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "store_fixture.hpp"

namespace vellumry::infrastructure::sqlite::testing {
namespace {

using domain::contracts::Session;
using domain::contracts::SessionId;
using domain::contracts::SessionObservationId;
using domain::contracts::SourceArtifact;
using domain::contracts::SourceArtifactId;
using domain::contracts::SourceLocationId;
using domain::contracts::SourceProduct;
using repo::SourceLocation;
using repo::SourceLocationKind;

// The display name stays "Codex" whatever product is passed; tests that rename a location compare
// against it.
SourceLocation location(const std::string& id, SourceProduct product = SourceProduct::codex()) {
  return SourceLocation{SourceLocationId(id), product, SourceLocationKind::InstalledApplication, "Codex"};
}

// The path is derived from the id, so artifacts with different ids never share a path unless a
// test sets one.
SourceArtifact artifact(const std::string& id, const std::string& location_id) {
  SourceArtifact a;
  a.source_artifact_id = SourceArtifactId(id);
  a.source_location_id = SourceLocationId(location_id);
  a.relative_path = id + ".jsonl";
  a.content_hash = "sha256:00";
  a.byte_length = 10;
  a.observed_at = 20;
  return a;
}

// A session record carries no location. replace_source_catalog files it under the location it is
// given, while save_session alone leaves a new one without any, which the tests call loose.
Session session(const std::string& id, std::optional<std::string> title = "Title") {
  Session s;
  s.session_id = SessionId(id);
  s.source_product = SourceProduct::codex();
  s.source_native_id = id + ".jsonl";
  s.title = std::move(title);
  s.working_directory = "/work";
  s.created_at = 100;
  s.updated_at = 200;
  s.observation_ids = {SessionObservationId("observation:1")};
  return s;
}

class SessionsTest : public StoreTest {
 protected:
  // The inner query sorts before group_concat joins, so the text can be compared directly. Over no
  // rows group_concat yields NULL, which becomes the empty string here.
  std::string session_ids() {
    return query_store(*database, "SELECT group_concat(session_id, ',') FROM "
                                  "(SELECT session_id FROM idx.sessions ORDER BY session_id)")
        .value_or("");
  }
  // Joined in id order like session_ids, so "a2,b1" means exactly those two artifacts are stored,
  // whatever their locations.
  std::string artifact_ids() {
    return query_store(*database, "SELECT group_concat(source_artifact_id, ',') FROM "
                                  "(SELECT source_artifact_id FROM idx.source_artifacts ORDER BY 1)")
        .value_or("");
  }
};

// Covers the three fates of a session that a new catalogue for loc-a does not list: it is deleted
// if it was stored under loc-a, deleted if it is loose and of the same product, and kept if it
// belongs to another location or is loose and of another product.
TEST_F(SessionsTest, CatalogueReplacementDeletesStaleAndKeepsOtherLocations) {
  ASSERT_TRUE(repository->replace_source_catalog(location("loc-b"), std::vector{artifact("b1", "loc-b")},
                                                 std::vector{session("other-location")}, {}));
  ASSERT_TRUE(repository->replace_source_catalog(location("loc-a"), std::vector{artifact("a1", "loc-a")},
                                                 std::vector{session("stale"), session("kept")}, {}));
  ASSERT_TRUE(repository->save_session(session("loose-listed")));    // no location yet
  ASSERT_TRUE(repository->save_session(session("loose-unlisted")));
  Session claude = session("loose-other-product");
  claude.source_product = SourceProduct::claude_code();
  ASSERT_TRUE(repository->save_session(claude));
  // Gives 'kept' an index state that the next catalogue must not reset, and gives 'stale' a search
  // message and a favourite mark, to see which of them go when the session is deleted.
  ASSERT_TRUE(exec_store(*database,
                         "UPDATE idx.sessions SET source_revision = 'rev', indexed_at_ms = 9 "
                         "WHERE session_id = 'kept';"
                         "INSERT INTO idx.search_messages (session_id, message_id, sequence, role, body) "
                         "VALUES ('stale', 'm', 0, 'user', 'stale words');"
                         "INSERT INTO favorites VALUES ('stale', 1);"));

  // 'stale' and 'loose-unlisted' are left out on purpose, and a2 takes the place of a1.
  // 'loose-listed' is listed for the first time, so it must move under loc-a.
  ASSERT_TRUE(repository->replace_source_catalog(
      location("loc-a"), std::vector{artifact("a2", "loc-a")},
      std::vector{session("kept", std::nullopt), session("loose-listed")}, {}));

  EXPECT_EQ(session_ids(), "kept,loose-listed,loose-other-product,other-location");
  EXPECT_EQ(artifact_ids(), "a2,b1");
  EXPECT_EQ(query_store(*database, "SELECT source_location_id FROM idx.sessions WHERE session_id = 'loose-listed'"),
            "loc-a");
  // A re-stored session keeps its index state; an absent title becomes NULL.
  EXPECT_EQ(query_store(*database, "SELECT source_revision || indexed_at_ms || coalesce(title, '<null>') "
                                   "FROM idx.sessions WHERE session_id = 'kept'"),
            "rev9<null>");
  // Deleting 'stale' must clear its search text from the message table and from the full-text
  // index, or a search would still find words of a session that is gone.
  EXPECT_EQ(query_store(*database, "SELECT count(*) FROM idx.search_messages"), "0");
  EXPECT_EQ(query_store(*database, "SELECT count(*) FROM idx.search_messages_fts WHERE "
                                   "search_messages_fts MATCH 'stale'"),
            "0");
  // The favourite mark outlives its session; it lies in a table outside the idx schema, which the
  // catalogue does not touch.
  EXPECT_EQ(query_store(*database, "SELECT count(*) FROM favorites"), "1");

  // An empty catalogue empties the location but keeps its row.
  ASSERT_TRUE(repository->replace_source_catalog(location("loc-a"), {}, {}, {}));
  // 'loose-listed' goes this time because the previous catalogue filed it under loc-a; the loose
  // session of the other product is still spared.
  EXPECT_EQ(session_ids(), "loose-other-product,other-location");
  EXPECT_EQ(artifact_ids(), "b1");
  EXPECT_TRUE(*repository->get_source_location(SourceLocationId("loc-a")));
}

// A folder the listing could not read says nothing about what is inside it: what was stored
// from there stays, matched by whole path components; the rest of the catalogue is replaced.
TEST_F(SessionsTest, WhatLiesInAnUnreadFolderOutlivesTheCatalogue) {
  // Sets the native id apart from the session id, since it is the path that is matched against the
  // unread folders.
  auto at = [](const std::string& id, const std::string& path) {
    Session s = session(id);
    s.source_native_id = path;
    return s;
  };
  auto artifact_at = [](const std::string& id, const std::string& path) {
    SourceArtifact a = artifact(id, "loc");
    a.relative_path = path;
    return a;
  };
  // The paths are near misses of each other: 2025/03/050 begins with the text 2025/03/05 but is
  // another folder, and the folder 0% holds a character that SQL LIKE treats as a wildcard.
  ASSERT_TRUE(repository->replace_source_catalog(
      location("loc"),
      std::vector{artifact_at("a-in", "2025/03/05/r1.jsonl"), artifact_at("a-near", "2025/03/050/r2.jsonl"),
                  artifact_at("a-file", "2025/04/r3.jsonl"), artifact_at("a-gone", "2025/06/r4.jsonl")},
      std::vector{at("in", "2025/03/05/r1.jsonl"), at("near", "2025/03/050/r2.jsonl"),
                  at("file", "2025/04/r3.jsonl"), at("gone", "2025/06/r4.jsonl"),
                  at("wild", "2025/03/0%/r5.jsonl")},
      {}));

  // Covers a folder, a single file and a name with an underscore. In a LIKE pattern 2025/03/0_
  // would also match the folder 2025/03/0% and keep 'wild'; taken literally it matches nothing
  // stored here. So 'in' and 'file' stay, while 'near', 'wild' and 'gone' are deleted.
  const std::vector<std::string> unread{"2025/03/05", "2025/04/r3.jsonl", "2025/03/0_"};
  ASSERT_TRUE(repository->replace_source_catalog(location("loc"), std::vector{artifact_at("a-new", "2025/07/r6.jsonl")},
                                                 std::vector{at("new", "2025/07/r6.jsonl")}, unread));

  EXPECT_EQ(session_ids(), "file,in,new");
  EXPECT_EQ(artifact_ids(), "a-file,a-in,a-new");

  // With no unread folder to protect them, the sessions kept by the last call are now deleted as
  // unlisted.
  ASSERT_TRUE(repository->replace_source_catalog(location("loc"), {}, {}, {}));
  EXPECT_EQ(session_ids(), "") << "read again and not there: gone";
}

// A file whose content cannot be read is found again by its path among what is stored under its
// location, read in one pass: the sessions whole, in session id order, and the artifact ids, never
// those of another location.
TEST_F(SessionsTest, WhatIsStoredUnderALocationIsReadWhole) {
  // The values differ from the helper's defaults, so a field that was not read back from the row
  // would show up in the comparison.
  Session stored = session("s-path");
  stored.source_native_id = "2025/03/05/r1.jsonl";
  stored.title = "Kept title";
  stored.working_directory = "/home/dev/p";
  stored.created_at = 1700000000000;
  stored.updated_at = 1700000000500;
  Session first = session("s-first");
  first.source_native_id = "2025/03/05/r0.jsonl";
  Session elsewhere = session("s-other");
  elsewhere.source_native_id = "2025/03/05/r2.jsonl";
  // Sessions and artifacts are both passed against id order, so the sorted result below cannot
  // come from the order of writing.
  ASSERT_TRUE(repository->replace_source_catalog(location("loc-a"), std::vector{artifact("a-2", "loc-a"), artifact("a-1", "loc-a")},
                                                 std::vector{stored, first}, {}));
  ASSERT_TRUE(repository->replace_source_catalog(location("loc-b"), std::vector{artifact("b-1", "loc-b")},
                                                 std::vector{elsewhere}, {}));

  auto found = repository->get_stored_location(SourceLocationId("loc-a"));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->sessions, (std::vector<Session>{first, stored}));
  EXPECT_EQ(found->artifact_ids, (std::vector<SourceArtifactId>{SourceArtifactId("a-1"), SourceArtifactId("a-2")}));
  // An unknown location is a successful read of nothing, not an error, so a caller need not check
  // first that the location exists.
  auto nothing = repository->get_stored_location(SourceLocationId("loc-none"));
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(nothing->sessions.empty());
  EXPECT_TRUE(nothing->artifact_ids.empty());
}

// A location of several slices, read across their edges: every session and artifact once, in
// id order, though its rows were written in another order and another location's rows lie
// between them.
TEST_F(SessionsTest, ALargeLocationIsReadWholeAcrossItsSlices) {
  // The counts sit on the edges where slicing could lose or repeat a row: one short of a slice,
  // exactly one slice, one row over, and two full slices with 7 rows left.
  for (const std::size_t count : {kRecallSliceRows - 1, kRecallSliceRows, kRecallSliceRows + 1, 2 * kRecallSliceRows + 7}) {
    SCOPED_TRACE(count);
    std::vector<Session> sessions;
    std::vector<SourceArtifact> artifacts;
    std::vector<SourceArtifactId> artifact_ids;
    for (std::size_t i = 0; i < count; ++i) {
      char name[16];
      // The zero padding makes text order equal number order: s-000009 comes before s-000010,
      // whereas unpadded s-10 would sort before s-9. The expected lists can therefore be built by
      // counting up.
      std::snprintf(name, sizeof name, "%06zu", i);
      sessions.push_back(session(std::string("s-") + name));
      artifacts.push_back(artifact(std::string("a-") + name, "loc-big"));
      artifact_ids.emplace_back(std::string("a-") + name);
    }
    // Written last id first, half of them before the other location's rows and half after.
    const std::size_t half = count / 2;
    // Takes the highest ids, counting down. With 10 rows half is 5, so ids 9 to 5 are written now
    // and 4 to 0 by the full catalogue further down.
    std::vector<Session> later(sessions.rbegin(), sessions.rbegin() + static_cast<std::ptrdiff_t>(half));
    std::vector<SourceArtifact> later_artifacts(artifacts.rbegin(), artifacts.rbegin() + static_cast<std::ptrdiff_t>(half));
    ASSERT_TRUE(repository->replace_source_catalog(location("loc-big"), later_artifacts, later, {}));
    // The other location's session also falls between s-000002 and s-000003 by id, so a recall
    // that forgot to filter by location would return it in the middle of the list.
    ASSERT_TRUE(repository->replace_source_catalog(location("loc-between"), std::vector{artifact("a-between", "loc-between")},
                                                   std::vector{session("s-000002-between")}, {}));
    // Lists the full set in reverse. The half already stored is unchanged, so the rows added here
    // are those of the lower ids, after the other location's.
    ASSERT_TRUE(repository->replace_source_catalog(location("loc-big"),
                                                   std::vector<SourceArtifact>(artifacts.rbegin(), artifacts.rend()),
                                                   std::vector<Session>(sessions.rbegin(), sessions.rend()), {}));
    auto found = repository->get_stored_location(SourceLocationId("loc-big"));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->sessions, sessions);
    EXPECT_EQ(found->artifact_ids, artifact_ids);
    // Clears both locations' rows, so that the next count writes its own from nothing and in the
    // order laid out above.
    ASSERT_TRUE(exec_store(*database, "DELETE FROM idx.sessions; DELETE FROM idx.source_artifacts;"));
  }
}

// Waits on the state `done` describes; at its limit the test fails saying what it waited for.
bool wait_until(const std::function<bool()>& done, const std::string& what) {
  // The condition is tested before the clock, so a state reached late still counts as long as it
  // holds when looked at. The failure is recorded without ending the test; the caller decides
  // through the returned value whether to go on.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) {
      ADD_FAILURE() << "still waiting for " << what;
      return false;
    }
    // Yields rather than sleeps, so a state that the other threads reach is noticed soon after.
    std::this_thread::yield();
  }
  return true;
}

// A command that asks for the store while a scan recalls a large location is answered before
// the recall ends: the recall gives the store back between its slices, and the store goes to
// the longest waiter.
TEST_F(SessionsTest, ACommandWaitingDuringTheRecallOfALargeLocationIsAnsweredBeforeItEnds) {
  // Three slices' worth of rows guarantee that the recall has to come back for the store after its
  // first slice.
  std::vector<Session> sessions;
  for (std::size_t i = 0; i < 3 * kRecallSliceRows; ++i) sessions.push_back(session("s-" + std::to_string(i)));
  ASSERT_TRUE(repository->replace_source_catalog(location("loc-big"), {}, sessions, {}));

  // Threads that hold the store until told to give it back.
  struct Holder {
    // Written by one thread and polled by another, hence atomic. If the connection cannot be had,
    // holding stays false and the wait for it runs into its limit.
    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
    std::thread thread;
  };
  auto hold = [&](Holder& holder) {
    holder.thread = std::thread([&] {
      // The guard lives until the thread's function returns, so the store is held for as long as
      // release stays false.
      auto guard = database->connection();
      holder.holding = guard.has_value();
      while (!holder.release) std::this_thread::yield();
    });
  };
  Holder first;
  Holder second;
  hold(first);
  // The first holder must have the store before the others ask, or the recall could run to its end
  // without waiting.
  ASSERT_TRUE(wait_until([&] { return first.holding.load(); }, "the first holder to take the store"));

  // Set after the recall has returned, so reading false proves that it was still under way at that
  // moment.
  std::atomic<bool> recalled{false};
  std::optional<Result<repo::StoredLocation>> recall;
  // The result itself is a plain variable: the thread writes it, and the test reads it after the
  // join, which orders the two.
  std::thread scan([&] {
    recall = repository->get_stored_location(SourceLocationId("loc-big"));
    recalled = true;
  });
  // Waiting for the count to rise before starting the next thread fixes the order of the queue:
  // recall, then command, then second holder. Started together, they could line up in any order.
  ASSERT_TRUE(wait_until([&] { return database->lock_waiters() == 1; }, "the recall to ask for the store"));
  std::atomic<bool> answered{false};
  std::optional<Result<std::map<std::string, std::uint64_t>>> counted;
  std::thread command([&] {
    counted = repository->count_sessions_by_product();
    answered = true;
  });
  ASSERT_TRUE(wait_until([&] { return database->lock_waiters() == 2; }, "the command to ask for the store"));
  // The second holder stops the recall after its first slice. Without it the recall could finish
  // before the test got to look.
  hold(second);
  ASSERT_TRUE(wait_until([&] { return database->lock_waiters() == 3; }, "the second holder to ask for the store"));
  first.release = true;

  // In line now: the recall's first slice, the command, the second holder. Once that holder has
  // the store, the command was answered and the recall waits for its next slice.
  EXPECT_TRUE(wait_until([&] { return second.holding.load(); }, "the second holder to take the store"));
  EXPECT_TRUE(wait_until([&] { return answered.load(); }, "the command's answer"));
  // The one waiter left is the recall, queued again behind the second holder, which shows that it
  // gave the store back after a slice instead of keeping it throughout.
  EXPECT_TRUE(wait_until([&] { return database->lock_waiters() == 1; },
                         "the recall to wait for its next slice (recall ended: " + std::to_string(recalled.load()) + ")"));
  // Checked before the second holder lets go; after that the recall is free to finish.
  EXPECT_FALSE(recalled.load());
  second.release = true;
  first.thread.join();
  second.thread.join();
  scan.join();
  command.join();
  // Two checks in one: the thread filled the optional, and the result in it is not an error.
  ASSERT_TRUE(recall && *recall);
  EXPECT_EQ((*recall)->sessions.size(), sessions.size());
  ASSERT_TRUE(counted && *counted);
  // The sessions made here are all of the one product, so the command's count under "codex" is the
  // full number although it ran in the middle of the recall.
  EXPECT_EQ((**counted).at("codex"), sessions.size());
}

// A session written again between two slices of a recall, under a new row (deleted and added
// anew), is met once more by the later slice: the recall answers it once, as last written.
TEST_F(SessionsTest, ASessionWrittenAgainBetweenSlicesIsRecalledOnceAsLastWritten) {
  // Two slices and 7 rows, so slices are still to come after the rewrite that follows the first
  // one.
  std::vector<Session> sessions;
  for (std::size_t i = 0; i < 2 * kRecallSliceRows + 7; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%06zu", i);
    sessions.push_back(session(std::string("s-") + name));
  }
  ASSERT_TRUE(repository->replace_source_catalog(location("loc-big"), {}, sessions, {}));

  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  // Holds the store while the recall and the rewrite line up behind it, so that their order is
  // settled before either runs.
  std::thread holder([&] {
    auto guard = database->connection();
    holding = guard.has_value();
    while (!release) std::this_thread::yield();
  });
  ASSERT_TRUE(wait_until([&] { return holding.load(); }, "the holder to take the store"));
  std::optional<Result<repo::StoredLocation>> recall;
  std::thread scan([&] { recall = repository->get_stored_location(SourceLocationId("loc-big")); });
  ASSERT_TRUE(wait_until([&] { return database->lock_waiters() == 1; }, "the recall to ask for the store"));
  // In line behind the recall's first slice: the session of that slice is written anew.
  std::atomic<bool> rewritten{false};
  // Copying the row out, deleting it and inserting it again gives it a new place in the table,
  // behind the rows not yet recalled. The changed title tells the second meeting from the first.
  std::thread writer([&] {
    rewritten = exec_store(*database,
                           "CREATE TEMP TABLE again AS SELECT * FROM idx.sessions WHERE session_id = 's-000003';"
                           "DELETE FROM idx.sessions WHERE session_id = 's-000003';"
                           "INSERT INTO idx.sessions SELECT * FROM temp.again;"
                           "UPDATE idx.sessions SET title = 'Written again' WHERE session_id = 's-000003';"
                           "DROP TABLE temp.again;");
  });
  // Both are now in line. Letting go of the store runs the first slice, then the rewrite, then the
  // remaining slices.
  ASSERT_TRUE(wait_until([&] { return database->lock_waiters() == 2; }, "the rewrite to ask for the store"));
  release = true;
  holder.join();
  writer.join();
  scan.join();
  ASSERT_TRUE(rewritten.load());
  ASSERT_TRUE(recall && *recall);
  // Names count from zero, so s-000003 is element 3. Comparing the whole list also shows that the
  // session appears once and in its place by id, not at the end where its new row was met.
  sessions[3].title = "Written again";
  EXPECT_EQ((*recall)->sessions, sessions);
}

// A catalogue of unchanged files writes nothing, its location's row included; a changed session,
// artifact or location rewrites its own row only, and what is stored afterwards is the catalogue
// whichever rows were written.
TEST_F(SessionsTest, ACatalogueRewritesOnlyTheRowsThatDiffer) {
  // The unchanged starting catalogue; each case works on copies of it, so changes do not carry
  // over from one case to the next.
  const std::vector<SourceArtifact> artifacts{artifact("a1", "loc"), artifact("a2", "loc")};
  const std::vector<Session> sessions{session("s1"), session("s2")};
  struct Case {
    std::string name;
    // Alters the listed copies in place before they are passed as the second catalogue.
    std::function<void(std::vector<SourceArtifact>&, std::vector<Session>&)> change;
    std::string rewritten;  // the rows written again, sessions, artifacts and the location by id
    std::string location_name = "Codex";
  };
  const std::vector<Case> cases{
      {"unchanged", [](auto&, auto&) {}, ""},
      {"a listing later", [](auto& a, auto&) { for (auto& one : a) one.observed_at += 1000; }, ""},
      {"title", [](auto&, auto& s) { s[1].title = "Renamed"; }, "s2"},
      {"title gone", [](auto&, auto& s) { s[0].title.reset(); }, "s1"},
      {"working directory", [](auto&, auto& s) { s[0].working_directory = "/elsewhere"; }, "s1"},
      {"created", [](auto&, auto& s) { s[1].created_at.reset(); }, "s2"},
      {"updated", [](auto&, auto& s) { s[0].updated_at = 201; }, "s1"},
      {"native id", [](auto&, auto& s) { s[1].source_native_id = "moved.jsonl"; }, "s2"},
      {"product name", [](auto&, auto& s) { s[0].source_product.display_name = "Other"; }, "s1"},
      {"product id", [](auto&, auto& s) { s[1].source_product.product_id = "other"; }, "s2"},
      {"observation id", [](auto&, auto& s) { s[1].observation_ids = {SessionObservationId("observation:2")}; }, "s2"},
      {"observations", [](auto&, auto& s) { s[0].observation_ids.clear(); }, "s1"},
      {"artifact length", [](auto& a, auto&) { a[1].byte_length = 11; }, "a2"},
      {"artifact path", [](auto& a, auto&) { a[0].relative_path = "moved.jsonl"; }, "a1"},
      {"artifact hash", [](auto& a, auto&) { a[0].content_hash.reset(); }, "a1"},
      {"artifact gone", [](auto& a, auto&) { a.pop_back(); }, ""},
      {"session gone, one new", [](auto&, auto& s) { s.back() = session("s3"); }, "s3"},
      {"location name", [](auto&, auto&) {}, "loc", "Codex (renamed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the starting catalogue back, undoing whatever the previous case stored.
    ASSERT_TRUE(repository->replace_source_catalog(location("loc"), artifacts, sessions, {}));
    // Stamps the rows with the time 1, which a rewrite replaces with its own time. A row whose
    // stamp is no longer 1 was therefore written by the next catalogue.
    ASSERT_TRUE(exec_store(*database, "UPDATE idx.sessions SET stored_at_ms = 1;"
                                      "UPDATE idx.source_artifacts SET updated_at_ms = 1;"
                                      "UPDATE idx.source_locations SET updated_at_ms = 1;"));
    std::vector<SourceArtifact> listed_artifacts = artifacts;
    std::vector<Session> listed_sessions = sessions;
    c.change(listed_artifacts, listed_sessions);
    SourceLocation listed_location = location("loc");
    listed_location.display_name = c.location_name;
    ASSERT_TRUE(repository->replace_source_catalog(listed_location, listed_artifacts, listed_sessions, {}));
    // Gathers the rewritten rows of the three tables into one sorted list of ids. Deleted rows
    // cannot appear in it, which is why "artifact gone" expects an empty list.
    EXPECT_EQ(query_store(*database,
                          "SELECT group_concat(id, ',') FROM (SELECT session_id AS id FROM idx.sessions "
                          "WHERE stored_at_ms <> 1 UNION ALL SELECT source_artifact_id FROM "
                          "idx.source_artifacts WHERE updated_at_ms <> 1 UNION ALL SELECT source_location_id "
                          "FROM idx.source_locations WHERE updated_at_ms <> 1 ORDER BY 1)")
                  .value_or(""),
              c.rewritten);
    EXPECT_EQ(repository->get_source_location(SourceLocationId("loc"))->value_or(location("none")).display_name,
              c.location_name);
    // Whatever was skipped, the stored rows must equal the listing. The expected text is built in
    // listing order, which is also id order in each case, for example "s1,s3" when s3 replaces s2.
    std::string expected_sessions;
    for (const Session& listed : listed_sessions) {
      expected_sessions += (expected_sessions.empty() ? "" : ",") + listed.session_id.as_str();
      EXPECT_EQ(**repository->get_session(listed.session_id), listed);
    }
    EXPECT_EQ(session_ids(), expected_sessions);
    std::string expected_artifacts;
    for (const SourceArtifact& listed : listed_artifacts) {
      expected_artifacts += (expected_artifacts.empty() ? "" : ",") + listed.source_artifact_id.as_str();
      auto stored = **repository->get_source_artifact(listed.source_artifact_id);
      stored.observed_at = listed.observed_at;  // kept from the listing that first saw it so
      EXPECT_EQ(stored, listed);
    }
    EXPECT_EQ(artifact_ids(), expected_artifacts);
  }
}

// A catalogue listed as it was last written is taken as stored, without comparing a row; any
// other write to a column it holds, made since by whatever means, has the next one compare
// again and put back what it lists.
TEST_F(SessionsTest, ACatalogueListedAsLastWrittenIsComparedAgainAfterAnyOtherWriteToItsRows) {
  const std::vector<SourceArtifact> artifacts{artifact("a1", "loc"), artifact("a2", "loc")};
  const std::vector<Session> sessions{session("s1"), session("s2")};
  // Reads back the sessions, artifacts and location name and compares them with the listing, so a
  // catalogue wrongly taken as unchanged shows as a row left altered, missing or extra.
  auto as_listed = [&] {
    EXPECT_EQ(session_ids(), "s1,s2");
    for (const Session& listed : sessions) EXPECT_EQ(**repository->get_session(listed.session_id), listed);
    EXPECT_EQ(artifact_ids(), "a1,a2");
    for (const SourceArtifact& listed : artifacts) {
      auto stored = **repository->get_source_artifact(listed.source_artifact_id);
      // The time of observation is evened out before comparing because it may stem from an earlier
      // listing and is no sign of a difference.
      stored.observed_at = listed.observed_at;
      EXPECT_EQ(stored, listed);
    }
    EXPECT_EQ((*repository->get_source_location(SourceLocationId("loc")))->display_name, "Codex");
  };
  struct Case {
    std::string name;
    std::string sql;  // another write; empty: through the repository
    std::function<void()> write = [] {};
  };
  // Between them the cases update, delete and insert rows in the tables a catalogue fills, by
  // plain SQL as well as by save_session, since the digest must be dropped whichever way a row was
  // changed.
  const std::vector<Case> cases{
      {"title", "UPDATE idx.sessions SET title = 'Other' WHERE session_id = 's1'"},
      {"title gone", "UPDATE idx.sessions SET title = NULL WHERE session_id = 's2'"},
      {"working directory", "UPDATE idx.sessions SET working_directory = '/x' WHERE session_id = 's1'"},
      {"native id", "UPDATE idx.sessions SET source_native_id = 'x' WHERE session_id = 's1'"},
      {"times", "UPDATE idx.sessions SET created_at_ms = 1, source_updated_at_ms = 2"},
      {"product", "UPDATE idx.sessions SET product_name = 'x' WHERE session_id = 's2'"},
      {"observations", "UPDATE idx.sessions SET observation_ids_json = '[]' WHERE session_id = 's1'"},
      {"moved out of the location", "UPDATE idx.sessions SET source_location_id = NULL WHERE session_id = 's1'"},
      {"session deleted", "DELETE FROM idx.sessions WHERE session_id = 's2'"},
      {"artifact path", "UPDATE idx.source_artifacts SET relative_path = 'x' WHERE source_artifact_id = 'a1'"},
      {"artifact length", "UPDATE idx.source_artifacts SET byte_length = 99"},
      {"artifact hash", "UPDATE idx.source_artifacts SET content_hash = NULL WHERE source_artifact_id = 'a2'"},
      {"artifact deleted", "DELETE FROM idx.source_artifacts WHERE source_artifact_id = 'a1'"},
      {"artifact added", "INSERT INTO idx.source_artifacts VALUES ('a3', 'loc', 'a3.jsonl', NULL, 1, 1, 1)"},
      {"location renamed", "UPDATE idx.source_locations SET display_name = 'x'"},
      {"session saved", "", [this] { ASSERT_TRUE(repository->save_session(session("s1", "Saved"))); }},
      {"loose session saved", "", [this] { ASSERT_TRUE(repository->save_session(session("loose"))); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Listed twice on purpose: the first call repairs what the last case changed, and the second
    // finds the catalogue as last written, the state in which a later comparison could be skipped.
    ASSERT_TRUE(repository->replace_source_catalog(location("loc"), artifacts, sessions, {}));
    ASSERT_TRUE(repository->replace_source_catalog(location("loc"), artifacts, sessions, {}));
    if (c.sql.empty()) {
      c.write();
    } else {
      // This write goes past the repository, so nothing but the database itself can notice it.
      ASSERT_TRUE(exec_store(*database, c.sql));
    }
    // The same listing again. Had the digest outlived the write, this call would skip the
    // comparison and leave the other write's values in place.
    ASSERT_TRUE(repository->replace_source_catalog(location("loc"), artifacts, sessions, {}));
    as_listed();
  }
  // A write to what no catalogue holds keeps the digest: the rows are as listed.
  ASSERT_TRUE(exec_store(*database, "UPDATE idx.sessions SET stored_at_ms = 1, source_revision = 'r'"));
  // The digest survives because the storing time and source revision are not part of what a
  // catalogue lists.
  EXPECT_EQ(query_store(*database, "SELECT count(*) FROM idx.catalog_digests").value_or(""), "1");

  // Without one of the triggers that drop it, no digest is trusted.
  ASSERT_TRUE(exec_store(*database, "DROP TRIGGER idx.catalog_digests_session_update"));
  // Run once with the trigger missing, so that a digest left over or written now would be there to
  // mislead the next call.
  ASSERT_TRUE(repository->replace_source_catalog(location("loc"), artifacts, sessions, {}));
  // Without the trigger this update drops no digest. The following catalogue must compare the rows
  // all the same, or the title 'Other' would stay.
  ASSERT_TRUE(exec_store(*database, "UPDATE idx.sessions SET title = 'Other' WHERE session_id = 's1'"));
  ASSERT_TRUE(repository->replace_source_catalog(location("loc"), artifacts, sessions, {}));
  as_listed();
}

// The digest is one more write: with rows to write it fails with them, and where the rows were
// as listed already its failure costs the next catalogue only the comparison.
TEST_F(SessionsTest, ACatalogueDigestThatCannotBeWrittenLosesNoCatalogue) {
  // Stores a catalogue while digests can still be written, so there is something to lose when the
  // next one fails.
  ASSERT_TRUE(repository->replace_source_catalog(location("loc"), std::vector{artifact("a1", "loc")},
                                                 std::vector{session("s1")}, {}));
  // Inserts and updates are both refused, so the digest cannot be written whether or not a row for
  // it already exists.
  ASSERT_TRUE(exec_store(*database,
                         "CREATE TRIGGER idx.refuse_digest_insert BEFORE INSERT ON catalog_digests "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                         "CREATE TRIGGER idx.refuse_digest_update BEFORE UPDATE ON catalog_digests "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  // Both the artifact and the session differ, so there are rows to write. The refused digest takes
  // them down with it, and the old catalogue is still complete.
  auto changed = repository->replace_source_catalog(location("loc"), std::vector{artifact("a2", "loc")},
                                                    std::vector{session("s2")}, {});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().code, "storage.source_catalog_replace_failed");
  EXPECT_EQ(session_ids(), "s1");
  EXPECT_EQ(artifact_ids(), "a1");

  // Listed as stored, with the digest gone: taken, and the rows stay.
  ASSERT_TRUE(exec_store(*database, "DELETE FROM idx.catalog_digests"));
  // Lists what is stored already. There is nothing to roll back, so the refused digest is passed
  // over and the call succeeds, leaving no digest behind.
  ASSERT_TRUE(repository->replace_source_catalog(location("loc"), std::vector{artifact("a1", "loc")},
                                                 std::vector{session("s1")}, {}));
  EXPECT_EQ(session_ids(), "s1");
  EXPECT_EQ(query_store(*database, "SELECT count(*) FROM idx.catalog_digests").value_or(""), "0");

  // Once a digest can be written, one listed as stored gets it beside the rows it compared.
  ASSERT_TRUE(exec_store(*database, "DROP TRIGGER idx.refuse_digest_insert; DROP TRIGGER idx.refuse_digest_update"));
  ASSERT_TRUE(repository->replace_source_catalog(location("loc"), std::vector{artifact("a1", "loc")},
                                                 std::vector{session("s1")}, {}));
  EXPECT_EQ(query_store(*database, "SELECT count(*) FROM idx.catalog_digests").value_or(""), "1");
  // A changed catalogue replaces the location's digest instead of adding a second one, so the
  // count stays at 1.
  ASSERT_TRUE(repository->replace_source_catalog(location("loc"), std::vector{artifact("a2", "loc")},
                                                 std::vector{session("s2")}, {}));
  EXPECT_EQ(session_ids(), "s2");
  EXPECT_EQ(query_store(*database, "SELECT count(*) FROM idx.catalog_digests").value_or(""), "1");

  // An index whose start could not add the table writes its catalogues as before.
  ASSERT_TRUE(exec_store(*database, drop_catalog_digests("idx.")));
  // The rows differ from the stored a2 and s2, so this shows a real replacement working without
  // the digest table, not just an unchanged listing being accepted.
  ASSERT_TRUE(repository->replace_source_catalog(location("loc"), std::vector{artifact("a1", "loc")},
                                                 std::vector{session("s1")}, {}));
  EXPECT_EQ(session_ids(), "s1");
  EXPECT_EQ(artifact_ids(), "a1");
}

// A session stored without a location is the product's: a catalogue that does not list it
// drops it, though every session stored under the location is listed as it was.
TEST_F(SessionsTest, AnUnchangedCatalogueStillDropsTheProductsUnlistedLooseSessions) {
  ASSERT_TRUE(repository->replace_source_catalog(location("loc"), std::vector{artifact("a1", "loc")},
                                                 std::vector{session("s1")}, {}));
  // Both loose sessions are saved after the catalogue, one of the location's product and one of
  // another. The second shows that the product decides which of them is dropped.
  ASSERT_TRUE(repository->save_session(session("loose")));
  Session other = session("loose-other-product");
  other.source_product = SourceProduct::claude_code();
  ASSERT_TRUE(repository->save_session(other));
  // The listing equals the stored rows of the location, yet it has to delete 'loose': finding
  // nothing to rewrite must not skip the clearing of loose sessions.
  ASSERT_TRUE(repository->replace_source_catalog(location("loc"), std::vector{artifact("a1", "loc")},
                                                 std::vector{session("s1")}, {}));
  EXPECT_EQ(session_ids(), "loose-other-product,s1");
}

TEST_F(SessionsTest, FailedCatalogueRollsEverythingBack) {
  ASSERT_TRUE(repository->replace_source_catalog(location("loc"), std::vector{artifact("a1", "loc")},
                                                 std::vector{session("s1")}, {}));
  struct Case {
    std::string name;
    std::vector<SourceArtifact> artifacts;
    std::vector<Session> sessions;
    std::string code;
  };
  Session far_future = session("s3");
  // This is 2 to the power 63, one more than a signed 64-bit integer can hold, so it has to be
  // refused before it could be stored as a negative number.
  far_future.created_at = 9223372036854775808ull;
  SourceArtifact huge = artifact("a4", "loc");
  huge.byte_length = 9223372036854775808ull;
  // In the duplicate and late-session cases a valid record precedes the failing one, so rows may
  // already have been written when the error comes. The code names the step that failed; an
  // oversized byte length shares the code of an oversized time.
  const std::vector<Case> cases{
      {"duplicate_artifact", {artifact("a2", "loc"), artifact("a2", "loc")}, {session("s2")},
       "storage.source_artifact_save_failed"},
      {"artifact_of_unknown_location", {artifact("a3", "nowhere")}, {}, "storage.source_artifact_save_failed"},
      {"session_time_too_large", {artifact("a2", "loc")}, {session("s2"), far_future},
       "storage.timestamp_out_of_range"},
      {"artifact_length_too_large", {huge}, {}, "storage.timestamp_out_of_range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The new name gives the location's row a change as well, so the rollback is seen to cover it
    // along with the artifacts and sessions.
    SourceLocation renamed = location("loc");
    renamed.display_name = "Renamed";
    auto replaced = repository->replace_source_catalog(renamed, c.artifacts, c.sessions, {});
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().code, c.code);
    EXPECT_EQ(session_ids(), "s1");
    EXPECT_EQ(artifact_ids(), "a1");
    EXPECT_EQ((*repository->get_source_location(SourceLocationId("loc")))->display_name, "Codex");
  }
  // The largest value that fits, one below the refused one, must still be accepted.
  Session edge = session("edge");
  edge.created_at = 9223372036854775807ull;
  EXPECT_TRUE(repository->save_session(edge));
}

TEST_F(SessionsTest, SingleRecordsRoundTrip) {
  ASSERT_TRUE(repository->save_source_location(location("loc")));
  // Differs from the first location in product and kind, so reading back either as a fixed value
  // would fail the comparison.
  SourceLocation file = location("file", SourceProduct::antigravity());
  file.kind = SourceLocationKind::IndividualFile;
  ASSERT_TRUE(repository->save_source_location(file));
  // The outer dereference opens the result, the inner one the optional record. A missing record is
  // a successful result with an empty optional, as the checks at the end of this test show with a
  // single dereference.
  EXPECT_EQ(**repository->get_source_location(SourceLocationId("file")), file);

  SourceArtifact a = artifact("a", "loc");
  // An absent hash must come back absent, not as an empty text.
  a.content_hash.reset();
  ASSERT_TRUE(repository->save_source_artifact(a));
  a.relative_path = "moved.jsonl";
  ASSERT_TRUE(repository->save_source_artifact(a));  // upsert
  EXPECT_EQ(**repository->get_source_artifact(SourceArtifactId("a")), a);

  Session s = session("s");
  // An empty list of observations must also survive the round trip and not be taken for a damaged
  // value.
  s.observation_ids.clear();
  ASSERT_TRUE(repository->save_session(s));
  EXPECT_EQ(**repository->get_session(SessionId("s")), s);
  EXPECT_FALSE(*repository->get_session(SessionId("missing")));
  EXPECT_FALSE(*repository->get_source_location(SourceLocationId("missing")));
  EXPECT_FALSE(*repository->get_source_artifact(SourceArtifactId("missing")));
}

TEST_F(SessionsTest, StoredValuesOutsideTheRecordsRange) {
  ASSERT_TRUE(repository->save_source_location(location("loc")));
  ASSERT_TRUE(repository->save_source_artifact(artifact("a", "loc")));
  ASSERT_TRUE(repository->save_session(session("s")));
  // Negative times cannot be held by the unsigned fields. The optional created_at reads as absent,
  // while observed_at, which must have a value, reads as 0; neither counts as damage.
  ASSERT_TRUE(exec_store(*database, "UPDATE idx.sessions SET created_at_ms = -5;"
                                    "UPDATE idx.source_artifacts SET observed_at_ms = -1;"));
  EXPECT_FALSE((*repository->get_session(SessionId("s")))->created_at);
  EXPECT_EQ((*repository->get_source_artifact(SourceArtifactId("a")))->observed_at, 0u);

  // Values the store wrote that no longer decode: the index is damaged, and the read that meets
  // one sets it aside and says so. The rows are written again into each new index.
  struct Case {
    std::string sql;
    bool read_as_session;
  };
  // Each value is close to a good one: a kind in the wrong letter case, a JSON array holding a
  // number where an id text belongs, and a valid array followed by stray text.
  for (const auto& c : std::vector<Case>{{"UPDATE idx.source_locations SET kind = 'Individual_File'", false},
                                         {"UPDATE idx.sessions SET observation_ids_json = '[1]'", true},
                                         {"UPDATE idx.sessions SET observation_ids_json = '[] x'", true}}) {
    SCOPED_TRACE(c.sql);
    // Needed in each round, because the previous round's failed read set its index aside and the
    // new one starts without these rows.
    ASSERT_TRUE(repository->save_source_location(location("loc")));
    ASSERT_TRUE(repository->save_session(session("s")));
    ASSERT_TRUE(exec_store(*database, c.sql));
    // Reads just the record that holds the bad value, since it is the read meeting it that reports
    // the damage.
    const bool read = c.read_as_session ? repository->get_session(SessionId("s")).has_value()
                                        : repository->get_source_location(SourceLocationId("loc")).has_value();
    ASSERT_FALSE(read);
    // This tests for a read without error, not for a found record: the new index is empty, so the
    // optional inside the result holds nothing.
    const auto again = c.read_as_session ? repository->get_session(SessionId("s")).has_value()
                                         : repository->get_source_location(SourceLocationId("loc")).has_value();
    EXPECT_TRUE(again) << "the new index holds nothing that fails";
    EXPECT_TRUE(database->damaged_index_kept_as());
  }
}

}  // namespace
}  // namespace vellumry::infrastructure::sqlite::testing
