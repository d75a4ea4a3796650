// The records of the library's counts and sidebar recents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/contracts/identity.hpp"

namespace vellumry::application::session_library {

// The count starts at zero, so a default-built record never holds an indeterminate number.
struct WorkingDirectoryCount {
  std::string working_directory;
  std::uint64_t session_count = 0;
  friend bool operator==(const WorkingDirectoryCount&, const WorkingDirectoryCount&) = default;
};

struct RecentAgent {
  std::string product_id;
  std::string product_name;
  std::uint64_t session_count = 0;
  // Optional, so that a missing time stays distinct from a real timestamp of zero.
  std::optional<domain::contracts::TimestampMillis> last_active_at;
  friend bool operator==(const RecentAgent&, const RecentAgent&) = default;
};

struct RecentDirectory {
  std::string working_directory;
  std::uint64_t session_count = 0;
  std::optional<domain::contracts::TimestampMillis> last_active_at;
  friend bool operator==(const RecentDirectory&, const RecentDirectory&) = default;
};

// The two lists are independent, and either may be empty. The defaulted comparison is by element
// and position, so the same agents in another order make two filters unequal.
struct SidebarRecentFilters {
  std::vector<RecentAgent> agents;
  std::vector<RecentDirectory> directories;
  friend bool operator==(const SidebarRecentFilters&, const SidebarRecentFilters&) = default;
};

}  // namespace vellumry::application::session_library
