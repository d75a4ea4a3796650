#include "startup/store_check.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "infrastructure/sqlite/database_check.hpp"
#include "infrastructure/sqlite/sqlite_database.hpp"

namespace vellumry::startup {

void start_store_check(const std::shared_ptr<infrastructure::sqlite::SqliteDatabase>& database,
                       const std::shared_ptr<application::StoreNotices>& notices,
                       const NamedThreadStarter& start_thread) {
  // What the store finds reaches the user through the window (and a damaged index through the
  // scan's run); start-up writes nothing on standard error but its fatal stops.
  database->on_notice([notices](const domain::contracts::StructuredError& notice) { notices->post(notice); });
  if (const auto& kept_pages = database->index_page_size_error()) notices->post(*kept_pages);

  notices->set_checking(true);
  auto started = start_thread(kStoreCheckThread, [database, notices] {
    // Behind everything the window asks for: the check reads every page of both files.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
    try {
      (void)infrastructure::sqlite::check_store(*database);
    } catch (...) {
      // Unchecked until the next start.
    }
    notices->set_checking(false);
  });
  if (!started) notices->set_checking(false);  // unchecked until the next start
}

}  // namespace vellumry::startup
