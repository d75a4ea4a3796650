// The layouts of the state database (main) and the index database (`idx`), and the two routines
// that create them in a file whose user_version is 0.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "domain/contracts/error.hpp"
#include "infrastructure/sqlite/database/handle.hpp"

namespace vellumry::infrastructure::sqlite {

domain::contracts::Result<void> create_state_schema(SqliteConnection& connection);
// Counts the triggers that drop a location's catalogue digest at any write to its rows (see
// schema.cpp): a digest stands for the rows only while every one of them is there.
inline constexpr std::string_view kCatalogDigestTriggersCounted =
    "SELECT count(*) FROM idx.sqlite_schema WHERE type = 'trigger' AND name IN ("
    "'catalog_digests_session_insert', 'catalog_digests_session_delete', 'catalog_digests_session_update', "
    "'catalog_digests_artifact_insert', 'catalog_digests_artifact_delete', 'catalog_digests_artifact_update', "
    "'catalog_digests_location_insert', 'catalog_digests_location_delete', 'catalog_digests_location_update')";
inline constexpr std::int64_t kCatalogDigestTriggers = 9;

// `before_repair` runs as the repair of bodies stored by earlier versions begins.
domain::contracts::Result<void> create_index_schema(SqliteConnection& connection,
                                                    const std::function<void()>& before_repair = {});

}  // namespace vellumry::infrastructure::sqlite
