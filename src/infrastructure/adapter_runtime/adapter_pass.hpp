// The frame every adapter's `scan_source` runs in: check the detection candidate, select the
// session files below the root, parse each one, and account for it in the pass's receipt. A file
// that fails is recorded with its relative path and the pass goes on; only a wrong candidate or a
// failed discovery fails the whole pass. Also the values every per-file parser builds the same
// way (observation, source artifact, "jsonl_line" evidence).
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/contracts/adapter.hpp"
#include "domain/contracts/error.hpp"
#include "domain/contracts/evidence.hpp"
#include "domain/contracts/identity.hpp"
#include "domain/contracts/session.hpp"
#include "infrastructure/parsing/file.hpp"
#include "infrastructure/parsing/limits.hpp"

namespace vellumry::infrastructure::adapter_runtime {

namespace contracts = domain::contracts;

// What distinguishes one adapter's pass from another's.
struct AdapterSettings {
  std::string_view adapter_id;     // also the component of the adapter's own errors
  std::string_view product_label;  // the receipt's product id
  std::string_view invalid_detection_code;
  std::string_view invalid_detection_message;
  // Error codes that put a file into the receipt's `changed_sources` instead of counting it as
  // failed; empty for an adapter without changed-file tracking.
  std::span<const std::string_view> changed_file_codes;
  // Count every `unknown` content part of a parsed observation in `unknown` and `skipped_content`.
  bool count_unknown_parts = false;
};

// Skipped-content reason -> count, in ascending key order.
using SkippedCounts = std::map<std::string, std::uint64_t, std::less<>>;

// Raises one reason's count by 1, saturating.
void count_skipped(SkippedCounts& counts, std::string_view reason);

// What a per-file parser returns next to its output; folded into the receipt, then dropped.
template <typename Output>
struct ParsedFile {
  Output output;
  SkippedCounts skipped;
  std::uint64_t unknown = 0;
};

template <typename Output>
struct AdapterPassResult {
  std::vector<Output> outputs;  // in file order
  contracts::AdapterProcessingReceipt receipt;
};

// An error the adapter makes itself: component the adapter id, severity "error", not retryable,
// empty details, no evidence.
contracts::StructuredError adapter_error(std::string_view adapter_id, std::string_view code,
                                         contracts::ErrorCategory category,
                                         std::string_view message);

// The wrong-candidate error when the candidate is not for this adapter, else nothing.
std::optional<contracts::StructuredError> check_detection(
    const AdapterSettings& settings, const contracts::DetectionCandidate& candidate);

// Accounts for a file whose parser failed: changed-file tracking or the corrupt-data count, the
// "relative_path" detail, and the error appended to the receipt.
void record_failed_file(contracts::AdapterProcessingReceipt& receipt,
                        const AdapterSettings& settings, std::string_view relative_path,
                        contracts::StructuredError error);

// Accounts for a parsed file: `succeeded`, its unknown and skipped counts, the unknown parts when
// the adapter counts them, and the session's native id and the file's content hash.
void record_parsed_file(contracts::AdapterProcessingReceipt& receipt,
                        const AdapterSettings& settings, const SkippedCounts& skipped,
                        std::uint64_t unknown, const contracts::Session& session,
                        const contracts::SourceArtifact& artifact,
                        const contracts::SessionObservation& observation);

// The per-session output every adapter returns: its first three fields are these.
template <typename T>
concept SessionOutput = requires(const T& output) {
  { output.session } -> std::convertible_to<const contracts::Session&>;
  { output.source_artifact } -> std::convertible_to<const contracts::SourceArtifact&>;
  { output.observation } -> std::convertible_to<const contracts::SessionObservation&>;
};

// Runs one adapter pass. `select(root, limits)` gives the session files in order (or a discovery
// error, which fails the pass); `relative_path(root, file)` names a file below the root;
// `parse(file, relative_path)` gives a ParsedFile<Output> or the file's error.
template <SessionOutput Output, typename Select, typename RelativePath, typename Parse>
contracts::Result<AdapterPassResult<Output>> run_adapter_pass(
    const AdapterSettings& settings, const std::filesystem::path& root,
    const contracts::SourceLocationId& source_location_id,
    const contracts::DetectionCandidate& candidate, const parsing::ParsingLimits& limits,
    Select&& select, RelativePath&& relative_path, Parse&& parse) {
  if (auto wrong_candidate = check_detection(settings, candidate)) {
    return std::unexpected(std::move(*wrong_candidate));
  }
  AdapterPassResult<Output> result{
      {}, contracts::AdapterProcessingReceipt(settings.product_label, source_location_id.as_str(),
                                              candidate)};
  contracts::Result<std::vector<std::filesystem::path>> files = select(root, limits);
  if (!files) return std::unexpected(std::move(files.error()));
  result.receipt.discovered_files = files->size();

  for (const std::filesystem::path& file : *files) {
    const std::string relative = relative_path(root, file);
    contracts::Result<ParsedFile<Output>> parsed = parse(file, relative);
    if (!parsed) {
      record_failed_file(result.receipt, settings, relative, std::move(parsed.error()));
      continue;
    }
    record_parsed_file(result.receipt, settings, parsed->skipped, parsed->unknown,
                       parsed->output.session, parsed->output.source_artifact,
                       parsed->output.observation);
    result.outputs.push_back(std::move(parsed->output));
  }
  return result;
}

// "observation:" id of one parse of one file under the candidate's code and rule versions.
contracts::SessionObservationId observation_id_for(const contracts::SessionId& session_id,
                                                   std::string_view content_hash,
                                                   const contracts::DetectionCandidate& candidate);

// The source artifact of a parsed file: its content hash and the length recorded while hashing.
contracts::SourceArtifact parsed_source_artifact(
    const contracts::SourceLocationId& source_location_id, std::string_view relative_path,
    const parsing::HashedFile& hashed, contracts::TimestampMillis observed_at);

// An observation with the candidate's adapter and rule versions, schema 1.0, the one artifact,
// no branch, no messages and no attachments yet.
contracts::SessionObservation new_observation(contracts::SessionObservationId observation_id,
                                              contracts::SessionId session_id,
                                              contracts::TimestampMillis observed_at,
                                              contracts::SourceArtifactId source_artifact_id,
                                              const contracts::DetectionCandidate& candidate);

// Appends `message` as the next of a file's messages: its sequence is its place in file order.
inline void append_message(contracts::MessageList& messages, contracts::Message message) {
  message.sequence = messages.size();
  messages.push_back(message);
}

// A parsed file's output: `session` listing the one observation, and that observation (see
// `new_observation`) over `artifact` with `messages`, partial when `partial`.
template <SessionOutput Output>
Output assemble_session_output(contracts::Session session, contracts::SourceArtifact artifact,
                               contracts::SessionObservationId observation_id,
                               contracts::MessageList messages, bool partial,
                               contracts::TimestampMillis observed_at,
                               const contracts::DetectionCandidate& candidate) {
  session.observation_ids.push_back(observation_id);
  Output output;
  output.observation = new_observation(std::move(observation_id), session.session_id, observed_at,
                                       artifact.source_artifact_id, candidate);
  output.observation.parse_status =
      partial ? contracts::SessionParseStatus::Partial : contracts::SessionParseStatus::Complete;
  output.observation.messages = std::move(messages);
  output.session = std::move(session);
  output.source_artifact = std::move(artifact);
  return output;
}

// The one evidence reference of a message read from line `line` of a JSON-lines file.
contracts::EvidenceRef jsonl_line_evidence(const contracts::SessionObservationId& observation_id,
                                           const contracts::SourceArtifactId& source_artifact_id,
                                           std::string_view content_hash, std::uint64_t line);

}  // namespace vellumry::infrastructure::adapter_runtime
