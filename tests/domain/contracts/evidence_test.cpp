/*
 * Checks that evidence locators and references are written as exact JSON and read back equal. A
 * table with the locator kinds drives the round trip, and a second table lists accepted and
 * refused inputs. Archive members can hold another locator, so a helper builds nested chains,
 * which are then tested for independent copies and for very long nesting. References wrap a
 * locator together with two ids and a hash and are tested in object and array form.
 */
#include "domain/contracts/evidence.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

namespace vellumry::domain::contracts {
namespace {

// Used for offsets and line numbers because this value fits neither a signed 64-bit integer nor a
// double exactly, so a detour through either type would show up in the text.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Wraps a locator in an archive member that owns it through a unique pointer. An empty optional
// gives a null pointer, which is written as "nested":null.
EvidenceLocator archive(std::string path, std::optional<EvidenceLocator> inner) {
  return EvidenceLocator{locator::ArchiveMember(
      std::move(path),
      inner ? std::make_unique<EvidenceLocator>(std::move(*inner)) : nullptr)};
}

// Pairs a locator with its exact text. The same text serves as expected output and as reader
// input.
struct WriteCase {
  std::string name;
  EvidenceLocator locator;
  std::string text;
};

std::vector<WriteCase> write_cases() {
  std::vector<WriteCase> cases;
  cases.push_back({"whole", {locator::WholeArtifact{}}, R"({"type":"whole_artifact"})"});
  cases.push_back({"bytes", {locator::ByteRange{0, kMax}},
                   R"({"type":"byte_range","offset":0,"length":18446744073709551615})"});
  cases.push_back({"pointer", {locator::JsonPointer{"/a/0"}},
                   R"({"type":"json_pointer","pointer":"/a/0"})"});
  cases.push_back({"line", {locator::JsonlLine{kMax}},
                   R"({"type":"jsonl_line","line":18446744073709551615})"});
  cases.push_back({"row", {locator::SqliteRow{"t", "42"}},
                   R"({"type":"sqlite_row","table":"t","row_id":"42"})"});
  cases.push_back({"member", archive("a.zip", std::nullopt),
                   R"({"type":"archive_member","member_path":"a.zip","nested":null})"});
  cases.push_back(
      {"member_in_member", archive("a.zip", archive("b.zip", EvidenceLocator{locator::JsonlLine{3}})),
       R"({"type":"archive_member","member_path":"a.zip","nested":{"type":"archive_member",)"
       R"("member_path":"b.zip","nested":{"type":"jsonl_line","line":3}}})"});
  cases.push_back({"opaque", {locator::Opaque{"x", "y"}},
                   R"({"type":"opaque","locator_type":"x","value":"y"})"});
  return cases;
}

TEST(EvidenceLocatorTest, EveryKindWritesAndReadsBack) {
  for (const auto& c : write_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_json_text(c.locator), c.text);
    const auto read = read_evidence_locator(c.text);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, c.locator);
    // The generic value carries the same keys and values.
    EXPECT_EQ(to_json_value(c.locator).get(), nlohmann::json::parse(c.text));
  }
}

// The key order is fixed by the expected text. The array form drops the keys at both levels, so
// the locator becomes ["jsonl_line",12] with its tag first, and must give the same reference.
TEST(EvidenceRefTest, WritesFieldsInOrderAndReadsBack) {
  const EvidenceRef ref{SessionObservationId("observation:o"), SourceArtifactId("artifact:a"),
                        "sha256:ab", EvidenceLocator{locator::JsonlLine{12}}};
  const std::string text = to_json_text(ref);
  EXPECT_EQ(text,
            R"({"session_observation_id":"observation:o","source_artifact_id":"artifact:a",)"
            R"("source_artifact_hash":"sha256:ab","locator":{"type":"jsonl_line","line":12}})");
  const auto read = read_evidence_ref(text);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, ref);
  const auto from_array = read_evidence_ref(R"(["observation:o","artifact:a","sha256:ab",["jsonl_line",12]])");
  ASSERT_TRUE(from_array.has_value()) << from_array.error();
  EXPECT_EQ(*from_array, ref);
}

TEST(EvidenceLocatorTest, CopyIsDeep) {
  EvidenceLocator original = archive("a", archive("b", EvidenceLocator{locator::JsonlLine{1}}));
  EvidenceLocator copy = original;
  // Steps from the copy's outer member "a" to the member "b" it owns and renames that one. If
  // copying shared the nested locator, the original would change too and the two would still
  // compare equal.
  auto& inner = std::get<locator::ArchiveMember>(
      std::get<locator::ArchiveMember>(copy.value).nested->value);
  inner.member_path = "changed";
  EXPECT_NE(copy, original);
  EXPECT_EQ(to_json_text(original).find("changed"), std::string::npos);
}

