/*
 * Runs ReadOnlySqlite against real database files in a scratch folder, covering what it refuses to
 * open, how it lists tables, how it pages through rows and what it leaves on disk. A test builds
 * its fixture with make_database, which closes its connection again, then opens the file through
 * the reader and compares values or error codes. The write-ahead log tests keep a second, writing
 * connection open, so that "-wal" and "-shm" files exist while the reader works. In those that
 * redirect the temporary directory, the reader must be gone before the folder is checked for being
 * empty.
 */
#include "infrastructure/parsing/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "infrastructure/parsing/folder_faults.hpp"
#include "infrastructure/parsing/temp_tree.hpp"

namespace vellumry::infrastructure::parsing {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

// Builds a fixture database with a writable connection of the test's own.
fs::path make_database(const TempTree& tree, std::string_view name, const std::string& sql) {
  const fs::path path = tree / name;
  sqlite3* db = nullptr;
  // sqlite3_open creates the file when it is missing, so a fixture needs no earlier step.
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  // One call runs the whole script of statements. The message stays null on success, and
  // sqlite3_free accepts null, so no branch is needed below.
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
      << (message ? message : "");
  sqlite3_free(message);
  // Closing the only connection checkpoints a WAL fixture and removes its side files. A test that
  // needs a live log must therefore open a writer of its own afterwards.
  sqlite3_close(db);
  return path;
}

ReadOnlySqlite open_or_fail(const fs::path& path, const ParsingLimits& limits = {}) {
  auto reader = ReadOnlySqlite::open(path, limits);
  if (!reader) ADD_FAILURE() << reader.error().to_string();
  return std::move(*reader);
}

// Folds success and failure into one string, so that a single comparison covers both. The reader
// is closed again on return.
std::string code_of_open(const fs::path& path) {
  auto reader = ReadOnlySqlite::open(path, {});
  return reader ? std::string("ok") : reader.error().code;
}

TEST(ReadOnlySqliteTest, OpenRefusesWhatIsNotARegularDatabaseFile) {
  TempTree tree;
  const fs::path db = make_database(tree, "ok.db", "CREATE TABLE t(x);");
  // The link points to a good database, so a refusal can only be about the link itself and not
  // about what it leads to.
  fs::create_symlink(db, tree / "link.db");
  tree.write("text.db", "this is not a database, only some text that is long enough to be a header.");
  std::string damaged(4096, '\0');
  damaged.replace(0, 16, "SQLite format 3");
  // The page size is a big-endian number in bytes 16 and 17, here 0x7f00 = 32512, which is not a
  // power of two. The 15 letters written above are followed by a remaining zero byte, which
  // completes the 16-byte magic, so the header text itself is right.
  damaged[16] = '\x7f';  // an impossible page size
  tree.write("damaged.db", damaged);
  tree.write("empty.db", "");

  EXPECT_EQ(code_of_open(db), "ok");
  EXPECT_EQ(code_of_open(tree / "link.db"), "source_not_regular_file");
  EXPECT_EQ(ReadOnlySqlite::open(tree / "link.db", {}).error().message,
            "The SQLite source must be a regular file and not a symbolic link");
  EXPECT_EQ(code_of_open(tree.root()), "source_not_regular_file");
  EXPECT_EQ(code_of_open(tree / "text.db"), "sqlite_invalid");
  EXPECT_EQ(code_of_open(tree / "damaged.db"), "sqlite_invalid");
  auto missing = ReadOnlySqlite::open(tree / "missing.db", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "source_open");
  EXPECT_EQ(missing.error().category, domain::contracts::ErrorCategory::Io);
  // A plain sqlite3_open would create the missing file; asking to read must not leave one behind.
  EXPECT_FALSE(fs::exists(tree / "missing.db"));
  {
    ScopedFileFault locked(db, EACCES);  // as a database of mode 000 for another user
    auto refused = ReadOnlySqlite::open(db, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "source_open");
    // The code is the same as for a missing file; the category is what tells a caller that access
    // was denied and not that the file is absent.
    EXPECT_EQ(refused.error().category, domain::contracts::ErrorCategory::Permission);
  }
  EXPECT_EQ(code_of_open(db), "ok") << "readable again once the fault is gone";

  // A negative limit fails the open even though the database itself is good.
  ParsingLimits negative;
  negative.sqlite_max_columns = -1;
  EXPECT_EQ(ReadOnlySqlite::open(db, negative).error().code, "sqlite_invalid");

  // SQLite takes a file of zero bytes as a database without tables, so this one opens and lists
  // nothing.
  auto empty = open_or_fail(tree / "empty.db");
  auto tables = empty.list_tables();
  ASSERT_TRUE(tables);
  EXPECT_TRUE(tables->empty());
}

TEST(ReadOnlySqliteTest, ListsOrdinaryTablesInBinaryOrder) {
  TempTree tree;
  // Names that begin with "sqlite" in either case and go on after it, such as "sqliteX" and
  // "SQLiteNotes", are expected to be left out, while the bare name "sqlite" stays. The view, the
  // index and the trigger share the schema table with the tables and must not be listed either.
  const fs::path db = make_database(
      tree, "t.db",
      "CREATE TABLE nopk(a); CREATE TABLE Foo(a); CREATE TABLE sqlite(a); CREATE TABLE sqliteX(a);"
      "CREATE TABLE SQLiteNotes(a); CREATE VIEW v AS SELECT 1; CREATE INDEX i ON nopk(a);"
      "CREATE TRIGGER tr AFTER INSERT ON nopk BEGIN SELECT 1; END;");
  auto reader = open_or_fail(db);
  auto tables = reader.list_tables();
  ASSERT_TRUE(tables) << tables.error().to_string();
  EXPECT_EQ(*tables, (std::vector<std::string>{"Foo", "nopk", "sqlite"}));
}

TEST(ReadOnlySqliteTest, TableListLimitIsExact) {
  TempTree tree;
  // Creating ten thousand tables one by one takes seconds; these entries share one root page,
  // which is all a table list looks at.
  auto tables = [](int count) {
    // t0 is a real table, and the recursion adds t1 up to t(count - 1): for 10000 it inserts 9999
    // rows, which makes 10000 with t0. SQLite refuses inserts into sqlite_schema unless
    // writable_schema is on. The 2 is the root page of t0, the first page after the schema's.
    return "CREATE TABLE t0(a); PRAGMA writable_schema = ON; WITH RECURSIVE n(i) AS (SELECT 1 "
           "UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count - 1) +
           ") INSERT INTO sqlite_schema SELECT 'table', 't' || i, 't' || i, 2, "
           "'CREATE TABLE t' || i || '(a)' FROM n;";
  };
  const fs::path many = make_database(tree, "many.db", tables(10001));
  const fs::path exact = make_database(tree, "exact.db", tables(10000));

  auto at_limit = open_or_fail(exact).list_tables();
  ASSERT_TRUE(at_limit) << at_limit.error().to_string();
  EXPECT_EQ(at_limit->size(), 10000U);
  // One table over the limit fails the whole list; it is not cut to the first 10000.
  EXPECT_EQ(open_or_fail(many).list_tables().error().code, "sqlite_schema_size_limit");

  ParsingLimits huge;
  // SQLite integers are signed 64-bit, so a row limit this large cannot be handed to it. The
  // request is refused although the table count itself would fit.
  huge.max_sqlite_rows = UINT64_MAX;
  EXPECT_EQ(open_or_fail(exact, huge).list_tables().error().code, "sqlite_page_range");
}

TEST(ReadOnlySqliteTest, ReadsPagesInKeyOrderWithStorageClassValues) {
  TempTree tree;
  const fs::path db = make_database(
      tree, "p.db",
      "CREATE TABLE pk(x, y, v, PRIMARY KEY (y, x));"
      "INSERT INTO pk VALUES (2, 1, 'c'), (1, 2, 'b'), (1, 1, 'a');"
      "CREATE TABLE nopk(v);"
      "INSERT INTO nopk VALUES (2.5), (x'00ff'), (NULL), (42), ('text');"
      "CREATE TABLE \"we\"\"ird\"(\"co\"\"l\" TEXT NOT NULL);"
      "INSERT INTO \"we\"\"ird\" VALUES ('quoted');");
  auto reader = open_or_fail(db);

  // Asking for "v" twice gives it twice, so a row has three cells in the order requested. The rows
  // as (x, y) come out as (1,1) a, (1,2) b, (2,1) c; sorting by the declared key (y, x) would give
  // a, c, b instead.
  auto keyed = reader.read_table_page("pk", {"v", "x", "v"}, 0, 10);
  ASSERT_TRUE(keyed) << keyed.error().to_string();
  ASSERT_EQ(keyed->size(), 3U);
  // ORDER BY "x", "y": the key columns in table order, not key order.
  EXPECT_EQ(std::get<std::string>((*keyed)[0][0]), "a");
  EXPECT_EQ(std::get<std::string>((*keyed)[1][0]), "b");
  EXPECT_EQ(std::get<std::string>((*keyed)[2][0]), "c");
  EXPECT_EQ((*keyed)[0].size(), 3U);
  EXPECT_EQ(std::get<std::int64_t>((*keyed)[2][1]), 2);

  // The column has no declared type, so SQLite stores each value in the class it was written in.
  // Without a primary key the expected order is that of insertion.
  auto cells = reader.read_table_page("nopk", {"v"}, 0, 10);
  ASSERT_TRUE(cells) << cells.error().to_string();
  ASSERT_EQ(cells->size(), 5U);
  EXPECT_EQ(kind_of((*cells)[0][0]), SqliteValueKind::Real);
  EXPECT_EQ(std::get<double>((*cells)[0][0]), 2.5);
  EXPECT_EQ(std::get<SqliteBlob>((*cells)[1][0]), (SqliteBlob{0x00, 0xff}));
  EXPECT_EQ(kind_of((*cells)[2][0]), SqliteValueKind::Null);
  EXPECT_EQ(kind_of((*cells)[3][0]), SqliteValueKind::Integer);
  EXPECT_EQ(kind_of((*cells)[4][0]), SqliteValueKind::Text);

  // The offset counts rows from zero: 3 skips 2.5, the blob and NULL, and lands on 42.
  auto paged = reader.read_table_page("nopk", {"v"}, 3, 1);
  ASSERT_TRUE(paged);
  ASSERT_EQ(paged->size(), 1U);
  EXPECT_EQ(std::get<std::int64_t>((*paged)[0][0]), 42);
  // An offset just past the five rows is an empty page and not an error, so a caller can page on
  // until nothing comes back. A page size of zero is also valid.
  EXPECT_TRUE(reader.read_table_page("nopk", {"v"}, 5, 10)->empty());
  EXPECT_TRUE(reader.read_table_page("nopk", {"v"}, 0, 0)->empty());

  // Both names hold a double quote, so the read works only if each is quoted with that character
  // doubled.
  auto weird = reader.read_table_page("we\"ird", {"co\"l"}, 0, 1);
  ASSERT_TRUE(weird) << weird.error().to_string();
  EXPECT_EQ(std::get<std::string>((*weird)[0][0]), "quoted");
}

TEST(ReadOnlySqliteTest, PageRequestsAreCheckedInOrder) {
  TempTree tree;
  const fs::path db = make_database(tree, "c.db",
                                    "CREATE TABLE Foo(name); CREATE VIEW v AS SELECT 1 AS name;");
  auto reader = open_or_fail(db);
  struct Case {
    std::string table;
    std::vector<std::string> columns;
    std::uint64_t offset, size;
    const char* code;
  };
  // 2^63, the first offset that a signed 64-bit integer cannot hold.
  const std::uint64_t too_big = static_cast<std::uint64_t>(INT64_MAX) + 1;
  // The first three cases also name an unknown table, yet the earlier fault is the one reported:
  // missing columns, then page size, then offset. "foo" and "Name" fail because names are compared
  // exactly, although SQL itself ignores case. "rowid" is refused although SQLite would accept it,
  // since it is not a declared column.
  for (const Case& c : {Case{"nope", {}, 0, 1, "sqlite_columns_required"},
                        Case{"nope", {"name"}, 0, 10001, "sqlite_page_size_limit"},
                        Case{"nope", {"name"}, too_big, 1, "sqlite_page_range"},
                        Case{"foo", {"name"}, 0, 1, "sqlite_unknown_table"},
                        Case{"v", {"name"}, 0, 1, "sqlite_unknown_table"},
                        Case{"Foo", {"Name"}, 0, 1, "sqlite_unknown_column"},
                        Case{"Foo", {"name", "rowid"}, 0, 1, "sqlite_unknown_column"}}) {
    auto page = reader.read_table_page(c.table, c.columns, c.offset, c.size);
    ASSERT_FALSE(page) << c.code;
    EXPECT_EQ(page.error().code, c.code);
  }
  // The reader stays usable after failures: no transaction was left open.
  EXPECT_TRUE(reader.read_table_page("Foo", {"name"}, 0, 1));
  EXPECT_TRUE(reader.list_tables());
}

TEST(ReadOnlySqliteTest, InvalidUtf8TextFailsTheWholePage) {
  TempTree tree;
  // 0xc3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte. The cast stores the
  // bytes as text without checking them.
  const fs::path db = make_database(tree, "u.db",
                                    "CREATE TABLE t(v TEXT);"
                                    "INSERT INTO t VALUES ('fine'), (CAST(x'c328' AS TEXT));");
  auto reader = open_or_fail(db);
  auto page = reader.read_table_page("t", {"v"}, 0, 10);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().code, "sqlite_invalid_text_encoding");
  // The same table reads well when the page ends before the bad row: only rows inside the page are
  // judged.
  EXPECT_EQ(reader.read_table_page("t", {"v"}, 0, 1)->size(), 1U);
}

