// The AntiGravity adapter: each conversation's transcript,
// brain/<conversation id>/.system_generated/logs/transcript.jsonl, becomes one session, one
// observation with one message per step, and one source artifact. `scan_source` is the adapter
// pass over a root (in practice one transcript file).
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

namespace vellumry::infrastructure::adapter_runtime::antigravity {

inline constexpr std::string_view kAdapterId = "antigravity_cli";
inline constexpr std::string_view kProductLabel = "antigravity";

struct AntigravitySessionOutput {
  domain::contracts::Session session;
  domain::contracts::SourceArtifact source_artifact;
  domain::contracts::SessionObservation observation;
};

using AntigravityParsedTranscript = ParsedFile<AntigravitySessionOutput>;
using AntigravityPassResult = AdapterPassResult<AntigravitySessionOutput>;

// The adapter pass over every "transcript.jsonl" below `root`, or over `root` itself when it is a
// ".jsonl" file.
domain::contracts::Result<AntigravityPassResult> scan_source(
    const std::filesystem::path& root, const domain::contracts::SourceLocationId& source_location_id,
    domain::contracts::TimestampMillis observed_at,
    const domain::contracts::DetectionCandidate& candidate, const parsing::ParsingLimits& limits);

// Parses one transcript: hashed once, read once as JSON lines, each step mapped while reading.
// The candidate is not checked.
domain::contracts::Result<AntigravityParsedTranscript> parse_transcript(
    const std::filesystem::path& transcript, std::string_view relative_path,
    const domain::contracts::SourceLocationId& source_location_id,
    domain::contracts::TimestampMillis observed_at,
    const domain::contracts::DetectionCandidate& candidate, const parsing::ParsingLimits& limits);

// The conversation id of a transcript: the nearest enclosing directory whose name is not
// "logs", "brain", "antigravity-cli" or ".system_generated" (read from the path alone, past the
// scan root if need be), else "transcript-" and the first 16 characters of the content hash.
std::string transcript_native_id(const std::filesystem::path& transcript,
                                 std::string_view content_hash);

// The selected transcripts below `root`, in discovery order.
domain::contracts::Result<std::vector<std::filesystem::path>> transcript_files(
    const std::filesystem::path& root, const parsing::ParsingLimits& limits);

// A transcript's relative path: its file name for a file root ("transcript.jsonl" without one),
// else its path below the root.
std::string relative_path(const std::filesystem::path& root, const std::filesystem::path& path);

// An error of this adapter: component "antigravity_cli", not retryable.
domain::contracts::StructuredError adapter_error(std::string_view code,
                                                 domain::contracts::ErrorCategory category,
                                                 std::string_view message);

// "antigravity.messages_missing": the transcript holds no step with a type, so no parse of it
// can give a message.
domain::contracts::StructuredError messages_missing_error();

}  // namespace vellumry::infrastructure::adapter_runtime::antigravity
