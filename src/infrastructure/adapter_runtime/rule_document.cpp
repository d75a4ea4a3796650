// Decoding a generic JSON value into the rule package records. Strict where the format says so:
// the four package records refuse unknown keys, so a misspelt key can never be silently ignored
// in a rule that decides which adapter runs.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "infrastructure/adapter_runtime/rules.hpp"

namespace vellumry::infrastructure::adapter_runtime {

namespace contracts = domain::contracts;
using nlohmann::json;

namespace {

// The value on success, otherwise one error text. Each decoder below stops at its first error and
// hands that text up with `std::unexpected`, so a document either decodes whole or yields one
// message.
template <typename T>
using Decoded = contracts::JsonReadResult<T>;

// Joins the place and the complaint, so `failure("rule", "fingerprints must be an array")` reads
// "rule: fingerprints must be an array". The place is a record or key name without an array index,
// so the text does not tell which rule or fingerprint was at fault.
std::unexpected<std::string> failure(std::string_view where, std::string_view what) {
  return std::unexpected(std::string(where) + ": " + std::string(what));
}

// An object of one record, read key by key; the record decides whether unknown keys are refused.
class ObjectReader {
 public:
  // The reader keeps a pointer into `value` and a view of `record`, so both must outlive it; the
  // callers pass string literals as the record name. `known_keys` is consulted only when
  // `refuse_unknown` is set, which is why the matcher can pass an empty list.
  static Decoded<ObjectReader> open(const json& value, std::string_view record,
                                    std::initializer_list<std::string_view> known_keys,
                                    bool refuse_unknown) {
    if (!value.is_object()) return failure(record, "expected an object");
    if (refuse_unknown) {
      // Checked before any field is read, so an unknown key is reported ahead of a missing or
      // mistyped one. A new field must be added to the caller's key list as well as read there, or
      // documents that carry it are refused.
      for (const auto& [key, unused] : value.items()) {
        bool known = false;
        for (std::string_view candidate : known_keys) known = known || key == candidate;
        if (!known) return failure(record, "unknown key \"" + key + "\"");
      }
    }
    return ObjectReader(value, record);
  }

  // Null means the key is absent. A key holding JSON null gives a non-null pointer to a null
  // value, so callers can tell the two apart. The pointer refers into the document and is not
  // owned.
  const json* find(std::string_view key) const {
    const auto found = object_->find(std::string(key));
    return found == object_->end() ? nullptr : &*found;
  }

  // Only presence is checked here. An explicit null passes and is refused later by the caller's
  // own type check.
  Decoded<const json*> require(std::string_view key) const {
    const json* value = find(key);
    if (value == nullptr) return failure(record_, "missing key \"" + std::string(key) + "\"");
    return value;
  }

  // An empty string is accepted: the type is checked, the content is not.
  Decoded<std::string> string(std::string_view key) const {
    auto value = require(key);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_string()) return failure(record_, std::string(key) + " must be a string");
    return (*value)->get<std::string>();
  }

  Decoded<bool> boolean(std::string_view key) const {
    auto value = require(key);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_boolean()) return failure(record_, std::string(key) + " must be a boolean");
    return (*value)->get<bool>();
  }

  // A JSON integer from 0 to 255; fractions, negatives and larger values are refused.
  Decoded<std::uint8_t> u8(std::string_view key) const {
    auto value = require(key);
    if (!value) return std::unexpected(value.error());
    const json& number = **value;
    // nlohmann's parser stores non-negative integers as unsigned, and 5.0 as a float, which
    // neither branch takes. The range is checked before the cast because 256 would otherwise wrap
    // to 0.
    if (number.is_number_unsigned() && number.get<std::uint64_t>() <= 255) {
      return static_cast<std::uint8_t>(number.get<std::uint64_t>());
    }
    // Reached by values held as signed integers, such as a `json` built in code from an `int`.
    // `is_number_integer` is also true for unsigned values, hence the explicit exclusion. With -1
    // the lower bound fails and the error below is returned.
    if (number.is_number_integer() && !number.is_number_unsigned() && number.get<std::int64_t>() >= 0 &&
        number.get<std::int64_t>() <= 255) {
      return static_cast<std::uint8_t>(number.get<std::int64_t>());
    }
    return failure(record_, std::string(key) + " must be an integer from 0 to 255");
  }

