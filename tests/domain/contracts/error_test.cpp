/*
 * Checks how a structured error is written to JSON and text, and which JSON the reader accepts
 * back. One sample error feeds the writing tests, which pin the exact output, key order, list and
 * optional forms, and the handling of broken UTF-8. A round trip then joins writer and reader, and
 * a parameterized table covers the reading rules one input at a time. A further test covers
 * moved-from errors and details that are not an object.
 */
#include "domain/contracts/error.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vellumry::domain::contracts {
namespace {

// Returns a new error by value, so tests that add details or move from it do not affect one
// another.
StructuredError timestamp_error() {
  return StructuredError("storage.timestamp_out_of_range", "storage", ErrorCategory::Storage,
                         "The local timestamp is outside the supported range", false);
}

// Pins the field order of the direct writer, which differs from the generic value tested next.
// Empty details and absent evidence are still written, as {} and null.
TEST(StructuredErrorTest, WritesTheExampleErrorExactly) {
  EXPECT_EQ(to_json_text(timestamp_error()),
            R"({"code":"storage.timestamp_out_of_range","component":"storage","category":"storage",)"
            R"("severity":"error","message":"The local timestamp is outside the supported range",)"
            R"("retryable":false,"details":{},"evidence":null})");
}

// The generic value goes through nlohmann::json, whose default object type keeps keys sorted. Its
// dump therefore starts with "category", while the direct writer starts with "code"; the two texts
// hold the same data but cannot be compared as strings.
TEST(StructuredErrorTest, JsonValueListsKeysAlphabetically) {
  const JsonValue value = to_json_value(timestamp_error());
  std::vector<std::string> keys;
  for (const auto& item : value.get().items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"category", "code", "component", "details", "evidence",
                                            "message", "retryable", "severity"}));
  EXPECT_TRUE(value.get()["evidence"].is_null());
  EXPECT_EQ(value.dump(),
            R"({"category":"storage","code":"storage.timestamp_out_of_range","component":"storage",)"
            R"("details":{},"evidence":null,"message":"The local timestamp is outside the )"
            R"(supported range","retryable":false,"severity":"error"})");
}

TEST(StructuredErrorTest, TextAndDebugForms) {
  EXPECT_EQ(timestamp_error().to_string(),
            "storage.timestamp_out_of_range: The local timestamp is outside the supported range");
  // The separator stays even when the message is empty, hence the trailing space.
  EXPECT_EQ(StructuredError("a.b", "a", ErrorCategory::Io, "", true).to_string(), "a.b: ");
  const std::string debug = timestamp_error().debug_string();
  // Searching backwards from position 0 can only match at the start, so this is a prefix check.
  EXPECT_EQ(debug.rfind("StructuredError {", 0), 0u);
  EXPECT_NE(debug.find("category: Storage"), std::string::npos);
  EXPECT_NE(debug.find("severity: Error"), std::string::npos);
}

TEST(StructuredErrorTest, DetailsAreWrittenInAscendingKeyOrder) {
  StructuredError error = timestamp_error();
  // The keys go in as "zeta" then "alpha" and must come out sorted, so the text does not depend on
  // the order of the calls.
  error.with_detail("zeta", "1").with_detail("alpha", "2");
  EXPECT_NE(to_json_text(error).find(R"("details":{"alpha":"2","zeta":"1"})"), std::string::npos);
}

TEST(StructuredErrorTest, ListsAndOptionalsOfErrors) {
  EXPECT_EQ(to_json_text(std::vector<StructuredError>{}), "[]");
  EXPECT_EQ(to_json_text(std::optional<StructuredError>{}), "null");
  const std::string one = to_json_text(timestamp_error());
  // A list is the single-error text repeated between brackets with commas and no spaces, so both
  // forms must share one layout.
  EXPECT_EQ(to_json_text(std::vector<StructuredError>{timestamp_error(), timestamp_error()}),
            "[" + one + "," + one + "]");
}

TEST(StructuredErrorTest, InvalidUtf8IsReplacedNotThrown) {
  // 0xC3 opens a two-byte sequence but a space follows, and 0xFF never occurs in UTF-8. Each
  // becomes one U+FFFD (EF BF BD), and the space between them survives. The detail value is a
  // three-byte sequence cut after two bytes, so values inside details need the same treatment. By
  // default nlohmann's dump throws on such bytes, which is why both writers are checked for not
  // throwing.
  StructuredError error("bad", "x", ErrorCategory::Internal, "caf\xC3 \xFF", false);
  error.with_detail("path", "\xE2\x82");
  std::string text;
  ASSERT_NO_THROW(text = to_json_text(error));
  EXPECT_NE(text.find("caf\xEF\xBF\xBD \xEF\xBF\xBD"), std::string::npos);
  ASSERT_NO_THROW((void)to_json_value(error).dump());
  // After replacement the text is valid JSON, so the reader must accept it, although the original
  // bytes are gone.
  EXPECT_TRUE(read_structured_error(text).has_value());
}