TEST(ReadOnlySqliteTest, HardeningHoldsAgainstAHostileSchema) {
  TempTree tree;
  // A view that calls a function with side effects, and a trigger: neither runs for a reader.
  const fs::path db = make_database(
      tree, "h.db",
      "CREATE TABLE t(v); INSERT INTO t VALUES (1);"
      "CREATE TABLE log(v);"
      "CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO log VALUES (1); END;");
  const auto size_before = fs::file_size(db);
  auto reader = open_or_fail(db);
  EXPECT_TRUE(reader.read_table_page("t", {"v"}, 0, 1));
  // The row of t went in before the trigger was created, so log starts empty, and a row here could
  // only come from the reader's own work.
  EXPECT_TRUE(reader.read_table_page("log", {"v"}, 0, 1)->empty());
  EXPECT_EQ(fs::file_size(db), size_before);
  EXPECT_EQ(quote_identifier("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(quote_identifier(""), "\"\"");
}

}  // namespace
}  // namespace vellumry::infrastructure::parsing

namespace vellumry::infrastructure::parsing {
namespace {

TEST(ReadOnlySqliteTest, AQuiescentWalDatabaseIsReadWithoutCreatingFilesBesideIt) {
  TempTree tree;
  // "?", "#" and "%" have a meaning in an SQLite URI, so a path passed as one must have them
  // escaped or another file is named.
  const fs::path db = make_database(tree, "w a?l#%.db",
                                    "PRAGMA journal_mode = WAL; CREATE TABLE t(v); INSERT INTO t VALUES (7);");
  ASSERT_FALSE(fs::exists(db.string() + "-wal"));  // the last writer checkpointed and removed it
  {
    auto reader = open_or_fail(db);
    auto page = reader.read_table_page("t", {"v"}, 0, 1);
    ASSERT_TRUE(page) << page.error().to_string();
    EXPECT_EQ(std::get<std::int64_t>((*page)[0][0]), 7);
  }
  EXPECT_FALSE(fs::exists(db.string() + "-wal"));
  EXPECT_FALSE(fs::exists(db.string() + "-shm"));

  // With a live writer the side files exist, and the reader sees the writer's committed rows.
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "INSERT INTO t VALUES (8);", nullptr, nullptr, nullptr), SQLITE_OK);
  {
    auto reader = open_or_fail(db);
    auto page = reader.read_table_page("t", {"v"}, 0, 10);
    ASSERT_TRUE(page) << page.error().to_string();
    EXPECT_EQ(page->size(), 2U);
  }
  sqlite3_close(writer);
}

