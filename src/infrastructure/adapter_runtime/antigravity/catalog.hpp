// The AntiGravity catalogue: the conversations listed below the AntiGravity root before any
// transcript is parsed. The conversations folder decides which conversations exist; the summary
// database (read through the read-only SQLite reader) and the beginning of each transcript add a
// title, a working directory and a time. Conversation files are never opened.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/contracts/error.hpp"
#include "domain/contracts/identity.hpp"
#include "infrastructure/parsing/file.hpp"
#include "infrastructure/parsing/limits.hpp"
#include "infrastructure/parsing/preview_memo.hpp"

namespace vellumry::infrastructure::adapter_runtime::antigravity {

inline constexpr std::string_view kSummaryDatabaseName = "conversation_summaries.db";
inline constexpr std::string_view kSummaryTable = "conversation_summaries";
inline constexpr std::string_view kConversationsFolder = "conversations";
inline constexpr std::string_view kBrainFolder = "brain";

// One row of the summary table.
struct ConversationSummary {
  std::optional<std::uint64_t> last_modified_time;  // milliseconds since the epoch
  std::optional<std::string> preview;
  std::optional<std::string> workspace;
  friend bool operator==(const ConversationSummary&, const ConversationSummary&) = default;
};

// What the beginning of a transcript gives.
struct AntigravitySessionPreview {
  std::optional<std::string> title;
  std::optional<std::string> workspace;
  // A step with a type was read: without one the transcript names nothing of its conversation.
  bool has_steps = false;
  friend bool operator==(const AntigravitySessionPreview&,
                         const AntigravitySessionPreview&) = default;
};

// One listed conversation.
struct AntigravityCatalogEntry {
  std::optional<domain::contracts::TimestampMillis> updated_at;
  std::string conversation_id;
  std::string relative_path;  // of the conversation file, normally "conversations/<id>.db"
  std::optional<std::string> title;
  std::optional<std::string> working_directory;
  std::uint64_t byte_length = 0;
  // Why the transcript, which is there, could not be previewed (a reader's error naming the
  // transcript by its "relative_path" below the root).
  std::optional<domain::contracts::StructuredError> preview_error;
  // The transcript was read and holds no step (emptied, cut inside its first line, or never a
  // transcript): the error any parse of it fails with, naming it by its "relative_path".
  std::optional<domain::contracts::StructuredError> session_missing;
  // The transcript is there (a regular file), whether or not it could be read.
  bool transcript_found = false;
  friend bool operator==(const AntigravityCatalogEntry&, const AntigravityCatalogEntry&) = default;
};

// The conversations below `root`, sorted by conversation id (bytewise, stable). Fails with the
// reader's error when the summary database or the conversations folder cannot be read (naming
// it by its "relative_path", kSummaryDatabaseName or kConversationsFolder), and with
// "antigravity.invalid_conversation_id" or "antigravity.source_metadata_failed" for a
// conversation file (naming it by its "relative_path"); a transcript that cannot be read only
// loses its preview, and its error goes into the entry, as does one that holds no step. A conversation
// file whose path below the root is not valid UTF-8 is left out; it, every folder of the
// conversations the listing cannot read, and the `brain/<id>` folder of a transcript that cannot
// even be inspected (other than missing) go to `on_skipped`. With `memo`, a transcript whose
// identity the memo knows (by its path below the root) is not opened: its preview is the one
// recalled; each preview read is remembered. The summary database is always read.
domain::contracts::Result<std::vector<AntigravityCatalogEntry>> discover_catalog(
    const std::filesystem::path& root, const parsing::ParsingLimits& limits,
    const parsing::SkippedSourceVisitor& on_skipped = {},
    parsing::PreviewMemo<AntigravitySessionPreview>* memo = nullptr);

// The summary rows of the database at `database` by conversation id (the first page only; a
// database without the summary table gives none). Rows with a missing or unsafe id are skipped.
domain::contracts::Result<std::map<std::string, ConversationSummary, std::less<>>>
read_conversation_summaries(const std::filesystem::path& database,
                            const parsing::ParsingLimits& limits);

// `<root>/brain/<id>/.system_generated/logs/transcript.jsonl`, or
// "antigravity.invalid_conversation_id" when the id is not safe. Reads nothing.
domain::contracts::Result<std::filesystem::path> transcript_path(
    const std::filesystem::path& root, std::string_view conversation_id);

// A non-empty single normal path component: no "/", "\", NUL, and not "." or "..".
bool is_safe_native_id(std::string_view text);

// Reads a transcript up to its first usable user request: its title, and the workspace named by
// the user inputs read until then.
domain::contracts::Result<AntigravitySessionPreview> read_transcript_preview(
    const std::filesystem::path& transcript, const parsing::ParsingLimits& limits);

// The workspace of a summary row's `workspace_uris` text: the first string of a JSON array of
// strings, a "file://" URI taken as its percent-decoded path (kept undecoded when that is not
// valid UTF-8); absent for any other text or an empty array.
std::optional<std::string> workspace_from_uris(std::string_view workspace_uris);

// A `last_modified_time` text ("2025-03-01 09:00:00Z" or RFC 3339) in milliseconds.
std::optional<std::uint64_t> summary_time_millis(std::string_view text);

}  // namespace vellumry::infrastructure::adapter_runtime::antigravity
