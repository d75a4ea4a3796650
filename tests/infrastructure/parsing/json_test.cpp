/*
 * Drives the JSON-lines reader, the JsonView it hands to its callback and parse_foreign_json with
 * small inputs, and compares counts, texts and error codes. Files are written into a TempTree
 * local to the test, so the tests share no state. Most reader tests go through read_all, which
 * turns one read into a summary plus the records seen; others pass their own callback, where they
 * can examine the view itself or stop early. Several tables run the same text through both the
 * file reader and parse_foreign_json, because the two have to give the same value or the same
 * error code.
 */
#include "infrastructure/parsing/json.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "domain/contracts/json_text.hpp"
#include "infrastructure/parsing/temp_tree.hpp"

namespace vellumry::infrastructure::parsing {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

// One callback call, with the record turned into text so it can be compared after the read has
// returned.
struct Visited {
  std::uint64_t line;
  std::string json;
};

// The outcome and the records are kept apart, so a failed read still shows which records reached
// the callback before the failure.
struct ReadResult {
  Result<JsonLinesSummary> summary;
  std::vector<Visited> visited;
};

// Runs one whole read, gathering records from inside the callback. The summary starts as an empty
// success only because Result needs a value; the result of visit_json_lines then replaces it,
// while visited has been filled along the way.
ReadResult read_all(const fs::path& path, const ParsingLimits& limits = {}) {
  ReadResult result{JsonLinesSummary{}, {}};
  result.summary = visit_json_lines(path, limits, [&](std::uint64_t line, const JsonView& value) {
    result.visited.push_back({line, value.to_json_text()});
  });
  return result;
}

// The innermost array is empty, so the depth equals the number of opening brackets: 3 gives
// "[[[]]]". With a scalar inside, the value would be one level deeper.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Folds success and failure into one string, so that a table can hold "ok" and error codes in the
// same column.
std::string error_code(const Result<JsonLinesSummary>& summary) {
  return summary ? std::string("ok") : summary.error().code;
}

TEST(VisitJsonLinesTest, CountsEveryLineAndSkipsBlankOnes) {
  TempTree tree;
  const auto read = read_all(tree.write("a.jsonl", "{}\n\n  \t\n[]\n"));
  ASSERT_TRUE(read.summary) << read.summary.error().to_string();
  EXPECT_EQ(read.summary->records, 2U);
  EXPECT_EQ(read.summary->blank_lines, 2U);
  ASSERT_EQ(read.visited.size(), 2U);
  EXPECT_EQ(read.visited[0].line, 1U);
  EXPECT_EQ(read.visited[1].line, 4U);
  EXPECT_EQ(read.summary->snapshot.len, 11U);

  // Carriage returns and spaces around a value are tolerated, and a line holding just a form feed
  // and a carriage return counts as blank. The final record has no line feed and is still visited.
  const auto crlf = read_all(tree.write("b.jsonl", "{\"a\":1}\r\n\f\r\n [2] \r\n\"last\""));
  ASSERT_TRUE(crlf.summary) << crlf.summary.error().to_string();
  ASSERT_EQ(crlf.visited.size(), 3U);
  EXPECT_EQ(crlf.visited[1].line, 3U);
  EXPECT_EQ(crlf.visited[2].json, "\"last\"");
  EXPECT_EQ(crlf.summary->blank_lines, 1U);

  // A file of zero bytes has no lines at all, so it does not even count as one blank line.
  const auto empty = read_all(tree.write("c.jsonl", ""));
  ASSERT_TRUE(empty.summary);
  EXPECT_EQ(empty.summary->records, 0U);
  EXPECT_EQ(empty.summary->blank_lines, 0U);
}

TEST(VisitJsonLinesTest, LineLimitIncludesTheLineFeed) {
  TempTree tree;
  ParsingLimits limits;
  // The limit is inclusive and the line feed uses up one byte of it: ten bytes pass as an
  // unterminated last line, but the same ten followed by a line feed make 11 and fail.
  limits.max_line_bytes = 10;
  const std::string ten = "\"12345678\"";  // 10 bytes
  struct Case {
    std::string content;
    const char* expected;
  };
  for (const Case& c : {Case{"\"123456789\"", "jsonl_line_size_limit"},  // 11 bytes, no line feed
                        Case{ten + "\n", "jsonl_line_size_limit"},    // 10 + line feed
                        Case{ten, "ok"},                              // last line, no line feed
                        Case{"\"1234567\"\n" + ten, "ok"},            // 9 + line feed, then 10
                        Case{"\n\n" + ten + "\n{}", "jsonl_line_size_limit"},
                        Case{"     \n", "ok"}}) {                     // blank lines count too
    EXPECT_EQ(error_code(read_all(tree.write("l.jsonl", c.content), limits).summary), c.expected)
        << c.content;
  }
}

TEST(VisitJsonLinesTest, AHugeLineFailsWithoutBeingReadWhole) {
  TempTree tree;
  // 5 MiB on one line, followed by a valid record: the reader stops at the default 4 MiB limit.
  std::string content = "{\"text\":\"" + std::string(5 * 1024 * 1024, 'x') + "\"}\n{}\n";
  // The valid record after the long line must not be reached: the size error ends the read instead
  // of skipping the line.
  const auto read = read_all(tree.write("huge.jsonl", content));
  ASSERT_FALSE(read.summary);
  EXPECT_EQ(read.summary.error().code, "jsonl_line_size_limit");
  EXPECT_TRUE(read.visited.empty());

  // Just under the limit is fine, and later short lines still parse.
  content = "{\"text\":\"" + std::string(4 * 1024 * 1024 - 20, 'y') + "\"}\n{\"n\":1}\n";
  // The wrapper around the text adds 9 + 2 bytes, so this line has 4 MiB - 9 bytes, or 4 MiB - 8
  // with its line feed. The short record after it shows that nothing of the long line leaks into
  // the next one.
  const auto big = read_all(tree.write("big.jsonl", content));
  ASSERT_TRUE(big.summary) << big.summary.error().to_string();
  ASSERT_EQ(big.visited.size(), 2U);
  EXPECT_EQ(big.visited[1].json, "{\"n\":1}");
}

TEST(VisitJsonLinesTest, RecordLimitIsCheckedBeforeParsing) {
  TempTree tree;
  ParsingLimits limits;
  // Blank lines do not use up the record limit: the first file has two records and three blank
  // lines and passes. In the second, the third record is not JSON, yet the count error is
  // reported, which proves the order of the two checks.
  limits.max_records = 2;
  EXPECT_EQ(error_code(read_all(tree.write("a.jsonl", "{}\n\n\n[]\n\n"), limits).summary), "ok");
  EXPECT_EQ(error_code(read_all(tree.write("b.jsonl", "{}\n[]\nnot json\n"), limits).summary),
            "jsonl_record_count_limit");
}

TEST(VisitJsonLinesTest, RejectsAnythingButOneJsonValuePerLine) {
  TempTree tree;
  // Covers two values on a line, cut-off input, a broken literal, a byte that is not UTF-8, a
  // trailing comma, trailing text and nesting of 128 levels or more. Such nesting is reported as
  // json_invalid here, not as json_depth_limit.
  for (const std::string& line : {std::string("{} {}"), std::string("{\"a\":"), std::string("tru"),
                                  std::string("\"\xff\""), std::string("[1,]"), std::string("{}x"),
                                  nested_arrays(128), nested_arrays(200)}) {
    // The line feed after the bad text matters: without it, some of these lines would count as a
    // half-written tail and be left out without an error. The valid first line explains the single
    // visited record.
    const auto read = read_all(tree.write("bad.jsonl", "{}\n" + line + "\n"));
    ASSERT_FALSE(read.summary) << line;
    EXPECT_EQ(read.summary.error().code, "json_invalid") << line;
    EXPECT_EQ(read.summary.error().message, "The source contains invalid JSON");
    EXPECT_EQ(read.visited.size(), 1U);
  }
}

// An agent appends its records a line at a time; a read that meets the half-written last line
// leaves it for the next read instead of failing the whole file.
TEST(VisitJsonLinesTest, AnUnterminatedLastLineThatDoesNotParseIsLeftOut) {
  TempTree tree;
  struct Case {
    std::string content;
    const char* expected;
    std::uint64_t records;
    bool left_out;
  };
  // Only a line feed finishes a line; a carriage return does not, so the case ending in one is
  // still treated as a tail. Leniency covers the last line alone, and not one refused for its
  // nesting: 128 complete levels fail even without a line feed.
  for (const Case& c : {Case{"{}\n{\"type\":\"user\",\"message\":\"partial wri", "ok", 1, true},
                        Case{"{}\n\"\xe2\x82", "ok", 1, true},             // cut inside a character
                        Case{"{}\n{\"a\":1}", "ok", 2, false},             // whole, just no line feed
                        Case{"{}\n{\"a\":\r", "ok", 1, true},
                        Case{"{}\n{\"a\":\n", "json_invalid", 0, false},    // a finished bad line
                        Case{"{\"a\":\n{}", "json_invalid", 0, false},    // not the last line
                        Case{"{}\n" + nested_arrays(128), "json_invalid", 0, false}}) {
    const auto read = read_all(tree.write("tail.jsonl", c.content));
    EXPECT_EQ(error_code(read.summary), c.expected) << c.content;
    // A failed read has no summary to look into, so the records and left_out columns of the
    // failing rows are just placeholders.
    if (!read.summary) continue;
    EXPECT_EQ(read.summary->records, c.records) << c.content;
    EXPECT_EQ(read.summary->unterminated_last_line, c.left_out) << c.content;
  }
}

TEST(VisitJsonLinesTest, DepthLimitCountsScalarsAndContainers) {
  TempTree tree;
  struct Case {
    std::string line;
    std::uint64_t limit;
    const char* expected;
  };
  // Each container is a level and so is a scalar inside it: "[[[1]]]" is 4 deep, while an object
  // holding an object holding "[]" is 3. A bare 7 is 1 deep, so a limit of 0 refuses it. Raising
  // the limit to 1000 does not lift the parser's own bound: 127 levels pass and 128 give
  // json_invalid.
  for (const Case& c : {Case{nested_arrays(64), 64, "ok"}, Case{nested_arrays(65), 64, "json_depth_limit"},
                        Case{"[[[1]]]", 3, "json_depth_limit"}, Case{"[[[1]]]", 4, "ok"},
                        Case{"{\"a\":{\"b\":[]}}", 3, "ok"}, Case{"{\"a\":{\"b\":[0]}}", 3, "json_depth_limit"},
                        Case{"7", 1, "ok"}, Case{"7", 0, "json_depth_limit"},
                        Case{nested_arrays(127), 1000, "ok"}, Case{nested_arrays(128), 1000, "json_invalid"}}) {
    ParsingLimits limits;
    limits.max_json_depth = c.limit;
    EXPECT_EQ(error_code(read_all(tree.write("d.jsonl", c.line), limits).summary), c.expected)
        << c.line.substr(0, 20) << " limit " << c.limit;
  }
}

TEST(VisitJsonLinesTest, RefusesFilesOutsideItsBounds) {
  TempTree tree;
  const fs::path file = tree.write("a.jsonl", "{}\n{}\n");
  // The link points at a file that reads well on its own, so the refusal must come from the link
  // itself and not from its target.
  fs::create_symlink(file, tree / "link.jsonl");
  // An ordinary blocking open of a FIFO for reading waits for a writer, and this test has none.
  // The read therefore has to return its error without such a wait.
  ASSERT_EQ(::mkfifo((tree / "pipe.jsonl").c_str(), 0600), 0);
  ParsingLimits small;
  // The file is 6 bytes long, so limits of 5 and 6 sit on either side of the boundary: a source
  // exactly as large as the limit is accepted.
  small.max_source_bytes = 5;
  EXPECT_EQ(error_code(read_all(file, small).summary), "source_size_limit");
  small.max_source_bytes = 6;
  EXPECT_EQ(error_code(read_all(file, small).summary), "ok");
  EXPECT_EQ(error_code(read_all(tree / "link.jsonl").summary), "source_not_regular_file");
  EXPECT_EQ(error_code(read_all(tree / "pipe.jsonl").summary), "source_not_regular_file");
  EXPECT_EQ(error_code(read_all(tree / "missing.jsonl").summary), "source_open");
}

TEST(VisitJsonLinesTest, AFileChangedDuringTheReadFailsEvenAfterAnEarlyStop) {
  TempTree tree;
  const fs::path file = tree.write("a.jsonl", "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n");
  std::uint64_t seen = 0;
  // Stopping early is a success, and the record that asked for the stop is counted: one of the
  // three. This run has to come first, since the next one alters the file.
  auto stopped = visit_json_lines_until(file, {}, [&](std::uint64_t, const JsonView&) {
    ++seen;
    return VisitControl::Stop;
  });
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->records, 1U);
  EXPECT_EQ(seen, 1U);