  std::string_view record() const { return record_; }

 private:
  // Private, so a reader can only come from `open` and `object_` always points at a JSON object;
  // `find` relies on that.
  ObjectReader(const json& object, std::string_view record) : object_(&object), record_(record) {}
  const json* object_;
  std::string_view record_;
};

// Order and repeats are kept and an empty array is valid. One item that is not a string fails the
// whole array.
Decoded<std::vector<std::string>> string_array(const json& value, std::string_view where) {
  if (!value.is_array()) return failure(where, "expected an array of strings");
  std::vector<std::string> items;
  items.reserve(value.size());
  for (const json& item : value) {
    if (!item.is_string()) return failure(where, "expected an array of strings");
    items.push_back(item.get<std::string>());
  }
  return items;
}

// Values may be of any JSON type, null and nested objects included; only the outer value must be
// an object. An empty object gives an empty map.
Decoded<std::map<std::string, contracts::JsonValue>> value_map(const json& value,
                                                               std::string_view where) {
  if (!value.is_object()) return failure(where, "expected an object");
  std::map<std::string, contracts::JsonValue> values;
  for (const auto& [key, item] : value.items()) values.emplace(key, contracts::JsonValue(item));
  return values;
}

// `required` governs only a missing key: it is either an error or an empty map. When the key is
// present it must hold an object in both cases, so an explicit null is refused even where the key
// is optional.
Decoded<std::map<std::string, contracts::JsonValue>> required_values(const ObjectReader& reader,
                                                                     bool required) {
  const json* value = reader.find("required_values");
  if (value == nullptr) {
    if (required) return failure(reader.record(), "missing key \"required_values\"");
    return std::map<std::string, contracts::JsonValue>{};
  }
  return value_map(*value, "required_values");
}

// `type` is read first and selects which other keys are needed. Unlike unknown keys, an unknown
// type is an error, and it fails the whole document.
Decoded<FingerprintMatcher> decode_matcher(const json& value) {
  // Keys a kind does not know are dropped, so later kinds can add fields without breaking.
  auto reader = ObjectReader::open(value, "matcher", {}, false);
  if (!reader) return std::unexpected(reader.error());
  auto type = reader->string("type");
  if (!type) return std::unexpected(type.error());
  // The result is not checked yet: each known type checks it in its own branch, so a matcher with
  // both an unknown type and no path is reported for its type.
  auto path = reader->string("relative_path");

  if (*type == "file_exists") {
    if (!path) return std::unexpected(path.error());
    return FingerprintMatcher{matcher::FileExists{std::move(*path)}};
  }
  if (*type == "json_shape") {
    if (!path) return std::unexpected(path.error());
    auto root = reader->string("root");
    if (!root) return std::unexpected(root.error());
    // Left unset here; the two accepted names assign it and every other text returns, so it has a
    // value by the time it is used.
    JsonRootKind kind;
    if (*root == "object") {
      kind = JsonRootKind::Object;
    } else if (*root == "array") {
      kind = JsonRootKind::Array;
    } else {
      return failure("matcher", "root must be \"object\" or \"array\"");
    }
    auto values = required_values(*reader, false);
    if (!values) return std::unexpected(values.error());
    return FingerprintMatcher{matcher::JsonShape{std::move(*path), kind, std::move(*values)}};
  }
  if (*type == "jsonl_record") {
    if (!path) return std::unexpected(path.error());
    // Here the key is mandatory, while `json_shape` may leave it out. An empty object still
    // satisfies it.
    auto values = required_values(*reader, true);
    if (!values) return std::unexpected(values.error());
    return FingerprintMatcher{matcher::JsonlRecord{std::move(*path), std::move(*values)}};
  }
  if (*type == "zip_entries") {
    if (!path) return std::unexpected(path.error());
    auto entries_value = reader->require("required_entries");
    if (!entries_value) return std::unexpected(entries_value.error());
    auto entries = string_array(**entries_value, "required_entries");
    if (!entries) return std::unexpected(entries.error());
    return FingerprintMatcher{matcher::ZipEntries{std::move(*path), std::move(*entries)}};
  }
  if (*type == "sqlite_schema") {
    if (!path) return std::unexpected(path.error());
    auto tables_value = reader->require("required_tables");
    if (!tables_value) return std::unexpected(tables_value.error());
    if (!(*tables_value)->is_object()) return failure("required_tables", "expected an object");
    std::map<std::string, std::vector<std::string>> tables;
    // Each key is a table name and its value the list of column names: {"notes": ["id", "body"]}
    // becomes one entry with two columns. An empty list is accepted and keeps the table with no
    // columns.
    for (const auto& [table, columns_value] : (*tables_value)->items()) {
      auto columns = string_array(columns_value, "required_tables");
      if (!columns) return std::unexpected(columns.error());
      tables.emplace(table, std::move(*columns));
    }
    return FingerprintMatcher{matcher::SqliteSchema{std::move(*path), std::move(tables)}};
  }
  return failure("matcher", "unknown type \"" + *type + "\"");
}

