/*
 * Checks the conversion of RFC 3339 text to milliseconds since 1970. Valid times give an exact
 * count cut to whole milliseconds, while malformed text and times a full millisecond or more
 * before the epoch give nullopt. Each test runs a table of texts through the one function.
 */
#include "infrastructure/adapter_runtime/time.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vellumry::infrastructure::adapter_runtime {
namespace {

struct Case {
  std::string text;
  std::optional<std::uint64_t> millis;
};

TEST(Rfc3339ToMillis, ConvertsValidDateTimes) {
  // The offset is taken off the local time: 19:30 at -04:30 is 24:00 UTC, the same instant as
  // midnight on 1 January. In the last row, -23:59 adds 86340000 ms and carries the result past
  // the end of year 9999.
  const std::vector<Case> cases = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:00.123Z", 123},
      {"1970-01-01T00:00:00.1239999Z", 123},  // truncated, never rounded
      {"1970-01-01T00:00:00.1Z", 100},
      {"2024-01-01T00:00:00Z", 1704067200000},
      {"2024-01-01T08:00:00+08:00", 1704067200000},  // the same instant with an offset
      {"2023-12-31T19:30:00-04:30", 1704067200000},
      {"2024-02-29T12:00:00z", 1709208000000},
      {"2024-02-29t12:00:00Z", 1709208000000},
      {"2024-02-29 12:00:00Z", 1709208000000},
      {"2016-12-31T23:59:60Z", 1483228800000},  // a leap second counts as the next second
      {"2000-03-01T00:00:00Z", 951868800000},
      // Beyond 2262 (where a nanosecond count overflows 64 bits), exact to the millisecond.
      {"2262-04-11T23:47:16.855Z", 9223372036855},
      {"2300-01-01T00:00:00.001Z", 10413792000001},
      {"9999-12-31T23:59:59.999999999Z", 253402300799999},
      {"9999-12-31T23:59:59.999-23:59", 253402387139999},
  };
  for (const Case& c : cases) EXPECT_EQ(rfc3339_to_millis(c.text), c.millis) << c.text;
}

TEST(Rfc3339ToMillis, TimesBeforeTheEpochTruncateTowardZero) {
  // The sign is judged after the cut to milliseconds. 01:00 at +02:00 is 23:00 UTC on the day
  // before, so it is refused although its written date is 1970-01-01.
  const std::vector<Case> cases = {
      {"1969-12-31T23:59:59.9995Z", 0},     // half a millisecond before: 0
      {"1969-12-31T23:59:59.999000001Z", 0},
      {"1969-12-31T23:59:59.999Z", std::nullopt},  // a full millisecond before
      {"1969-12-31T23:59:59Z", std::nullopt},      // the last second before 1970
      {"1970-01-01T01:00:00+02:00", std::nullopt},
      {"0000-01-01T00:00:00Z", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(rfc3339_to_millis(c.text), c.millis) << c.text;
}

TEST(Rfc3339ToMillis, RefusesTextsThatAreNoDateTime) {
  // The whole text must match, so a space at either end is refused. 1900 is no leap year, being
  // divisible by 100 but not by 400, and second 61 fails where 60 is accepted.
  for (const char* text : {
           "", "2024-01-01", "2024-01-01T00:00:00", "2024-01-01T00:00Z", "2024-1-01T00:00:00Z",
           "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z", "2024-04-31T00:00:00Z",
           "2024-01-00T00:00:00Z", "2024-01-01T24:00:00Z", "2024-01-01T00:60:00Z",
           "2024-01-01T00:00:61Z", "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00+0800",
           "2024-01-01T00:00:00+24:00", "2024-01-01T00:00:00+08:60", "2024-01-01T00:00:00Z ",
           " 2024-01-01T00:00:00Z", "2024-01-01X00:00:00Z", "12024-01-01T00:00:00Z",
           "2024-01-01T00:00:00UTC", "1900-02-29T00:00:00Z", "+2024-01-01T00:00:00Z"}) {
    EXPECT_EQ(rfc3339_to_millis(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace vellumry::infrastructure::adapter_runtime
