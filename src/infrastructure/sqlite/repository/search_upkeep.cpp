// Keeps the full-text index near the size of a fresh one. FTS5 does not rewrite a segment when
// one of its rows is deleted: it writes a delete entry into a new segment, and both the old
// entries and the delete entry stay until the segments holding them are merged into the oldest
// one. Its automatic merges join young segments with each other, rarely with the oldest, so an
// index whose sessions are indexed again (a message appended, a file rewritten) grows with each
// round. The triggers count the rows deleted since the index was last merged whole
// (idx.search_upkeep); once they pass a share of the rows indexed, the index is merged whole, a
// slice of pages at a time, each slice a transaction of its own so that a command waits for one
// slice at most.
#include <sqlite3.h>

#include "infrastructure/sqlite/database/operation.hpp"
#include "infrastructure/sqlite/repository/repository.hpp"

namespace vellumry::infrastructure::sqlite {

namespace {

// A merged index holds each deleted row twice more (its entries and their delete entry): past a
// tenth of the rows deleted, the index is about 1.2 times its merged size.
constexpr std::int64_t kDeletedShareDivisor = 10;
// Leaf pages one slice of the merge writes at most: about 2 MB of FTS5's 4 KB leaves.
constexpr int kMergeSlicePages = 500;
// Slices one call runs at most; a merge that needs more goes on at the next call.
constexpr int kMaxMergeSlices = 100000;

}  // namespace

Result<repo::SearchIndexUpkeep> SqliteRepository::search_index_upkeep() {
  return with_connection(*database_, "storage.search_upkeep_read_failed",
                         [&](SqliteConnection& connection) -> Result<repo::SearchIndexUpkeep> {
    auto select = connection.cached("SELECT indexed_rows, deleted_rows FROM idx.search_upkeep WHERE upkeep_id = 1");
    if (!select) return fail("storage.search_upkeep_read_failed");
    if ((*select)->step() != StepResult::Row) return fail("storage.search_upkeep_read_failed");
    auto indexed = (*select)->int64_column(0);
    auto deleted = (*select)->int64_column(1);
    if (!indexed || !deleted) return fail("storage.search_upkeep_read_failed");
    return repo::SearchIndexUpkeep{*indexed, *deleted};
  });
}

Result<bool> SqliteRepository::merge_search_index_when_due() {
  auto upkeep = search_index_upkeep();
  if (!upkeep) return std::unexpected(std::move(upkeep.error()));
  if (upkeep->deleted_rows == 0 || upkeep->deleted_rows * kDeletedShareDivisor <= upkeep->indexed_rows) {
    return false;
  }
  for (int slice = 0; slice < kMaxMergeSlices; ++slice) {
    auto merged = with_connection(*database_, "storage.search_merge_failed",
                                  [&](SqliteConnection& connection) -> Result<bool> {
      SqliteTransaction transaction(connection);
      if (!transaction.begin()) return fail("storage.search_merge_failed");
      // A negative page count merges every segment into one, the slice's share of it at a time;
      // a call that changes fewer than two rows found nothing left to merge.
      const sqlite3_int64 before = sqlite3_total_changes64(connection.handle());
      auto merge = connection.cached(
          "INSERT INTO idx.search_messages_fts (search_messages_fts, rank) VALUES ('merge', ?1)");
      if (!merge || !(*merge)->bind_int64(1, -kMergeSlicePages) || !(*merge)->run()) {
        return fail("storage.search_merge_failed");
      }
      const bool done = sqlite3_total_changes64(connection.handle()) - before < 2;
      if (done && !connection.execute("UPDATE idx.search_upkeep SET deleted_rows = 0 WHERE upkeep_id = 1")) {
        return fail("storage.search_merge_failed");
      }
      if (!transaction.commit()) return fail("storage.search_merge_failed");
      return done;
    });
    if (!merged) return std::unexpected(std::move(merged.error()));
    if (*merged) return true;
  }
  return true;
}

}  // namespace vellumry::infrastructure::sqlite
