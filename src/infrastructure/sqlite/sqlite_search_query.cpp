// Search across all indexed messages.
#include "infrastructure/sqlite/sqlite_operation.hpp"
#include "infrastructure/sqlite/sqlite_repository.hpp"

namespace vellumry::infrastructure::sqlite {

// Answers each search with the failure storage.operation_unavailable; the query is not read and
// the database is not touched.
Result<library::Page<search_records::SearchHit>> SqliteRepository::search(
    const search_records::SearchQuery&) {
  return fail("storage.operation_unavailable");
}

}  // namespace vellumry::infrastructure::sqlite
