// The Claude Code adapter: one JSON-lines transcript per session, `<project>/<session>.jsonl`
// below the projects root, becomes one session, one observation with its messages and one
// source artifact. `scan_source` is the adapter pass over a root (in practice one transcript).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "domain/contracts/adapter.hpp"
#include "domain/contracts/error.hpp"
#include "domain/contracts/identity.hpp"
#include "domain/contracts/session.hpp"
#include "infrastructure/adapter_runtime/adapter_pass.hpp"
#include "infrastructure/parsing/file.hpp"
#include "infrastructure/parsing/limits.hpp"

namespace vellumry::infrastructure::adapter_runtime::claude_code {

inline constexpr std::string_view kAdapterId = "claude_code_jsonl";
inline constexpr std::string_view kProductLabel = "claude_code";
// Titles keep this many Unicode scalar values before "…".
inline constexpr std::size_t kTitleScalarLimit = 60;

struct ClaudeCodeSessionOutput {
  domain::contracts::Session session;
  domain::contracts::SourceArtifact source_artifact;
  domain::contracts::SessionObservation observation;
};

using ClaudeCodeParsedTranscript = ParsedFile<ClaudeCodeSessionOutput>;
using ClaudeCodePassResult = AdapterPassResult<ClaudeCodeSessionOutput>;

// The adapter pass: every transcript that `main_transcripts` selects below `root` (or `root`
// itself when it is a transcript file), each parsed by `parse_transcript`.
domain::contracts::Result<ClaudeCodePassResult> scan_source(
    const std::filesystem::path& root, const domain::contracts::SourceLocationId& source_location_id,
    domain::contracts::TimestampMillis observed_at,
    const domain::contracts::DetectionCandidate& candidate, const parsing::ParsingLimits& limits);

// Parses one transcript: hashed once, read once as JSON lines, records mapped while reading.
domain::contracts::Result<ClaudeCodeParsedTranscript> parse_transcript(
    const std::filesystem::path& transcript, std::string_view relative_path,
    const domain::contracts::SourceLocationId& source_location_id,
    domain::contracts::TimestampMillis observed_at,
    const domain::contracts::DetectionCandidate& candidate, const parsing::ParsingLimits& limits);

// The part of `parse_transcript` after hashing: reads the transcript that `hashed` describes and
// fails with "claude_code.source_changed_during_scan" when the file no longer matches the
// snapshot taken while hashing.
domain::contracts::Result<ClaudeCodeParsedTranscript> parse_hashed_transcript(
    const std::filesystem::path& transcript, const parsing::HashedFile& hashed,
    std::string_view relative_path, const domain::contracts::SourceLocationId& source_location_id,
    domain::contracts::TimestampMillis observed_at,
    const domain::contracts::DetectionCandidate& candidate, const parsing::ParsingLimits& limits);

// The transcripts below `root`, ascending: files named "*.jsonl" (exact, case-sensitive
// extension) exactly two components below the root, or the root itself when it is such a file.
// Folders the listing cannot read go to `on_skipped` (see discover_regular_files).
domain::contracts::Result<std::vector<std::filesystem::path>> main_transcripts(
    const std::filesystem::path& root, const parsing::ParsingLimits& limits,
    const parsing::SkippedSourceVisitor& on_skipped = {});
// The same transcripts, each with what the listing's look at it saw (see list_regular_files,
// which `expected_files` is handed to).
domain::contracts::Result<std::vector<parsing::ListedFile>> list_main_transcripts(
    const std::filesystem::path& root, const parsing::ParsingLimits& limits,
    const parsing::SkippedSourceVisitor& on_skipped = {}, std::size_t expected_files = 0);

// A transcript's path as text: below a directory root, or its file name when the root is the
// file itself; invalid UTF-8 replaced by U+FFFD.
std::string relative_path(const std::filesystem::path& root, const std::filesystem::path& path);
// The name a transcript given as the root itself goes by when its path has no file name.
inline constexpr std::string_view kTranscriptFallbackName = "session.jsonl";

// Runs of Unicode white space collapsed to single spaces, cut to 60 scalar values and followed
// by "…" when longer. Only white space gives the empty title.
std::string make_title(std::string_view text);

// An error of this adapter: component "claude_code_jsonl", not retryable.
domain::contracts::StructuredError adapter_error(std::string_view code,
                                                 domain::contracts::ErrorCategory category,
                                                 std::string_view message);

// "claude_code.session_id_missing": no record of the transcript carries a session id, so no
// parse of it can give a session.
domain::contracts::StructuredError session_id_missing_error();

}  // namespace vellumry::infrastructure::adapter_runtime::claude_code