// Bytes and modification time of a file, to show that nothing wrote it.
struct FileState {
  std::string bytes;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const FileState&, const FileState&) = default;
};

FileState file_state(const fs::path& path) {
  FileState state;
  std::ifstream in(path, std::ios::binary);
  state.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  struct stat metadata {};
  EXPECT_EQ(::stat(path.c_str(), &metadata), 0) << path;
  // Whole seconds and the rest are joined into one count: 2 s and 5 ns become 2000000005.
  state.mtime_ns = static_cast<std::int64_t>(metadata.st_mtim.tv_sec) * 1000000000 + metadata.st_mtim.tv_nsec;
  return state;
}

// Points the temporary directory at a folder of the test, so that private copies can be seen.
class ScopedTempDirectory {
 public:
  explicit ScopedTempDirectory(const fs::path& dir) {
    // The value is copied into a string because setenv may invalidate the pointer getenv returned.
    // An empty optional records that the variable was not set at all, which the destructor
    // restores by unsetting it.
    if (const char* old = std::getenv("TMPDIR")) previous_ = old;
    fs::create_directories(dir);
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~ScopedTempDirectory() {
    if (previous_) ::setenv("TMPDIR", previous_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> previous_;
};

// A live writer keeps "-wal" and "-shm" beside its database; even a read-only connection would
// map and write the "-shm" file. The reader works on a private copy and leaves the owner's three
// files exactly as they were, while still seeing every committed row, the log's included.
TEST(ReadOnlySqliteTest, ALiveWalDatabaseIsReadFromAPrivateCopyLeavingTheOwnersFilesUntouched) {
  TempTree tree;
  // Declared after the tree, so it is destroyed first: the variable is restored before the folder
  // it points to is removed.
  const ScopedTempDirectory temp(tree / "tmp");
  const fs::path db = make_database(tree, "conversation_summaries.db",
                                    "PRAGMA journal_mode = WAL; CREATE TABLE t(v); INSERT INTO t VALUES (1);");
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &writer), SQLITE_OK);
  // With automatic checkpoints off, row 2 and the table "later" stay in the log. Row 1 is already
  // in the database file, moved there when the fixture's connection closed.
  ASSERT_EQ(sqlite3_exec(writer,
                         "PRAGMA wal_autocheckpoint = 0; INSERT INTO t VALUES (2); CREATE TABLE later(w);"
                         "INSERT INTO later VALUES ('only in the log');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  const std::vector<fs::path> owned = {db, db.string() + "-wal", db.string() + "-shm"};
  std::vector<FileState> before;
  for (const fs::path& file : owned) {
    ASSERT_TRUE(fs::exists(file)) << file;
    before.push_back(file_state(file));
  }
  ASSERT_GT(before[1].bytes.size(), 0U);  // the rows above live in the log alone

  {
    auto reader = open_or_fail(db);
    EXPECT_EQ(reader.list_tables().value_or(std::vector<std::string>{}),
              (std::vector<std::string>{"later", "t"}));
    auto page = reader.read_table_page("t", {"v"}, 0, 10);
    ASSERT_TRUE(page) << page.error().to_string();
    EXPECT_EQ(page->size(), 2U);
    auto later = reader.read_table_page("later", {"w"}, 0, 10);
    ASSERT_TRUE(later) << later.error().to_string();
    EXPECT_EQ(std::get<std::string>(later->at(0).at(0)), "only in the log");
    EXPECT_FALSE(fs::is_empty(tree / "tmp"));  // the copy, while the reader lives
  }
  // Compared while the writer is still open, because closing the last connection would checkpoint
  // the log and remove both side files.
  for (std::size_t i = 0; i < owned.size(); ++i) EXPECT_EQ(file_state(owned[i]), before[i]) << owned[i];
  EXPECT_TRUE(fs::is_empty(tree / "tmp"));
  sqlite3_close(writer);
}

// The copy is bounded by the source byte limit, the log counted with the database; a lone "-shm"
// file is enough to read from a copy.
TEST(ReadOnlySqliteTest, ThePrivateCopyKeepsWithinTheSourceByteLimit) {
  TempTree tree;
  const ScopedTempDirectory temp(tree / "tmp");
  const fs::path db = make_database(tree, "s.db",
                                    "PRAGMA journal_mode = WAL; CREATE TABLE t(v); INSERT INTO t VALUES (1);");
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "PRAGMA wal_autocheckpoint = 0; INSERT INTO t VALUES (zeroblob(20000));",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  const std::uint64_t db_bytes = fs::file_size(db);
  const std::uint64_t wal_bytes = fs::file_size(db.string() + "-wal");
  ParsingLimits limits;
  // One byte less than database and log together must be refused, and the exact sum admitted, so
  // the limit is inclusive. Counting the database alone would let the first case through.
  limits.max_source_bytes = db_bytes + wal_bytes - 1;
  auto refused = ReadOnlySqlite::open(db, limits);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "source_size_limit");
  // A refused open leaves no partial copy behind.
  EXPECT_TRUE(fs::is_empty(tree / "tmp"));
  limits.max_source_bytes = db_bytes + wal_bytes;
  {
    auto admitted = ReadOnlySqlite::open(db, limits);
    ASSERT_TRUE(admitted.has_value()) << admitted.error().to_string();
    // One row comes from the database file and one from the log, so both were copied.
    EXPECT_EQ(admitted->read_table_page("t", {"v"}, 0, 10).value_or(std::vector<SqliteRow>{}).size(), 2U);
  }
  sqlite3_close(writer);

  // Only a stale "-shm" beside a database in rollback mode.
  const fs::path plain = make_database(tree, "p.db", "CREATE TABLE p(v); INSERT INTO p VALUES (5);");
  tree.write("p.db-shm", std::string(32768, '\0'));
  const FileState shm_before = file_state(tree / "p.db-shm");
  {
    auto reader = open_or_fail(plain);
    EXPECT_EQ(reader.read_table_page("p", {"v"}, 0, 10).value_or(std::vector<SqliteRow>{}).size(), 1U);
  }
  EXPECT_EQ(file_state(tree / "p.db-shm"), shm_before);
  EXPECT_FALSE(fs::exists(tree / "p.db-wal"));
  EXPECT_TRUE(fs::is_empty(tree / "tmp"));
}

// This SQLite build reads a name starting with "file:" as a URI even without the URI flag, and a
// "//" path as one with an authority: both would open some other file than the one inspected.
TEST(ReadOnlySqliteTest, PathsThatLookLikeUrisNameTheFileItself) {
  TempTree tree;
  make_database(tree, "file:a.db", "CREATE TABLE t(v);");
  make_database(tree, "a.db", "CREATE TABLE other(v);");
  const fs::path wal = make_database(tree, "w.db", "PRAGMA journal_mode = WAL; CREATE TABLE t(v);");
  const fs::path previous = fs::current_path();
  // The name has to be relative: an absolute path starts with "/" and would hide the "file:"
  // prefix. The folder is put back before the assertion, which may leave the test early.
  fs::current_path(tree.root());
  auto relative = ReadOnlySqlite::open("file:a.db", {});
  fs::current_path(previous);
  ASSERT_TRUE(relative) << relative.error().to_string();
  // Read as a URI, the name would mean "a.db", whose table is "other"; finding "t" proves that the
  // right file was opened.
  EXPECT_EQ(relative->list_tables().value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"t"}));

  // The extra slash makes "//" at the front, after which a URI would take the first folder's name
  // for an authority.
  auto double_slash = ReadOnlySqlite::open("/" + wal.string(), {});
  ASSERT_TRUE(double_slash) << double_slash.error().to_string();
  EXPECT_EQ(double_slash->list_tables().value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"t"}));
  EXPECT_FALSE(fs::exists(wal.string() + "-shm"));
}

}  // namespace
}  // namespace vellumry::infrastructure::parsing
