// Moving an index made with smaller pages to the page size new indexes get. SQLite gives a page
// size only to an empty database, and a WAL database cannot change its own by VACUUM, so the
// index is copied whole into a new file with the larger pages (VACUUM INTO), the copy is
// checked, and it is renamed over the old file. The index cannot be rebuilt from the agents'
// files alone (it keeps sessions whose transcripts are gone), so nothing replaces it before the
// copy is known to hold every row; until the rename the old file is as it was.
//
// The copy needs room for a whole index: it is not started unless the disk holds it and some to
// spare. A move that failed is remembered beside the index ("index.sqlite3-page-move") and tried
// again only when its cause may have changed: a move that ran out of room, before the copy or
// midway, is tried once the room its copy needs is free, a folder that could not be written is
// tried for a new file, an index that could not be opened and a step that met an I/O error or a
// refused permission are tried at every start, and a failure after the copy for any other reason
// waits for another version of the program. The memo goes once the index has its pages.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "domain/contracts/error.hpp"

namespace vellumry::infrastructure::sqlite {

// What tests replace to make the steps fail; production leaves both empty.
struct IndexPageSizeSeams {
  // Runs on the finished copy, before it is checked.
  std::function<void(const std::filesystem::path& copy)> after_copy;
  // rename(2): 0 or the errno. Empty: the system's.
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  // Bytes free to the program on the file system of `folder`; nullopt when unknown. Empty:
  // statvfs(3).
  std::function<std::optional<std::uint64_t>(const std::filesystem::path& folder)> free_bytes;
};

// Room kept free beyond the copy itself, for the program's own writes meanwhile: an eighth of
// the copy, at least 4 MiB.
inline constexpr std::uint64_t kPageMoveMinimumSpareBytes = 4ULL << 20;
inline constexpr std::uint64_t page_move_spare_bytes(std::uint64_t copy_bytes) {
  return copy_bytes / 8 > kPageMoveMinimumSpareBytes ? copy_bytes / 8 : kPageMoveMinimumSpareBytes;
}

// Damaged: SQLite could not read the index whole (SQLITE_CORRUPT, SQLITE_NOTADB); nothing was
// changed, and the index is to be set aside rather than copied.
enum class IndexPageSizeOutcome { AlreadySized, Moved, Damaged };

// The file the copy is made in, beside the index; a leftover one is removed before a copy.
std::filesystem::path index_copy_path(const std::filesystem::path& index_path);

// The memo of a failed move, beside the index.
std::filesystem::path page_move_memo_path(const std::filesystem::path& index_path);

// Copies the index at `index_path` (a version-1 index no other connection has open) into a new
// file with pages of `page_size` bytes and puts it in the old one's place. When the disk cannot
// hold the copy nothing is started: "storage.index_page_size_migration_skipped", details
// "needed_bytes" and "free_bytes". On any other failure the copy is removed and the index stays
// as it was, with "storage.index_page_size_migration_failed", details "failed_step": "open",
// "not_writable" (the copy could not be created in the folder), "copy", "check" (the copy did not
// hold every row) or "replace" (it could not take the index's place); a step that met a full disk
// says so (domain::contracts::disk_full) with "needed_bytes" and "free_bytes", the room the copy
// needs and the room measured before it, and one that met an I/O error or a refused permission
// names it in "reason" ("io_error", "permission_denied").
domain::contracts::Result<IndexPageSizeOutcome> move_index_to_page_size(
    const std::filesystem::path& index_path, int page_size, std::chrono::milliseconds busy_timeout,
    const IndexPageSizeSeams& seams = {});

struct PageMoveAtOpening {
  domain::contracts::Result<IndexPageSizeOutcome> outcome = IndexPageSizeOutcome::AlreadySized;
  // The failure is the one an earlier start met (and reported): not to be reported again.
  bool reported_before = false;
};

// The move as the store's opening makes it: not tried while an earlier failure's cause stands
// (its failure is answered again, reported_before), the failure remembered, the memo removed
// once the index has its pages. `program_version` decides for failures of the program's own.
PageMoveAtOpening move_index_at_opening(const std::filesystem::path& index_path, int page_size,
                                        std::chrono::milliseconds busy_timeout, const std::string& program_version,
                                        const IndexPageSizeSeams& seams = {});

}  // namespace vellumry::infrastructure::sqlite
