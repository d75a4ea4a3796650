// The previews the catalogues read, kept by file so that a listing does not read an unchanged
// file again. They are a memo of the agents' files, never the user's: losing them costs one
// more read of each file.
#include <algorithm>

#include "infrastructure/sqlite/database/operation.hpp"
#include "infrastructure/sqlite/repository/repository.hpp"

namespace vellumry::infrastructure::sqlite {

using domain::contracts::SourceLocationId;

namespace {

// Device and inode numbers are unsigned 64-bit; SQLite keeps signed ones, so the bits are kept.
std::int64_t as_stored(std::uint64_t value) { return static_cast<std::int64_t>(value); }
std::uint64_t as_read(std::int64_t value) { return static_cast<std::uint64_t>(value); }

constexpr std::string_view kPreviewColumns =
    "relative_path, device, inode, byte_length, modified_ns, changed_ns, reader_version, "
    "created_at_ms, native_id, title, working_directory, flags";

// `reading`: the reader version of the row before, which a row of the same reading shares
// rather than holding a copy of its own (every kept preview of a home is held at once).
Result<repo::CatalogPreview> preview_of_row(SqliteStatement& row, domain::contracts::SharedText& reading) {
  auto relative_path = row.text_column(0);
  auto device = row.int64_column(1);
  auto inode = row.int64_column(2);
  auto byte_length = row.int64_column(3);
  auto modified = row.int64_column(4);
  auto changed = row.int64_column(5);
  auto reader_version = row.text_view_column(6);
  auto created_at = row.nullable_int64_column(7);
  auto native_id = row.nullable_text_column(8);
  auto title = row.nullable_text_column(9);
  auto directory = row.nullable_text_column(10);
  auto flags = row.int64_column(11);
  if (!relative_path || !device || !inode || !byte_length || !modified || !changed ||
      !reader_version || !created_at || !native_id || !title || !directory || !flags) {
    return undecodable(row, "storage.catalog_preview_read_failed");
  }
  repo::CatalogPreview preview;
  preview.relative_path = std::move(*relative_path);
  preview.identity = {as_read(*device), as_read(*inode), as_read(*byte_length), *modified, *changed};
  if (reading.str() != *reader_version) reading = domain::contracts::SharedText(*reader_version);
  preview.reader_version = reading;
  if (*created_at && **created_at >= 0) preview.created_at = static_cast<std::uint64_t>(**created_at);
  preview.native_id = std::move(*native_id);
  preview.title = std::move(*title);
  preview.working_directory = std::move(*directory);
  preview.flags = static_cast<std::uint32_t>(*flags);
  return preview;
}

}  // namespace

Result<std::vector<repo::CatalogPreview>> SqliteRepository::get_catalog_previews(
    const SourceLocationId& location) {
  static const std::string kSelect = "SELECT " + std::string(kPreviewColumns) +
                                     " FROM idx.catalog_previews WHERE source_location_id = ?1 "
                                     "AND relative_path > ?2 ORDER BY relative_path LIMIT ?3";
  std::vector<repo::CatalogPreview> previews;
  // Counted first, so that the previews (one for every file of a large home) are read into their
  // place rather than moved at each growth.
  auto counted = with_connection(*database_, "storage.catalog_preview_read_failed",
                                 [&](SqliteConnection& connection) -> Result<std::int64_t> {
    auto count = connection.cached("SELECT count(*) FROM idx.catalog_previews WHERE source_location_id = ?1");
    if (!count || !(*count)->bind_text(1, location.as_str()) || (*count)->step() != StepResult::Row) {
      return fail("storage.catalog_preview_read_failed");
    }
    auto rows = (*count)->int64_column(0);
    if (!rows) return undecodable(connection, "storage.catalog_preview_read_failed");
    return *rows;
  });
  if (!counted) return std::unexpected(std::move(counted.error()));
  // A count from a damaged index reserves no more than this many.
  constexpr std::int64_t kMostReserved = 1 << 22;
  if (*counted > 0) previews.reserve(static_cast<std::size_t>(std::min(*counted, kMostReserved)));
  // Every kept path has a name, so the empty text sorts below all of them.
  std::string after;
  domain::contracts::SharedText reading;
  for (bool more = true; more;) {
    auto slice = with_connection(*database_, "storage.catalog_preview_read_failed",
                                 [&](SqliteConnection& connection) -> Result<bool> {
      auto select = connection.cached(kSelect);
      if (!select || !(*select)->bind_text(1, location.as_str()) || !(*select)->bind_text(2, after) ||
          !(*select)->bind_int64(3, static_cast<std::int64_t>(kRecallSliceRows))) {
        return fail("storage.catalog_preview_read_failed");
      }
      std::size_t rows = 0;
      for (;; ++rows) {
        const StepResult step = (*select)->step();
        if (step == StepResult::Done) break;
        if (step == StepResult::Error) return fail("storage.catalog_preview_read_failed");
        auto preview = preview_of_row(**select, reading);
        if (!preview) return std::unexpected(std::move(preview.error()));
        previews.push_back(std::move(*preview));
      }
      if (rows > 0) after = previews.back().relative_path;
      return rows == kRecallSliceRows;
    });
    if (!slice) return std::unexpected(std::move(slice.error()));
    more = *slice;
  }
  return previews;
}

Result<void> SqliteRepository::save_catalog_previews(const SourceLocationId& location,
                                                     std::span<const repo::CatalogPreview> changed,
                                                     std::span<const std::string> forgotten) {
  if (changed.empty() && forgotten.empty()) return {};
  return with_connection(*database_, "storage.catalog_preview_save_failed",
                         [&](SqliteConnection& connection) -> Result<void> {
    SqliteTransaction transaction(connection);
    if (!transaction.begin()) return fail("storage.catalog_preview_save_failed");
    for (const std::string& path : forgotten) {
      auto remove = connection.cached(
          "DELETE FROM idx.catalog_previews WHERE source_location_id = ?1 AND relative_path = ?2");
      if (!remove || !(*remove)->bind_text(1, location.as_str()) || !(*remove)->bind_text(2, path) ||
          !(*remove)->run()) {
        return fail("storage.catalog_preview_save_failed");
      }
    }
    for (const repo::CatalogPreview& preview : changed) {
      auto write = connection.cached(
          "INSERT OR REPLACE INTO idx.catalog_previews (source_location_id, " +
          std::string(kPreviewColumns) +
          ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
      std::optional<std::int64_t> created_at;
      if (preview.created_at) {
        auto converted = timestamp_to_i64(*preview.created_at);
        if (!converted) return std::unexpected(converted.error());
        created_at = *converted;
      }
      const domain::contracts::FileIdentity& identity = preview.identity;
      if (!write || !(*write)->bind_text(1, location.as_str()) ||
          !(*write)->bind_text(2, preview.relative_path) ||
          !(*write)->bind_int64(3, as_stored(identity.device)) ||
          !(*write)->bind_int64(4, as_stored(identity.inode)) ||
          !(*write)->bind_int64(5, as_stored(identity.byte_length)) ||
          !(*write)->bind_int64(6, identity.modified_ns) ||
          !(*write)->bind_int64(7, identity.changed_ns) ||
          !(*write)->bind_text(8, preview.reader_version.str()) ||
          !(*write)->bind_optional_int64(9, created_at) ||
          !(*write)->bind_optional_text(10, preview.native_id) ||
          !(*write)->bind_optional_text(11, preview.title) ||
          !(*write)->bind_optional_text(12, preview.working_directory) ||
          !(*write)->bind_int64(13, static_cast<std::int64_t>(preview.flags)) || !(*write)->run()) {
        return fail("storage.catalog_preview_save_failed");
      }
    }
    if (!transaction.commit()) return fail("storage.catalog_preview_save_failed");
    return {};
  });
}

}  // namespace vellumry::infrastructure::sqlite