  auto changed = visit_json_lines_until(file, {}, [&](std::uint64_t, const JsonView&) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes it.
    // The 8 extra bytes are thus in the file before Stop is returned, and the reader must notice
    // them although it reads no further records.
    std::ofstream(file, std::ios::app) << "{\"n\":4}\n";
    return VisitControl::Stop;
  });
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().code, "source_changed_during_read");
  EXPECT_TRUE(changed.error().retryable);
}

TEST(JsonViewTest, ReadsForeignRecordsLeniently) {
  TempTree tree;
  const fs::path file = tree.write(
      "r.jsonl",
      R"({"type":"user","n":-3,"big":18446744073709551615,"x":2.5,"ok":true,"z":null,)"
      R"("message":{"content":[{"type":"text","text":"你好\n"},7]},"type":"again"})"
      "\n");
  // The checks sit inside the callback and would pass unnoticed if it never ran, so this flag is
  // tested at the end.
  bool visited = false;
  auto summary = visit_json_lines(file, {}, [&](std::uint64_t, const JsonView& record) {
    visited = true;
    EXPECT_EQ(record.kind(), JsonKind::Object);
    EXPECT_EQ(record["type"].string(), "user");  // the first of repeated keys
    EXPECT_EQ(record["n"].int64(), -3);
    // Integer access depends on range as well as type: -3 has no unsigned reading, and
    // 18446744073709551615, the largest 64-bit unsigned value, has no signed one.
    EXPECT_FALSE(record["n"].uint64());
    EXPECT_EQ(record["big"].uint64(), 18446744073709551615ULL);
    EXPECT_FALSE(record["big"].int64());
    EXPECT_EQ(record["x"].number(), 2.5);
    EXPECT_FALSE(record["x"].int64());
    EXPECT_EQ(record["ok"].boolean(), true);
    EXPECT_TRUE(record["z"].is_null());
    EXPECT_FALSE(record["missing"].exists());
    // Looking up a key on an absent view gives another absent view, so callers can chain lookups
    // and test only the last result.
    EXPECT_FALSE(record["missing"]["deeper"].string());
    EXPECT_FALSE(record["n"].string());  // wrong type counts as absent
    EXPECT_FALSE(record["Type"].exists());

    const JsonView content = record["message"]["content"];
    // ASSERT_EQ returns from the callback only, not from the test. It guards the element lookups
    // that follow.
    ASSERT_EQ(content.size(), 2U);
    EXPECT_EQ(content.at(0)["text"].string(), "你好\n");
    EXPECT_FALSE(content.at(2).exists());
    std::vector<std::string> kinds;
    for (const JsonView part : content.elements()) kinds.push_back(part.is_object() ? "object" : "other");
    EXPECT_EQ(kinds, (std::vector<std::string>{"object", "other"}));
    std::vector<std::string> keys;
    for (const JsonMember member : record.members()) keys.emplace_back(member.key);
    EXPECT_EQ(keys.front(), "type");
    // Iterating over members yields both "type" entries, hence 8, whereas the lookup by key above
    // finds just the first.
    EXPECT_EQ(keys.size(), 8U);
    // Asking a number for its elements gives an empty range, so a loop over a field of the wrong
    // type simply does nothing.
    EXPECT_TRUE(record["n"].elements().begin() == record["n"].elements().end());

    // The two conversions differ in key order: the generic value sorts its keys, putting "text"
    // before "type", while the text form keeps the order of the source.
    EXPECT_EQ(content.at(0).to_json_value().dump(), R"({"text":"你好\n","type":"text"})");
    EXPECT_EQ(content.at(0).to_json_text(), R"({"type":"text","text":"你好\n"})");
    EXPECT_EQ(record["big"].to_json_value().dump(), "18446744073709551615");
  });
  ASSERT_TRUE(summary) << summary.error().to_string();
  EXPECT_TRUE(visited);
}

