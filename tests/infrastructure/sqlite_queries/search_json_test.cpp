/*
 * Checks how a search query is read from JSON and how a hit is written to it. A query may come as
 * text or as an already parsed value, and both readers must give the same query or the same error.
 * Accepted input may be an object or an array by position, with defaults for what is left out.
 * Hits are compared as exact text, so key order and null values are part of what is fixed.
 */
#include "application/search/search_json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellumry::application::search {
namespace {

// Missing fields become an empty text, offset 0 and limit 40, and array items fill text, offset
// and limit in that order. Limits such as 0 and 500 come through unchanged: reading does not clamp
// them.
TEST(SearchQueryJson, ReadsObjectsAndArraysWithDefaults) {
  struct Case {
    std::string json;
    SearchQuery query;
  };
  // The largest offset here is exactly UINT64_MAX, which must survive without rounding, and -0 is
  // accepted as 0.
  const std::vector<Case> cases = {
      {"{}", {"", 0, 40}},
      {R"({"text":"数据库","offset":5,"limit":0})", {"数据库", 5, 0}},
      {R"({"limit":500,"ignored":{"deep":[[[{"x":null}]]]},"text":"a"})", {"a", 0, 500}},
      {R"({"offset":18446744073709551615})", {"", UINT64_MAX, 40}},
      {R"({"offset":-0})", {"", 0, 40}},
      {"[]", {"", 0, 40}},
      {R"(["abc"])", {"abc", 0, 40}},
      {R"(["abc",2,3])", {"abc", 2, 3}},
      {" {\"text\" : \"x\"} ", {"x", 0, 40}},
  };
  for (const auto& c : cases) {
    auto read = search_query_from_json_text(c.json);
    ASSERT_TRUE(read.has_value()) << c.json << ": " << read.error();
    EXPECT_EQ(*read, c.query) << c.json;
  }
}

TEST(SearchQueryJson, SkipsDeeplyNestedUnknownValuesWithoutRecursion) {
  // A reader that called itself for each level would need 200,000 nested calls here and could
  // exhaust the stack.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  auto read = search_query_from_json_text(R"({"junk":)" + deep + R"(,"text":"ok"})");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->text, "ok");
}

// The list mixes accepted and refused inputs on purpose, since the comparison covers the error
// text as well as the query.
TEST(SearchQueryJson, ReadsAParsedValueLikeItsText) {
  const std::vector<std::string> texts = {
      "{}", R"({"text":"数据库","offset":5,"limit":0,"other":[1]})", R"(["abc",2,3])", "[]",
      R"({"text":null})", R"({"offset":-1})", R"({"limit":1.5})", R"({"offset":"3"})",
      R"({"text":7})", R"({"text":["a"]})", R"({"limit":{}})", R"(["a",1,2,3])", R"([true])",
      R"("text")", "42", "-4", "null", "2.5"};
  for (const auto& text : texts) {
    const domain::contracts::JsonValue value(nlohmann::json::parse(text));
    EXPECT_EQ(search_query_from_json(value), search_query_from_json_text(text)) << text;
  }
  // Unknown values are never visited: neither their depth nor their text matters.
  nlohmann::json deep = nlohmann::json::parse(std::string(200000, '[') + std::string(200000, ']'));
  // The deep value is moved because copying it would recurse through each level. The raw byte is
  // not valid UTF-8, so turning this object back into text to read it would fail.
  nlohmann::json object = {{"text", "ok"}, {"junk", std::move(deep)}, {"raw", "\xff"}};
  auto read = search_query_from_json(domain::contracts::JsonValue(std::move(object)));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->text, "ok");
}

// The wording of the messages is fixed too, wherever a case gives a part of it.
TEST(SearchQueryJson, RefusesWrongTypesLengthsAndRepeatedKeys) {
  struct Case {
    std::string json;
    std::string message_part;
  };
  // 18446744073709551616 is one more than a u64 can hold and is parsed as a floating-point number,
  // hence that message. Even 1.0 is refused, as the type counts and not the value.
  const std::vector<Case> cases = {
      {R"({"text":null})", "invalid type: null, expected a string"},
      {R"({"text":7})", "expected a string"},
      {R"({"offset":null})", "invalid type: null, expected u64"},
      {R"({"limit":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"limit":1.5})", "invalid type: floating point"},
      {R"({"limit":1.0})", "invalid type: floating point"},
      {R"({"limit":18446744073709551616})", "floating point"},
      {R"({"offset":"3"})", "invalid type: string \"3\", expected u64"},
      {R"({"offset":true})", "boolean"},
      {R"({"text":["a"]})", "sequence"},
      {R"({"text":{}})", "map"},
      {R"({"text":"a","text":"b"})", "duplicate field `text`"},
      {R"(["a",1,2,3])", "invalid length 4"},
      {R"([null])", "expected a string"},
      {R"("text")", "expected struct SearchQuery"},
      {"42", "expected struct SearchQuery"},
      {"null", "expected struct SearchQuery"},
      {R"({"text":"a"} x)", ""},
      {R"({"text":)", ""},
      {"{\"text\":\"\xff\"}", ""},  // not UTF-8
  };
  for (const auto& c : cases) {
    auto read = search_query_from_json_text(c.json);
    ASSERT_FALSE(read.has_value()) << c.json;
    // An empty message part is found in any message, so those cases require only that the input is
    // refused.
    EXPECT_NE(read.error().find(c.message_part), std::string::npos) << c.json << ": " << read.error();
  }
}

// Compares the whole text, so a renamed, moved or missing key fails the test.
TEST(SearchHitJson, WritesEveryKeyInFieldOrder) {
  SearchHit hit;
  hit.session_id = "session:1";
  hit.message_id = "message:2";
  hit.sequence = 3;
  hit.role = domain::contracts::MessageRole::Assistant;
  hit.body = "answer \"quoted\"";
  hit.question = "question";
  // An empty optional is written as null; its key is not left out.
  hit.created_at = std::nullopt;
  hit.session_title = std::nullopt;
  hit.working_directory = "/w";
  hit.source_product_id = "codex";
  hit.source_product_name = "Codex";
  EXPECT_EQ(domain::contracts::to_json_text(hit),
            R"({"session_id":"session:1","message_id":"message:2","sequence":3,"role":"assistant",)"
            R"("body":"answer \"quoted\"","question":"question","body_clipped":false,)"
            R"("question_clipped":false,"created_at":null,)"
            R"("session_title":null,"working_directory":"/w","source_product_id":"codex",)"
            R"("source_product_name":"Codex"})");
}

}  // namespace
}  // namespace vellumry::application::search
