/*
 * Checks what opening the store makes of the state and index files it finds, and what closing it
 * leaves on disk. The state file is judged first and refused if it is not recognized; only then is
 * the index created, reused, completed or kept aside and made anew, which the opening reports as a
 * status. Two tables of cases drive one test body each, laying a prepared file in place before the
 * opening. The tests look at files through connections of their own, so a store is usually closed
 * first, by leaving its scope, before a file is changed or read. The last tests work on an open
 * store: its lock, its closing, its cascades and its timestamps.
 */
#include <sqlite3.h>
#include <sys/stat.h>

#include <stdexcept>

#include "foreign_files.hpp"
#include "infrastructure/sqlite/database/schema.hpp"
#include "store_fixture.hpp"

namespace vellumry::infrastructure::sqlite::testing {
namespace {

// Reads the file through a connection of its own, not through the store. A query that fails gives
// a text that no expectation here equals, so the test fails showing it.
std::string pragma(const fs::path& path, const std::string& name) {
  return query_file(path, "PRAGMA " + name).value_or("<unreadable>");
}

// The lookup does not filter by type, so it finds indexes as well as tables; the substring index
// test relies on that. An absent name and a query that fails both come out as false.
bool has_table(const fs::path& path, const std::string& name) {
  return query_file(path, "SELECT name FROM sqlite_master WHERE name = '" + name + "'").value_or("") == name;
}

TEST(SqliteDatabaseOpen, FreshStartCreatesBothFilesInWalWithIdentities) {
  TempDir dir;
  const auto state = dir.path() / "state.sqlite3";
  const auto index = dir.path() / "index.sqlite3";
  {
    auto opened = SqliteDatabase::open(state, index);
    ASSERT_TRUE(opened) << opened.error().code;
    EXPECT_EQ((*opened)->index_status(), IndexDatabaseStatus::Created);
  }
  EXPECT_EQ(pragma(state, "application_id"), "1447841107");
  EXPECT_EQ(pragma(index, "application_id"), "1447841097");
  EXPECT_EQ(pragma(state, "user_version"), "1");
  EXPECT_EQ(pragma(index, "user_version"), "1");
  EXPECT_EQ(pragma(state, "journal_mode"), "wal");
  EXPECT_EQ(pragma(index, "journal_mode"), "wal");
  // 65536 is the largest page size SQLite has. The state file is not checked for it: only the
  // index gets pages of a chosen size here.
  EXPECT_EQ(pragma(index, "page_size"), "65536");
  // One string checks the row count and the row's contents together. Without a row the key would
  // be NULL and the whole concatenation with it, so the comparison would fail as well.
  EXPECT_EQ(query_file(state, "SELECT count(*) || ':' || key || ':' || value_json || ':' || "
                              "updated_at_ms FROM settings"),
            "1:conversation.display_fields:[\"user\",\"assistant\"]:0");

  // A second start reuses the index and leaves a version-1 state file as it is.
  ASSERT_TRUE(exec_file(state, "DELETE FROM settings"));
  auto reopened = SqliteDatabase::open(state, index);
  ASSERT_TRUE(reopened) << reopened.error().code;
  EXPECT_EQ((*reopened)->index_status(), IndexDatabaseStatus::Reused);
  // The default row is written when the state database is created, not at each start. If an
  // opening put it back, a setting that was removed would return with the next start.
  EXPECT_EQ(query_store(**reopened, "SELECT count(*) FROM settings"), "0");
}

// An index made with SQLite's default pages by an earlier version is reused with the pages new
// indexes get (index_page_size_test.cpp shows the move in detail), and it stays in WAL.
TEST(SqliteDatabaseOpen, AnIndexWithSmallerPagesIsReusedWithLargerOnes) {
  TempDir dir;
  const auto state = dir.path() / "state.sqlite3";
  const auto index = dir.path() / "index.sqlite3";
  // The store returned here is a temporary, closed at the end of this statement, so the next line
  // has the file to itself.
  ASSERT_TRUE(SqliteDatabase::open(state, index));
  // SQLite does not change the page size of a database in WAL mode. The journal mode therefore
  // goes to DELETE first, VACUUM rewrites the file with 4096-byte pages, and WAL is switched on
  // again last.
  ASSERT_TRUE(exec_file(index, "PRAGMA journal_mode = DELETE; PRAGMA page_size = 4096; VACUUM;"
                               " PRAGMA journal_mode = WAL;"));
  ASSERT_EQ(pragma(index, "page_size"), "4096");
  auto opened = SqliteDatabase::open(state, index);
  ASSERT_TRUE(opened) << opened.error().code;
  EXPECT_EQ((*opened)->index_status(), IndexDatabaseStatus::Reused);
  // A move to larger pages that failed would be reported here while the opening still succeeded,
  // so the status alone does not show that the move was made.
  EXPECT_FALSE((*opened)->index_page_size_error());
  EXPECT_EQ(query_store(**opened, "PRAGMA idx.page_size"), "65536");
  EXPECT_EQ(query_store(**opened, "PRAGMA idx.journal_mode"), "wal");
}

// An index from before the two-character search's own indexes gets them at the next start; a
// file where they cannot be made then (here another connection holds the write lock) still opens.
TEST(SqliteDatabaseOpen, AnIndexWithoutTheSubstringIndexesGetsThemOnce) {
  TempDir dir;
  const auto state = dir.path() / "state.sqlite3";
  const auto index = dir.path() / "index.sqlite3";
  ASSERT_TRUE(SqliteDatabase::open(state, index));
  // Both indexes are there in a new file, so dropping them below really makes an older one.
  EXPECT_TRUE(has_table(index, "search_messages_ending_idx"));
  EXPECT_TRUE(has_table(index, "search_messages_time_idx"));
  ASSERT_TRUE(exec_file(index, "DROP INDEX search_messages_ending_idx; DROP INDEX search_messages_time_idx;"));
  {
    SqliteConnection writer;
    ASSERT_EQ(SqliteConnection::open(index.string(), SQLITE_OPEN_READWRITE, writer), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once, without waiting for a first write. In WAL mode
    // others can still read, so the opening can recognize the index but cannot add anything to it.
    ASSERT_TRUE(writer.execute("BEGIN IMMEDIATE"));
    SqliteOpenOptions options;
    // With no waiting time the attempt to write gives up at once; a longer one would only delay
    // the test, since the lock is held until after the opening.
    options.busy_timeout = std::chrono::milliseconds(0);
    auto opened = SqliteDatabase::open(state, index, options);
    ASSERT_TRUE(opened) << opened.error().code;
    // Proves that the lock was really in the way: the store is open and usable, and the index is
    // still missing.
    EXPECT_EQ(query_store(**opened, "SELECT count(*) FROM idx.sqlite_schema WHERE name LIKE '%ending_idx'"), "0");
    ASSERT_TRUE(writer.execute("ROLLBACK"));
  }
  // The same opening with the lock gone. What could not be made at one start is tried again at the
  // next, so nothing has to remember the failed attempt.
  auto opened = SqliteDatabase::open(state, index);
  ASSERT_TRUE(opened) << opened.error().code;
  EXPECT_EQ(query_store(**opened, "SELECT count(*) FROM idx.sqlite_schema WHERE name IN"
                                  " ('search_messages_ending_idx', 'search_messages_time_idx')"),
            "2");
}

// An index from before the catalogue kept its previews gets their table at the next start,
// with every session it held; until then (here another connection holds the write lock) it
// still opens.
TEST(SqliteDatabaseOpen, AnIndexWithoutTheCatalogPreviewsGetsTheirTableOnce) {
  TempDir dir;
  const auto state = dir.path() / "state.sqlite3";
  const auto index = dir.path() / "index.sqlite3";
  ASSERT_TRUE(SqliteDatabase::open(state, index));
  EXPECT_TRUE(has_table(index, "catalog_previews"));
  // The session goes in after the table is dropped, so nothing can have kept a preview for it. It
  // names no source location, so none has to be inserted first.
  ASSERT_TRUE(exec_file(index, "DROP TABLE catalog_previews;"
                               " INSERT INTO sessions (session_id, product_id, product_name, stored_at_ms)"
                               " VALUES ('session:kept', 'codex', 'Codex', 1);"));
  {
    SqliteConnection writer;
    ASSERT_EQ(SqliteConnection::open(index.string(), SQLITE_OPEN_READWRITE, writer), SQLITE_OK);
    ASSERT_TRUE(writer.execute("BEGIN IMMEDIATE"));
    SqliteOpenOptions options;
    options.busy_timeout = std::chrono::milliseconds(0);
    auto opened = SqliteDatabase::open(state, index, options);
    ASSERT_TRUE(opened) << opened.error().code;
    EXPECT_EQ(query_store(**opened, "SELECT count(*) FROM idx.sqlite_schema WHERE name = 'catalog_previews'"), "0");
    ASSERT_TRUE(writer.execute("ROLLBACK"));
  }
  auto opened = SqliteDatabase::open(state, index);
  ASSERT_TRUE(opened) << opened.error().code;
  // Adding a missing table is not a rebuild. The status stays Reused and the session inserted
  // above is still there, which a new index would not have.
  EXPECT_EQ((*opened)->index_status(), IndexDatabaseStatus::Reused);
  EXPECT_EQ(query_store(**opened, "SELECT count(*) FROM idx.sqlite_schema WHERE name = 'catalog_previews'"), "1");
  EXPECT_EQ(query_store(**opened, "SELECT group_concat(session_id) FROM idx.sessions"), "session:kept");
}

// An index from before the catalogue digests gets their table and the triggers that keep them
// at its next start; its rows stay, and a catalogue's writes keep working throughout.
TEST(SqliteDatabaseOpen, AnIndexWithoutTheCatalogDigestsGetsThemOnce) {
  TempDir dir;
  const auto state = dir.path() / "state.sqlite3";
  const auto index = dir.path() / "index.sqlite3";
  ASSERT_TRUE(SqliteDatabase::open(state, index));
  ASSERT_TRUE(exec_file(index, drop_catalog_digests("") +
                               " INSERT INTO sessions (session_id, product_id, product_name, stored_at_ms)"
                               " VALUES ('session:kept', 'codex', 'Codex', 1);"));
  auto opened = SqliteDatabase::open(state, index);
  ASSERT_TRUE(opened) << opened.error().code;
  // The pattern counts the table and its triggers by their common prefix, so one more trigger
  // under that prefix changes this number here and below. An index SQLite makes by itself starts
  // with "sqlite_autoindex_" and is not counted.
  EXPECT_EQ(query_store(**opened, "SELECT count(*) FROM idx.sqlite_schema WHERE name LIKE 'catalog_digests%'"),
            "10");
  EXPECT_EQ(query_store(**opened, "SELECT group_concat(session_id) FROM idx.sessions"), "session:kept");
  // Shows that the triggers work, not just that they exist. A digest is put in by hand, then a
  // session's title changes, and the digest must be gone. The session was stored without naming
  // 'loc', and the digest of 'loc' goes all the same.
  ASSERT_TRUE(exec_store(**opened, "INSERT INTO idx.catalog_digests VALUES ('loc', 'd');"
                                   "UPDATE idx.sessions SET title = 't'"));
  EXPECT_EQ(query_store(**opened, "SELECT count(*) FROM idx.catalog_digests"), "0");
  // Destroys the store, so the file is closed before the next statement changes it from outside.
  opened->reset();

  // One trigger gone: it comes back, and the digests kept without it go.
  ASSERT_TRUE(exec_file(index, "DROP TRIGGER catalog_digests_artifact_update;"
                               "INSERT INTO catalog_digests VALUES ('loc', 'd');"));
  // Artifacts changed while the trigger was missing would have left their digest as it was, so a
  // digest found in such a file may be out of date. The repair empties the table, and the count of
  // 10 shows that the other triggers were neither lost nor doubled.
  auto again = SqliteDatabase::open(state, index);
  ASSERT_TRUE(again) << again.error().code;
  EXPECT_EQ(query_store(**again, "SELECT count(*) FROM idx.sqlite_schema WHERE name LIKE 'catalog_digests%'"), "10");
  EXPECT_EQ(query_store(**again, "SELECT count(*) FROM idx.catalog_digests"), "0");
}

// One thing that may lie at the index's place, and what the opening must make of it. When a status
// is given, the error code is not looked at.
struct IndexFileCase {
  std::string name;
  std::function<void(const fs::path&)> prepare;
  std::optional<IndexDatabaseStatus> status;  // absent: the opening fails
  std::string error_code;
  // False for a rebuilt index even though its file survives: the marker is then in the copy kept
  // aside, not in the new file at the index's place.
  bool original_kept;  // the marker the case left in the file is still there afterwards
};

// The name a replaced index was kept under, beside it ("index.sqlite3.replaced-<UTC time>").
std::vector<std::string> replaced_copies(const fs::path& dir) { return names_starting(dir, "index.sqlite3.replaced-"); }

// The marker table gives the file contents of its own, which set it apart from a new, empty
// database. A failed assertion in here ends only this helper; the calling test runs on with the
// failure recorded.
void make_database(const fs::path& path, int version, std::int64_t identity) {
  ASSERT_TRUE(exec_file(path, "CREATE TABLE marker (x); PRAGMA user_version = " +
                                  std::to_string(version) + "; PRAGMA application_id = " +
                                  std::to_string(identity) + ";"));
}

// Each case runs as a test named after it, so the names must be unique and keep to letters, digits
// and underscores.
class IndexFileCases : public ::testing::TestWithParam<IndexFileCase> {};

TEST_P(IndexFileCases, DecideStatusAndFiles) {
  const IndexFileCase& c = GetParam();
  TempDir dir;
  const auto state = dir.path() / "state.sqlite3";
  const auto index = dir.path() / "index.sqlite3";
  {
    // The first opening uses an index of another name. It creates the state file with a favourite
    // in it and leaves the index's own path free for the case to fill.
    auto first = SqliteDatabase::open(state, dir.path() / "first-index.sqlite3");
    ASSERT_TRUE(first);
    ASSERT_TRUE(exec_store(**first, "INSERT INTO favorites VALUES ('session:kept', 5)"));
  }
  c.prepare(index);
  // Every case also gets a shared-memory file that belongs to no live database, even beside a
  // directory or a FIFO. It must not keep the new index from opening.
  write_file(index.string() + "-shm", "stale companion");

  auto opened = SqliteDatabase::open(state, index);
  if (c.status) {
    ASSERT_TRUE(opened) << opened.error().code;
    EXPECT_EQ((*opened)->index_status(), *c.status);
    EXPECT_EQ(query_store(**opened, "PRAGMA idx.user_version"), "1");
    EXPECT_EQ(query_store(**opened, "SELECT count(*) FROM idx.sqlite_master WHERE name = 'marker'"),
              c.original_kept ? "1" : "0");
    // A file that was replaced is kept aside under the name the store reports, never deleted.
    if (*c.status == IndexDatabaseStatus::Rebuilt) {
      ASSERT_TRUE((*opened)->replaced_index_kept_as().has_value());
      // Comparing the whole list shows two things at once: the reported name exists, and no second
      // copy was made.
      EXPECT_EQ(replaced_copies(dir.path()), std::vector<std::string>{*(*opened)->replaced_index_kept_as()});
    } else {
      EXPECT_FALSE((*opened)->replaced_index_kept_as().has_value());
      EXPECT_TRUE(replaced_copies(dir.path()).empty());
    }
  } else {
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, c.error_code);
    EXPECT_EQ(opened.error().component, "storage");
    EXPECT_TRUE(fs::exists(index));
    if (c.original_kept) {
      EXPECT_TRUE(has_table(index, "marker"));
    }
  }
  // The state file keeps the user's data whatever happens to the index.
  EXPECT_EQ(query_file(state, "SELECT conversation_id FROM favorites"), "session:kept");
}

// A new index has version 1 and identity 1447841097, and these cases miss one or both. The first
// keeps the identity and has version 2; version1_identity0 has the right version and no identity.
// The status is Created where there was nothing to keep, as in the empty file, and Rebuilt where
// something had to be set aside.
INSTANTIATE_TEST_SUITE_P(
    Cases, IndexFileCases,
    ::testing::Values(
        IndexFileCase{"newer_version", [](const fs::path& p) { make_database(p, 2, 1447841097); },
                      IndexDatabaseStatus::Rebuilt, "", false},
        IndexFileCase{"version0_foreign_identity", [](const fs::path& p) { make_database(p, 0, 7); },
                      IndexDatabaseStatus::Rebuilt, "", false},
        // A state database saved in the index's place is another identity's: kept aside, with
        // the favourites in it, not refused at every start.
        IndexFileCase{"version1_state_identity",
                      [](const fs::path& p) { make_database(p, 1, 1447841107); }, IndexDatabaseStatus::Rebuilt, "",
                      false},
        IndexFileCase{"version1_identity0", [](const fs::path& p) { make_database(p, 1, 0); },
                      IndexDatabaseStatus::Rebuilt, "", false},
        IndexFileCase{"garbage", [](const fs::path& p) { write_file(p, std::string(4096, 'x')); },
                      IndexDatabaseStatus::Rebuilt, "", false},
        IndexFileCase{"empty_file", [](const fs::path& p) { write_file(p, ""); },
                      IndexDatabaseStatus::Created, "", false},
        // A new database of nothing but its header is taken as ours; tables make it another's.
        IndexFileCase{"version0_identity0_kept",
                      [](const fs::path& p) { ASSERT_TRUE(exec_file(p, "PRAGMA journal_mode = WAL")); },
                      IndexDatabaseStatus::Created, "", false},
        IndexFileCase{"version0_identity0_with_tables", [](const fs::path& p) { make_database(p, 0, 0); },
                      IndexDatabaseStatus::Rebuilt, "", false},
        IndexFileCase{"directory", [](const fs::path& p) { fs::create_directory(p); },
                      IndexDatabaseStatus::Rebuilt, "", false},
        // Opening a FIFO would wait for a writer for ever; it is never opened.
        IndexFileCase{"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
                      IndexDatabaseStatus::Rebuilt, "", false},
        // Our script runs in one transaction: tables in a file at version 0 are another
        // application's, even under names the script uses.
        IndexFileCase{"another_applications_tables",
                      [](const fs::path& p) { ASSERT_TRUE(exec_file(p, "CREATE TABLE processing_runs (x)")); },
                      IndexDatabaseStatus::Rebuilt, "", false}),
    [](const auto& param_info) { return param_info.param.name; });

// A script that stops half-way (here at an object in the middle of its order) leaves none of
// the objects it created before: it is one transaction.
TEST(SqliteDatabaseOpen, HalfCreatedSchemasLeaveNothingBehind) {
  // The schema functions are called directly because an opening would not get this far: it refuses
  // such a state file and sets such an index aside before running a script on it.
  TempDir dir;
  const auto index = dir.path() / "index.sqlite3";
  const auto state = dir.path() / "state.sqlite3";
  ASSERT_TRUE(exec_file(index, "CREATE TABLE processing_runs (x)"));
  ASSERT_TRUE(exec_file(state, "CREATE TABLE favorites (x)"));
  {
    SqliteConnection connection;
    ASSERT_EQ(SqliteConnection::open(state.string(), SQLITE_OPEN_READWRITE, connection), SQLITE_OK);
    auto state_created = create_state_schema(connection);
    ASSERT_FALSE(state_created);
    EXPECT_EQ(state_created.error().code, "storage.state_schema_create_failed");
    // The index script writes to the schema named idx, so the file is attached under that name to
    // the connection that holds the state.
    ASSERT_TRUE(connection.execute("ATTACH DATABASE '" + index.string() + "' AS idx"));
    auto index_created = create_index_schema(connection);
    ASSERT_FALSE(index_created);
    EXPECT_EQ(index_created.error().code, "storage.index_schema_create_failed");
  }
  EXPECT_FALSE(has_table(index, "source_locations"));
  EXPECT_FALSE(has_table(index, "sessions"));
  // The version is set in the same transaction as the tables. If it stayed behind after a failure,
  // a later opening could take the unfinished file for a complete one.
  EXPECT_EQ(pragma(index, "user_version"), "0");
  EXPECT_FALSE(has_table(state, "settings"));
  EXPECT_EQ(pragma(state, "user_version"), "0");
}

// An index of another version is kept aside, not deleted; companions that hold nothing (an
// empty log, the shared-memory file) go.
TEST(SqliteDatabaseOpen, AnIndexOfAnotherVersionIsKeptAsideNotDeleted) {
  TempDir dir;
  const auto index = dir.path() / "index.sqlite3";
  make_database(index, 3, 0);
  write_file(index.string() + "-wal", "");  // an empty WAL is valid and replays nothing
  const auto shm = index.string() + "-shm";
  write_file(shm, "stale");
  // This step alone only clears the path and reports what it did. It makes no new database, which
  // is why the index's path is expected to be empty below.
  auto prepared = prepare_index_path(index);
  ASSERT_TRUE(prepared) << prepared.error().to_string();
  EXPECT_EQ(prepared->status, IndexDatabaseStatus::Rebuilt);
  // The name comes without its folder, so it has to be joined to the index's folder before use.
  ASSERT_TRUE(prepared->replaced_as.has_value());
  EXPECT_EQ(replaced_copies(dir.path()), std::vector<std::string>{*prepared->replaced_as});
  EXPECT_TRUE(has_table(dir.path() / *prepared->replaced_as, "marker"));
  EXPECT_EQ(pragma(dir.path() / *prepared->replaced_as, "user_version"), "3");
  EXPECT_FALSE(fs::exists(index));
  EXPECT_FALSE(fs::exists(index.string() + "-wal"));
  EXPECT_FALSE(fs::exists(shm));
}

// A state file given by its two numbers, with one table in it, and the error code its opening must
// end with.
struct StateFileCase {
  std::string name;
  int version;
  std::int64_t identity;
  std::string error_code;  // empty: accepted
};

class StateFileCases : public ::testing::TestWithParam<StateFileCase> {};

TEST_P(StateFileCases, CheckVersionAndIdentityBeforeTouchingTheIndex) {
  const StateFileCase& c = GetParam();
  TempDir dir;
  const auto state = dir.path() / "state.sqlite3";
  const auto index = dir.path() / "index.sqlite3";
  ASSERT_TRUE(exec_file(state, "CREATE TABLE own (x); PRAGMA user_version = " +
                                   std::to_string(c.version) + "; PRAGMA application_id = " +
                                   std::to_string(c.identity)));
  // Serves as a tripwire. An opening that went on to the index would move this text aside and put
  // a database in its place, so finding the text unchanged at the end proves that the state file
  // was checked first.
  write_file(index, "not a database, would be rebuilt if probed");

  auto opened = SqliteDatabase::open(state, index);
  if (c.error_code.empty()) {
    ASSERT_TRUE(opened) << opened.error().code;
    EXPECT_EQ((*opened)->index_status(), IndexDatabaseStatus::Rebuilt);
    return;
  }
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code, c.error_code);
  // Neither file was touched.
  EXPECT_EQ(pragma(state, "user_version"), std::to_string(c.version));
  // The file still has its own table and did not get one of ours, so the refusal came before any
  // schema was written.
  EXPECT_TRUE(has_table(state, "own"));
  EXPECT_FALSE(has_table(state, "settings"));
  std::ifstream in(index);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            "not a database, would be rebuilt if probed");
}

