// SessionLibraryRepository: the library's queries (session list, counts, recents) and favourites.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "application/session_library/library_records.hpp"
#include "application/session_library/page.hpp"
#include "application/session_library/session_list.hpp"
#include "domain/contracts/error.hpp"
#include "domain/contracts/processing.hpp"

namespace vellumry::application::session_library {

using domain::contracts::Result;

// Every operation answers with a Result, so a failure stays apart from an empty success such as a
// zero count or an empty list.
class SessionLibraryRepository {
 public:
  // Virtual so that deleting an implementation through a pointer to this interface runs the
  // implementation's own destructor.
  virtual ~SessionLibraryRepository() = default;

  // The page's limit can differ from the query's: effective_session_list_limit turns 0 into 1 and
  // 250 into 100.
  virtual Result<Page<SessionSummary>> list_sessions(const SessionListQuery& query) = 0;
  virtual Result<std::vector<domain::contracts::ProcessingRun>> list_recent_runs(
      std::uint64_t limit) = 0;
  // Product id to session count, keys ascending; products without sessions have no key.
  virtual Result<std::map<std::string, std::uint64_t>> count_sessions_by_product() = 0;
  virtual Result<std::vector<WorkingDirectoryCount>> list_working_directories() = 0;
  // Takes the wanted state and does not toggle, so the caller need not know the current one.
  virtual Result<void> set_session_favorite(const SessionId& session_id, bool is_favorite) = 0;
  virtual Result<std::uint64_t> count_favorite_sessions() = 0;
  virtual Result<bool> is_session_favorite(const SessionId& session_id) = 0;
  virtual Result<SidebarRecentFilters> list_sidebar_recent_filters(std::uint64_t limit_per_kind) = 0;
};

}  // namespace vellumry::application::session_library
