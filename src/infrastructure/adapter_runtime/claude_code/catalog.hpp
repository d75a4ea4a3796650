// The Claude Code catalogue: every transcript below the projects root with a cheap preview
// (session id, title, working directory, first time) read in one bounded pass, no hashing and
// no messages built. The session id it leads to is the one the adapter pass computes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/contracts/error.hpp"
#include "domain/contracts/identity.hpp"
#include "infrastructure/parsing/json.hpp"
#include "infrastructure/parsing/limits.hpp"
#include "infrastructure/parsing/preview_memo.hpp"

namespace vellumry::infrastructure::adapter_runtime::claude_code {

struct ClaudeCodeSessionPreview {
  std::optional<domain::contracts::TimestampMillis> created_at;
  std::optional<std::string> native_session_id;
  std::optional<std::string> title;
  std::optional<std::string> working_directory;
  friend bool operator==(const ClaudeCodeSessionPreview&, const ClaudeCodeSessionPreview&) = default;
};

struct ClaudeCodeCatalogEntry {
  std::optional<domain::contracts::TimestampMillis> created_at;
  std::optional<domain::contracts::TimestampMillis> updated_at;  // the file's modification time
  std::string native_session_id;
  std::string relative_path;
  std::optional<std::string> title;
  std::optional<std::string> working_directory;
  std::uint64_t byte_length = 0;
  // The file as the listing's stat of it saw it.
  domain::contracts::FileIdentity identity;
  // The session id was read from the transcript's records; else it is the file's name.
  bool native_session_id_read = false;
  // Why the preview could not be read (a reader's error, naming the file by its
  // "relative_path"); the entry then knows the file only by its name and metadata.
  std::optional<domain::contracts::StructuredError> preview_error;
  // The preview was read and no record names a session (an emptied or cut transcript, or a file
  // that never was one): the error any parse of it fails with, naming the file by its
  // "relative_path". The entry then knows the file only by its name and metadata.
  std::optional<domain::contracts::StructuredError> session_missing;
  friend bool operator==(const ClaudeCodeCatalogEntry&, const ClaudeCodeCatalogEntry&) = default;
};

// One entry per transcript, in the order of `main_transcripts`, whose failure ends the catalogue
// naming the root by the "relative_path" kRootRelativePath. A preview that cannot be read
// leaves the entry's preview fields absent and its error in `preview_error`; a transcript whose
// metadata cannot be read ends the catalogue with "claude_code.source_metadata_failed", naming
// the transcript. A transcript whose path below the root is
// not valid UTF-8 could never be found again by its text, so it is left out; it and every folder
// the listing cannot read go to `on_skipped`. With `memo`, a transcript whose identity the memo
// knows is not opened: its preview is the one recalled; each preview read is remembered.
domain::contracts::Result<std::vector<ClaudeCodeCatalogEntry>> discover_catalog(
    const std::filesystem::path& root, const parsing::ParsingLimits& limits,
    const parsing::SkippedSourceVisitor& on_skipped = {},
    parsing::PreviewMemo<ClaudeCodeSessionPreview>* memo = nullptr);

// Where discover_catalog_entries hands its entries, one at a time in the same order, so that a
// listing of many files never holds them all twice: `expect` (when set) first hears how many
// transcripts were found, an upper bound of the entries.
struct CatalogEntrySink {
  std::function<void(std::size_t)> expect;
  std::function<void(ClaudeCodeCatalogEntry&&)> take;
};
// As discover_catalog, handing each entry to `sink` as it is made; on failure the entries
// already handed are to be dropped.
domain::contracts::Result<void> discover_catalog_entries(const std::filesystem::path& root,
                                                         const parsing::ParsingLimits& limits,
                                                         const parsing::SkippedSourceVisitor& on_skipped,
                                                         parsing::PreviewMemo<ClaudeCodeSessionPreview>* memo,
                                                         const CatalogEntrySink& sink);

// Reads the whole transcript once; fails only with the JSON-lines reader's error.
domain::contracts::Result<ClaudeCodeSessionPreview> read_transcript_preview(
    const std::filesystem::path& transcript, const parsing::ParsingLimits& limits);

// A "user" record that a human typed: not meta, of human origin when it says, and holding a
// string content or text elements without a tool result.
bool is_human_user_record(const parsing::JsonView& record);

// The candidate title texts of a record's message content, untrimmed, in order.
std::vector<std::string_view> message_text(const parsing::JsonView& record);

// The modification time of file metadata in whole milliseconds; nothing before the epoch or
// beyond 64 bits.
std::optional<domain::contracts::TimestampMillis> modified_millis(std::int64_t seconds,
                                                                  std::int64_t nanoseconds);

}  // namespace vellumry::infrastructure::adapter_runtime::claude_code
