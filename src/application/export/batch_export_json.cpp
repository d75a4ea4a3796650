// JSON forms of the batch export records: writers for the task, filter and preview, strict
// readers for the request and the filter.
#include <array>

#include <nlohmann/json.hpp>

#include "application/export/batch_export.hpp"
#include "domain/contracts/enum_names.hpp"
#include "domain/contracts/json_value_reader.hpp"

namespace vellumry::application {

namespace {

using nlohmann::json;
using domain::contracts::detail::describe_json;
using domain::contracts::detail::json_variant_name;
using domain::contracts::detail::parse_json_refusing_duplicates;
using domain::contracts::detail::read_json_u64;
using ReadError = std::unexpected<std::string>;
// The error is the finished message text. Each reader hands a nested reader's error up unchanged,
// so the first failure ends the whole read and its text is what the caller gets.
template <typename T>
using Read = std::expected<T, std::string>;

// This table and kPolicyNames serve both directions: to_string writes from them and read_enum
// reads with them, so a changed word changes the accepted input as well as the output.
// kStatusNames is only written.
constexpr std::array<std::string_view, 2> kFormatNames{"markdown", "word"};
constexpr std::array<std::string_view, 3> kPolicyNames{"skip", "keep_both", "overwrite"};
constexpr std::array<std::string_view, 7> kStatusNames{
    "queued", "running", "cancelling", "succeeded", "partially_succeeded", "failed", "cancelled"};

// The position in this table is the index read_filter_field switches on, and also the position of
// the value in the array form. Reordering it means changing that switch and kFilterRequired with
// it.
constexpr std::array<std::string_view, 6> kFilterFields{
    "source_product_id", "updated_after", "updated_before", "scope", "format", "display_fields"};
// Parallel to kFilterFields and consulted only for the object form: scope and format must be
// present, the others may be absent.
constexpr std::array<bool, 6> kFilterRequired{false, false, false, true, true, false};
// As with the filter, the position is the index read_request_field switches on and the place in
// the array form. All three are required in both forms.
constexpr std::array<std::string_view, 3> kRequestFields{"filter", "output_directory",
                                                         "conflict_policy"};

// A unit variant: its name as a string, or an object whose only key is the name with null.
Read<std::string> read_variant_name(const json& value, std::string_view what) {
  if (auto name = json_variant_name(value)) return std::move(*name);
  return ReadError("invalid type: " + describe_json(value) + ", expected enum " + std::string(what));
}

// For enums whose names stand in a table above; read_named does the same for those that come with
// their own parse function. `what` only serves the error text.
template <typename Enum, std::size_t N>
Read<Enum> read_enum(const json& value, const std::array<std::string_view, N>& names,
                     std::string_view what) {
  auto name = read_variant_name(value, what);
  if (!name) return std::unexpected(name.error());
  if (auto parsed = domain::contracts::detail::enum_from_name<Enum>(names, *name)) return *parsed;
  return ReadError("unknown variant `" + *name + "` of enum " + std::string(what));
}

template <typename Enum>
Read<Enum> read_named(const json& value, std::optional<Enum> (*parse)(std::string_view),
                      std::string_view what) {
  auto name = read_variant_name(value, what);
  if (!name) return std::unexpected(name.error());
  if (auto parsed = parse(*name)) return *parsed;
  return ReadError("unknown variant `" + *name + "` of enum " + std::string(what));
}

// Null is a successful read of an empty optional, kept apart from a failed read, so a caller
// checks the outer result first and then copies the inner optional as it is.
Read<std::optional<contracts::TimestampMillis>> read_optional_time(const json& value) {
  if (value.is_null()) return std::optional<contracts::TimestampMillis>();
  auto time = read_json_u64(value);
  if (!time) return std::unexpected(time.error());
  return std::optional(*time);
}

// `index` is a position in kFilterFields. Only the field at that index is set in `out`; on an
// error the fields read earlier stay filled, which is harmless because read_filter then returns
// the error and drops `out`.
std::expected<void, std::string> read_filter_field(std::size_t index, const json& value,
                                                   BatchExportFilter& out) {
  switch (index) {
    case 0:
      if (value.is_null()) {
        out.source_product_id.reset();
        return {};
      }
      if (!value.is_string()) return ReadError("invalid type: " + describe_json(value) + ", expected a string");
      out.source_product_id = value.get<std::string>();
      return {};
    // Both time bounds are read alike; the index only picks the destination, 1 for updated_after
    // and 2 for updated_before.
    case 1:
    case 2: {
      auto time = read_optional_time(value);
      if (!time) return std::unexpected(time.error());
      (index == 1 ? out.updated_after : out.updated_before) = *time;
      return {};
    }
    case 3: {
      auto scope = read_named<ExportScope>(value, parse_export_scope, "ExportScope");
      if (!scope) return std::unexpected(scope.error());
      out.scope = *scope;
      return {};
    }
    case 4: {
      auto format = read_enum<BatchExportFormat>(value, kFormatNames, "BatchExportFormat");
      if (!format) return std::unexpected(format.error());
      out.format = *format;
      return {};
    }
    // Index 5, display_fields. The callers' loops stop at six fields, so nothing else arrives
    // here; a new field needs its own case or it would be read as this list.
    default: {
      if (value.is_null()) {
        out.display_fields.reset();
        return {};
      }
      if (!value.is_array()) return ReadError("invalid type: " + describe_json(value) + ", expected a sequence");
      // Collected apart and moved into `out` only when every item was read, so one unknown name
      // refuses the whole list. Order and repeats are kept. An empty array gives an empty list,
      // which is not the same as null: in the worker's size estimate null counts user and
      // assistant text, an empty list neither.
      std::vector<ExportField> fields;
      for (const auto& item : value) {
        auto field = read_named<ExportField>(item, parse_export_field, "ExportField");
        if (!field) return std::unexpected(field.error());
        fields.push_back(*field);
      }
      out.display_fields = std::move(fields);
      return {};
    }
  }
}

// Takes an object with named fields or an array with the values in table order. Object fields are
// checked in table order, not input order, so {"format": "pdf"} is refused for the missing `scope`
// before the format is looked at. Keys outside the table are not looked up and cause no error.
Read<BatchExportFilter> read_filter(const json& input) {
  BatchExportFilter out;
  if (input.is_object()) {
    for (std::size_t index = 0; index < kFilterFields.size(); ++index) {
      auto found = input.find(std::string(kFilterFields[index]));
      if (found == input.end()) {
        // An absent optional field is skipped and keeps the value a new BatchExportFilter has.
        if (kFilterRequired[index]) return ReadError("missing field `" + std::string(kFilterFields[index]) + "`");
        continue;
      }
      if (auto read = read_filter_field(index, *found, out); !read) return std::unexpected(read.error());
    }
    return out;
  }
  // Here an optional field other than the last can't be left out, since the position tells the
  // fields apart: it has to be given as null. Lengths 5 and 6 pass; 4 or 7 is refused.
  if (input.is_array()) {
    // display_fields, the last field, may be left off.
    if (input.size() < kFilterFields.size() - 1 || input.size() > kFilterFields.size()) {
      return ReadError("invalid length " + std::to_string(input.size()) +
                       ", expected struct BatchExportFilter with 6 elements");
    }
    // Runs over the values given, not the table: with five values index 5 is never read and
    // display_fields keeps its initial value.
    for (std::size_t index = 0; index < input.size(); ++index) {
      if (auto read = read_filter_field(index, input[index], out); !read) return std::unexpected(read.error());
    }
    return out;
  }
  return ReadError("invalid type: " + describe_json(input) + ", expected struct BatchExportFilter");
}

std::expected<void, std::string> read_request_field(std::size_t index, const json& value,
                                                    BatchExportRequest& out) {
  switch (index) {
    case 0: {
      // The nested filter may be an object or an array whichever form the request itself has. Its
      // error is passed on without naming the field it came from.
      auto filter = read_filter(value);
      if (!filter) return std::unexpected(filter.error());
      out.filter = std::move(*filter);
      return {};
    }
    case 1:
      // Only the JSON type is checked here; the text is stored as given, without looking at the
      // folder.
      if (!value.is_string()) return ReadError("invalid type: " + describe_json(value) + ", expected a string");
      out.output_directory = value.get<std::string>();
      return {};
    default: {
      auto policy = read_enum<ExportConflictPolicy>(value, kPolicyNames, "ExportConflictPolicy");
      if (!policy) return std::unexpected(policy.error());
      out.conflict_policy = *policy;
      return {};
    }
  }
}

Read<BatchExportRequest> read_request(const json& input) {
  BatchExportRequest out;
  if (input.is_object()) {
    for (std::size_t index = 0; index < kRequestFields.size(); ++index) {
      auto found = input.find(std::string(kRequestFields[index]));
      if (found == input.end()) return ReadError("missing field `" + std::string(kRequestFields[index]) + "`");
      if (auto read = read_request_field(index, *found, out); !read) return std::unexpected(read.error());
    }
    return out;
  }
  if (input.is_array()) {
    // No field may be left off here, unlike the filter's last one, so the length must be exactly
    // 3.
    if (input.size() != kRequestFields.size()) {
      return ReadError("invalid length " + std::to_string(input.size()) +
                       ", expected struct BatchExportRequest with 3 elements");
    }
    for (std::size_t index = 0; index < input.size(); ++index) {
      if (auto read = read_request_field(index, input[index], out); !read) return std::unexpected(read.error());
    }
    return out;
  }
  return ReadError("invalid type: " + describe_json(input) + ", expected struct BatchExportRequest");
}

// Turns anything derived from std::exception, such as a JSON library error thrown while reading,
// into the same kind of message as an ordinary refusal. T has to be named at the call, because it
// can't be deduced from a lambda through std::function.
template <typename T>
Read<T> guarded(const std::function<Read<T>()>& read) {
  try {
    return read();
  } catch (const std::exception& error) {
    return ReadError(error.what());
  }
}

}  // namespace

std::string_view to_string(BatchExportFormat format) {
  return domain::contracts::detail::enum_name(kFormatNames, format);
}
std::string_view to_string(ExportConflictPolicy policy) {
  return domain::contracts::detail::enum_name(kPolicyNames, policy);
}
std::string_view to_string(BatchExportStatus status) {
  return domain::contracts::detail::enum_name(kStatusNames, status);
}

// Writes the bare string value, so inside an object the caller writes the key first.
void write_json(contracts::JsonTextWriter& writer, BatchExportFormat format) {
  writer.string(to_string(format));
}
void write_json(contracts::JsonTextWriter& writer, BatchExportStatus status) {
  writer.string(to_string(status));
}

// Writes all six keys, in the order of kFilterFields but as separate literals: a renamed key must
// be changed in both places for read_filter to accept what is written here.
void write_json(contracts::JsonTextWriter& writer, const BatchExportFilter& filter) {
  using domain::contracts::write_json;
  writer.begin_object();
  writer.key("source_product_id");
  write_json(writer, filter.source_product_id);
  writer.key("updated_after");
  write_json(writer, filter.updated_after);
  writer.key("updated_before");
  write_json(writer, filter.updated_before);
  writer.key("scope").string(to_string(filter.scope));
  writer.key("format").string(to_string(filter.format));
  writer.key("display_fields");
  // Keeps no list (null) apart from an empty one ([]); read_filter_field restores the same
  // difference.
  if (filter.display_fields) {
    writer.begin_array();
    for (ExportField field : *filter.display_fields) writer.string(to_string(field));
    writer.end_array();
  } else {
    writer.null();
  }
  writer.end_object();
}

void write_json(contracts::JsonTextWriter& writer, const BatchExportTask& task) {
  using domain::contracts::write_json;
  writer.begin_object();
  writer.key("task_id").string(task.task_id);
  writer.key("status").string(to_string(task.status));
  writer.key("filter");
  // The using declaration in this function hides this namespace's own overloads from ordinary
  // lookup; the one for the filter is still found through the type of its argument.
  write_json(writer, task.filter);
  writer.key("output_directory").string(task.output_directory);
  // For each session it records, the worker adds one here and one to succeeded, failed or skipped.
  // A session stopped by a cancel is not recorded and so appears in none of them.
  writer.key("completed_files").number(task.completed_files);
  writer.key("total_files").number(task.total_files);
  writer.key("succeeded").number(task.succeeded);
  writer.key("failed").number(task.failed);
  writer.key("skipped").number(task.skipped);
  // The worker counts the data source of written and skipped sessions only: with 10 completed and
  // 2 failed, these two numbers add up to 8.
  writer.key("indexed_sessions").number(task.indexed_sessions);
  writer.key("on_demand_sessions").number(task.on_demand_sessions);
  writer.key("written_bytes").number(task.written_bytes);
  writer.key("started_at");
  write_json(writer, task.started_at);
  writer.key("finished_at");
  write_json(writer, task.finished_at);
  writer.key("errors");
  write_json(writer, task.errors);
  writer.end_object();
}

void write_json(contracts::JsonTextWriter& writer, const BatchExportPreview& preview) {
  writer.begin_object();
  writer.key("session_count").number(preview.session_count);
  writer.key("file_count").number(preview.file_count);
  // An estimate, not a measured size. In preview() an indexed Markdown session with 1000 bytes of
  // counted text adds 1000 + 512 = 1512, while an on-demand one adds only the fixed 512, or 4608
  // for Word.
  writer.key("estimated_bytes").number(preview.estimated_bytes);
  writer.key("indexed_sessions").number(preview.indexed_sessions);
  writer.key("on_demand_sessions").number(preview.on_demand_sessions);
  writer.end_object();
}

// The text is parsed first, with repeated keys refused, and only then read. The lambda states its
// return type because its two returns, an unexpected and a Read, differ in type.
std::expected<BatchExportRequest, std::string> batch_export_request_from_json_text(std::string_view text) {
  return guarded<BatchExportRequest>([&]() -> Read<BatchExportRequest> {
    auto input = parse_json_refusing_duplicates(text);
    if (!input) return std::unexpected(input.error());
    return read_request(*input);
  });
}

// For a value that is already parsed: the reading rules are the same, but the refusal of repeated
// keys belongs to the text form and is not applied here.
std::expected<BatchExportRequest, std::string> batch_export_request_from_json(
    const contracts::JsonValue& value) {
  return guarded<BatchExportRequest>([&] { return read_request(value.get()); });
}

// Reads a filter on its own, by the same read_filter that handles the one inside a request, so
// both accept the same forms and give the same messages.
std::expected<BatchExportFilter, std::string> batch_export_filter_from_json_text(std::string_view text) {
  return guarded<BatchExportFilter>([&]() -> Read<BatchExportFilter> {
    auto input = parse_json_refusing_duplicates(text);
    if (!input) return std::unexpected(input.error());
    return read_filter(*input);
  });
}

std::expected<BatchExportFilter, std::string> batch_export_filter_from_json(
    const contracts::JsonValue& value) {
  return guarded<BatchExportFilter>([&] { return read_filter(value.get()); });
}

}  // namespace vellumry::application
