/*
 * Turns the JSON text or value of a rule package into a RuleSet, or into the error of the first
 * check that fails. Text goes through a non-throwing parse and then joins the value path:
 * decoding, document checks, package checks, and one loop that validates a rule, refuses a
 * repeated revision and keeps the highest version for its adapter id and format version. The
 * selection stays in a local map until the whole package has passed, so a failure yields no
 * partial set. The order of the checks decides which error a caller sees.
 */
#include "infrastructure/adapter_runtime/rules.hpp"

#include <map>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "infrastructure/adapter_runtime/text.hpp"

namespace vellumry::infrastructure::adapter_runtime {

namespace contracts = domain::contracts;
using contracts::ErrorCategory;

namespace {

// Shared by the JSON syntax failure and the schema failure; only the message tells the two apart.
constexpr std::string_view kInvalidDocument = "adapter_rule.invalid_document";
constexpr std::string_view kInvalidRule = "adapter_rule.invalid";
constexpr std::string_view kMessageSemver = "Rule versions must use semantic versioning";
constexpr std::string_view kMessagePath =
    "Rule paths must be normalized relative paths within the selected source";

// Fixes the code and category for failed content checks, of the package as well as of a rule, so
// callers choose only the message.
contracts::StructuredError invalid(std::string_view message) {
  return rule_error(kInvalidRule, ErrorCategory::InvalidInput, message);
}

// The fingerprint checks of one rule, in document order; each fingerprint is checked completely
// before the next one, so the first offending fingerprint decides the error.
contracts::Result<void> validate_fingerprints(const AdapterRule& rule) {
  // Views into the rule's own strings, which outlive this call, so no id is copied.
  std::vector<std::string_view> seen_ids;
  bool has_positive = false;
  for (const Fingerprint& fingerprint : rule.fingerprints) {
    bool duplicate = false;
    // Ids are compared byte for byte, without trimming: "a" and "a " count as two different ids.
    for (std::string_view id : seen_ids) duplicate = duplicate || id == fingerprint.fingerprint_id;
    if (is_blank(fingerprint.fingerprint_id) || fingerprint.weight == 0 || duplicate) {
      return std::unexpected(invalid("Fingerprint ids must be unique and weights must be positive"));
    }
    seen_ids.push_back(fingerprint.fingerprint_id);

    if (!validate_relative_path(fingerprint.matcher.relative_path())) {
      return std::unexpected(invalid(kMessagePath));
    }
    if (const auto* zip = std::get_if<matcher::ZipEntries>(&fingerprint.matcher.kind)) {
      if (zip->required_entries.empty()) {
        return std::unexpected(invalid("A ZIP fingerprint must declare an entry"));
      }
      for (const std::string& entry : zip->required_entries) {
        if (!validate_relative_path(entry)) return std::unexpected(invalid(kMessagePath));
        // validate_relative_path accepts "." and so cannot refuse it here; without this test an
        // entry list holding just "." would pass without naming an entry.
        if (entry == ".") return std::unexpected(invalid("A ZIP entry fingerprint must name an entry"));
      }
    }
    // Only the expectation counts, whatever `required` says: a rule made of Absent fingerprints
    // alone is refused after the loop.
    has_positive = has_positive || fingerprint.expectation == FingerprintExpectation::Present;
  }
  if (!has_positive) return std::unexpected(invalid("A rule needs at least one positive fingerprint"));
  return {};
}

// Every check of one rule short of the revision checks; returns its parsed rule version.
contracts::Result<SemanticVersion> validate_rule(const AdapterRule& rule) {
  // This is the only check format_version gets, so it need not be a semantic version, unlike
  // adapter_code_version and rule_version.
  for (const std::string* text : {&rule.adapter_id, &rule.adapter_code_version, &rule.rule_id,
                                  &rule.rule_version, &rule.format_version}) {
    if (is_blank(*text)) return std::unexpected(invalid("Rule identifiers and versions must not be empty"));
  }
  if (!parse_semantic_version(rule.adapter_code_version)) return std::unexpected(invalid(kMessageSemver));
  // Both ends are allowed: 1 and 100 pass, 0 and 101 fail. An empty fingerprint list is caught
  // here, before validate_fingerprints could report it as a missing positive fingerprint.
  if (rule.minimum_confidence < 1 || rule.minimum_confidence > 100 || rule.fingerprints.empty()) {
    return std::unexpected(
        invalid("A rule must have fingerprints and a confidence threshold from 1 to 100"));
  }
  if (auto fingerprints = validate_fingerprints(rule); !fingerprints) {
    return std::unexpected(std::move(fingerprints.error()));
  }
  // Parsed last, so a rule with both a bad fingerprint and a bad rule version reports the
  // fingerprint.
  auto rule_version = parse_semantic_version(rule.rule_version);
  if (!rule_version) return std::unexpected(invalid(kMessageSemver));
  return std::move(*rule_version);
}

// Identity of one declared revision. The pointers lead into the decoded document, so a key must
// not outlive it. rule_id is left out: two rules that differ only in their rule_id still clash.
struct RevisionKey {
  const std::string* adapter_id;
  const std::string* format_version;
  SemanticVersion rule_version;
  // Compares the strings, not the addresses. Version equality includes build metadata, so 1.0.0+a
  // and 1.0.0+b are distinct revisions.
  bool operator==(const RevisionKey& other) const {
    return *adapter_id == *other.adapter_id && *format_version == *other.format_version &&
           rule_version == other.rule_version;
  }
};

// Holds the parsed version beside the copied rule, so a later candidate is compared without
// parsing the kept text again.
struct KeptRule {
  AdapterRule rule;
  SemanticVersion rule_version;
};

}  // namespace

contracts::StructuredError rule_error(std::string_view code, ErrorCategory category,
                                      std::string_view message) {
  return contracts::StructuredError(code, "adapter_runtime", category, message, false);
}

contracts::Result<void> validate_relative_path(std::string_view path) {
  if (path == ".") return {};
  const auto invalid_path = [] { return std::unexpected(invalid(kMessagePath)); };
  if (path.empty()) return invalid_path();
  if (path.find('\\') != std::string_view::npos) return invalid_path();
  // Refuses a colon as second character whatever follows it, so "c:x" fails as well as "c:/x".
  if (path.size() >= 2 && path[1] == ':') return invalid_path();
  if (path.front() == '/') return invalid_path();

  std::size_t start = 0;
  bool first = true;
  // The bound includes path.size(), so a trailing slash gives one last empty segment: "a/b/"
  // yields "a", "b" and "", then start becomes 5 and the loop ends.
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, slash - start);
    // ".." fails in any position, "." only as the first segment: "a/./b" passes, "./a" does not.
    if (part == ".." || (first && part == ".")) return invalid_path();
    first = false;
    start = slash + 1;
  }
  return {};
}