// Integers beyond 64 bits are valid JSON (a JavaScript writer prints numbers below 1e21 with all
// their digits); they read as the nearest double, in the JSON-lines reader and in foreign text.
TEST(VisitJsonLinesTest, IntegersBeyondSixtyFourBitsReadAsDoubles) {
  TempTree tree;
  struct Case {
    std::string line;
    std::string generic;  // the generic value's text, or the error code
  };
  // One oversized integer affects its whole line: in the second case the plain 1 also comes back
  // as 1.0, while the digits inside a string stay as they are. Becoming a double does not excuse
  // other errors: 1e400 exceeds the range of a double, and leading zeros are not valid JSON.
  for (const Case& c : {
           Case{R"({"n":123456789012345680000})", R"({"n":1.2345678901234568e+20})"},
           Case{R"([18446744073709551616,-9223372036854775809,1,"77777777777777777777"])",
                R"([1.8446744073709552e+19,-9.223372036854776e+18,1.0,"77777777777777777777"])"},
           Case{R"({"s":"a\"1","n":[-100000000000000000000e0,1e400]})", "json_invalid"},
           Case{R"([00000000000000000000000])", "json_invalid"},
       }) {
    std::string generic;
    const auto read = visit_json_lines(tree.write("big.jsonl", c.line + "\n"), {},
                                       [&](std::uint64_t, const JsonView& value) {
                                         generic = value.to_json_value().dump();
                                       });
    // On success the value's text is compared, on failure the error code, so a single column
    // serves both.
    EXPECT_EQ(read ? generic : read.error().code, c.generic) << c.line;
    const auto foreign = parse_foreign_json(c.line);
    EXPECT_EQ(foreign ? foreign->dump() : foreign.error().code, c.generic) << c.line;
  }
}

