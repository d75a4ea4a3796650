/*
 * Turns a parsing failure into the StructuredError that callers receive. A ParsingFailure value is
 * looked up in one table of fixed rows, while an I/O failure brings its own code and an errno that
 * decides the category. Both paths end in the four-argument parsing_error, which adds the
 * component name. The texts in the table are constants, so no path or file content gets into them.
 * There is no mutable state, and the functions may be called in any order.
 */
#include "infrastructure/parsing/parsing_error.hpp"

#include <cerrno>

namespace vellumry::infrastructure::parsing {

namespace {

constexpr std::string_view kComponent = "parsing";
// Shared by every error from io_parsing_error, so only the code and the category tell such
// failures apart.
constexpr std::string_view kIoMessage = "The source could not be read";

// The views own nothing. They stay valid when a row is copied because every row is built from
// string literals.
struct FixedError {
  std::string_view code;
  ErrorCategory category;
  bool retryable;
  std::string_view message;
};

constexpr FixedError fixed_error(ParsingFailure failure) {
  using enum ParsingFailure;
  using C = ErrorCategory;
  // There is no default label, so a compiler that warns about unhandled enumerators can point out
  // a new ParsingFailure without a row.
  switch (failure) {
    // The only row marked retryable: a later read may find the file at rest, while the other
    // failures would recur on the same input and limits.
    case SourceChangedDuringRead:
      return {"source_changed_during_read", C::Io, true,
              "The source changed while it was being read; retry from a fresh snapshot"};
    case SourceSymlinkRejected:
      return {"source_symlink_rejected", C::InvalidInput, false,
              "The discovery root must not be a symbolic link"};
    case SourceTypeUnsupported:
      return {"source_type_unsupported", C::Unsupported, false,
              "The discovery root is neither a regular file nor a directory"};
    case SourceFileCountLimit:
      return {"source_file_count_limit", C::InvalidInput, false,
              "The source contains more files than the configured limit"};
    case SourceEntryCountLimit:
      return {"source_entry_count_limit", C::InvalidInput, false,
              "The source contains more directory entries than the configured limit"};
    case SourcePathNotUtf8:
      return {"source_path_not_utf8", C::Unsupported, false,
              "The source path is not valid UTF-8 and was left out"};
    case SourceNotRegularFile:
      return {"source_not_regular_file", C::InvalidInput, false,
              "The source must be a regular file and not a symbolic link"};
    // Same code as SourceNotRegularFile with a different message, so a caller that compares codes
    // cannot tell the two apart.
    case SqliteSourceNotRegularFile:
      return {"source_not_regular_file", C::InvalidInput, false,
              "The SQLite source must be a regular file and not a symbolic link"};
    case SourceSizeLimit:
      return {"source_size_limit", C::InvalidInput, false,
              "The source exceeds the configured byte limit"};
    case JsonlLineSizeLimit:
      return {"jsonl_line_size_limit", C::InvalidInput, false,
              "A JSONL record exceeds the configured byte limit"};
    case JsonlRecordCountLimit:
      return {"jsonl_record_count_limit", C::InvalidInput, false,
              "The JSONL source contains more records than the configured limit"};
    // Malformed content is CorruptData, whereas content that merely exceeds a configured limit is
    // InvalidInput, as in the next row.
    case JsonInvalid:
      return {"json_invalid", C::CorruptData, false, "The source contains invalid JSON"};
    case JsonDepthLimit:
      return {"json_depth_limit", C::InvalidInput, false,
              "The JSON nesting depth exceeds the configured limit"};
    case SqliteInvalid:
      return {"sqlite_invalid", C::CorruptData, false,
              "The source is not a valid or readable SQLite database"};
    case SqliteInvalidTextEncoding:
      return {"sqlite_invalid_text_encoding", C::CorruptData, false,
              "A SQLite text value is not valid UTF-8"};
    case SqliteSchemaSizeLimit:
      return {"sqlite_schema_size_limit", C::InvalidInput, false,
              "The SQLite schema contains more tables than the configured limit"};
    case SqlitePageRange:
      return {"sqlite_page_range", C::InvalidInput, false,
              "The SQLite page offset or size is outside the supported range"};
    case SqlitePageSizeLimit:
      return {"sqlite_page_size_limit", C::InvalidInput, false,
              "The SQLite page size exceeds the configured row limit"};
    case SqliteColumnsRequired:
      return {"sqlite_columns_required", C::InvalidInput, false,
              "At least one SQLite column must be selected"};
    case SqliteUnknownTable:
      return {"sqlite_unknown_table", C::InvalidInput, false,
              "The requested SQLite table does not exist"};
    case SqliteUnknownColumn:
      return {"sqlite_unknown_column", C::InvalidInput, false,
              "A requested SQLite column does not exist in the selected table"};
  }
  // Reached only by a value that matches no case, such as an integer cast to the enum; it gets the
  // same error as JsonInvalid.
  return {"json_invalid", C::CorruptData, false, "The source contains invalid JSON"};
}

}  // namespace

StructuredError parsing_error(std::string_view code, ErrorCategory category, std::string_view message,
                              bool retryable) {
  return StructuredError(code, kComponent, category, message, retryable);
}

// Takes errno as an argument, so the caller must save it before another call overwrites it. EACCES
// and EPERM give Permission and anything else gives Io, for example ENOENT; both are retryable.
StructuredError io_parsing_error(std::string_view code, int errno_value) {
  const bool refused = errno_value == EACCES || errno_value == EPERM;
  return parsing_error(code, refused ? ErrorCategory::Permission : ErrorCategory::Io, kIoMessage,
                       true);
}

StructuredError json_syntax_error() { return parsing_error(ParsingFailure::JsonInvalid); }

StructuredError parsing_error(ParsingFailure failure) {
  const FixedError fixed = fixed_error(failure);
  // The row holds retryable before message, but this call takes message first.
  return parsing_error(fixed.code, fixed.category, fixed.message, fixed.retryable);
}

}  // namespace vellumry::infrastructure::parsing
