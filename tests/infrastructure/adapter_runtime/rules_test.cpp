/*
 * Checks how the text of a rule package becomes a set of rules. The text is parsed and decoded,
 * the schema version, document type and contents are checked in a fixed order, and among rules
 * with the same adapter id and format version the highest rule version is kept. Most cases take a
 * valid built-in package, change one thing and load the result, so the outcome can be traced to
 * that change. One table lists what is refused and with which error, another what is tolerated;
 * the last test covers the path check by itself.
 */
#include "infrastructure/adapter_runtime/rules.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "infrastructure/adapter_runtime/builtin_rule_packages.hpp"

namespace vellumry::infrastructure::adapter_runtime {
namespace {

using domain::contracts::ErrorCategory;
using nlohmann::json;

// The tests compare these messages in full, so a change of wording in the loader must be repeated
// here. Some serve several checks: kSemver covers the package, code and rule versions alike, so
// the message alone does not tell which field failed.
constexpr std::string_view kSchema = "The adapter rule package does not satisfy the rule schema";
constexpr std::string_view kInvalidJson = "The built-in adapter rule package is invalid JSON";
constexpr std::string_view kSemver = "Rule versions must use semantic versioning";
constexpr std::string_view kIdAndRules = "A rule package must have an id and at least one rule";
constexpr std::string_view kEmptyIds = "Rule identifiers and versions must not be empty";
constexpr std::string_view kConfidence =
    "A rule must have fingerprints and a confidence threshold from 1 to 100";
constexpr std::string_view kFingerprintIds = "Fingerprint ids must be unique and weights must be positive";
constexpr std::string_view kPath = "Rule paths must be normalized relative paths within the selected source";
constexpr std::string_view kZipDeclare = "A ZIP fingerprint must declare an entry";
constexpr std::string_view kZipName = "A ZIP entry fingerprint must name an entry";
constexpr std::string_view kPositive = "A rule needs at least one positive fingerprint";
constexpr std::string_view kRevision = "A rule revision is declared more than once";

// Parses anew on each call, so a case can change its document without affecting the next.
json base_document() { return json::parse(codex_rule_package_text()); }
// Returns a reference into doc. It dangles once the rules array is replaced or grows, so copy the
// rule before adding to that array. The non-const [] also creates missing keys, so a misspelt name
// adds a key instead of failing.
json& first_rule(json& doc) { return doc["payload"]["rules"][0]; }
json& first_fingerprint(json& doc) { return first_rule(doc)["fingerprints"][0]; }

// In these braces a list of pairs that each start with a string becomes a JSON object, whereas a
// list of plain strings, such as {"a", "/b"} passed for entries, becomes an array.
json zip_fingerprint(const std::string& id, json entries) {
  return {{"fingerprint_id", id},
          {"required", true},
          {"weight", 1},
          {"matcher", {{"type", "zip_entries"}, {"relative_path", "."}, {"required_entries", entries}}}};
}

// Goes through text rather than handing over the parsed value, so parsing is exercised as well.
// The added newline shows that trailing white space is accepted, unlike the trailing "x" in the
// failure table.
domain::contracts::Result<RuleSet> load(const json& document) {
  return load_builtin_rule_package(document.dump(2) + "\n");
}

TEST(BuiltinRulePackagesTest, EachLoadsIntoItsOneRule) {
  struct Case {
    std::string_view text;
    std::string package_id;
    std::string adapter_id;
  };
  const Case cases[] = {
      {antigravity_rule_package_text(), "builtin.antigravity-cli", "antigravity_cli"},
      {claude_code_rule_package_text(), "builtin.claude-code", "claude_code_jsonl"},
      {codex_rule_package_text(), "builtin.codex-cli", "codex_cli"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.package_id);
    const auto rule_set = load_builtin_rule_package(c.text);
    ASSERT_TRUE(rule_set.has_value()) << rule_set.error().debug_string();
    EXPECT_EQ(rule_set->package_id, c.package_id);
    EXPECT_EQ(rule_set->package_version, (SemanticVersion{1, 0, 0, {}, {}}));
    ASSERT_EQ(rule_set->rules.size(), 1u);
    const AdapterRule& rule = rule_set->rules.front();
    EXPECT_EQ(rule.adapter_id, c.adapter_id);
    // Equals the weight of the only fingerprint, checked below.
    EXPECT_EQ(rule.minimum_confidence, 100);
    ASSERT_EQ(rule.fingerprints.size(), 1u);
    const Fingerprint& fingerprint = rule.fingerprints.front();
    EXPECT_TRUE(fingerprint.required);
    EXPECT_EQ(fingerprint.weight, 100);
    EXPECT_EQ(fingerprint.expectation, FingerprintExpectation::Present);
    // get_if gives null when the variant holds another matcher kind, so the assertion has to come
    // before the pointer is used.
    const auto* record = std::get_if<matcher::JsonlRecord>(&fingerprint.matcher.kind);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->relative_path, ".");
    ASSERT_EQ(record->required_values.size(), 1u);
    EXPECT_TRUE(record->required_values.contains("/type"));
    EXPECT_EQ(c.text.substr(0, 4), "{\n  ");  // pretty-printed, two-space indentation
  }
}

// One refused document with its expected error. The text is a function so that it is built while
// its case runs, under that case's trace. The code and message are views and must point to text
// that outlives the table, as the literals used here do.
struct Failure {
  std::string name;
  std::function<std::string()> text;  // the document text to load
  std::string_view code;
  ErrorCategory category;
  std::string_view message;
};

std::function<std::string()> mutated(std::function<void(json&)> mutate) {
  // Captures the mutation by value because the returned function outlives this call's parameter.
  return [mutate] {
    json doc = base_document();
    mutate(doc);
    return doc.dump(2) + "\n";
  };
}

// For faults in the text itself: a json value cannot represent broken syntax, so such cases cannot
// be made by mutation.
std::function<std::string()> raw(std::string text) {
  return [text] { return text; };
}

// Mutations of a valid built-in document, each failing exactly one check, listed in the order the
// loader checks. Cases that break two checks at once show which one comes first.
std::vector<Failure> failure_cases() {
  // doc marks text that does not parse or decode, bad a document that decodes but breaks a rule
  // about its contents. The confidence shows the border: 256, -1 and 50.5 do not decode and give
  // kSchema, while 0 and 101 decode and then fail the 1 to 100 check with kConfidence. A new case
  // needs the code of the stage that refuses it.
  constexpr auto doc = "adapter_rule.invalid_document";
  constexpr auto bad = "adapter_rule.invalid";
  constexpr auto in = ErrorCategory::InvalidInput;
  return {
      {"not json", raw("{\"schema_version\":"), doc, in, kInvalidJson},
      {"empty text", raw(""), doc, in, kInvalidJson},
      {"json followed by text", [] { return std::string(codex_rule_package_text()) + "x"; }, doc, in,
       kInvalidJson},
      {"two json values", [] { return std::string(codex_rule_package_text()) + "{}"; }, doc, in,
       kInvalidJson},
      {"missing payload", mutated([](json& d) { d.erase("payload"); }), doc, in, kSchema},
      {"document not an object", raw("[1, 0]"), doc, in, kSchema},
      {"unknown document key", mutated([](json& d) { d["comment"] = "x"; }), doc, in, kSchema},
      {"unknown package key", mutated([](json& d) { d["payload"]["extra"] = 1; }), doc, in, kSchema},
      {"unknown rule key", mutated([](json& d) { first_rule(d)["extra"] = 1; }), doc, in, kSchema},
      {"unknown fingerprint key", mutated([](json& d) { first_fingerprint(d)["extra"] = 1; }), doc, in,
       kSchema},
      {"schema version missing minor", mutated([](json& d) { d["schema_version"] = {{"major", 1}}; }),
       doc, in, kSchema},
      {"confidence 256", mutated([](json& d) { first_rule(d)["minimum_confidence"] = 256; }), doc, in,
       kSchema},
      {"confidence -1", mutated([](json& d) { first_rule(d)["minimum_confidence"] = -1; }), doc, in,
       kSchema},
      {"confidence fraction", mutated([](json& d) { first_rule(d)["minimum_confidence"] = 50.5; }), doc,
       in, kSchema},
      {"weight as string", mutated([](json& d) { first_fingerprint(d)["weight"] = "1"; }), doc, in,
       kSchema},
      {"required not boolean", mutated([](json& d) { first_fingerprint(d)["required"] = 1; }), doc, in,
       kSchema},
      {"expectation null", mutated([](json& d) { first_fingerprint(d)["expectation"] = nullptr; }), doc,
       in, kSchema},
      {"expectation unknown", mutated([](json& d) { first_fingerprint(d)["expectation"] = "maybe"; }),
       doc, in, kSchema},
      {"jsonl matcher without required values",
       mutated([](json& d) { first_fingerprint(d)["matcher"].erase("required_values"); }), doc, in,
       kSchema},
      {"matcher of unknown type",
       mutated([](json& d) { first_fingerprint(d)["matcher"]["type"] = "regex"; }), doc, in, kSchema},
      {"matcher without type", mutated([](json& d) { first_fingerprint(d)["matcher"].erase("type"); }),
       doc, in, kSchema},
      {"json shape with unknown root",
       mutated([](json& d) {
         // Replaces the whole matcher, so no key of the former kind is left and the root name is
         // the only fault.
         first_fingerprint(d)["matcher"] = {{"type", "json_shape"}, {"relative_path", "."}, {"root", "string"}};
       }),
       doc, in, kSchema},
      {"capabilities with eight keys",
       mutated([](json& d) { first_rule(d)["capabilities"].erase("edit_history"); }), doc, in, kSchema},
      {"capability value full",
       mutated([](json& d) { first_rule(d)["capabilities"]["tool_calls"] = "full"; }), doc, in, kSchema},
      {"rules not an array", mutated([](json& d) { d["payload"]["rules"] = json::object(); }), doc, in,
       kSchema},

      {"schema version 1.1", mutated([](json& d) { d["schema_version"]["minor"] = 1; }),
       "adapter_rule.unsupported_schema_version", ErrorCategory::Unsupported,
       "The adapter rule package uses an unsupported schema version"},
      {"schema version 2.0 and wrong type",
       mutated([](json& d) {
         // Two faults at once: the version is checked before the document type, so a package of
         // another major version is reported as unsupported and not as the wrong type.
         d["schema_version"]["major"] = 2;
         d["document_type"] = "other";
       }),
       "adapter_rule.unsupported_schema_version", ErrorCategory::Unsupported,
       "The adapter rule package uses an unsupported schema version"},
      {"document type with trailing space",
       mutated([](json& d) { d["document_type"] = "adapter_rule_package "; }),
       "adapter_rule.invalid_document_type", in, "The document is not an adapter rule package"},

      {"package id of spaces", mutated([](json& d) { d["payload"]["package_id"] = "   "; }), bad, in,
       kIdAndRules},
      {"package id of ideographic space",
       mutated([](json& d) { d["payload"]["package_id"] = "\xe3\x80\x80"; }), bad, in, kIdAndRules},
      {"no rules", mutated([](json& d) { d["payload"]["rules"] = json::array(); }), bad, in, kIdAndRules},
      {"package version 1.0", mutated([](json& d) { d["payload"]["package_version"] = "1.0"; }), bad, in,
       kSemver},
      {"package version v1.0.0", mutated([](json& d) { d["payload"]["package_version"] = "v1.0.0"; }),
       bad, in, kSemver},
      {"package version with leading space",
       mutated([](json& d) { d["payload"]["package_version"] = " 1.0.0"; }), bad, in, kSemver},

      {"empty format version before bad code version",
       mutated([](json& d) {
         // Both fields are bad, and the expected message shows that empty identifiers are looked
         // for before the code version is parsed.
         first_rule(d)["format_version"] = "";
         first_rule(d)["adapter_code_version"] = "one";
       }),
       bad, in, kEmptyIds},
      {"blank adapter id", mutated([](json& d) { first_rule(d)["adapter_id"] = "\t"; }), bad, in, kEmptyIds},
      {"code version not semver", mutated([](json& d) { first_rule(d)["adapter_code_version"] = "1.0"; }),
       bad, in, kSemver},
      {"confidence 0", mutated([](json& d) { first_rule(d)["minimum_confidence"] = 0; }), bad, in,
       kConfidence},
      {"confidence 101", mutated([](json& d) { first_rule(d)["minimum_confidence"] = 101; }), bad, in,
       kConfidence},
      {"no fingerprints",
       mutated([](json& d) {
         // Puts the threshold well inside its range, leaving the empty list as the only cause;
         // both faults share one message.
         first_rule(d)["minimum_confidence"] = 50;
         first_rule(d)["fingerprints"] = json::array();
       }),
       bad, in, kConfidence},
      {"duplicate fingerprint id",
       mutated([](json& d) { first_rule(d)["fingerprints"].push_back(first_fingerprint(d)); }), bad, in,
       kFingerprintIds},
      {"weight 0", mutated([](json& d) { first_fingerprint(d)["weight"] = 0; }), bad, in, kFingerprintIds},
      {"blank fingerprint id", mutated([](json& d) { first_fingerprint(d)["fingerprint_id"] = " "; }), bad,
       in, kFingerprintIds},
      {"path error before a later duplicate id",
       mutated([](json& d) {
         // The copy pushed next repeats both the bad path and the id. Expecting kPath shows that
         // the first fingerprint is checked completely, path included, before the second one's
         // duplicate id is noticed.
         first_fingerprint(d)["matcher"]["relative_path"] = "../x";
         first_rule(d)["fingerprints"].push_back(first_fingerprint(d));
       }),
       bad, in, kPath},
      {"absolute matcher path",
       mutated([](json& d) { first_fingerprint(d)["matcher"]["relative_path"] = "/etc/passwd"; }), bad,
       in, kPath},
      {"zip without entries",
       mutated([](json& d) { first_rule(d)["fingerprints"].push_back(zip_fingerprint("z", json::array())); }),
       bad, in, kZipDeclare},
      {"zip entry dot",
       mutated([](json& d) { first_rule(d)["fingerprints"].push_back(zip_fingerprint("z", {"."})); }), bad,
       in, kZipName},
      {"zip entry absolute",
       mutated([](json& d) { first_rule(d)["fingerprints"].push_back(zip_fingerprint("z", {"a", "/b"})); }),
       bad, in, kPath},
      {"only absent fingerprints",
       mutated([](json& d) { first_fingerprint(d)["expectation"] = "absent"; }), bad, in, kPositive},
      {"fingerprint check before rule version",
       mutated([](json& d) {
         // Weight 0 and rule version "1" are both refused, but the fingerprints are checked first.
         first_fingerprint(d)["weight"] = 0;
         first_rule(d)["rule_version"] = "1";
       }),
       bad, in, kFingerprintIds},
      {"rule version not semver", mutated([](json& d) { first_rule(d)["rule_version"] = "1"; }), bad, in,
       kSemver},
      {"same revision under another rule id",
       mutated([](json& d) {
         // A full copy, taken before the array grows. Only its rule id is changed, so the expected
         // kRevision shows that a new rule id does not make a new revision.
         json second = first_rule(d);
         second["rule_id"] = "another-rule";
         d["payload"]["rules"].push_back(second);
       }),
       bad, in, kRevision},
      {"bad second rule fails the package",
       mutated([](json& d) {
         json second = first_rule(d);
         // Another adapter id rules out a clash with the first rule's revision, so the bad version
         // is the only fault. The valid first rule does not save the package: loading is all or
         // nothing.
         second["adapter_id"] = "other";
         second["rule_version"] = "x";
         d["payload"]["rules"].push_back(second);
       }),
       bad, in, kSemver},
  };
}

TEST(RulePackageLoadTest, EachFailureHasItsCodeCategoryAndMessage) {
  for (const Failure& c : failure_cases()) {
    SCOPED_TRACE(c.name);
    const auto result = load_builtin_rule_package(c.text());
    // Must stop the test here, since the checks below read the error, which a successful result
    // does not have.
    ASSERT_FALSE(result.has_value());
    const auto& error = result.error();
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.category, c.category);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.component, "adapter_runtime");
    EXPECT_EQ(error.severity, domain::contracts::ErrorSeverity::Error);
    // Loading the same text again would fail in the same way, so a retry cannot help.
    EXPECT_FALSE(error.retryable);
    // Details must be an empty object; a null would print as "null" and fail.
    EXPECT_EQ(error.details.dump(), "{}");
    EXPECT_FALSE(error.evidence.has_value());
  }
}

