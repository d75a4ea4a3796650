/*
 * Turns the outcome of each parsed file into receipt entries, and builds the linked values that a
 * parser returns. The pass template in the header checks the candidate first and then hands each
 * file to one of the two recorders, which change the receipt in place. The builders are tied
 * together by ids: the observation id goes into the observation and its evidence, and so does the
 * artifact id. The one thing kept between calls is the last content hash, held separately for each
 * thread.
 */
#include "infrastructure/adapter_runtime/adapter_pass.hpp"

#include <algorithm>
#include <variant>

#include "infrastructure/adapter_runtime/identity.hpp"

namespace vellumry::infrastructure::adapter_runtime {

void count_skipped(SkippedCounts& counts, std::string_view reason) {
  // The map's transparent comparison lets a string view be looked up as it is; a string is built
  // only for a reason not seen before.
  auto entry = counts.find(reason);
  // A new reason enters at 0 and then takes the same step as a known one, so its first sighting
  // gives 1.
  if (entry == counts.end()) entry = counts.emplace(std::string(reason), 0).first;
  contracts::add_saturating(entry->second, 1);
}

contracts::StructuredError adapter_error(std::string_view adapter_id, std::string_view code,
                                         contracts::ErrorCategory category,
                                         std::string_view message) {
  // The constructor takes the code before the component, the reverse of this function's own order.
  // Both arguments are string views, so swapping them would still compile.
  return contracts::StructuredError(code, adapter_id, category, message, false);
}

std::optional<contracts::StructuredError> check_detection(
    const AdapterSettings& settings, const contracts::DetectionCandidate& candidate) {
  // Only the adapter id is compared. The candidate's rule and version fields are not checked here
  // and go into the observation as they come.
  if (candidate.adapter_id == settings.adapter_id) return std::nullopt;
  return adapter_error(settings.adapter_id, settings.invalid_detection_code,
                       contracts::ErrorCategory::InvalidInput,
                       settings.invalid_detection_message);
}

void record_failed_file(contracts::AdapterProcessingReceipt& receipt,
                        const AdapterSettings& settings, std::string_view relative_path,
                        contracts::StructuredError error) {
  // With an empty code list nothing is found, so the error's category alone decides.
  const bool changed = std::ranges::find(settings.changed_file_codes, error.code) !=
                       settings.changed_file_codes.end();
  // The code is tested before the category, so a changed file is not counted as failed even when
  // its error is CorruptData. An error that fits neither case, such as an Io one, raises no count
  // but is still appended below, so `errors` can hold more entries than `failed` says.
  if (changed) {
    contracts::insert_sorted_unique(receipt.changed_sources, std::string(relative_path));
  } else if (error.category == contracts::ErrorCategory::CorruptData) {
    contracts::add_saturating(receipt.failed, 1);
  }
  error.with_detail("relative_path", relative_path);
  receipt.errors.push_back(std::move(error));
}

void record_parsed_file(contracts::AdapterProcessingReceipt& receipt,
                        const AdapterSettings& settings, const SkippedCounts& skipped,
                        std::uint64_t unknown, const contracts::Session& session,
                        const contracts::SourceArtifact& artifact,
                        const contracts::SessionObservation& observation) {
  contracts::add_saturating(receipt.succeeded, 1);
  contracts::add_saturating(receipt.unknown, unknown);
  for (const auto& [reason, count] : skipped) receipt.record_skipped_content(reason, count);
  // These parts come on top of the parser's own `unknown`: a parser that reports 2 for messages
  // holding 3 unknown parts raises the receipt by 5. A parser used with this setting must
  // therefore leave such parts out of its own count.
  if (settings.count_unknown_parts) {
    for (const contracts::Message& message : observation.messages) {
      for (const contracts::ContentPart& part : message.content) {
        const auto* unknown_part = std::get_if<contracts::content::Unknown>(&part.value);
        if (unknown_part == nullptr) continue;
        contracts::add_saturating(receipt.unknown, 1);
        receipt.record_skipped_content(unknown_part->source_type.value_or("unknown_content"), 1);
      }
    }
  }
  // An absent native id or content hash is passed on as empty text.
  receipt.record_source_identity(session.source_native_id.value_or(std::string()),
                                 artifact.content_hash.value_or(std::string()));
}

contracts::SessionObservationId observation_id_for(const contracts::SessionId& session_id,
                                                   std::string_view content_hash,
                                                   const contracts::DetectionCandidate& candidate) {
  // The id function takes a list of hashes; one parse reads one file, so the list has one element.
  // The schema version is also an input, so a new schema changes what the id is made from even
  // when the file stays the same.
  const std::string hashes[] = {std::string(content_hash)};
  const contracts::SchemaVersion version = contracts::SchemaVersion::current();
  return stable_observation_id(session_id, hashes, candidate.adapter_code_version,
                               candidate.rule_id, candidate.rule_version, version.major,
                               version.minor);
}

contracts::SourceArtifact parsed_source_artifact(
    const contracts::SourceLocationId& source_location_id, std::string_view relative_path,
    const parsing::HashedFile& hashed, contracts::TimestampMillis observed_at) {
  contracts::SourceArtifact artifact;
  // The observation time is not among the inputs, so reading unchanged content again at the same
  // place passes the same three values.
  artifact.source_artifact_id =
      parsed_artifact_id(source_location_id.as_str(), relative_path, hashed.content_hash);
  artifact.source_location_id = source_location_id;
  artifact.relative_path = std::string(relative_path);
  artifact.content_hash = hashed.content_hash;
  artifact.byte_length = hashed.snapshot.len;
  artifact.observed_at = observed_at;
  return artifact;
}

contracts::SessionObservation new_observation(contracts::SessionObservationId observation_id,
                                              contracts::SessionId session_id,
                                              contracts::TimestampMillis observed_at,
                                              contracts::SourceArtifactId source_artifact_id,
                                              const contracts::DetectionCandidate& candidate) {
  contracts::SessionObservation observation;
  observation.session_observation_id = std::move(observation_id);
  observation.session_id = std::move(session_id);
  observation.observed_at = observed_at;
  observation.source_artifact_ids.push_back(std::move(source_artifact_id));
  // The id and versions are copied from the candidate, not from the settings; within a pass,
  // `check_detection` has already made sure that the adapter ids agree.
  observation.adapter_id = candidate.adapter_id;
  observation.adapter_version = candidate.adapter_code_version;
  observation.rule_id = candidate.rule_id;
  observation.rule_version = candidate.rule_version;
  observation.schema_version = contracts::SchemaVersion::current();
  // This is only a starting value: `assemble_session_output` sets the status again from its
  // `partial` flag.
  observation.parse_status = contracts::SessionParseStatus::Complete;
  return observation;
}

contracts::EvidenceRef jsonl_line_evidence(const contracts::SessionObservationId& observation_id,
                                           const contracts::SourceArtifactId& source_artifact_id,
                                           std::string_view content_hash, std::uint64_t line) {
  // Every message of a file carries the file's hash: the last one made is shared, not copied.
  thread_local contracts::SharedText last_hash;
  // Being thread-local, the cached text needs no lock. A file of 500 messages read in one go makes
  // it once, while a thread that alternates between two files makes it again at each switch.
  if (last_hash.str() != content_hash) last_hash = contracts::SharedText(content_hash);
  return contracts::EvidenceRef{observation_id, source_artifact_id, last_hash,
                                contracts::EvidenceLocator{contracts::locator::JsonlLine{line}}};
}

}  // namespace vellumry::infrastructure::adapter_runtime
