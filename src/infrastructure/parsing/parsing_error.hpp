// The errors of the bounded readers: component "parsing", bare snake_case codes, fixed English
// messages. Operating-system failures never show the system's own text.
#pragma once

#include <string_view>

#include "domain/contracts/error.hpp"

namespace vellumry::infrastructure::parsing {

using domain::contracts::ErrorCategory;
using domain::contracts::StructuredError;

// Builds a parsing error: severity "error", empty details, no evidence.
StructuredError parsing_error(std::string_view code, ErrorCategory category, std::string_view message,
                              bool retryable);

// Maps an operating-system failure (an errno value) to the parsing error `code` ("source_open",
// "source_metadata", "source_read", "source_read_dir"): category permission for EACCES and EPERM,
// io for everything else; always retryable, message "The source could not be read".
StructuredError io_parsing_error(std::string_view code, int errno_value);

// "json_invalid": whatever the parser reported is dropped.
StructuredError json_syntax_error();

// The fixed errors of the readers (every code but the I/O ones, which need an errno).
enum class ParsingFailure {
  SourceChangedDuringRead,
  SourceSymlinkRejected,
  SourceTypeUnsupported,
  SourceFileCountLimit,
  SourceEntryCountLimit,
  SourcePathNotUtf8,           // a listed path below its root that no text can name
  SourceNotRegularFile,        // file readers' message
  SqliteSourceNotRegularFile,  // same code, the SQLite reader's message
  SourceSizeLimit,
  JsonlLineSizeLimit,
  JsonlRecordCountLimit,
  JsonInvalid,
  JsonDepthLimit,
  SqliteInvalid,
  SqliteInvalidTextEncoding,
  SqliteSchemaSizeLimit,
  SqlitePageRange,
  SqlitePageSizeLimit,
  SqliteColumnsRequired,
  SqliteUnknownTable,
  SqliteUnknownColumn,
};

StructuredError parsing_error(ParsingFailure failure);

}  // namespace vellumry::infrastructure::parsing
