#include "application/scanning/file_settling.hpp"

#include <time.h>

namespace vellumry::application {

namespace {

constexpr std::int64_t kSecond = 1000000000;
// A file system that keeps whole seconds (two for FAT's times) stamps a write late in a second
// with that second's start.
constexpr std::int64_t kWholeSecondMargin = 2 * kSecond;

}  // namespace

std::int64_t file_clock_now_ns() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * kSecond + now.tv_nsec;
}

bool settled_at(const domain::contracts::FileIdentity& identity, std::int64_t clock_ns) {
  const bool whole_seconds = identity.modified_ns % kSecond == 0 && identity.changed_ns % kSecond == 0;
  const std::int64_t settled_before = clock_ns - (whole_seconds ? kWholeSecondMargin : 0);
  return identity.changed_ns < settled_before;
}

}  // namespace vellumry::application
