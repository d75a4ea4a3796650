/*
 * Pins down the errors that the parsing code reports, field by field. One test feeds system error
 * numbers to io_parsing_error, where the number decides the category and the caller supplies the
 * code. The other walks a table of ParsingFailure values through parsing_error, where code,
 * category, retry flag and message are all fixed by the failure. Changing a text or a flag in the
 * implementation therefore means changing the matching row here.
 */
#include "infrastructure/parsing/parsing_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace vellumry::infrastructure::parsing {
namespace {

using domain::contracts::ErrorSeverity;

TEST(ParsingErrorTest, IoFailuresMapRefusalsToPermissionAndHideTheSystemText) {
  struct Case {
    int errno_value;
    ErrorCategory category;
  };
  // EACCES and EPERM are the refusals; the other numbers tried, a missing file among them, fall
  // under Io.
  for (const Case& c : {Case{EACCES, ErrorCategory::Permission}, Case{EPERM, ErrorCategory::Permission},
                        Case{ENOENT, ErrorCategory::Io}, Case{EIO, ErrorCategory::Io},
                        Case{EMFILE, ErrorCategory::Io}}) {
    // Each number is combined with each code to show that the category follows the error number
    // alone and that the code is passed through unchanged.
    for (const char* code : {"source_open", "source_metadata", "source_read", "source_read_dir"}) {
      const StructuredError error = io_parsing_error(code, c.errno_value);
      EXPECT_EQ(error.code, code);
      EXPECT_EQ(error.category, c.category) << c.errno_value;
      // The message is the same for every number, so neither the system's own wording nor the
      // number shows up in it.
      EXPECT_EQ(error.message, "The source could not be read");
      // Refused access counts as retryable too, just like the other failures read from the system.
      EXPECT_TRUE(error.retryable);
      EXPECT_EQ(error.component, "parsing");
    }
  }
}

TEST(ParsingErrorTest, FixedErrorsCarryTheirTableEntries) {
  // One expected table entry. The fields that are the same for every failure, such as component
  // and severity, are checked in the loop instead.
  struct Case {
    ParsingFailure failure;
    const char* code;
    ErrorCategory category;
    bool retryable;
    const char* message;
  };
  using enum ParsingFailure;
  using C = ErrorCategory;
  // Only the source that changed during the read is retryable, since a new read may succeed; the
  // other rows would fail again on the same input. Codes need not be unique: SourceNotRegularFile
  // and SqliteSourceNotRegularFile share source_not_regular_file and differ only in their message,
  // so a caller that goes by the code cannot tell them apart.
  const Case cases[] = {
      {SourceChangedDuringRead, "source_changed_during_read", C::Io, true,
       "The source changed while it was being read; retry from a fresh snapshot"},
      {SourceSymlinkRejected, "source_symlink_rejected", C::InvalidInput, false,
       "The discovery root must not be a symbolic link"},
      {SourceTypeUnsupported, "source_type_unsupported", C::Unsupported, false,
       "The discovery root is neither a regular file nor a directory"},
      {SourceFileCountLimit, "source_file_count_limit", C::InvalidInput, false,
       "The source contains more files than the configured limit"},
      {SourceEntryCountLimit, "source_entry_count_limit", C::InvalidInput, false,
       "The source contains more directory entries than the configured limit"},
      {SourceNotRegularFile, "source_not_regular_file", C::InvalidInput, false,
       "The source must be a regular file and not a symbolic link"},
      {SqliteSourceNotRegularFile, "source_not_regular_file", C::InvalidInput, false,
       "The SQLite source must be a regular file and not a symbolic link"},
      {SourceSizeLimit, "source_size_limit", C::InvalidInput, false,
       "The source exceeds the configured byte limit"},
      {JsonlLineSizeLimit, "jsonl_line_size_limit", C::InvalidInput, false,
       "A JSONL record exceeds the configured byte limit"},
      {JsonlRecordCountLimit, "jsonl_record_count_limit", C::InvalidInput, false,
       "The JSONL source contains more records than the configured limit"},
      {JsonInvalid, "json_invalid", C::CorruptData, false, "The source contains invalid JSON"},
      {JsonDepthLimit, "json_depth_limit", C::InvalidInput, false,
       "The JSON nesting depth exceeds the configured limit"},
      {SqliteInvalid, "sqlite_invalid", C::CorruptData, false,
       "The source is not a valid or readable SQLite database"},
      {SqliteInvalidTextEncoding, "sqlite_invalid_text_encoding", C::CorruptData, false,
       "A SQLite text value is not valid UTF-8"},
      {SqliteSchemaSizeLimit, "sqlite_schema_size_limit", C::InvalidInput, false,
       "The SQLite schema contains more tables than the configured limit"},
      {SqlitePageRange, "sqlite_page_range", C::InvalidInput, false,
       "The SQLite page offset or size is outside the supported range"},
      {SqlitePageSizeLimit, "sqlite_page_size_limit", C::InvalidInput, false,
       "The SQLite page size exceeds the configured row limit"},
      {SqliteColumnsRequired, "sqlite_columns_required", C::InvalidInput, false,
       "At least one SQLite column must be selected"},
      {SqliteUnknownTable, "sqlite_unknown_table", C::InvalidInput, false,
       "The requested SQLite table does not exist"},
      {SqliteUnknownColumn, "sqlite_unknown_column", C::InvalidInput, false,
       "A requested SQLite column does not exist in the selected table"},
  };
  for (const Case& c : cases) {
    const StructuredError error = parsing_error(c.failure);
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.component, "parsing");
    EXPECT_EQ(error.category, c.category) << c.code;
    EXPECT_EQ(error.severity, ErrorSeverity::Error);
    EXPECT_EQ(error.retryable, c.retryable) << c.code;
    EXPECT_EQ(error.message, c.message);
    // Details must be an empty object, which prints as "{}", and not a null value, which would
    // print as "null".
    EXPECT_EQ(error.details.dump(), "{}");
    EXPECT_FALSE(error.evidence.has_value());
  }
  // Compares whole errors, so the shortcut for syntax errors cannot drift from the JsonInvalid row
  // checked above.
  EXPECT_EQ(json_syntax_error(), parsing_error(JsonInvalid));
}

}  // namespace
}  // namespace vellumry::infrastructure::parsing