TEST(VisitJsonLinesTest, LoneSurrogateEscapesReadAsTheReplacementCharacter) {
  TempTree tree;
  struct Case {
    std::string line;
    std::string generic;  // the generic value's text, or the error code
  };
  for (const Case& c : {
           Case{R"({"t":"x\ud83d"})", "{\"t\":\"x\uFFFD\"}"},
           Case{R"(["\udc00a","\ud83d\u0041","\uDBFF\uDBFF\uDFFF"])", "[\"\uFFFDa\",\"\uFFFDA\",\"\uFFFD\U0010FFFF\"]"},
           Case{R"({"\ud800":"\ud83d\ude00"})", "{\"\uFFFD\":\"\U0001F600\"}"},
           Case{R"(["\\ud83d","\ud83d"])", "[\"\\\\ud83d\",\"\uFFFD\"]"},  // an escaped backslash is no escape
           Case{R"([18446744073709551616,"\ud83d",7])", "[1.8446744073709552e+19,\"\uFFFD\",7.0]"},
           Case{R"([7,"\ud83d",18446744073709551616])", "[7.0,\"\uFFFD\",1.8446744073709552e+19]"},
           Case{R"(["\ud83d\x"])", "json_invalid"},            // a bad escape stays refused
           Case{"[\"\xed\xa0\xbd\"]", "json_invalid"},         // a raw surrogate is invalid UTF-8
           Case{"[\"\xff\",\"\\ud83d\"]", "json_invalid"},
       }) {
    std::string generic;
    const auto read = visit_json_lines(tree.write("s.jsonl", c.line + "\n"), {},
                                       [&](std::uint64_t, const JsonView& value) {
                                         generic = value.to_json_value().dump();
                                       });
    EXPECT_EQ(read ? generic : read.error().code, c.generic) << c.line;
    // The same line without its line feed must give the same outcome when parsed directly from
    // memory.
    const auto foreign = parse_foreign_json(c.line);
    EXPECT_EQ(foreign ? foreign->dump() : foreign.error().code, c.generic) << c.line;
  }
}

