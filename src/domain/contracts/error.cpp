/*
 * Builds structured errors, marks and recognises the disk-full case, and renders errors as short
 * text, debug text or JSON. The name tables serve both directions, writing and parsing. JSON is
 * produced in two ways, as streamed text and as a generic value, and both must carry the same
 * fields. The disk-full mark lives in the error's details, where disk_full writes it and
 * is_disk_full reads it.
 */
#include "domain/contracts/error.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "domain/contracts/enum_names.hpp"

namespace vellumry::domain::contracts {

namespace {

// Looked up by the enumeration's value, as is the debug table below, so both must keep its order:
// value 4 reads "io" here and "Io" there.
constexpr std::array<std::string_view, 9> kCategoryNames = {
    "invalid_input", "permission", "unsupported", "corrupt_data", "io",
    "storage",       "network",    "cancelled",   "internal"};
constexpr std::array<std::string_view, 9> kCategoryDebugNames = {
    "InvalidInput", "Permission", "Unsupported", "CorruptData", "Io",
    "Storage",      "Network",    "Cancelled",   "Internal"};
constexpr std::array<std::string_view, 3> kSeverityNames = {"warning", "error", "fatal"};
constexpr std::array<std::string_view, 3> kSeverityDebugNames = {"Warning", "Error", "Fatal"};

// Debug form of a text: quoted and escaped like JSON, so that odd bytes stay visible.
std::string debug_quote(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

}  // namespace

// Severity starts as Error whatever the category; a warning or a fatal error has to be set
// afterwards.
StructuredError::StructuredError(std::string_view code_text, std::string_view component_text,
                                 ErrorCategory error_category, std::string_view message_text,
                                 bool is_retryable)
    : code(code_text),
      component(component_text),
      category(error_category),
      severity(ErrorSeverity::Error),
      message(message_text),
      retryable(is_retryable) {}

StructuredError& StructuredError::with_detail(std::string_view key, std::string_view value) {
  // A details value of another kind, such as null or an array, is replaced by an empty object and
  // lost, so that the key has somewhere to go.
  if (!details.is_object()) details = JsonValue::object();
  details.set(key, value);
  return *this;
}

// Works on its own copy and replaces the message; code, component, category and the retryable flag
// stay those of the error passed in.
StructuredError disk_full(StructuredError error) {
  error.message = std::string(kDiskFullMessage);
  error.with_detail(kReasonDetail, kDiskFullReason);
  return error;
}

bool is_disk_full(const StructuredError& error) {
  if (!error.details.is_object()) return false;
  const nlohmann::json& details = error.details.get();
  const auto reason = details.find(std::string(kReasonDetail));
  // The order of the tests matters: reading a number or null as a string would throw, so the type
  // is checked first. The message is not consulted, so rewording it does not hide the mark.
  return reason != details.end() && reason->is_string() && reason->get<std::string>() == kDiskFullReason;
}

std::string StructuredError::to_string() const { return code + ": " + message; }

std::string StructuredError::debug_string() const {
  std::string out = "StructuredError { code: " + debug_quote(code);
  out += ", component: " + debug_quote(component);
  out += ", category: ";
  out += detail::enum_name(kCategoryDebugNames, category);
  out += ", severity: ";
  out += detail::enum_name(kSeverityDebugNames, severity);
  out += ", message: " + debug_quote(message);
  out += ", retryable: ";
  out += retryable ? "true" : "false";
  // Details and evidence appear as JSON inside the debug form; absent evidence reads None.
  out += ", details: " + details.dump();
  out += ", evidence: ";
  out += evidence ? to_json_text(*evidence) : std::string("None");
  out += " }";
  return out;
}

// A value outside the table gives an empty name, not a failure.
std::string_view to_string(ErrorCategory category) {
  return detail::enum_name(kCategoryNames, category);
}
std::string_view to_string(ErrorSeverity severity) {
  return detail::enum_name(kSeverityNames, severity);
}
// The match is exact: "io" is found, "IO" gives nothing.
std::optional<ErrorCategory> parse_error_category(std::string_view text) {
  return detail::enum_from_name<ErrorCategory>(kCategoryNames, text);
}
std::optional<ErrorSeverity> parse_error_severity(std::string_view text) {
  return detail::enum_from_name<ErrorSeverity>(kSeverityNames, text);
}

void write_json(JsonTextWriter& writer, ErrorCategory category) {
  writer.string(to_string(category));
}
void write_json(JsonTextWriter& writer, ErrorSeverity severity) {
  writer.string(to_string(severity));
}

// Writes the keys in this fixed order, "code" first. A field added here belongs in to_json_value
// too, or the two forms drift apart.
void write_json(JsonTextWriter& writer, const StructuredError& error) {
  writer.begin_object();
  writer.key("code").string(error.code);
  writer.key("component").string(error.component);
  writer.key("category").string(to_string(error.category));
  writer.key("severity").string(to_string(error.severity));
  writer.key("message").string(error.message);
  writer.key("retryable").boolean(error.retryable);
  // A details value that somehow is not an object is still written as one: the form promises it.
  writer.key("details");
  if (error.details.is_object()) {
    writer.value(error.details);
  } else {
    writer.raw("{}");
  }
  // The key is written whether or not there is evidence.
  writer.key("evidence");
  write_json(writer, error.evidence);
  writer.end_object();
}

// nlohmann's default object sorts its keys, so "category" comes first here, unlike in the streamed
// text. Readers must go by key, not by position.
JsonValue to_json_value(const StructuredError& error) {
  nlohmann::json value = nlohmann::json::object();
  value["code"] = error.code;
  value["component"] = error.component;
  value["category"] = std::string(to_string(error.category));
  value["severity"] = std::string(to_string(error.severity));
  value["message"] = error.message;
  value["retryable"] = error.retryable;
  // The same substitution as in the streamed form: details that are not an object become an empty
  // one.
  value["details"] = error.details.is_object() ? error.details.get() : nlohmann::json::object();
  // A default-constructed json is null, so absent evidence keeps its key with a null value.
  value["evidence"] = error.evidence ? to_json_value(*error.evidence).get() : nlohmann::json();
  return JsonValue(std::move(value));
}

}  // namespace vellumry::domain::contracts
