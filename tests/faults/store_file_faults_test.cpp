// Two doors the injected faults found, held open by a test each: a page the check could not read
// is no damage of the file, and a journal that a full disk left behind does not keep the index
// from opening.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "faults/store_harness.hpp"
#include "infrastructure/sqlite/database/check.hpp"
#include "infrastructure/sqlite/database/database.hpp"
#include "infrastructure/sqlite/index_contents.hpp"
#include "support/fault_vfs.hpp"

namespace vellumry::faults {
namespace {

using infrastructure::sqlite::CheckVerdict;
using testing::FaultKind;
using testing::FaultVfs;

std::string verdict_name(CheckVerdict verdict) {
  switch (verdict) {
    case CheckVerdict::Sound: return "sound";
    case CheckVerdict::Damaged: return "damaged";
    case CheckVerdict::Unchecked: return "unchecked";
  }
  return "?";
}

// SQLite answers a read that fails inside PRAGMA integrity_check as one of its findings; the
// check must not take that for damage (which sets the index aside and drops what only it held).
TEST(StoreFileFaults, APageTheCheckCannotReadLeavesTheFileUnchecked) {
  FaultVfs& vfs = FaultVfs::install();
  Folder folder("check-read");
  const fs::path state = folder.path() / "state.sqlite3";
  const fs::path index = folder.path() / "index.sqlite3";
  infrastructure::sqlite::testing::make_index_with_default_pages(state, index);
  auto check = [&] { return infrastructure::sqlite::check_database_files(state, index, std::chrono::seconds(5)); };
  ASSERT_EQ(check().index, CheckVerdict::Sound);

  vfs.count(FaultKind::IoError, folder.path());
  (void)check();
  vfs.disarm();
  const std::uint64_t calls = vfs.calls();
  ASSERT_GT(calls, 10u);
  // Calls spread over the whole check, both files and the full-text pass.
  for (std::uint64_t n = 1; n <= calls; n += std::max<std::uint64_t>(1, calls / 40)) {
    SCOPED_TRACE("I/O error at call " + std::to_string(n) + " of " + std::to_string(calls));
    vfs.arm(FaultKind::IoError, n, folder.path());
    const auto report = check();
    vfs.disarm();
    EXPECT_NE(report.state, CheckVerdict::Damaged) << verdict_name(report.state);
    EXPECT_NE(report.index, CheckVerdict::Damaged) << verdict_name(report.index);
    EXPECT_NE(report.full_text, CheckVerdict::Damaged) << verdict_name(report.full_text);
  }
  EXPECT_EQ(check().index, CheckVerdict::Sound);
}

// A write transaction of an index in rollback mode that a full disk stopped midway leaves a hot
// journal, which a read-only connection cannot roll back. The next opening must roll it back and
// go on with the index as it was before the transaction, not refuse it as unreadable.
TEST(StoreFileFaults, AJournalLeftByATransactionThatCouldNotEndIsRolledBackAtTheNextOpening) {
  FaultVfs::install();
  Folder made("hot-journal-made");
  Folder copied("hot-journal");
  const fs::path state = made.path() / "state.sqlite3";
  const fs::path index = made.path() / "index.sqlite3";
  infrastructure::sqlite::testing::make_index_with_default_pages(state, index);
  const auto before = infrastructure::sqlite::testing::file_contents(index);
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(index.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode = DELETE; PRAGMA cache_size = 2; BEGIN; "
                               "UPDATE search_messages SET body = body || ' changed';",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // The transaction's pages are spilled to the file, the journal holds the old ones: the files
    // as a process that died here (or could not roll back) leaves them.
    ASSERT_TRUE(fs::exists(index.string() + "-journal"));
    for (const char* name : {"state.sqlite3", "index.sqlite3", "index.sqlite3-journal"}) {
      fs::copy_file(made.path() / name, copied.path() / name);
    }
    sqlite3_close_v2(db);
  }
  const fs::path copy = copied.path() / "index.sqlite3";
  auto opened = infrastructure::sqlite::SqliteDatabase::open(copied.path() / "state.sqlite3", copy);
  ASSERT_TRUE(opened) << opened.error().debug_string();
  EXPECT_EQ((*opened)->index_status(), infrastructure::sqlite::IndexDatabaseStatus::Reused);
  ASSERT_TRUE((*opened)->close());
  opened = {};
  EXPECT_EQ(infrastructure::sqlite::testing::file_contents(copy), before);
}

}  // namespace
}  // namespace vellumry::faults