contracts::Result<RuleSet> load_builtin_rule_package(std::string_view text) {
  // No exceptions: a syntax error or trailing text yields a discarded value.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) {
    return std::unexpected(rule_error(kInvalidDocument, ErrorCategory::InvalidInput,
                                      "The built-in adapter rule package is invalid JSON"));
  }
  return load_rule_package_value(contracts::JsonValue(std::move(value)));
}

contracts::Result<RuleSet> load_rule_package_value(contracts::JsonValue value) {
  auto decoded = decode_rule_package_document(value);
  if (!decoded) {
    // The decoder's own description is diagnosis only; the package has one error for all.
    return std::unexpected(rule_error(kInvalidDocument, ErrorCategory::InvalidInput,
                                      "The adapter rule package does not satisfy the rule schema"));
  }
  const RulePackageDocument& document = *decoded;
  // Tested before the document type, so a document wrong in both reports its version.
  if (document.schema_version != contracts::SchemaVersion{1, 0}) {
    return std::unexpected(rule_error("adapter_rule.unsupported_schema_version",
                                      ErrorCategory::Unsupported,
                                      "The adapter rule package uses an unsupported schema version"));
  }
  if (document.document_type != "adapter_rule_package") {
    return std::unexpected(rule_error("adapter_rule.invalid_document_type", ErrorCategory::InvalidInput,
                                      "The document is not an adapter rule package"));
  }
  const RulePackage& package = document.payload;
  if (is_blank(package.package_id) || package.rules.empty()) {
    return std::unexpected(invalid("A rule package must have an id and at least one rule"));
  }
  auto package_version = parse_semantic_version(package.package_version);
  if (!package_version) return std::unexpected(invalid(kMessageSemver));

  std::vector<RevisionKey> revisions;
  std::map<std::pair<std::string, std::string>, KeptRule> kept;
  for (const AdapterRule& rule : package.rules) {
    auto rule_version = validate_rule(rule);
    if (!rule_version) return std::unexpected(std::move(rule_version.error()));
    // The version is copied into the key because the original may be moved into `kept` below.
    RevisionKey revision{&rule.adapter_id, &rule.format_version, *rule_version};
    for (const RevisionKey& earlier : revisions) {
      if (earlier == revision) return std::unexpected(invalid("A rule revision is declared more than once"));
    }
    // Revisions that lose the selection are remembered too. With 1.0.0, 2.0.0, 1.0.0 for one pair,
    // the third is refused although `kept` holds only 2.0.0 by then.
    revisions.push_back(std::move(revision));

    // Per (adapter id, format version) the highest rule version wins; versions of equal
    // precedence differ only in build metadata here, and the total order settles them.
    auto selection_key = std::make_pair(rule.adapter_id, rule.format_version);
    auto found = kept.find(selection_key);
    if (found == kept.end()) {
      kept.emplace(std::move(selection_key), KeptRule{rule, std::move(*rule_version)});
    } else if (compare_versions(found->second.rule_version, *rule_version) < 0) {
      // Document order does not matter: 1.10.0 replaces 1.2.0, and a later 1.10.0-rc.1 does not
      // replace 1.10.0. A tie cannot arise, since equal revisions were refused above.
      found->second = KeptRule{rule, std::move(*rule_version)};
    }
  }

  RuleSet rule_set;
  rule_set.package_id = package.package_id;
  rule_set.package_version = std::move(*package_version);
  rule_set.rules.reserve(kept.size());
  // Walking the map gives the ascending pair order that RuleSet promises, independent of the order
  // in the document.
  for (auto& [key, entry] : kept) rule_set.rules.push_back(std::move(entry.rule));
  return rule_set;
}

}  // namespace vellumry::infrastructure::adapter_runtime