TEST(JsonViewTest, ConvertsTheDeepestAcceptedValueWithoutRecursion) {
  TempTree tree;
  ParsingLimits limits;
  // Set far above the depth of the value, so that the configured limit plays no part.
  limits.max_json_depth = 1000;
  std::string deep;
  for (int i = 0; i < 63; ++i) deep += "{\"k\":[";
  // Removes the last "[" so that the 1 sits directly in the innermost object. That leaves 63
  // objects and 62 arrays, 126 levels with the scalar, and it is why the first closing step adds
  // "}" without a "]".
  deep.pop_back();
  deep += "1";
  for (int i = 0; i < 63; ++i) deep += i == 0 ? "}" : "]}";
  auto summary = visit_json_lines(tree.write("deep.jsonl", deep), limits, [&](std::uint64_t, const JsonView& v) {
    const JsonValue value = v.to_json_value();
    // The library's own parse of the same text serves as an independent reference.
    EXPECT_EQ(value.dump(), nlohmann::json::parse(deep).dump());
    EXPECT_TRUE(ensure_json_depth(value, 1000));
    EXPECT_TRUE(ensure_json_depth(v, 1000));
  });
  ASSERT_TRUE(summary) << summary.error().to_string();
}

// A kept value is held as compact text; it must read, write and compare exactly as the
// generic value built from the same line does (key order, repeated keys, numbers, escapes).
TEST(JsonViewTest, KeptValuesWriteAndCompareAsTheirGenericValue) {
  const std::vector<std::string> lines = {
      R"({"b":1,"a":[true,false,null],"c":{}})",
      R"({"k":1,"k":2,"j":{"k":"x","k":"y"}})",  // the last of repeated keys
      R"([1.0,-0.0,2.5e-7,1e300,123456789012345678901234,18446744073709551615,-9223372036854775808])",
      R"(["q\"uote","back\\slash","\u0001\t\n\u001f","\u007f","é中😀","\/"])",
      R"({"\u00e9":1,"e":2,"z":3,"E":4,"":5})",  // keys by byte, the empty key first
      R"([[],{},[{}],{"a":[[]]}])",
      R"("a string")",
      R"(42)",
  };
  TempTree tree;
  std::string file;
  for (const std::string& line : lines) file += line + "\n";
  std::size_t index = 0;
  auto summary = visit_json_lines(tree.write("kept.jsonl", file), {}, [&](std::uint64_t, const JsonView& v) {
    // Relies on one callback per line in file order; none of the lines is blank. The check of
    // index after the read confirms that every line was visited.
    const std::string& line = lines[index++];
    const JsonValue kept = v.to_json_value();
    auto generic = parse_foreign_json(line);
    ASSERT_TRUE(generic) << line;
    EXPECT_EQ(kept.dump(), generic->dump()) << line;
    // The arguments ask for compact output, leave non-ASCII characters unescaped and replace
    // invalid UTF-8 instead of throwing. The kept text has to match this byte for byte.
    EXPECT_EQ(kept.dump(), nlohmann::json(generic->get()).dump(-1, ' ', false,
                                                                nlohmann::json::error_handler_t::replace));
    EXPECT_TRUE(kept == *generic) << line;
    EXPECT_EQ(kept.is_object(), generic->is_object()) << line;
    EXPECT_EQ(kept.is_null(), generic->is_null()) << line;
    const JsonValue copy = kept;  // shares the text
    EXPECT_EQ(copy.get(), generic->get()) << line;
    EXPECT_EQ(domain::contracts::to_json_text(copy), generic->dump()) << line;
    JsonValue changed = copy;
    changed.set("added", "x");  // write access leaves the other copies alone
    EXPECT_EQ(copy.dump(), generic->dump()) << line;
    // The lines include arrays, a string and a number, so set must leave an object behind whatever
    // the value was before.
    EXPECT_TRUE(changed.is_object());
  });
  ASSERT_TRUE(summary) << summary.error().to_string();
  EXPECT_EQ(index, lines.size());
}