TEST(RulePackageLoadTest, TolerantPartsDecode) {
  // Unknown keys are refused in the document, package, rule and fingerprint, as the failure table
  // shows, but ignored inside the matcher, the capabilities and the schema version. The schema
  // version may also be an array read by position, so {1, 0} is major 1, minor 0, and a capability
  // may be an object holding its level as a key with a null value.
  const std::vector<std::pair<std::string, std::function<void(json&)>>> cases = {
      {"unknown matcher key", [](json& d) { first_fingerprint(d)["matcher"]["note"] = "x"; }},
      {"unknown capabilities key", [](json& d) { first_rule(d)["capabilities"]["future"] = "complete"; }},
      {"unknown schema version key", [](json& d) { d["schema_version"]["patch"] = 7; }},
      {"schema version as array", [](json& d) { d["schema_version"] = {1, 0}; }},
      {"capability as tagged null", [](json& d) { first_rule(d)["capabilities"]["tool_calls"] = {{"partial", nullptr}}; }},
      {"ids differing by a trailing space",
       [](json& d) {
         json second = first_fingerprint(d);
         // Ids are compared as written, so one more space makes a different id, although an id of
         // nothing but spaces counts as empty.
         second["fingerprint_id"] = second["fingerprint_id"].get<std::string>() + " ";
         first_rule(d)["fingerprints"].push_back(second);
       }},
      {"one absent and one present",
       [](json& d) {
         // Goes in ahead of the present one, showing that the positive fingerprint a rule needs
         // may stand anywhere in the list.
         json absent = first_fingerprint(d);
         absent["fingerprint_id"] = "absent-one";
         absent["expectation"] = "absent";
         first_rule(d)["fingerprints"].insert(first_rule(d)["fingerprints"].begin(), absent);
       }},
      {"prerelease and build package version",
       [](json& d) { d["payload"]["package_version"] = "1.0.0-beta.1+build.5"; }},
      {"json shape without required values",
       [](json& d) {
         // Besides leaving out required_values, this case uses "a//b/", a path with a doubled and
         // a trailing slash that still counts as normalized.
         first_rule(d)["fingerprints"].push_back(
             {{"fingerprint_id", "shape"}, {"required", false}, {"weight", 1},
              {"matcher", {{"type", "json_shape"}, {"relative_path", "a//b/"}, {"root", "array"}}}});
       }},
  };
  for (const auto& [name, mutate] : cases) {
    SCOPED_TRACE(name);
    json document = base_document();
    mutate(document);
    const auto result = load(document);
    ASSERT_TRUE(result.has_value()) << result.error().debug_string();
    EXPECT_EQ(result->rules.size(), 1u);
  }
}