// Wraps a locator 200,000 times, each step moving the chain so far into a new outer member.
// Copying, comparing and destroying must work through the links without one stack frame per link;
// plain recursion at this depth could exhaust the stack. Both chains are destroyed when the test
// ends, so destruction is tested as well.
TEST(EvidenceLocatorTest, LongNestedChainCopiesComparesAndDestroys) {
  EvidenceLocator chain{locator::WholeArtifact{}};
  for (int i = 0; i < 200000; ++i) chain = archive("m", std::move(chain));
  EvidenceLocator copy = chain;
  EXPECT_EQ(copy, chain);
}

// One input and whether the reader must accept it; the name is used as the test name suffix.
struct ReadCase {
  std::string name;
  std::string text;
  bool ok;
};

class EvidenceLocatorReadTest : public testing::TestWithParam<ReadCase> {};

TEST_P(EvidenceLocatorReadTest, AppliesTheReadingRules) {
  const auto result = read_evidence_locator(GetParam().text);
  EXPECT_EQ(result.has_value(), GetParam().ok) << GetParam().text;
}

// The tag may stand anywhere in an object, and keys the kind does not use are skipped whatever
// their type, so "line":"x" is fine beside whole_artifact. Arrays are strict about length:
// "nested" may be left out of an object, but ["archive_member","a"] fails without its null. The
// number 18446744073709551616 is one above the 64-bit maximum and is refused rather than wrapped,
// and a broken nested locator fails the whole read.
INSTANTIATE_TEST_SUITE_P(
    Cases, EvidenceLocatorReadTest,
    testing::Values(
        ReadCase{"type_last", R"({"line":5,"type":"jsonl_line"})", true},
        ReadCase{"whole_with_extras", R"({"type":"whole_artifact","line":"x","q":[1]})", true},
        ReadCase{"unknown_key_skipped", R"({"type":"jsonl_line","line":5,"other":{"a":1}})", true},
        ReadCase{"nested_absent", R"({"type":"archive_member","member_path":"a"})", true},
        ReadCase{"array_whole", R"(["whole_artifact"])", true},
        ReadCase{"array_member_null", R"(["archive_member","a",null])", true},
        ReadCase{"array_member_nested", R"(["archive_member","a",["jsonl_line",1]])", true},
        ReadCase{"array_bytes", R"(["byte_range",1,2])", true},
        ReadCase{"capital_tag", R"({"type":"Jsonl_line","line":5})", false},
        ReadCase{"no_tag", R"({"line":5})", false},
        ReadCase{"two_tags", R"({"type":"jsonl_line","type":"jsonl_line","line":5})", false},
        ReadCase{"repeated_field", R"({"type":"jsonl_line","line":5,"line":5})", false},
        ReadCase{"missing_field", R"({"type":"byte_range","offset":1})", false},
        ReadCase{"negative_line", R"({"type":"jsonl_line","line":-1})", false},
        ReadCase{"fraction_line", R"({"type":"jsonl_line","line":1.5})", false},
        ReadCase{"line_too_large", R"({"type":"jsonl_line","line":18446744073709551616})", false},
        ReadCase{"numeric_row_id", R"({"type":"sqlite_row","table":"t","row_id":42})", false},
        ReadCase{"empty_array", R"([])", false},
        ReadCase{"array_member_one_field", R"(["archive_member","a"])", false},
        ReadCase{"array_whole_extra", R"(["whole_artifact",1])", false},
        ReadCase{"string", R"("whole_artifact")", false},
        ReadCase{"null", R"(null)", false},
        ReadCase{"bad_nested", R"({"type":"archive_member","member_path":"a","nested":{"type":"x"}})",
                 false}),
    [](const auto& param_info) { return param_info.param.name; });

// Adjacent literals join, so the commas separate four inputs: a missing locator, a repeated
// source_artifact_id, a number where an id string belongs, and an array of three items instead of
// four.
TEST(EvidenceRefReadTest, RefusesBrokenReferences) {
  for (const std::string text : {
           R"({"session_observation_id":"o","source_artifact_id":"a","source_artifact_hash":"h"})",
           R"({"session_observation_id":"o","source_artifact_id":"a","source_artifact_hash":"h",)"
           R"("locator":{"type":"whole_artifact"},"source_artifact_id":"a"})",
           R"({"session_observation_id":1,"source_artifact_id":"a","source_artifact_hash":"h",)"
           R"("locator":{"type":"whole_artifact"}})",
           R"(["o","a","h"])",
       }) {
    EXPECT_FALSE(read_evidence_ref(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace vellumry::domain::contracts