TEST(EnsureJsonDepthTest, ViewAndGenericValueAgree) {
  // The third text is 4 deep: object, array, inner object and the scalar 2. Limits of 4 and 3
  // therefore fall on either side of the boundary.
  for (const auto& [text, limit, ok] : {std::tuple{nested_arrays(64), 64, true},
                                        std::tuple{nested_arrays(65), 64, false},
                                        std::tuple{std::string("{\"a\":[1,{\"b\":2}]}"), 4, true},
                                        std::tuple{std::string("{\"a\":[1,{\"b\":2}]}"), 3, false},
                                        std::tuple{std::string("\"s\""), 1, true}}) {
    auto value = parse_foreign_json(text);
    ASSERT_TRUE(value) << text;
    auto checked = ensure_json_depth(*value, static_cast<std::uint64_t>(limit));
    EXPECT_EQ(checked.has_value(), ok) << text;
    if (!ok) {
      EXPECT_EQ(checked.error().code, "json_depth_limit");
    }

    TempTree tree;
    bool view_ok = false;
    ParsingLimits deep;
    // The read itself must accept every text, so that the verdict comes from ensure_json_depth on
    // the view and not from the reader's limit.
    deep.max_json_depth = 1000;
    auto read = visit_json_lines(tree.write("v.jsonl", text), deep, [&](std::uint64_t, const JsonView& v) {
      view_ok = ensure_json_depth(v, static_cast<std::uint64_t>(limit)).has_value();
    });
    ASSERT_TRUE(read);
    EXPECT_EQ(view_ok, ok) << text;
  }
}

