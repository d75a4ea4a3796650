// Strict readers of processing runs and their companion records, as the store reads them back.
#include <array>

#include "domain/contracts/record_reader.hpp"

namespace vellumry::domain::contracts {

namespace detail {

namespace {

// Shared by the field tables: a read error is passed on unchanged, and out is assigned only after
// a successful read, so a failed field keeps its former value.
ReadStatus text_into(JsonPullReader& reader, std::string& out) {
  auto text = reader.read_string();
  if (!text) return std::unexpected(text.error());
  out = std::move(*text);
  return {};
}

ReadStatus u64_into(JsonPullReader& reader, std::uint64_t& out) {
  auto value = reader.read_unsigned();
  if (!value) return std::unexpected(value.error());
  out = *value;
  return {};
}

// The 0 stands where a nesting depth is expected. A plain number opens no object or array, so
// there is no depth to track, and callers need not pass theirs.
ReadStatus optional_u64_into(JsonPullReader& reader, std::optional<std::uint64_t>& out) {
  return read_optional(reader, 0, out, read_u64);
}

// Pattern for all record readers here: a table names each key, says whether it must be present,
// and gives a function that stores the value into the record. The functions capture nothing and
// get the record as v, so one static table serves every call. Here total_units and phase may be
// left out and then stay empty, while a missing completed_units is refused.
JsonReadResult<ProcessingProgress> read_progress(JsonPullReader& reader, int depth) {
  static constexpr std::array<FieldSpec<ProcessingProgress>, 3> kFields = {{
      {"completed_units", true,
       [](JsonPullReader& r, ProcessingProgress& v, int) { return u64_into(r, v.completed_units); }},
      {"total_units", false,
       [](JsonPullReader& r, ProcessingProgress& v, int) {
         return optional_u64_into(r, v.total_units);
       }},
      {"phase", false,
       [](JsonPullReader& r, ProcessingProgress& v, int) {
         return read_optional(r, 0, v.phase, read_text);
       }},
  }};
  ProcessingProgress value;
  // The record is filled in place, so after an error it may hold some fields already. Returning
  // only the error keeps a half-read record from reaching the caller.
  if (auto status = read_record(reader, depth, kFields, value); !status) {
    return std::unexpected(status.error());
  }
  return value;
}

// All six counters are required. Each defaults to 0 in the struct, so an optional one would make a
// text that lacks it look like a true count of zero.
JsonReadResult<ProcessingCounts> read_counts(JsonPullReader& reader, int depth) {
  static constexpr std::array<FieldSpec<ProcessingCounts>, 6> kFields = {{
      {"succeeded", true,
       [](JsonPullReader& r, ProcessingCounts& v, int) { return u64_into(r, v.succeeded); }},
      {"failed", true,
       [](JsonPullReader& r, ProcessingCounts& v, int) { return u64_into(r, v.failed); }},
      {"skipped", true,
       [](JsonPullReader& r, ProcessingCounts& v, int) { return u64_into(r, v.skipped); }},
      {"duplicates", true,
       [](JsonPullReader& r, ProcessingCounts& v, int) { return u64_into(r, v.duplicates); }},
      {"unknown", true,
       [](JsonPullReader& r, ProcessingCounts& v, int) { return u64_into(r, v.unknown); }},
      {"missing_attachments", true,
       [](JsonPullReader& r, ProcessingCounts& v, int) {
         return u64_into(r, v.missing_attachments);
       }},
  }};
  ProcessingCounts value;
  if (auto status = read_record(reader, depth, kFields, value); !status) {
    return std::unexpected(status.error());
  }
  return value;
}

JsonReadResult<ComponentVersion> read_component(JsonPullReader& reader, int depth) {
  static constexpr std::array<FieldSpec<ComponentVersion>, 2> kFields = {{
      {"component", true,
       [](JsonPullReader& r, ComponentVersion& v, int) { return text_into(r, v.component); }},
      {"version", true,
       [](JsonPullReader& r, ComponentVersion& v, int) { return text_into(r, v.version); }},
  }};
  ComponentVersion value;
  if (auto status = read_record(reader, depth, kFields, value); !status) {
    return std::unexpected(status.error());
  }
  return value;
}

JsonReadResult<ProcessingReference> read_reference(JsonPullReader& reader, int depth) {
  static constexpr std::array<FieldSpec<ProcessingReference>, 2> kFields = {{
      {"reference_type", true,
       [](JsonPullReader& r, ProcessingReference& v, int) {
         return text_into(r, v.reference_type);
       }},
      {"reference_id", true,
       [](JsonPullReader& r, ProcessingReference& v, int) { return text_into(r, v.reference_id); }},
  }};
  ProcessingReference value;
  if (auto status = read_record(reader, depth, kFields, value); !status) {
    return std::unexpected(status.error());
  }
  return value;
}

JsonReadResult<ExternalDataTransfer> read_transfer(JsonPullReader& reader, int depth) {
  static constexpr std::array<FieldSpec<ExternalDataTransfer>, 4> kFields = {{
      {"provider", true,
       [](JsonPullReader& r, ExternalDataTransfer& v, int) { return text_into(r, v.provider); }},
      {"data_categories", true,
       [](JsonPullReader& r, ExternalDataTransfer& v, int d) {
         // The list needs the depth d because it opens a level of its own; its elements are plain
         // strings, read by read_text.
         return read_list(r, d, v.data_categories, read_text);
       }},
      {"item_count", true,
       [](JsonPullReader& r, ExternalDataTransfer& v, int) { return u64_into(r, v.item_count); }},
      {"byte_count", false,
       [](JsonPullReader& r, ExternalDataTransfer& v, int) {
         // Not required: a transfer of unknown size leaves byte_count empty, which is different
         // from a transfer of 0 bytes.
         return optional_u64_into(r, v.byte_count);
       }},
  }};
  ExternalDataTransfer value;
  if (auto status = read_record(reader, depth, kFields, value); !status) {
    return std::unexpected(status.error());
  }
  return value;
}

JsonReadResult<ProcessingRun> read_run(JsonPullReader& reader, int depth) {
  // Keys follow the order in which write_json emits them. Marking a key as required matters
  // because the struct has usable defaults: without it, a text lacking "status" would read as
  // Queued and one lacking "kind" as ScanSource. A new field needs an entry here, a larger array
  // size and a line in the writer.
  static constexpr std::array<FieldSpec<ProcessingRun>, 13> kFields = {{
      {"processing_run_id", true,
       [](JsonPullReader& r, ProcessingRun& v, int) -> ReadStatus {
         // Functions with this shape spell out ReadStatus because they return both std::unexpected
         // and {}, from which no common return type can be deduced.
         auto text = r.read_string();
         if (!text) return std::unexpected(text.error());
         v.processing_run_id = ProcessingRunId(std::move(*text));
         return {};
       }},
      {"schema_version", true,
       [](JsonPullReader& r, ProcessingRun& v, int d) -> ReadStatus {
         auto version = read_schema_version(r, d);
         if (!version) return std::unexpected(version.error());
         v.schema_version = *version;
         return {};
       }},
      {"kind", true,
       [](JsonPullReader& r, ProcessingRun& v, int d) -> ReadStatus {
         // Takes "scan_source" or {"scan_source":null}; the second form is an object, hence the
         // depth. The parse function searches the same table that to_string uses, so a written
         // kind reads back as itself.
         auto kind = read_enum<ProcessingRunKind>(r, d, parse_processing_run_kind);
         if (!kind) return std::unexpected(kind.error());
         v.kind = *kind;
         return {};
       }},
      {"status", true,
       [](JsonPullReader& r, ProcessingRun& v, int d) -> ReadStatus {
         auto status = read_enum<ProcessingRunStatus>(r, d, parse_processing_run_status);
         if (!status) return std::unexpected(status.error());
         v.status = *status;
         return {};
       }},
      {"progress", true,
       [](JsonPullReader& r, ProcessingRun& v, int d) -> ReadStatus {
         auto progress = read_progress(r, d);
         if (!progress) return std::unexpected(progress.error());
         // Moved because progress may own a phase string; the counts below are plain integers, so
         // copying them costs nothing extra.
         v.progress = std::move(*progress);
         return {};
       }},
      {"counts", true,
       [](JsonPullReader& r, ProcessingRun& v, int d) -> ReadStatus {
         auto counts = read_counts(r, d);
         if (!counts) return std::unexpected(counts.error());
         v.counts = *counts;
         return {};
       }},
      {"started_at", false,
       [](JsonPullReader& r, ProcessingRun& v, int) { return optional_u64_into(r, v.started_at); }},
      {"finished_at", false,
       [](JsonPullReader& r, ProcessingRun& v, int) {
         // Binds only because TimestampMillis is the same type as std::uint64_t. Giving timestamps
         // a distinct type would stop both time fields from compiling and call for a helper of
         // their own.
         return optional_u64_into(r, v.finished_at);
       }},
      {"component_versions", true,
       [](JsonPullReader& r, ProcessingRun& v, int d) {
         return read_list(r, d, v.component_versions, read_component);
       }},
      {"inputs", true,
       [](JsonPullReader& r, ProcessingRun& v, int d) {
         // Inputs and outputs share one element reader, so a change to read_reference affects both
         // lists.
         return read_list(r, d, v.inputs, read_reference);
       }},
      {"outputs", true,
       [](JsonPullReader& r, ProcessingRun& v, int d) {
         return read_list(r, d, v.outputs, read_reference);
       }},
      {"external_data_transfers", true,
       [](JsonPullReader& r, ProcessingRun& v, int d) {
         return read_list(r, d, v.external_data_transfers, read_transfer);
       }},
      {"errors", true,
       [](JsonPullReader& r, ProcessingRun& v, int d) {
         // Passes on the depth that read_list supplies for the element, so nesting inside an error
         // counts towards the limit for the whole run.
         return read_list(r, d, v.errors, [](JsonPullReader& rr, int dd) {
           return read_structured_error(rr, dd);
         });
       }},
  }};
  ProcessingRun value;
  if (auto status = read_record(reader, depth, kFields, value); !status) {
    return std::unexpected(status.error());
  }
  return value;
}

}  // namespace

}  // namespace detail

// The public readers take a complete text, whereas the functions in detail read one value from a
// reader already in progress and can therefore be nested. Use read_run and its siblings inside
// other records, and these entry points only where the text holds a single record and nothing but
// whitespace around it.
JsonReadResult<ProcessingRun> read_processing_run(std::string_view text) {
  return detail::read_whole_text<ProcessingRun>(text, detail::read_run);
}
JsonReadResult<ProcessingProgress> read_processing_progress(std::string_view text) {
  return detail::read_whole_text<ProcessingProgress>(text, detail::read_progress);
}
JsonReadResult<ProcessingCounts> read_processing_counts(std::string_view text) {
  return detail::read_whole_text<ProcessingCounts>(text, detail::read_counts);
}
JsonReadResult<ComponentVersion> read_component_version(std::string_view text) {
  return detail::read_whole_text<ComponentVersion>(text, detail::read_component);
}
JsonReadResult<ProcessingReference> read_processing_reference(std::string_view text) {
  return detail::read_whole_text<ProcessingReference>(text, detail::read_reference);
}
JsonReadResult<ExternalDataTransfer> read_external_data_transfer(std::string_view text) {
  return detail::read_whole_text<ExternalDataTransfer>(text, detail::read_transfer);
}

}  // namespace vellumry::domain::contracts
