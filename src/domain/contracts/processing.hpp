// ProcessingRun: the record of one background task (scan or probe) and its only progress channel.
// The store keeps it as the JSON text written here and reads it back with the strict reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/contracts/error.hpp"
#include "domain/contracts/identity.hpp"
#include "domain/contracts/json_text.hpp"
#include "domain/contracts/schema.hpp"

namespace vellumry::domain::contracts {

enum class ProcessingRunKind {
  BoundaryProbe,
  DiscoverSources,
  ImportSource,
  ScanSource,
  CreateArchive,
  VerifyArchive,
  ExtractUserUtterances,
  CompileContext,
};

enum class ProcessingRunStatus {
  Queued,
  Running,
  Succeeded,
  PartiallySucceeded,
  Failed,
  Cancelling,
  Cancelled,
};

std::string_view to_string(ProcessingRunKind kind);      // "boundary_probe", ...
std::string_view to_string(ProcessingRunStatus status);  // "queued", ...
std::optional<ProcessingRunKind> parse_processing_run_kind(std::string_view text);
std::optional<ProcessingRunStatus> parse_processing_run_status(std::string_view text);

// Queued, running and cancelling are active; the other four are final.
bool is_active(ProcessingRunStatus status);

struct ProcessingProgress {
  std::uint64_t completed_units = 0;
  std::optional<std::uint64_t> total_units;  // 0 is a value of its own
  std::optional<std::string> phase;
  friend bool operator==(const ProcessingProgress&, const ProcessingProgress&) = default;
};

struct ProcessingCounts {
  std::uint64_t succeeded = 0;
  std::uint64_t failed = 0;
  std::uint64_t skipped = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t unknown = 0;
  std::uint64_t missing_attachments = 0;
  friend bool operator==(const ProcessingCounts&, const ProcessingCounts&) = default;
};

struct ComponentVersion {
  std::string component;
  std::string version;
  friend bool operator==(const ComponentVersion&, const ComponentVersion&) = default;
};

struct ProcessingReference {
  std::string reference_type;
  std::string reference_id;
  friend bool operator==(const ProcessingReference&, const ProcessingReference&) = default;
};

struct ExternalDataTransfer {
  std::string provider;
  std::vector<std::string> data_categories;
  std::uint64_t item_count = 0;
  std::optional<std::uint64_t> byte_count;
  friend bool operator==(const ExternalDataTransfer&, const ExternalDataTransfer&) = default;
};

struct ProcessingRun {
  ProcessingRunId processing_run_id;
  SchemaVersion schema_version = SchemaVersion::current();
  ProcessingRunKind kind = ProcessingRunKind::ScanSource;
  ProcessingRunStatus status = ProcessingRunStatus::Queued;
  ProcessingProgress progress;
  ProcessingCounts counts;
  std::optional<TimestampMillis> started_at;
  std::optional<TimestampMillis> finished_at;
  std::vector<ComponentVersion> component_versions;
  std::vector<ProcessingReference> inputs;
  std::vector<ProcessingReference> outputs;
  std::vector<ExternalDataTransfer> external_data_transfers;
  std::vector<StructuredError> errors;

  // A deep copy: lists, nested records and the errors' details and evidence share nothing.
  ProcessingRun clone() const { return *this; }
  // A deep copy of everything but the errors, which are not copied at all.
  ProcessingRun without_errors() const {
    ProcessingRun head;
    head.processing_run_id = processing_run_id;
    head.schema_version = schema_version;
    head.kind = kind;
    head.status = status;
    head.progress = progress;
    head.counts = counts;
    head.started_at = started_at;
    head.finished_at = finished_at;
    head.component_versions = component_versions;
    head.inputs = inputs;
    head.outputs = outputs;
    head.external_data_transfers = external_data_transfers;
    return head;
  }

  friend bool operator==(const ProcessingRun&, const ProcessingRun&) = default;
};

// Compact JSON objects, every key in declaration order, absent values null. A list of runs is
// an array ("[]" when empty), an optional run the object or null: use to_json_text on them.
void write_json(JsonTextWriter& writer, ProcessingRunKind kind);
void write_json(JsonTextWriter& writer, ProcessingRunStatus status);
void write_json(JsonTextWriter& writer, const ProcessingProgress& progress);
void write_json(JsonTextWriter& writer, const ProcessingCounts& counts);
void write_json(JsonTextWriter& writer, const ComponentVersion& version);
void write_json(JsonTextWriter& writer, const ProcessingReference& reference);
void write_json(JsonTextWriter& writer, const ExternalDataTransfer& transfer);
void write_json(JsonTextWriter& writer, const ProcessingRun& run);

// Strict readers over one JSON text (only whitespace around the value): object or array form,
// exact keys, unknown keys skipped, repeated and missing required keys refused, enumerations as
// their name or as {"name":null}, at most 127 nesting levels counting the record itself.
JsonReadResult<ProcessingRun> read_processing_run(std::string_view text);
JsonReadResult<ProcessingProgress> read_processing_progress(std::string_view text);
JsonReadResult<ProcessingCounts> read_processing_counts(std::string_view text);
JsonReadResult<ComponentVersion> read_component_version(std::string_view text);
JsonReadResult<ProcessingReference> read_processing_reference(std::string_view text);
JsonReadResult<ExternalDataTransfer> read_external_data_transfer(std::string_view text);

}  // namespace vellumry::domain::contracts
