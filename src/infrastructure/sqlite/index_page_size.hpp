// Moving an index made with smaller pages to the page size new indexes get. SQLite gives a page
// size only to an empty database, and a WAL database cannot change its own by VACUUM, so the
// index is copied whole into a new file with the larger pages (VACUUM INTO), the copy is
// checked, and it is renamed over the old file. The index cannot be rebuilt from the agents'
// files alone (it keeps sessions whose transcripts are gone), so nothing replaces it before the
// copy is known to hold every row; until the rename the old file is as it was.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

#include "domain/contracts/error.hpp"

namespace vellumry::infrastructure::sqlite {

// What tests replace to make the steps fail; production leaves both empty.
struct IndexPageSizeSeams {
  // Runs on the finished copy, before it is checked.
  std::function<void(const std::filesystem::path& copy)> after_copy;
  // rename(2): 0 or the errno. Empty: the system's.
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
};

// Damaged: SQLite could not read the index whole (SQLITE_CORRUPT, SQLITE_NOTADB); nothing was
// changed, and the index is to be set aside rather than copied.
enum class IndexPageSizeOutcome { AlreadySized, Moved, Damaged };

// The file the copy is made in, beside the index; a leftover one is removed before a copy.
std::filesystem::path index_copy_path(const std::filesystem::path& index_path);

// Copies the index at `index_path` (a version-1 index no other connection has open) into a new
// file with pages of `page_size` bytes and puts it in the old one's place. On any failure the
// copy is removed and the index stays as it was, with
// "storage.index_page_size_migration_failed".
domain::contracts::Result<IndexPageSizeOutcome> move_index_to_page_size(
    const std::filesystem::path& index_path, int page_size, std::chrono::milliseconds busy_timeout,
    const IndexPageSizeSeams& seams = {});

}  // namespace vellumry::infrastructure::sqlite