// Fields are read in a fixed order, so with several mistakes the earliest read is the one
// reported. `expectation` is the only key that may be missing.
Decoded<Fingerprint> decode_fingerprint(const json& value) {
  auto reader = ObjectReader::open(value, "fingerprint",
                                   {"fingerprint_id", "required", "weight", "expectation", "matcher"},
                                   true);
  if (!reader) return std::unexpected(reader.error());
  Fingerprint fingerprint;
  auto id = reader->string("fingerprint_id");
  if (!id) return std::unexpected(id.error());
  fingerprint.fingerprint_id = std::move(*id);
  auto required = reader->boolean("required");
  if (!required) return std::unexpected(required.error());
  fingerprint.required = *required;
  auto weight = reader->u8("weight");
  if (!weight) return std::unexpected(weight.error());
  fingerprint.weight = *weight;
  // A missing expectation means "present"; an explicit null is a mistake, not a default.
  if (reader->find("expectation") != nullptr) {
    auto expectation = reader->string("expectation");
    if (!expectation) return std::unexpected(expectation.error());
    if (*expectation == "present") {
      fingerprint.expectation = FingerprintExpectation::Present;
    } else if (*expectation == "absent") {
      fingerprint.expectation = FingerprintExpectation::Absent;
    } else {
      return failure("fingerprint", "expectation must be \"present\" or \"absent\"");
    }
  }
  auto matcher_value = reader->require("matcher");
  if (!matcher_value) return std::unexpected(matcher_value.error());
  // An error from the matcher goes up unchanged, so it begins with "matcher" or the name of one of
  // its keys, not with "fingerprint".
  auto decoded_matcher = decode_matcher(**matcher_value);
  if (!decoded_matcher) return std::unexpected(decoded_matcher.error());
  fingerprint.matcher = std::move(*decoded_matcher);
  return fingerprint;
}