// Identity is decided before version. Version 2 with the right identity is reported as made by a
// newer version, but version 5 with identity 42 is unrecognized. The identity must match exactly:
// 1447841107 ^ 1 is 1447841106, one less, and is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, StateFileCases,
    ::testing::Values(
        StateFileCase{"newer_version", 2, 1447841107, "storage.state_database_created_by_newer_version"},
        // Another identity is another application's file whatever its version: the reset that
        // keeps it aside, never the advice to open it with another version.
        StateFileCase{"index_identity", 1, 1447841097, "storage.state_database_unrecognized"},
        StateFileCase{"foreign_identity", 1, 42, "storage.state_database_unrecognized"},
        StateFileCase{"identity0_version1", 1, 0, "storage.state_database_unrecognized"},
        StateFileCase{"one_bit_flipped", 1, 1447841107 ^ 1, "storage.state_database_unrecognized"},
        StateFileCase{"newer_version_foreign_identity", 5, 42, "storage.state_database_unrecognized"},
        // Tables in a file at version 0 are another application's (ours come with version 1 in
        // one transaction): ours are not added to them.
        StateFileCase{"version0_with_tables", 0, 42, "storage.state_database_unrecognized"}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(SqliteDatabaseOpen, StateFileWithConflictingTableStaysAtVersionZero) {
  TempDir dir;
  const auto state = dir.path() / "state.sqlite3";
  // Version and identity are both left at SQLite's default of 0, so the table alone marks the file
  // as another's. The error below is the one for an unrecognized file, not the one for a script
  // that failed.
  ASSERT_TRUE(exec_file(state, "CREATE TABLE favorites (x)"));
  auto opened = SqliteDatabase::open(state, dir.path() / "index.sqlite3");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code, "storage.state_database_unrecognized");
  EXPECT_EQ(pragma(state, "user_version"), "0");
  EXPECT_FALSE(has_table(state, "settings"));  // rolled back with the rest of the script
}

