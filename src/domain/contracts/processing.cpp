/*
 * Turns processing runs and their parts into compact JSON text, and maps run kinds and statuses to
 * their stored names and back. The writer for a whole run emits its own scalars and hands nested
 * records, lists and optional values to other write_json overloads, and each object writer closes
 * the object it opened before control returns. One name table per enumeration serves both
 * directions. The readers in processing_reader.cpp look for the same key strings, so a key renamed
 * here must be renamed in their field tables too.
 */
#include "domain/contracts/processing.hpp"

#include <array>

#include "domain/contracts/enum_names.hpp"

namespace vellumry::domain::contracts {

namespace {

// Position is the only link between name and enumerator, so the order must match the enum:
// "scan_source" sits at index 3, as does ScanSource. A new kind needs its name at the same place
// and the size raised; a size raised without a name would compile and leave an empty last entry.
constexpr std::array<std::string_view, 8> kKindNames = {
    "boundary_probe", "discover_sources", "import_source",           "scan_source",
    "create_archive", "verify_archive",   "extract_user_utterances", "compile_context"};
constexpr std::array<std::string_view, 7> kStatusNames = {
    "queued", "running", "succeeded", "partially_succeeded", "failed", "cancelling", "cancelled"};

}  // namespace

std::string_view to_string(ProcessingRunKind kind) { return detail::enum_name(kKindNames, kind); }
std::string_view to_string(ProcessingRunStatus status) {
  return detail::enum_name(kStatusNames, status);
}
std::optional<ProcessingRunKind> parse_processing_run_kind(std::string_view text) {
  return detail::enum_from_name<ProcessingRunKind>(kKindNames, text);
}
std::optional<ProcessingRunStatus> parse_processing_run_status(std::string_view text) {
  return detail::enum_from_name<ProcessingRunStatus>(kStatusNames, text);
}

// A status not listed here counts as final, so a new in-progress status must be added by hand; the
// compiler will not ask for it.
bool is_active(ProcessingRunStatus status) {
  return status == ProcessingRunStatus::Queued || status == ProcessingRunStatus::Running ||
         status == ProcessingRunStatus::Cancelling;
}

void write_json(JsonTextWriter& writer, ProcessingRunKind kind) { writer.string(to_string(kind)); }
void write_json(JsonTextWriter& writer, ProcessingRunStatus status) {
  writer.string(to_string(status));
}

void write_json(JsonTextWriter& writer, const ProcessingProgress& progress) {
  writer.begin_object();
  writer.key("completed_units").number(progress.completed_units);
  // The key is written even when the total is absent, which keeps an unknown total (null) apart
  // from a known total of 0.
  writer.key("total_units");
  write_json(writer, progress.total_units);
  writer.key("phase");
  write_json(writer, progress.phase);
  writer.end_object();
}

void write_json(JsonTextWriter& writer, const ProcessingCounts& counts) {
  writer.begin_object();
  writer.key("succeeded").number(counts.succeeded);
  writer.key("failed").number(counts.failed);
  writer.key("skipped").number(counts.skipped);
  writer.key("duplicates").number(counts.duplicates);
  writer.key("unknown").number(counts.unknown);
  writer.key("missing_attachments").number(counts.missing_attachments);
  writer.end_object();
}

void write_json(JsonTextWriter& writer, const ComponentVersion& version) {
  writer.begin_object();
  writer.key("component").string(version.component);
  writer.key("version").string(version.version);
  writer.end_object();
}

void write_json(JsonTextWriter& writer, const ProcessingReference& reference) {
  writer.begin_object();
  writer.key("reference_type").string(reference.reference_type);
  writer.key("reference_id").string(reference.reference_id);
  writer.end_object();
}

void write_json(JsonTextWriter& writer, const ExternalDataTransfer& transfer) {
  writer.begin_object();
  writer.key("provider").string(transfer.provider);
  writer.key("data_categories");
  write_json(writer, transfer.data_categories);
  writer.key("item_count").number(transfer.item_count);
  writer.key("byte_count");
  write_json(writer, transfer.byte_count);
  writer.end_object();
}

void write_json(JsonTextWriter& writer, const ProcessingRun& run) {
  writer.begin_object();
  writer.key("processing_run_id").string(run.processing_run_id.as_str());
  writer.key("schema_version");
  write_json(writer, run.schema_version);
  writer.key("kind").string(to_string(run.kind));
  writer.key("status").string(to_string(run.status));
  writer.key("progress");
  write_json(writer, run.progress);
  writer.key("counts");
  write_json(writer, run.counts);
  writer.key("started_at");
  write_json(writer, run.started_at);
  writer.key("finished_at");
  write_json(writer, run.finished_at);
  writer.key("component_versions");
  write_json(writer, run.component_versions);
  writer.key("inputs");
  write_json(writer, run.inputs);
  writer.key("outputs");
  write_json(writer, run.outputs);
  writer.key("external_data_transfers");
  write_json(writer, run.external_data_transfers);
  // Written even for a run made by without_errors(), whose list is empty, because the reader
  // refuses a run that lacks this key.
  writer.key("errors");
  write_json(writer, run.errors);
  writer.end_object();
}

}  // namespace vellumry::domain::contracts