TEST(ParseForeignJsonTest, ParsesOneValueAndRefusesDeepNesting) {
  // Spaces around the value are accepted, and the output has its keys sorted, so "n" moves ahead
  // of "path".
  auto value = parse_foreign_json(R"( {"path":"a.txt","n":[1,2.5,null]} )");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->dump(), R"({"n":[1,2.5,null],"path":"a.txt"})");
  EXPECT_TRUE(parse_foreign_json(nested_arrays(127)));
  // The nesting bound is the same as in the line reader, 127 levels. The text with 100000 levels
  // must also come back as an ordinary error, not exhaust the stack. Two values, no value and a
  // key without a value are refused alike.
  for (const std::string& text : {nested_arrays(128), nested_arrays(100000), std::string("{} []"),
                                  std::string(""), std::string("{\"a\"}")}) {
    auto refused = parse_foreign_json(text);
    ASSERT_FALSE(refused) << text.substr(0, 10);
    EXPECT_EQ(refused.error().code, "json_invalid");
  }
  // A default view holds a null pointer, not an empty buffer.
  auto empty_view = parse_foreign_json(std::string_view{});
  ASSERT_FALSE(empty_view);
  EXPECT_EQ(empty_view.error().code, "json_invalid");
}

}  // namespace
}  // namespace vellumry::infrastructure::parsing
