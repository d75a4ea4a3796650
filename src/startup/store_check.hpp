// The start of the store's background check: after every start both databases are read whole
// on connections of their own, and what is found damaged takes the store's recovery. What the
// user is to be told (an index set aside, a damaged state database, a page move that failed
// at the opening) is kept for the window.
#pragma once

#include <memory>

#include "application/store_notices.hpp"
#include "startup/setup_application.hpp"

namespace vellumry::infrastructure::sqlite {
class SqliteDatabase;
}

namespace vellumry::startup {

inline constexpr std::string_view kStoreCheckThread = "database-check";

// Routes the store's notices to `notices` and starts the check on the thread "database-check".
// A thread that cannot start leaves the files unchecked until the next start; it is no failure
// of the start-up.
void start_store_check(const std::shared_ptr<infrastructure::sqlite::SqliteDatabase>& database,
                       const std::shared_ptr<application::StoreNotices>& notices,
                       const NamedThreadStarter& start_thread);

}  // namespace vellumry::startup
