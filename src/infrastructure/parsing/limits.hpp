// ParsingLimits: the bounds every bounded reader and adapter honours. The application core builds
// one record with these values for every scan and on-demand parse; readers only read it.
#pragma once

#include <cstdint>

namespace vellumry::infrastructure::parsing {

struct ParsingLimits {
  std::uint64_t max_files = 100000;
  std::uint64_t max_directory_entries = 200000;
  std::uint64_t max_source_bytes = 64ULL * 1024 * 1024;
  std::uint64_t max_json_depth = 64;
  std::uint64_t max_line_bytes = 4ULL * 1024 * 1024;  // newline included
  std::uint64_t max_records = 1000000;                // non-blank lines per file
  // No archive reader exists; the zip bounds are carried for the callers that pass them on.
  std::uint64_t max_zip_entries = 10000;
  std::uint64_t max_zip_entry_bytes = 256ULL * 1024 * 1024;
  std::uint64_t max_zip_total_bytes = 2ULL * 1024 * 1024 * 1024;
  std::uint64_t max_zip_compression_ratio = 200;
  std::uint64_t max_sqlite_rows = 10000;
  // SQLite engine limits applied to every foreign database connection.
  std::int32_t sqlite_max_length = 67108864;
  std::int32_t sqlite_max_sql_length = 1048576;
  std::int32_t sqlite_max_columns = 2000;
  std::int32_t sqlite_max_expr_depth = 100;

  friend bool operator==(const ParsingLimits&, const ParsingLimits&) = default;
};

}  // namespace vellumry::infrastructure::parsing