TEST(RulePackageDecodeTest, MatcherKindsAndDefaults) {
  json document = base_document();
  // Stays valid through the calls below: they grow the fingerprints array itself, not the rules
  // array that holds it.
  auto& fingerprints = first_rule(document)["fingerprints"];
  fingerprints.push_back({{"fingerprint_id", "file"}, {"required", false}, {"weight", 1},
                          {"expectation", "absent"},
                          {"matcher", {{"type", "file_exists"}, {"relative_path", "a.json"}, {"x", 1}}}});
  fingerprints.push_back({{"fingerprint_id", "db"}, {"required", false}, {"weight", 2},
                          {"matcher", {{"type", "sqlite_schema"}, {"relative_path", "db.sqlite"},
                                       {"required_tables", {{"t", {"a", "b"}}}}}}});
  fingerprints.push_back({{"fingerprint_id", "zip"}, {"required", false}, {"weight", 3},
                          {"matcher", {{"type", "zip_entries"}, {"relative_path", "x.zip"},
                                       {"required_entries", {"m/a.json"}}}}});
  fingerprints.push_back({{"fingerprint_id", "shape"}, {"required", false}, {"weight", 4},
                          {"matcher", {{"type", "json_shape"}, {"relative_path", "s.json"}, {"root", "object"}}}});
  // Calls the decoding step directly, without the loader's text parsing and rule selection, to
  // look at the decoded matchers.
  const auto decoded = decode_rule_package_document(domain::contracts::JsonValue(document));
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  const auto& decoded_fingerprints = decoded->payload.rules.at(0).fingerprints;
  // The built-in fingerprint keeps index 0, so the four added above are found at 1 to 4. The size
  // is asserted first because the indexing below is unchecked.
  ASSERT_EQ(decoded_fingerprints.size(), 5u);
  EXPECT_EQ(decoded_fingerprints[1].expectation, FingerprintExpectation::Absent);
  EXPECT_EQ(decoded_fingerprints[1].matcher, (FingerprintMatcher{matcher::FileExists{"a.json"}}));
  EXPECT_EQ(decoded_fingerprints[2].matcher,
            (FingerprintMatcher{matcher::SqliteSchema{"db.sqlite", {{"t", {"a", "b"}}}}}));
  EXPECT_EQ(decoded_fingerprints[3].matcher, (FingerprintMatcher{matcher::ZipEntries{"x.zip", {"m/a.json"}}}));
  // The missing required_values decode to an empty collection, and the missing expectation,
  // checked next, to Present.
  EXPECT_EQ(decoded_fingerprints[4].matcher,
            (FingerprintMatcher{matcher::JsonShape{"s.json", JsonRootKind::Object, {}}}));
  EXPECT_EQ(decoded_fingerprints[4].expectation, FingerprintExpectation::Present);
}

