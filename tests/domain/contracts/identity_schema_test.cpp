/*
 * Covers the small value types the contracts are built on: typed ids, millisecond timestamps and
 * the schema version, each with its JSON writer and reader. Timestamps and versions can be read
 * both from text and from an already parsed value, and the tests show where the two routes agree
 * and what each one reports. Rules that concern types rather than values are checked at compile
 * time.
 */
#include <gtest/gtest.h>

#include <limits>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "domain/contracts/identity_json.hpp"
#include "domain/contracts/json_value.hpp"
#include "domain/contracts/schema.hpp"

namespace vellumry::domain::contracts {
namespace {

// These hold at compile time: passing one kind of id where another is expected, or a bare string
// where an id is expected, must not build. Making an id's constructor implicit would break the
// last one.
static_assert(!std::is_convertible_v<SessionId, MessageId>);
static_assert(!std::is_convertible_v<SessionObservationId, SourceArtifactId>);
static_assert(!std::is_convertible_v<std::string, SessionId>);

TEST(IdentifierTest, ComparesByBytes) {
  EXPECT_EQ(SessionId(""), SessionId(""));
  EXPECT_NE(SessionId(""), SessionId(" "));
  EXPECT_NE(SessionId("session:a"), SessionId("session:A"));
  // "B" is 0x42 and "a" is 0x61, so upper case sorts before lower case.
  EXPECT_LT(SessionId("session:B"), SessionId("session:a"));
  EXPECT_EQ(to_json_text(SessionId("")), R"("")");
}

TEST(IdentifierTest, EscapedTextReadsBackUnchanged) {
  const std::vector<SessionObservationId> ids{SessionObservationId("a\"b\nc\\d\x01"),
                                              SessionObservationId("\xE4\xB8\xAD")};
  const std::string text = observation_ids_to_json_text(ids);
  EXPECT_EQ(text, "[\"a\\\"b\\nc\\\\d\\u0001\",\"\xE4\xB8\xAD\"]");
  const auto read = read_observation_ids(text);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, ids);
}

TEST(IdentifierTest, ObservationIdListReading) {
  EXPECT_EQ(observation_ids_to_json_text({}), "[]");
  EXPECT_TRUE(read_observation_ids(" [] \n").has_value());
  EXPECT_TRUE(read_observation_ids("[]")->empty());
  // The first escape is a single code unit (C3 A9) and the next two form a surrogate pair for one
  // character (F0 9F 98 80).
  EXPECT_EQ(read_observation_ids(R"(["\u00e9\ud83d\ude00"])")->at(0).as_str(),
            "\xC3\xA9\xF0\x9F\x98\x80");
  // Besides wrong types, this refuses text after the array, a trailing comma, empty input, a lone
  // surrogate escape and a byte that is not UTF-8. Surrounding whitespace alone is accepted, as
  // shown above.
  for (const char* text : {"[1]", "{}", "[\"a\"] x", "[\"a\",]", "null", "", "[\"\\ud800\"]",
                           "[\"\xFF\"]"}) {
    EXPECT_FALSE(read_observation_ids(text).has_value()) << text;
  }
}

TEST(TimestampTest, WritesAndReadsTheWholeRange) {
  constexpr TimestampMillis kMax = std::numeric_limits<TimestampMillis>::max();
  EXPECT_EQ(to_json_text(TimestampMillis{0}), "0");
  EXPECT_EQ(to_json_text(kMax), "18446744073709551615");
  EXPECT_EQ(read_optional_timestamp("18446744073709551615").value(),
            std::optional<TimestampMillis>(kMax));
  EXPECT_EQ(read_optional_timestamp(" 0 ").value(), std::optional<TimestampMillis>(0));
  EXPECT_EQ(read_optional_timestamp("null").value(), std::optional<TimestampMillis>());
  // Only plain unsigned integers or null are timestamps. The second-to-last text is one above the
  // maximum and must fail instead of wrapping to 0; "01" breaks JSON's rule against leading zeros.
  for (const char* text : {"-1", "1.5", "1e3", "\"123\"", "nul", "18446744073709551616", "01"}) {
    EXPECT_FALSE(read_optional_timestamp(text).has_value()) << text;
  }
}

TEST(TimestampTest, ReadsFromGenericValue) {
  EXPECT_EQ(read_optional_timestamp(JsonValue(nlohmann::json(0))).value(),
            std::optional<TimestampMillis>(0));
  EXPECT_EQ(read_optional_timestamp(JsonValue()).value(), std::optional<TimestampMillis>());
  // A negative integer has the right type but an impossible value, so it gets its own error. A
  // float is a type error even when it is whole, like 2.0.
  EXPECT_EQ(read_optional_timestamp(JsonValue(nlohmann::json(-5))).error(),
            TimestampValueError::InvalidValue);
  for (const auto& value : {nlohmann::json(2.0), nlohmann::json("1"), nlohmann::json(true),
                            nlohmann::json::array(), nlohmann::json::object()}) {
    EXPECT_EQ(read_optional_timestamp(JsonValue(value)).error(), TimestampValueError::InvalidType);
  }
}

// The bound is in milliseconds, so a clock that reported seconds would fall far short of it.
TEST(TimestampTest, ClockIsAfterTheEpoch) { EXPECT_GT(now_millis(), 1'600'000'000'000u); }

TEST(SchemaVersionTest, WritesAndReads) {
  EXPECT_EQ(to_json_text(SchemaVersion::current()), R"({"major":1,"minor":0})");
  EXPECT_EQ(to_string(SchemaVersion{1, 0}), "1.0");
  // Both routes must agree on key order, extra keys and the [major, minor] array form.
  for (const char* text : {R"({"minor":0,"major":1,"extra":true})", "[1,0]", R"({"major":1,"minor":0})"}) {
    auto from_text = read_schema_version(text);
    ASSERT_TRUE(from_text.has_value()) << text;
    EXPECT_EQ(*from_text, (SchemaVersion{1, 0}));
    auto from_value = read_schema_version(JsonValue(nlohmann::json::parse(text)));
    ASSERT_TRUE(from_value.has_value()) << text;
    EXPECT_EQ(*from_value, (SchemaVersion{1, 0}));
  }
  // 65535 is the largest major number accepted; 65536 in the list below is refused, so the value
  // is not cut down to 16 bits.
  EXPECT_EQ(read_schema_version(R"([65535,7])"), (SchemaVersion{65535, 7}));
  for (const char* text : {"[1]", "[1,0,0]", R"({"major":1})", R"({"major":65536,"minor":0})",
                           R"({"major":-1,"minor":0})", R"({"major":1.0,"minor":0})", "\"1.0\"",
                           "null"}) {
    EXPECT_FALSE(read_schema_version(text).has_value()) << text;
    EXPECT_FALSE(read_schema_version(JsonValue(nlohmann::json::parse(text))).has_value()) << text;
  }
  // Checked on text only, because nlohmann's parser keeps a single value for a repeated key and
  // the parsed form no longer shows the repeat.
  EXPECT_FALSE(read_schema_version(R"({"major":1,"major":1,"minor":0})").has_value());
}

}  // namespace
}  // namespace vellumry::domain::contracts