Decoded<AdapterRule> decode_rule(const json& value) {
  auto reader = ObjectReader::open(value, "rule",
                                   {"adapter_id", "adapter_code_version", "rule_id", "rule_version",
                                    "format_version", "minimum_confidence", "capabilities",
                                    "fingerprints"},
                                   true);
  if (!reader) return std::unexpected(reader.error());
  AdapterRule rule;
  // Pairs each mandatory text key with the field it fills. The pointers refer into the local
  // `rule`, which therefore has to stay in place until the loop ends.
  std::pair<std::string_view, std::string*> texts[] = {
      {"adapter_id", &rule.adapter_id},         {"adapter_code_version", &rule.adapter_code_version},
      {"rule_id", &rule.rule_id},               {"rule_version", &rule.rule_version},
      {"format_version", &rule.format_version},
  };
  for (auto& [key, target] : texts) {
    auto text = reader->string(key);
    if (!text) return std::unexpected(text.error());
    *target = std::move(*text);
  }
  auto confidence = reader->u8("minimum_confidence");
  if (!confidence) return std::unexpected(confidence.error());
  rule.minimum_confidence = *confidence;

  auto capabilities_value = reader->require("capabilities");
  if (!capabilities_value) return std::unexpected(capabilities_value.error());
  // The contract's own reader decodes this object. Its error text gets the "capabilities" prefix
  // here, whereas errors from this file's decoders already carry one.
  auto capabilities = contracts::read_adapter_capabilities(contracts::JsonValue(**capabilities_value));
  if (!capabilities) return failure("capabilities", capabilities.error());
  rule.capabilities = *capabilities;

  auto fingerprints_value = reader->require("fingerprints");
  if (!fingerprints_value) return std::unexpected(fingerprints_value.error());
  if (!(*fingerprints_value)->is_array()) return failure("rule", "fingerprints must be an array");
  // Fingerprints keep their document order. An empty array is accepted, and repeated ids are not
  // compared.
  for (const json& item : **fingerprints_value) {
    auto fingerprint = decode_fingerprint(item);
    if (!fingerprint) return std::unexpected(fingerprint.error());
    rule.fingerprints.push_back(std::move(*fingerprint));
  }
  return rule;
}

// The record is called "payload" in errors, after the document key that holds it.
Decoded<RulePackage> decode_package(const json& value) {
  auto reader = ObjectReader::open(value, "payload", {"package_id", "package_version", "rules"}, true);
  if (!reader) return std::unexpected(reader.error());
  RulePackage package;
  auto id = reader->string("package_id");
  if (!id) return std::unexpected(id.error());
  package.package_id = std::move(*id);
  auto version = reader->string("package_version");
  if (!version) return std::unexpected(version.error());
  package.package_version = std::move(*version);
  auto rules_value = reader->require("rules");
  if (!rules_value) return std::unexpected(rules_value.error());
  if (!(*rules_value)->is_array()) return failure("payload", "rules must be an array");
  for (const json& item : **rules_value) {
    // One bad rule rejects the package; the rules decoded before it are discarded with the local
    // `package`.
    auto rule = decode_rule(item);
    if (!rule) return std::unexpected(rule.error());
    package.rules.push_back(std::move(*rule));
  }
  return package;
}

}  // namespace

const std::string& FingerprintMatcher::relative_path() const {
  // The explicit return type matters: without it the lambda would return a copy, and the function
  // would hand out a reference to a temporary. Every alternative of `kind` must have a
  // `relative_path` string, or this does not compile.
  return std::visit([](const auto& alternative) -> const std::string& { return alternative.relative_path; },
                    kind);
}

// The entry point: document, then payload, rules, fingerprints and matchers, each decoded by the
// function above it. The readers point into `value`, which must stay alive during the call.
contracts::JsonReadResult<RulePackageDocument> decode_rule_package_document(
    const contracts::JsonValue& value) {
  auto reader = ObjectReader::open(value.get(), "document",
                                   {"schema_version", "document_type", "payload"}, true);
  if (!reader) return std::unexpected(reader.error());
  RulePackageDocument document;
  auto version_value = reader->require("schema_version");
  if (!version_value) return std::unexpected(version_value.error());
  auto version = contracts::read_schema_version(contracts::JsonValue(**version_value));
  if (!version) return failure("schema_version", version.error());
  document.schema_version = *version;
  // Any string is accepted here; the text is stored without being compared to an expected type.
  auto type = reader->string("document_type");
  if (!type) return std::unexpected(type.error());
  document.document_type = std::move(*type);
  auto payload_value = reader->require("payload");
  if (!payload_value) return std::unexpected(payload_value.error());
  auto payload = decode_package(**payload_value);
  if (!payload) return std::unexpected(payload.error());
  document.payload = std::move(*payload);
  return document;
}

}  // namespace vellumry::infrastructure::adapter_runtime
