// Adapter rule packages: the document format, its strict decoder, and the loader that validates a
// package in a fixed order and keeps, per (adapter id, format version), the highest rule version.
// Fingerprints are declared and validated here but never evaluated anywhere.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/contracts/adapter.hpp"
#include "domain/contracts/error.hpp"
#include "domain/contracts/json_text.hpp"
#include "domain/contracts/json_value.hpp"
#include "domain/contracts/schema.hpp"
#include "infrastructure/adapter_runtime/semver.hpp"

namespace vellumry::infrastructure::adapter_runtime {

enum class FingerprintExpectation { Present, Absent };
enum class JsonRootKind { Object, Array };

// The kinds of fingerprint matcher, selected in JSON by the matcher's "type".
namespace matcher {
struct FileExists {
  std::string relative_path;
  friend bool operator==(const FileExists&, const FileExists&) = default;
};
struct JsonShape {
  std::string relative_path;
  JsonRootKind root = JsonRootKind::Object;
  std::map<std::string, domain::contracts::JsonValue> required_values;  // JSON Pointer -> value
  friend bool operator==(const JsonShape&, const JsonShape&) = default;
};
struct JsonlRecord {
  std::string relative_path;
  std::map<std::string, domain::contracts::JsonValue> required_values;  // JSON Pointer -> value
  friend bool operator==(const JsonlRecord&, const JsonlRecord&) = default;
};
struct ZipEntries {
  std::string relative_path;
  std::vector<std::string> required_entries;
  friend bool operator==(const ZipEntries&, const ZipEntries&) = default;
};
struct SqliteSchema {
  std::string relative_path;
  std::map<std::string, std::vector<std::string>> required_tables;  // table -> columns
  friend bool operator==(const SqliteSchema&, const SqliteSchema&) = default;
};
}  // namespace matcher

struct FingerprintMatcher {
  std::variant<matcher::FileExists, matcher::JsonShape, matcher::JsonlRecord, matcher::ZipEntries,
               matcher::SqliteSchema>
      kind;
  // Every kind names a path inside the selected source.
  const std::string& relative_path() const;
  friend bool operator==(const FingerprintMatcher&, const FingerprintMatcher&) = default;
};

struct Fingerprint {
  std::string fingerprint_id;
  bool required = false;
  std::uint8_t weight = 0;
  FingerprintExpectation expectation = FingerprintExpectation::Present;
  FingerprintMatcher matcher;
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

struct AdapterRule {
  std::string adapter_id;
  std::string adapter_code_version;
  std::string rule_id;
  std::string rule_version;
  std::string format_version;
  std::uint8_t minimum_confidence = 0;
  domain::contracts::AdapterCapabilities capabilities;
  std::vector<Fingerprint> fingerprints;
  friend bool operator==(const AdapterRule&, const AdapterRule&) = default;
};

struct RulePackage {
  std::string package_id;
  std::string package_version;
  std::vector<AdapterRule> rules;
  friend bool operator==(const RulePackage&, const RulePackage&) = default;
};

struct RulePackageDocument {
  domain::contracts::SchemaVersion schema_version;
  std::string document_type;
  RulePackage payload;
  friend bool operator==(const RulePackageDocument&, const RulePackageDocument&) = default;
};

// A validated package: one rule per (adapter_id, format_version), in ascending order of that pair.
struct RuleSet {
  std::string package_id;  // as written, not trimmed
  std::vector<AdapterRule> rules;
  SemanticVersion package_version;
};

// Decodes a generic value into the document records. The four records refuse unknown keys;
// matcher objects, SchemaVersion and AdapterCapabilities skip them. The error text is for
// diagnosis only: callers report their own error.
domain::contracts::JsonReadResult<RulePackageDocument> decode_rule_package_document(
    const domain::contracts::JsonValue& value);

// Parses `text` as exactly one JSON value and loads it; text that is not JSON, or JSON followed
// by anything but white space, is "adapter_rule.invalid_document".
domain::contracts::Result<RuleSet> load_builtin_rule_package(std::string_view text);

// Decodes and validates a document value; the first failed check is the one error returned.
domain::contracts::Result<RuleSet> load_rule_package_value(domain::contracts::JsonValue value);

// A normalized path inside the selected source: "." alone, or plain names joined by "/" (empty
// and later "." segments are tolerated); no "..", no leading "./", no absolute or drive form, no
// backslash.
domain::contracts::Result<void> validate_relative_path(std::string_view path);

// The one error shape of the loader: component "adapter_runtime", not retryable, no details.
domain::contracts::StructuredError rule_error(std::string_view code,
                                              domain::contracts::ErrorCategory category,
                                              std::string_view message);

}  // namespace vellumry::infrastructure::adapter_runtime
