#include "startup/store_check.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <iostream>

#include "infrastructure/sqlite/database_check.hpp"
#include "infrastructure/sqlite/sqlite_database.hpp"

namespace vellumry::startup {

void start_store_check(const std::shared_ptr<infrastructure::sqlite::SqliteDatabase>& database,
                       const std::shared_ptr<application::StoreNotices>& notices,
                       const NamedThreadStarter& start_thread) {
  database->on_notice([notices](const domain::contracts::StructuredError& notice) {
    std::cerr << notice.to_string() << "\n";
    notices->post(notice);
  });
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
  if (!started) {
    std::cerr << "the local databases are not checked at this start: " << started.error() << "\n";
    notices->set_checking(false);
  }
}

}  // namespace vellumry::startup
