// Placeholder bodies so that the library links while the strict readers are written.
#include "domain/contracts/adapter.hpp"
#include "domain/contracts/identity_json.hpp"
#include "domain/contracts/processing.hpp"

namespace vellumry::domain::contracts {

namespace {
// T appears only in the return type, so it cannot be deduced: a caller names it, as in
// not_ready<SchemaVersion>().
template <typename T>
JsonReadResult<T> not_ready() {
  // Fills the error side of the result, so no T is constructed and T needs no default constructor.
  // A caller that tests the result takes its failure path with this text.
  return std::unexpected(std::string("reader not available"));
}
}  // namespace

JsonReadResult<SchemaVersion> read_schema_version(std::string_view) { return not_ready<SchemaVersion>(); }
// Text and JsonValue overloads end in the same error; the argument is unnamed because it is not
// read.
JsonReadResult<SchemaVersion> read_schema_version(const JsonValue&) { return not_ready<SchemaVersion>(); }
JsonReadResult<EvidenceLocator> read_evidence_locator(std::string_view) { return not_ready<EvidenceLocator>(); }
JsonReadResult<EvidenceRef> read_evidence_ref(std::string_view) { return not_ready<EvidenceRef>(); }
JsonReadResult<StructuredError> read_structured_error(std::string_view) { return not_ready<StructuredError>(); }
JsonReadResult<ProcessingRun> read_processing_run(std::string_view) { return not_ready<ProcessingRun>(); }
JsonReadResult<ProcessingProgress> read_processing_progress(std::string_view) { return not_ready<ProcessingProgress>(); }
JsonReadResult<ProcessingCounts> read_processing_counts(std::string_view) { return not_ready<ProcessingCounts>(); }
JsonReadResult<ComponentVersion> read_component_version(std::string_view) { return not_ready<ComponentVersion>(); }
JsonReadResult<ProcessingReference> read_processing_reference(std::string_view) { return not_ready<ProcessingReference>(); }
JsonReadResult<ExternalDataTransfer> read_external_data_transfer(std::string_view) { return not_ready<ExternalDataTransfer>(); }
JsonReadResult<AdapterCapabilities> read_adapter_capabilities(const JsonValue&) { return not_ready<AdapterCapabilities>(); }
JsonReadResult<CapabilitySupport> read_capability_support(const JsonValue&) { return not_ready<CapabilitySupport>(); }
// Unlike the readers around it, this one produces a real result: it hands the ids to to_json_text
// and returns that text.
std::string observation_ids_to_json_text(const std::vector<SessionObservationId>& ids) { return to_json_text(ids); }
JsonReadResult<std::vector<SessionObservationId>> read_observation_ids(std::string_view) { return not_ready<std::vector<SessionObservationId>>(); }
// The outer result carries failure and the inner optional an absent timestamp. The error sits in
// the outer layer, so a caller cannot mistake it for a null timestamp.
JsonReadResult<std::optional<TimestampMillis>> read_optional_timestamp(std::string_view) { return not_ready<std::optional<TimestampMillis>>(); }
// The error here is an enum value, not a text, so not_ready cannot supply it. InvalidType comes
// back whatever the value holds.
std::expected<std::optional<TimestampMillis>, TimestampValueError> read_optional_timestamp(const JsonValue&) { return std::unexpected(TimestampValueError::InvalidType); }

}  // namespace vellumry::domain::contracts
