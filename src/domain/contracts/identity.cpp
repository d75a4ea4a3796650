/*
 * Reads the system clock as whole milliseconds, dropping finer parts: 1.2349 s splits into 1 s and
 * 234,900,000 ns, giving 1000 + 234 = 1234.
 */
#include "domain/contracts/identity.hpp"

#include <chrono>
#include <limits>

namespace vellumry::domain::contracts {

TimestampMillis now_millis() {
  using namespace std::chrono;
  const auto since_epoch = system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  const auto whole_seconds = duration_cast<seconds>(since_epoch);
  const auto sub_second = duration_cast<nanoseconds>(since_epoch - whole_seconds);
  const auto secs = static_cast<std::uint64_t>(whole_seconds.count());
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  if (secs > kMax / 1000) return kMax;
  const std::uint64_t millis = secs * 1000;
  const auto extra = static_cast<std::uint64_t>(sub_second.count()) / 1'000'000;
  // Compares with the room left, because an unsigned sum would wrap round to a small time.
  return extra > kMax - millis ? kMax : millis + extra;
}

}  // namespace vellumry::domain::contracts