// Covers what the sample error leaves at its defaults: a quote, a newline and non-ASCII text in
// the message, a fatal severity, nested details and present evidence. The severity is assigned
// afterwards because the constructor call does not pass one.
TEST(StructuredErrorTest, WrittenErrorReadsBackEqual) {
  StructuredError error("codex.invalid_detection", "codex_cli", ErrorCategory::InvalidInput,
                        "Quote \" and\nnewline \xE4\xB8\xAD", true);
  error.severity = ErrorSeverity::Fatal;
  error.with_detail("relative_path", "a/b.jsonl");
  // Goes through the underlying JSON value to store a nested object, with a negative integer, a
  // fraction, a boolean and a null that must keep their types on the way back.
  error.details.get()["nested"] = nlohmann::json::parse(R"({"n":[1,-2,3.5,true,null]})");
  error.evidence = EvidenceRef{SessionObservationId("observation:1"), SourceArtifactId("artifact:2"),
                               "sha256:00", EvidenceLocator{locator::JsonlLine{7}}};
  const auto read = read_structured_error(to_json_text(error));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, error);
}

// Errors are moved around in vectors and reused; a moved-from error or details value must copy
// and take assignments without touching a missing value, and setting a key never throws.
TEST(StructuredErrorTest, MovedFromAndNonObjectDetailsStaySafe) {
  StructuredError error = timestamp_error();
  error.with_detail("k", "v");
  // After this move, error is still used as a copy source and then as an assignment target. Its
  // details must read as null in the copy, and assigning from moved must bring the full value
  // back.
  const StructuredError moved(std::move(error));
  StructuredError copy(error);
  EXPECT_TRUE(copy.details.is_null());
  error = moved;
  EXPECT_EQ(error, moved);

  // Setting a key on an array discards the array and starts a new object, so the element 1 is gone
  // from the dump.
  JsonValue details(nlohmann::json::array({1}));
  ASSERT_NO_THROW(details.set("k", "v"));
  EXPECT_EQ(details.dump(), R"({"k":"v"})");
}

// Holds every required key but no closing brace, so each case can append more members or just "}".
// Appending "code" again produces the repeated-key case.
constexpr std::string_view kFull =
    R"({"code":"c","component":"p","category":"io","severity":"warning","message":"m",)"
    R"("retryable":true,"details":{"k":"v"})";

// One input and whether it must be accepted. The name becomes part of the test name, so it has to
// be unique and made of letters, digits and underscores.
struct ReadCase {
  std::string name;
  std::string text;
  bool ok;
};

class StructuredErrorReadTest : public testing::TestWithParam<ReadCase> {};

TEST_P(StructuredErrorReadTest, AppliesTheReadingRules) {
  const auto result = read_structured_error(GetParam().text);
  EXPECT_EQ(result.has_value(), GetParam().ok) << GetParam().text;
}

// Evidence may be missing or null in the object form, but the array form needs exactly eight
// items, so seven fail even though the absent one is evidence. Details must be present and an
// object: missing, null and array are all refused. Unknown keys are skipped, whereas a repeated
// known key fails even with the same value.
INSTANTIATE_TEST_SUITE_P(
    Cases, StructuredErrorReadTest,
    testing::Values(
        ReadCase{"without_evidence", std::string(kFull) + "}", true},
        ReadCase{"null_evidence", std::string(kFull) + R"(,"evidence":null})", true},
        ReadCase{"extra_key", std::string(kFull) + R"(,"extra":{"deep":[1,2]}})", true},
        ReadCase{"keys_in_any_order",
                 R"({"details":{},"retryable":false,"message":"m","severity":"error",)"
                 R"("category":"io","component":"p","code":"c"})",
                 true},
        ReadCase{"array_form", R"(["c","p","io","error","m",false,{},null])", true},
        ReadCase{"array_of_seven", R"(["c","p","io","error","m",false,{}])", false},
        ReadCase{"array_of_nine", R"(["c","p","io","error","m",false,{},null,1])", false},
        ReadCase{"missing_details",
                 R"({"code":"c","component":"p","category":"io","severity":"warning",)"
                 R"("message":"m","retryable":true})",
                 false},
        ReadCase{"null_details",
                 R"({"code":"c","component":"p","category":"io","severity":"warning",)"
                 R"("message":"m","retryable":true,"details":null})",
                 false},
        ReadCase{"array_details",
                 R"({"code":"c","component":"p","category":"io","severity":"warning",)"
                 R"("message":"m","retryable":true,"details":[]})",
                 false},
        ReadCase{"capital_category",
                 R"({"code":"c","component":"p","category":"Io","severity":"warning",)"
                 R"("message":"m","retryable":true,"details":{}})",
                 false},
        ReadCase{"unknown_severity",
                 R"({"code":"c","component":"p","category":"io","severity":"severe",)"
                 R"("message":"m","retryable":true,"details":{}})",
                 false},
        ReadCase{"repeated_code", std::string(kFull) + R"(,"code":"c"})", false},
        ReadCase{"retryable_as_string",
                 R"({"code":"c","component":"p","category":"io","severity":"warning",)"
                 R"("message":"m","retryable":"true","details":{}})",
                 false},
        ReadCase{"bad_evidence", std::string(kFull) + R"(,"evidence":{"x":1}})", false},
        ReadCase{"not_an_object", R"("c")", false}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace vellumry::domain::contracts
