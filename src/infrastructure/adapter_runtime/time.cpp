/*
 * Converts an RFC 3339 text to epoch milliseconds in one left-to-right pass. The parser owns a
 * single position that two small readers move past each accepted field, and it gives up at the
 * first mismatch. Fields are range-checked as they are read, so the calendar arithmetic runs only
 * on a real date. Day count, clock fields and offset are then summed as integers.
 */
#include "infrastructure/adapter_runtime/time.hpp"

#include <cstdint>

namespace vellumry::infrastructure::adapter_runtime {
namespace {

// Reads exactly `count` ASCII digits at `position`, advancing it.
std::optional<int> read_digits(std::string_view text, std::size_t& position, std::size_t count) {
  // The position never passes the end of the text, so this unsigned subtraction cannot wrap.
  if (text.size() - position < count) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[position + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  position += count;
  return value;
}

bool expect(std::string_view text, std::size_t& position, char wanted) {
  if (position >= text.size() || text[position] != wanted) return false;
  ++position;
  return true;
}

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Indexing needs a month of 1 to 12, which the parser checks before it reads the day.
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given proleptic Gregorian date (negative before it).
std::int64_t days_from_civil(std::int64_t year, int month, int day) {
  // Counting the year from March puts the leap day last, so January and February belong to the
  // year before.
  year -= month <= 2 ? 1 : 0;
  // Rounds down for negative years: January 0000 becomes year -1, era -1 and year_of_era 399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  // With March as 0, the formula gives the days before each month: 0 for March, 31 for April, 61
  // for May.
  const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // An era of 400 years has 146097 days; subtracting 719468 makes 1970-01-01 day 0.
  return era * 146097 + day_of_era - 719468;
}

}  // namespace

std::optional<domain::contracts::TimestampMillis> rfc3339_to_millis(std::string_view text) {
  std::size_t position = 0;
  const auto year = read_digits(text, position, 4);
  if (!year || !expect(text, position, '-')) return std::nullopt;
  const auto month = read_digits(text, position, 2);
  if (!month || *month < 1 || *month > 12 || !expect(text, position, '-')) return std::nullopt;
  const auto day = read_digits(text, position, 2);
  if (!day || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;

  if (position >= text.size()) return std::nullopt;
  const char separator = text[position++];
  if (separator != 'T' && separator != 't' && separator != ' ') return std::nullopt;

  const auto hour = read_digits(text, position, 2);
  if (!hour || *hour > 23 || !expect(text, position, ':')) return std::nullopt;
  const auto minute = read_digits(text, position, 2);
  if (!minute || *minute > 59 || !expect(text, position, ':')) return std::nullopt;
  const auto second = read_digits(text, position, 2);
  if (!second || *second > 60) return std::nullopt;

  // Fraction: the first three digits are milliseconds; any later non-zero digit only tells
  // whether the value lies strictly between two milliseconds (needed to truncate toward zero).
  int millis = 0;
  bool below_millisecond = false;
  if (position < text.size() && text[position] == '.') {
    ++position;
    std::size_t digits = 0;
    while (position < text.size() && text[position] >= '0' && text[position] <= '9') {
      const int digit = text[position] - '0';
      // Later digits are not accumulated, so a long fraction cannot overflow millis.
      if (digits < 3) {
        millis = millis * 10 + digit;
      } else if (digit != 0) {
        below_millisecond = true;
      }
      ++digits;
      ++position;
    }
    if (digits == 0) return std::nullopt;
    // Scales up a short fraction: ".5" reads 5 and becomes 500.
    for (std::size_t i = digits; i < 3; ++i) millis *= 10;
  }

  if (position >= text.size()) return std::nullopt;
  std::int64_t offset_seconds = 0;
  const char zone = text[position++];
  if (zone == '+' || zone == '-') {
    const auto offset_hour = read_digits(text, position, 2);
    if (!offset_hour || *offset_hour > 23 || !expect(text, position, ':')) return std::nullopt;
    const auto offset_minute = read_digits(text, position, 2);
    if (!offset_minute || *offset_minute > 59) return std::nullopt;
    // Subtracted later, so 12:30 at +02:00 counts as 10:30 UTC.
    offset_seconds = (*offset_hour * 3600 + *offset_minute * 60) * (zone == '-' ? -1 : 1);
  } else if (zone != 'Z' && zone != 'z') {
    return std::nullopt;
  }
  if (position != text.size()) return std::nullopt;

  // Years 0000..9999 keep every intermediate far inside 64 bits.
  const std::int64_t seconds = days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 +
                               *minute * 60 + *second - offset_seconds;
  // The fraction counts forward even before the epoch: 1969-12-31T23:59:59.9995 gives -1000 + 999
  // = -1 with below_millisecond set, so the result is 0, while exactly .999 gives nothing.
  const std::int64_t floor_millis = seconds * 1000 + millis;
  if (floor_millis >= 0) return static_cast<domain::contracts::TimestampMillis>(floor_millis);
  // Truncation toward zero: a time less than one millisecond before the epoch is 0.
  if (floor_millis == -1 && below_millisecond) return 0;
  return std::nullopt;
}

}  // namespace vellumry::infrastructure::adapter_runtime