TEST(RulePackageDecodeTest, RepeatedKeyKeepsTheLaterValue) {
  // Edits the text directly, because a json object holds a key once and could not carry the
  // repetition.
  std::string text(codex_rule_package_text());
  const std::string original = "\"rule_id\": \"codex-rollout-jsonl-v1\",";
  const auto at = text.find(original);
  // Stops the test if the built-in text no longer contains this exact spelling; replace() would
  // throw when given npos.
  ASSERT_NE(at, std::string::npos);
  text.replace(at, original.size(), "\"rule_id\": \"earlier\", \"rule_id\": \"later\",");
  const auto result = load_builtin_rule_package(text);
  ASSERT_TRUE(result.has_value()) << result.error().debug_string();
  EXPECT_EQ(result->rules.at(0).rule_id, "later");
}

// Rules that share (adapter_id, format_version) keep only the highest rule version.
TEST(RulePackageSelectionTest, HighestVersionPerSelectionKeyInKeyOrder) {
  struct Case {
    std::vector<std::string> versions;
    std::string kept;
  };
  // Versions compare by semantic versioning, not as text: a prerelease ranks below its own
  // release, so 1.0.0 beats 1.0.0-rc.1, but above earlier releases, so 2.0.0-rc.1 beats 1.9.0.
  // Reversed pairs and a highest version in the middle show that the position in the list does not
  // decide.
  const std::vector<Case> cases = {
      {{"1.0.0", "1.2.0"}, "1.2.0"},
      {{"1.2.0", "1.0.0"}, "1.2.0"},
      {{"1.9.0", "2.0.0-rc.1"}, "2.0.0-rc.1"},
      {{"1.0.0", "1.0.0-rc.1"}, "1.0.0"},
      {{"1.0.0-rc.1", "1.0.0"}, "1.0.0"},
      {{"1.0.0", "3.0.0", "2.0.0"}, "3.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kept);
    json document = base_document();
    // Has to be a copy, as the next line replaces the array that holds the original.
    const json rule = first_rule(document);
    document["payload"]["rules"] = json::array();
    for (const std::string& version : c.versions) {
      json copy = rule;
      copy["rule_version"] = version;
      document["payload"]["rules"].push_back(copy);
    }
    const auto result = load(document);
    ASSERT_TRUE(result.has_value()) << result.error().debug_string();
    ASSERT_EQ(result->rules.size(), 1u);
    EXPECT_EQ(result->rules[0].rule_version, c.kept);
  }

  json document = base_document();
  json rule_a = first_rule(document);
  rule_a["adapter_id"] = "a";
  json rule_b = first_rule(document);
  rule_b["adapter_id"] = "b";
  json rule_b_other_format = rule_b;
  rule_b_other_format["format_version"] = "rollout-jsonl-v0";
  // Listed out of order on purpose. The result is sorted by adapter id and then format version,
  // giving a, then b with v0, then b with v1. All three remain because no two share both values.
  document["payload"]["rules"] = {rule_b, rule_a, rule_b_other_format};
  const auto result = load(document);
  ASSERT_TRUE(result.has_value()) << result.error().debug_string();
  ASSERT_EQ(result->rules.size(), 3u);
  EXPECT_EQ(result->rules[0].adapter_id, "a");
  EXPECT_EQ(result->rules[1].format_version, "rollout-jsonl-v0");
  EXPECT_EQ(result->rules[2].format_version, "rollout-jsonl-v1");
}

TEST(RulePackageSelectionTest, BuildMetadataMakesDistinctRevisions) {
  json document = base_document();
  json first = first_rule(document);
  first["rule_version"] = "1.0.0+b.1";
  // Differs from the first only in build metadata, which semantic versioning ignores when ranking.
  // The two still count as separate revisions, so the package is not refused as a repeat, yet only
  // one is selected.
  json second = first;
  second["rule_version"] = "1.0.0+b.2";
  // The second comes first in the list and is the one expected, so a loader that simply kept the
  // last rule listed would fail.
  document["payload"]["rules"] = {second, first};
  const auto result = load(document);
  ASSERT_TRUE(result.has_value()) << result.error().debug_string();
  ASSERT_EQ(result->rules.size(), 1u);
  EXPECT_EQ(result->rules[0].rule_version, "1.0.0+b.2");
}

TEST(RelativePathTest, Table) {
  // A dot segment is fine inside or at the end of a path, and "." alone names the source itself,
  // but "./a" is refused for its leading dot. Any ".." segment fails, even where "a/../b" would
  // stay inside the source. Names such as ".hidden" and "..." are ordinary. Backslashes and a
  // drive-like "C:x" are refused too.
  const std::vector<std::pair<std::string, bool>> cases = {
      {".", true},        {"logs/session.jsonl", true}, {"a//b/", true}, {"a/./b", true},
      {".hidden", true},  {"...", true},                {"a/b/.", true}, {"./a", false},
      {"a/../b", false},  {"..", false},                {"/a", false},   {"C:x", false},
      {"a\\b", false},    {"", false},                  {"./", false},   {"a/..", false},
  };
  for (const auto& [path, valid] : cases) {
    const auto result = validate_relative_path(path);
    EXPECT_EQ(result.has_value(), valid) << path;
    // error() may be read only when there is no value, hence the guard; a wrongly accepted path is
    // already reported above.
    if (!result) {
      EXPECT_EQ(result.error().message, kPath) << path;
    }
  }
}

}  // namespace
}  // namespace vellumry::infrastructure::adapter_runtime