TEST(SqliteDatabaseOpen, BusyIndexIsNeverDeleted) {
  TempDir dir;
  const auto index = dir.path() / "index.sqlite3";
  make_database(index, 2, 0);  // would be rebuilt if it could be read

  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(index.c_str(), &holder), SQLITE_OK);
  // The file is not in WAL mode, so an exclusive transaction also keeps other connections from
  // reading it. The opening cannot learn the version, and a file it could not read must not be
  // taken for one to replace.
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE; INSERT INTO marker VALUES (1);", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  // The lock outlasts the opening, so the 50 ms only bound how long the test waits for the
  // failure.
  auto opened = SqliteDatabase::open(dir.path() / "state.sqlite3", index,
                                     SqliteOpenOptions{std::chrono::milliseconds(50)});
  // The lock is released before the first assertion, because a failed ASSERT returns at once and
  // would leave the connection open. The check for the marker also needs the file readable again.
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);

  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code, "storage.database_open_failed");
  EXPECT_TRUE(has_table(index, "marker"));
}

TEST_F(StoreTest, ExceptionWhileHoldingTheLockBreaksTheConnectionForGood) {
  EXPECT_TRUE(repository->get_ui_preferences());
  try {
    // The exception leaves this block while the guard is alive, so the guard is destroyed during
    // unwinding. An operation cut off there may have left its work half done, so the connection is
    // given up.
    auto guard = database->connection();
    ASSERT_TRUE(guard);
    throw std::runtime_error("unexpected failure inside an operation");
  } catch (const std::runtime_error&) {
  }
  // Asking twice shows that the refusal lasts and is not cleared by the first call that reports
  // it. The message is a general one and does not carry the exception's text.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto preferences = repository->get_ui_preferences();
    ASSERT_FALSE(preferences);
    EXPECT_EQ(preferences.error().code, "storage.database_lock_failed");
    EXPECT_EQ(preferences.error().message, "The local database is temporarily unavailable");
  }
}

