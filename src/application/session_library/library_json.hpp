// JSON forms of the library's counts and sidebar recents (written only): keys in field order,
// every key written, absent times as null.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "application/session_library/library_records.hpp"
#include "domain/contracts/json_text.hpp"

namespace vellumry::application::session_library {

void write_json(domain::contracts::JsonTextWriter& writer, const WorkingDirectoryCount& count);
void write_json(domain::contracts::JsonTextWriter& writer, const RecentAgent& agent);
void write_json(domain::contracts::JsonTextWriter& writer, const RecentDirectory& directory);
void write_json(domain::contracts::JsonTextWriter& writer, const SidebarRecentFilters& filters);

// The per-product session counts as one object, keys in ascending byte order.
void write_product_counts(domain::contracts::JsonTextWriter& writer,
                          const std::map<std::string, std::uint64_t>& counts);

}  // namespace vellumry::application::session_library
