// The layouts of the state database (main) and the index database (`idx`), and the two routines
// that create them in a file whose user_version is 0.
#pragma once

#include <functional>

#include "domain/contracts/error.hpp"
#include "infrastructure/sqlite/database/handle.hpp"

namespace vellumry::infrastructure::sqlite {

domain::contracts::Result<void> create_state_schema(SqliteConnection& connection);
// `before_repair` runs as the repair of bodies stored by earlier versions begins.
domain::contracts::Result<void> create_index_schema(SqliteConnection& connection,
                                                    const std::function<void()>& before_repair = {});

}  // namespace vellumry::infrastructure::sqlite