TEST_F(StoreTest, AnOrdinaryErrorDoesNotBreakTheConnection) {
  // No run with this id was stored, so the checkpoint is refused. The refusal comes back as a
  // value and no exception passes through the lock, so the connection stays usable.
  auto missing = repository->save_checkpoint({domain::contracts::ProcessingRunId("run:none"), "k",
                                              domain::contracts::JsonValue::object(), 1, 1});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(repository->get_ui_preferences());
}

// Closing leaves whole databases: each file alone, without its log, holds everything written.
TEST_F(StoreTest, ClosingCopiesBothLogsBackIntoTheirDatabases) {
  // The rows go in from parent to child, as the foreign keys require. The recursive query counts
  // from 1 and stops after 500, which gives the 500 messages expected in the copied index.
  ASSERT_TRUE(exec_store(*database,
                         "INSERT INTO favorites VALUES ('session:kept', 5);"
                         "INSERT INTO idx.source_locations VALUES ('loc', 'codex', 'Codex', "
                         "'installed_application', 'Codex', 0);"
                         "INSERT INTO idx.sessions (session_id, source_location_id, product_id, "
                         "product_name, stored_at_ms) VALUES ('session:kept', 'loc', 'codex', 'Codex', 0);"
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
                         "INSERT INTO idx.search_messages (session_id, message_id, sequence, role, body) "
                         "SELECT 'session:kept', 'm' || i, i, 'user', 'closing words ' || i FROM n;"));
  // Both logs must hold something before the closing; with empty logs the checks below would pass
  // without showing that anything was copied back.
  ASSERT_GT(fs::file_size(state_path().string() + "-wal"), 0u);
  ASSERT_GT(fs::file_size(index_path().string() + "-wal"), 0u);

  ASSERT_TRUE(database->close());
  for (const fs::path& file : {state_path(), index_path()}) {
    // A log that is gone and one that is left empty are both fine, since neither holds data the
    // database lacks.
    EXPECT_FALSE(fs::exists(file.string() + "-wal") && fs::file_size(file.string() + "-wal") > 0) << file;
    EXPECT_FALSE(fs::exists(file.string() + "-shm")) << file;
  }
  // Only the two main files are copied, to a folder without logs, so whatever is read there must
  // come from the databases themselves.
  TempDir elsewhere;
  fs::copy_file(state_path(), elsewhere.path() / "state.sqlite3");
  fs::copy_file(index_path(), elsewhere.path() / "index.sqlite3");
  EXPECT_EQ(query_file(elsewhere.path() / "state.sqlite3", "SELECT conversation_id FROM favorites"),
            "session:kept");
  EXPECT_EQ(query_file(elsewhere.path() / "index.sqlite3", "SELECT count(*) FROM search_messages"), "500");

  EXPECT_TRUE(database->close()) << "a second close does nothing";
  auto later = repository->get_ui_preferences();
  ASSERT_FALSE(later);
  // A closed store answers with the same error as one whose lock was broken, so callers meet one
  // code for both.
  EXPECT_EQ(later.error().code, "storage.database_lock_failed");
}

