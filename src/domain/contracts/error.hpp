// StructuredError: the one error value of the whole system, and Result<T>. Every fallible
// operation returns its value or a StructuredError; no exception crosses a module seam.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/contracts/evidence.hpp"
#include "domain/contracts/json_text.hpp"
#include "domain/contracts/json_value.hpp"

namespace vellumry::domain::contracts {

enum class ErrorCategory {
  InvalidInput,
  Permission,
  Unsupported,
  CorruptData,
  Io,
  Storage,
  Network,
  Cancelled,
  Internal,
};

enum class ErrorSeverity { Warning, Error, Fatal };

struct StructuredError {
  std::string code;
  std::string component;
  ErrorCategory category = ErrorCategory::Internal;
  ErrorSeverity severity = ErrorSeverity::Error;
  std::string message;
  bool retryable = false;
  JsonValue details = JsonValue::object();  // always a JSON object
  std::optional<EvidenceRef> evidence;

  StructuredError() = default;
  // Severity "error", empty details, no evidence.
  StructuredError(std::string_view code, std::string_view component, ErrorCategory category,
                  std::string_view message, bool retryable);

  // Adds or replaces one string entry of `details`.
  StructuredError& with_detail(std::string_view key, std::string_view value);

  // "code: message"
  std::string to_string() const;
  // "StructuredError { code: ..., category: InvalidInput, ... }"
  std::string debug_string() const;

  friend bool operator==(const StructuredError&, const StructuredError&) = default;
};

template <typename T>
using Result = std::expected<T, StructuredError>;

// A failure caused by a full disk keeps the code of the operation that met it; its message says
// the disk is full and its details carry "reason": "disk_full", which the interface reads to
// say so whatever the code.
inline constexpr std::string_view kReasonDetail = "reason";
inline constexpr std::string_view kDiskFullReason = "disk_full";
inline constexpr std::string_view kDiskFullMessage = "The disk holding the local data is full";
StructuredError disk_full(StructuredError error);
bool is_disk_full(const StructuredError& error);

std::string_view to_string(ErrorCategory category);  // "invalid_input", ...
std::string_view to_string(ErrorSeverity severity);  // "warning", "error", "fatal"
std::optional<ErrorCategory> parse_error_category(std::string_view text);
std::optional<ErrorSeverity> parse_error_severity(std::string_view text);

// Compact JSON object with the eight keys in declaration order; `details` sorted, `evidence` the
// reference or null. Lists and optionals of errors go through to_json_text / write_json too.
void write_json(JsonTextWriter& writer, ErrorCategory category);
void write_json(JsonTextWriter& writer, ErrorSeverity severity);
void write_json(JsonTextWriter& writer, const StructuredError& error);

// The generic value of the command bridge's error answer (its keys then come out sorted:
// category, code, component, details, evidence, message, retryable, severity).
JsonValue to_json_value(const StructuredError& error);

// Strict reader: an object (code, component, category, severity, message, retryable and details
// required; evidence absent or null means none; unknown keys skipped; repeated keys refused) or
// an array of the eight values in field order.
JsonReadResult<StructuredError> read_structured_error(std::string_view text);

}  // namespace vellumry::domain::contracts
