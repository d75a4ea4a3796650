// The Codex adapter: every rollout (a JSON-lines file ending in ".jsonl") below the sessions root
// becomes one session, one observation with its messages and one source artifact.
// `scan_source` is the adapter pass over a root (in practice one rollout file).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "domain/contracts/adapter.hpp"
#include "domain/contracts/error.hpp"
#include "domain/contracts/identity.hpp"
#include "domain/contracts/session.hpp"
#include "infrastructure/adapter_runtime/adapter_pass.hpp"
#include "infrastructure/parsing/limits.hpp"

namespace vellumry::infrastructure::adapter_runtime::codex {

inline constexpr std::string_view kAdapterId = "codex_cli";
inline constexpr std::string_view kProductLabel = "codex";

struct CodexSessionOutput {
  domain::contracts::Session session;
  domain::contracts::SourceArtifact source_artifact;
  domain::contracts::SessionObservation observation;
};

using CodexParsedRollout = ParsedFile<CodexSessionOutput>;
using CodexPassResult = AdapterPassResult<CodexSessionOutput>;

// The adapter pass over every rollout below `root`, or over `root` itself when it is a rollout.
domain::contracts::Result<CodexPassResult> scan_source(
    const std::filesystem::path& root, const domain::contracts::SourceLocationId& source_location_id,
    domain::contracts::TimestampMillis observed_at,
    const domain::contracts::DetectionCandidate& candidate, const parsing::ParsingLimits& limits);

// Parses one rollout: hashed once, read once as JSON lines, each record mapped while reading.
// Fails at the first record that breaks the session-metadata rules; the candidate is not checked.
domain::contracts::Result<CodexParsedRollout> parse_rollout(
    const std::filesystem::path& rollout, std::string_view relative_path,
    const domain::contracts::SourceLocationId& source_location_id,
    domain::contracts::TimestampMillis observed_at,
    const domain::contracts::DetectionCandidate& candidate, const parsing::ParsingLimits& limits);

// The files below `root` whose extension is exactly "jsonl", in discovery order; a file root is
// taken when its extension is "jsonl".
domain::contracts::Result<std::vector<std::filesystem::path>> rollout_files(
    const std::filesystem::path& root, const parsing::ParsingLimits& limits);

// A rollout's relative path: its file name for a file root ("rollout.jsonl" without one), else
// its path below the root.
std::string relative_path(const std::filesystem::path& root, const std::filesystem::path& path);

// An error of this adapter: component "codex_cli", not retryable.
domain::contracts::StructuredError adapter_error(std::string_view code,
                                                 domain::contracts::ErrorCategory category,
                                                 std::string_view message);

// The two ways a rollout names no session, and no parse of it can give one: no session metadata
// record ("codex.session_metadata_missing"), or one without an id ("codex.session_id_missing").
domain::contracts::StructuredError session_metadata_missing_error();
domain::contracts::StructuredError session_id_missing_error();

}  // namespace vellumry::infrastructure::adapter_runtime::codex