TEST_F(StoreTest, ForeignKeysCascadeFromLocationsToSearchRows) {
  ASSERT_TRUE(exec_store(*database,
                         "INSERT INTO idx.source_locations VALUES ('loc', 'codex', 'Codex', "
                         "'installed_application', 'Codex', 0);"
                         "INSERT INTO idx.source_artifacts VALUES ('a', 'loc', 'x', NULL, 1, 0, 0);"
                         "INSERT INTO idx.sessions (session_id, source_location_id, product_id, "
                         "product_name, stored_at_ms) VALUES ('s', 'loc', 'codex', 'Codex', 0);"
                         "INSERT INTO idx.search_messages (session_id, message_id, sequence, role, "
                         "body) VALUES ('s', 'm', 0, 'user', 'cascading text');"
                         "DELETE FROM idx.source_locations;"));
  // Counts cannot be negative, so a sum of 0 means that each of the four is 0. The last one
  // searches for a word of the deleted message: a full-text table cannot take part in foreign
  // keys, so its entry has to be removed along with the message's row.
  EXPECT_EQ(query_store(*database, "SELECT (SELECT count(*) FROM idx.source_artifacts) + "
                                   "(SELECT count(*) FROM idx.sessions) + "
                                   "(SELECT count(*) FROM idx.search_messages) + "
                                   "(SELECT count(*) FROM idx.search_messages_fts "
                                   "WHERE search_messages_fts MATCH 'cascading')"),
            "0");
  EXPECT_FALSE(exec_store(*database, "INSERT INTO idx.source_artifacts VALUES ('b', 'loc', 'x', "
                                     "NULL, -1, 0, 0)"));
}

TEST(NowMillis, ClockBeforeTheEpochReadsAsZero) {
  using namespace std::chrono;
  // Five seconds before the epoch would be -5000; it is held at 0, so a clock set wrong gives no
  // negative time.
  EXPECT_EQ(millis_i64_at(system_clock::time_point(-seconds(5))), 0);
  EXPECT_EQ(millis_i64_at(system_clock::time_point(milliseconds(1234))), 1234);
  // This is 2^63 - 1, the largest value a signed 64-bit integer holds, and so the largest SQLite
  // can store as an integer. One more is refused with an error, where a plain cast would turn it
  // negative.
  EXPECT_TRUE(timestamp_to_i64(9223372036854775807ull));
  auto too_large = timestamp_to_i64(9223372036854775808ull);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().code, "storage.timestamp_out_of_range");
}

}  // namespace
}  // namespace vellumry::infrastructure::sqlite::testing
